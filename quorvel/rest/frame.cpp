/*
 * Turns the text of an HTTP request into typed values and the outcome of a handler into a
 * response. Header, query and form lookups feed the number, hex and date parsers, whose failures
 * are typed causes; StatusCode later picks the HTTP status from the cause's type or identity, so
 * changing a cause can change the status a client sees. Work on a card goes through OnDrive, which
 * admits applet versions 0400 to 04FF and then runs the handler's function. Context's lookups give
 * empty text for a missing field, and the code reading that field decides whether this is an
 * error.
 */
#include "quorvel/rest/frame.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/fd_stream.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/common/lib/smartcard/smartcard.h"
#include "quorvel/db/db.h"
#include "quorvel/sender/sender.h"
#include "quorvel/terminal/terminal.h"
#include "quorvel/valid/valid.h"

namespace quorvel::rest {
namespace {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace sc = ::orvane::common::lib::smartcard;

template <class T>
bool IsKind(const errors::CausePtr& c) {
  return std::dynamic_pointer_cast<const T>(c) != nullptr;
}

// A cause matches by identity or, failing that, by equal text, so one rebuilt with the same
// wording still counts. A null cause matches nothing.
bool Is(const errors::CausePtr& c, const errors::ErrorFactory& f) { return c && (c == f.reason() || c->Text() == f.Text()); }

// Digits of `text` in `base`, without sign; absent when a character is no such digit or the
// value exceeds 64 bits (`range` set then).
std::optional<std::uint64_t> Digits(std::string_view text, int base, bool& range) {
  // On overflow the scan goes on: a later bad character still makes the result absent, so a syntax
  // error outranks a range error. With range set the returned number is meaningless, and callers
  // must test range before using it.
  range = false;
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    const int d = codec::HexDigit(ch);
    if (d < 0 || d >= base) return std::nullopt;
    // Tests before multiplying, since the product could wrap. In base 10 with v at
    // 1844674407370955161, a next digit 5 still fits into 64 bits, while 6 lowers the quotient to
    // 1844674407370955160 and sets range.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      range = true;
    } else {
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  return v;
}

errors::CausePtr NumFailure(std::string func, std::string_view text, bool range) {
  return std::make_shared<NumError>(std::move(func), std::string(text), range);
}

// Reads exactly n decimal digits and leaves out untouched on failure, which lets the hour be tried
// with two digits and then with one.
bool Fixed(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The month must already be 1 to 12, as it indexes the table. Century years are leap only when
// divisible by 400: 1900 gives 28 days for February, 2000 gives 29.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

errors::CausePtr TimeFailure(std::string_view text, std::string_view why) {
  return errors::NewCause(format::Sprintf("parsing time %q as %q: %s", text, "2006-01-02 15:04:05", why));
}

}  // namespace

// ---- failures of the inputs ----

std::string NumError::Text() const {
  return format::Sprintf("%s: parsing %q: %s", Func, Num, Range ? "value out of range" : "invalid syntax");
}

std::string InvalidByteError::Text() const {
  // For a secret the message names the offset alone, keeping the character itself out of the text.
  if (Secret) return format::Sprintf("invalid byte at offset %d", Offset);
  return format::Sprintf("invalid byte: %#U", static_cast<std::uint32_t>(Byte));
}

std::expected<Bytes, errors::CausePtr> DecodeHex(std::string_view text, bool secret) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (codec::HexDigit(text[i]) < 0) {
      return std::unexpected(std::make_shared<InvalidByteError>(static_cast<unsigned char>(text[i]), i, secret));
    }
  }
  auto b = codec::DecodeHex(text);
  if (!b) return std::unexpected(b.error().Reason());
  return std::move(*b);
}

std::expected<std::int64_t, errors::CausePtr> ParseInt(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool range = false;
  const auto v = Digits(digits, 10, range);
  if (!v) return std::unexpected(NumFailure("strconv.ParseInt", text, false));
  // The magnitude limit is one larger on the negative side. For 16 bits it is 32768, so "-32768"
  // passes and "32768" is out of range.
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  if (range || (!negative && *v >= limit) || (negative && *v > limit)) {
    return std::unexpected(NumFailure("strconv.ParseInt", text, true));
  }
  // Negating in unsigned arithmetic keeps the lowest value valid: for 64 bits a magnitude of 2^63
  // could not be negated after a cast to signed.
  return negative ? static_cast<std::int64_t>(0 - *v) : static_cast<std::int64_t>(*v);
}

std::expected<std::uint64_t, errors::CausePtr> ParseUint(std::string_view text, int base, int bits) {
  bool range = false;
  const auto v = Digits(text, base, range);
  if (!v) return std::unexpected(NumFailure("strconv.ParseUint", text, false));
  // The bits < 64 test guards the shift, which is undefined for a full 64. With 8 bits, "ff"
  // shifts to 0 and passes, while "100" is 256, shifts to 1 and is refused.
  if (range || (bits < 64 && *v >> bits != 0)) return std::unexpected(NumFailure("strconv.ParseUint", text, true));
  return *v;
}

std::expected<TimePoint, errors::CausePtr> ParseDateTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  std::size_t at = 0;
  // Relies on left-to-right short circuit: each separator is indexed after its own length test.
  // The shape is checked first and the ranges later, so "2025-13-01" without a time fails as
  // unparsable, not as a bad month.
  if (!Fixed(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !Fixed(s, 5, 2, month) || s.size() < 8 || s[7] != '-' ||
      !Fixed(s, 8, 2, day) || s.size() < 11 || s[10] != ' ') {
    return std::unexpected(TimeFailure(s, "cannot parse"));
  }
  at = 11;
  // Two digits are tried first; in "9:05:00" the second character is a colon, so the one-digit
  // form takes over. Either way at then stands where the colon must be.
  if (Fixed(s, at, 2, hour)) {
    at += 2;
  } else if (Fixed(s, at, 1, hour)) {
    at += 1;
  } else {
    return std::unexpected(TimeFailure(s, "cannot parse"));
  }
  if (s.size() < at + 1 || s[at] != ':' || !Fixed(s, at + 1, 2, minute) || s.size() < at + 4 || s[at + 3] != ':' ||
      !Fixed(s, at + 4, 2, second)) {
    return std::unexpected(TimeFailure(s, "cannot parse"));
  }
  at += 6;
  long nanos = 0;
  // A separator counts as a fraction only with a digit behind it; a bare trailing dot is left for
  // the extra text test.
  if (at + 1 < s.size() && (s[at] == '.' || s[at] == ',') && s[at + 1] >= '0' && s[at + 1] <= '9') {
    long scale = 100'000'000;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      // The first digit weighs 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
      // digits scale is 0 and further digits are consumed without effect.
      nanos += (s[at] - '0') * scale;
      scale /= 10;
    }
  }
  if (at != s.size()) return std::unexpected(TimeFailure(s, "extra text"));
  if (month < 1 || month > 12) return std::unexpected(TimeFailure(s, "month out of range"));
  if (day < 1 || day > DaysIn(year, month)) return std::unexpected(TimeFailure(s, "day out of range"));
  if (hour > 23) return std::unexpected(TimeFailure(s, "hour out of range"));
  if (minute > 59) return std::unexpected(TimeFailure(s, "minute out of range"));
  if (second > 59) return std::unexpected(TimeFailure(s, "second out of range"));
  const std::time_t t = ::orvane::common::lib::bcd::LocalWallTime(year, month, day, hour, minute, second);
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr std::time_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit stops one second short of the 64-bit maximum, which leaves room for the fraction
  // added below.
  if (t > kLimit || t < -kLimit) return std::unexpected(TimeFailure(s, "year out of range"));
  return std::chrono::system_clock::from_time_t(t) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

// ---- replies ----

std::string HTTPError::Text() const { return format::Sprintf("code=%d, message=%s", Code, Message.Reason); }

// Tests run in order and the first match wins; a cause that matches nothing, a null one included,
// becomes 500. Input failures are told mainly by type, while the named errors go through Is.
int StatusCode(const dto::ErrorMessage& m) {
  const errors::CausePtr& err = m.Err;
  if (IsKind<::orvane::common::lib::netio::IOError>(err)) return 503;
  if (IsKind<NumError>(err) || IsKind<InvalidByteError>(err) || IsKind<dto::UnmarshalTypeError>(err) ||
      IsKind<valid::ValidationErrors>(err)) {
    return 400;
  }
  if (IsKind<applet0400::SWError>(err) && err->Text().ends_with("NOT_FOUND")) return 404;
  if (Is(err, terminal::ErrNoCardFound)) return 404;
  if (Is(err, sender::ErrTryLater)) return 503;
  if (Is(err, sender::ErrSyncInProgress)) return 429;
  if (Is(err, ErrUnsupportedAppletVersion)) return 501;
  if (Is(err, db::ErrNoRows)) return 404;
  if (Is(err, ErrReceiptTimeInThePast)) return 400;
  return 500;
}

HTTPError NewHTTPError(dto::ErrorMessage m) {
  const int code = StatusCode(m);
  return HTTPError{code, std::move(m)};
}

// ---- the request ----

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const std::string* Find(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameter `key` of a header value such as `form-data; name="a"; filename="b"`.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view key) {
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    value.remove_prefix(pos + 1);
    const std::size_t next = value.find(';');
    std::string_view part = TrimOWS(value.substr(0, next));
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && EqualFold(TrimOWS(part.substr(0, eq)), key)) {
      std::string_view v = TrimOWS(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    pos = next;
  }
  return std::nullopt;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  const std::string* v = Find(headers, name);
  return v != nullptr ? *v : std::string();
}

bool Request::HasHeader(std::string_view name) const { return Find(headers, name) != nullptr; }

std::string Response::Header(std::string_view name) const {
  const std::string* v = Find(headers, name);
  return v != nullptr ? *v : std::string();
}

bool Response::HasHeader(std::string_view name) const { return Find(headers, name) != nullptr; }

std::string DecodeURL(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape that is cut short or has a non-hex digit is copied as it stands, so "%4" and "%zz"
    // survive unchanged. "%2F" becomes 2 << 4 | 15 = 47, a slash.
    if (c == '%' && i + 2 < s.size() && codec::HexDigit(s[i + 1]) >= 0 && codec::HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(codec::HexDigit(s[i + 1]) << 4 | codec::HexDigit(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Pairs are split before decoding, so an escaped separator stays in its value: "b=x%26y" gives
    // "x&y". The first matching name wins, and a name without = yields empty text, not an absent
    // value.
    if (DecodeURL(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : DecodeURL(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<std::string> MultipartValue(std::string_view content_type, std::string_view body, std::string_view name) {
  const auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delim = "--" + *boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    std::string_view rest = body.substr(pos + delim.size());
    if (rest.starts_with("--") || !rest.starts_with("\r\n")) return std::nullopt;
    rest.remove_prefix(2);
    const std::size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::nullopt;
    const std::string_view head = rest.substr(0, head_end);
    const std::string_view content_and_more = rest.substr(head_end + 4);
    // The line break before the next delimiter belongs to the delimiter, so it is not part of the
    // value. A part with no delimiter after it is incomplete and gives no value.
    const std::size_t end = content_and_more.find("\r\n" + delim);
    if (end == std::string_view::npos) return std::nullopt;
    std::optional<std::string> part_name;
    bool file = false;
    std::string_view lines = head;
    while (!lines.empty()) {
      const std::size_t nl = lines.find("\r\n");
      const std::string_view line = lines.substr(0, nl);
      lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || !EqualFold(TrimOWS(line.substr(0, colon)), "Content-Disposition")) continue;
      const std::string_view value = line.substr(colon + 1);
      part_name = HeaderParam(value, "name");
      file = HeaderParam(value, "filename").has_value();
    }
    // A part with a filename is passed over even when its name matches, and the search moves on.
    if (part_name && *part_name == name && !file) return std::string(content_and_more.substr(0, end));
    // Both views share one buffer, so the pointer difference is the content's offset in body;
    // adding end and 2 skips the line break and puts pos on the next delimiter.
    pos = static_cast<std::size_t>(content_and_more.data() - body.data()) + end + 2;
  }
  return std::nullopt;
}

Context::Context(const Request& req, Response& res, Params params) : req_(req), res_(res), params_(std::move(params)) {}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string Context::FormValue(std::string_view name) const {
  const std::string type = req_.Header("Content-Type");
  std::optional<std::string> v;
  if (type.starts_with("multipart/form-data")) {
    v = MultipartValue(type, req_.body, name);
  } else if (type.starts_with("application/x-www-form-urlencoded")) {
    v = QueryValue(req_.body, name);
  }
  // A field found in the body wins even when empty; the query is consulted when the body lacks it
  // or has another content type.
  if (v) return *v;
  const std::size_t q = req_.target.find('?');
  if (q == std::string::npos) return {};
  return QueryValue(std::string_view(req_.target).substr(q + 1), name).value_or(std::string());
}

std::string Context::Header(std::string_view name) const { return req_.Header(name); }

const std::string& Context::Path() const { return req_.path; }

const std::string& Context::Body() const { return req_.body; }

void Context::JSON(const nlohmann::ordered_json& value) { WriteJSON(res_, 200, value); }

void Context::Write(int status, const std::string& content_type, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  res_.status = status;
  for (const auto& [k, v] : headers) res_.SetHeader(k, v);
  SetBody(res_, std::move(body), content_type);
}

void SetBody(Response& res, std::string body, const std::string& content_type) {
  res.content_type = content_type;
  res.body = std::move(body);
}

void WriteJSON(Response& res, int status, const nlohmann::ordered_json& value) {
  res.status = status;
  SetBody(res, dto::DumpJSON(value) + "\n", "application/json; charset=UTF-8");
}

void WriteError(Response& res, const HTTPError& e) { WriteJSON(res, e.Code, e.Message.ToJSON()); }

// ---- shared inputs ----

std::expected<codec::FactoryID, HTTPError> FactoryIDParam(const Context& c) {
  constexpr std::string_view kDetail = "invalid FactoryID field value";
  auto b = DecodeHex(c.Param("FactoryID"));
  if (!b) return Fail(errors::Errorsf(b.error(), "bad factory id hex string"), kDetail);
  auto id = codec::NewFactoryID(*b);
  if (!id) return Fail(id.error(), kDetail);
  return *id;
}

std::expected<Bytes, HTTPError> TagsField(const Context& c) {
  const std::string text = c.FormValue("Tags");
  Bytes tags;
  std::size_t pos = 0;
  // Empty entries are skipped but still counted in i: "1,,0A" gives 01 and 0A, and a bad third
  // entry is reported as tag #2. An empty field gives no tags and no error.
  for (std::size_t i = 0;; ++i) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view entry = std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!entry.empty()) {
      auto v = ParseUint(entry, 16, 8);
      if (!v) return Fail(v.error(), format::Sprintf("tag #%v [%v] is not int", i, entry));
      tags.push_back(static_cast<std::uint8_t>(*v));
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // Extra tags are dropped without an error, yet they were parsed above, so a malformed fortieth
  // entry still fails the request.
  if (tags.size() > 32) tags.resize(32);
  return tags;
}

std::expected<std::int16_t, HTTPError> IndexField(const Context& c) {
  auto v = ParseInt(c.FormValue("Index"), 16);
  if (!v) return Fail(v.error(), "invalid Index field value");
  return static_cast<std::int16_t>(*v);
}

std::expected<TimePoint, HTTPError> DateTimeField(const Context& c) {
  const std::string text = c.FormValue("DateTime");
  if (text == "now") return std::chrono::system_clock::now();
  auto t = ParseDateTime(text);
  if (!t) return Fail(t.error(), "invalid DateTime field value");
  return *t;
}

std::expected<std::optional<Bytes>, HTTPError> POSAuthHeader(const Context& c) {
  const std::string text = c.Header("X-POS-Auth");
  // An absent or empty header is success without a digest, which callers can tell from a failed
  // decode.
  if (text.empty()) return std::optional<Bytes>();
  auto b = DecodeHex(text, /*secret=*/true);
  if (!b) return Fail(b.error(), "invalid X-POS-Auth header value");
  return std::optional<Bytes>(std::move(*b));
}

// ---- drive work ----

errors::Result<void> OnDrive(const codec::FactoryID& id, const DriveFunc& fn) {
  return terminal::Execute(id, [&](sc::Card& card, std::uint16_t version) -> errors::Result<void> {
    const auto v = static_cast<std::int16_t>(version);
    // The check runs before the applet object exists, so fn is not called for a version outside
    // the range; 0401 passes, 0500 does not.
    if (v < 0x0400 || v > 0x04FF) return ErrUnsupportedAppletVersion();
    applet0400::AppletImpl applet(card);
    if (logger::GetLevel() > logger::DebugLevel) applet.SetLogging(true);
    return fn(applet);
  });
}

errors::Result<void> SendPOSAuth(applet0400::AppletImpl& applet, std::span<const std::uint8_t> digest) {
  const bool trace = logger::GetLevel() > logger::DebugLevel;
  if (trace) {
    const sc::CommandAPDU header{0x00, 0x0C, 0x02, 0x00, static_cast<std::uint8_t>(digest.size())};
    // Stands in for the applet's own trace, which is off below: the header is shown and the data
    // becomes two asterisks per byte.
    logger::Debugf(">> %s %s", header.String(), std::string(2 * digest.size(), '*'));
  }
  applet.SetLogging(false);
  auto r = applet.POSAuth(digest);
  // Restored on failure too, since r holds the error until after this line. Dropping it would
  // silence later commands of the same applet.
  applet.SetLogging(trace);
  return r;
}

// ---- text forms ----

std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 * b.size(), '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kHex[b[i] >> 4];
    s[2 * i + 1] = kHex[b[i] & 15];
  }
  return s;
}

std::string Version(std::uint16_t v) { return format::Sprintf("%04x", v); }

// Floor rounds toward the earlier second, also before 1970, where a plain cast would round toward
// the later one.
std::string DateTime(TimePoint t) { return DateTime(std::chrono::floor<std::chrono::seconds>(t)); }

std::string DateTime(std::chrono::sys_seconds t) { return ::orvane::common::lib::receipt::timetext::DateTime(t); }

}  // namespace quorvel::rest
