// The frame every route handler of the REST service shares: the request context, the error
// reply and its HTTP status, the inputs several handlers read, the drive callback and the text
// forms of the answers.
//
// A handler is a method of `Api` (api.h) with the signature `Reply Name(Context&)`. It takes
// the handler lock, reads its inputs, runs its drive work through `OnDrive`, then either
// writes its 200 answer with `Context::JSON` / `Context::OK` and returns {}, or returns the
// `HTTPError` made by `Fail` (`NewErrorMessage` of the error, the handler's detail lines,
// `NewHTTPError`). The router writes that error as the reply: its status and the
// `ErrorMessage` as the JSON body.
//
// Input helpers return `std::expected<T, HTTPError>` with the detail line of their field
// already added, so a handler reads them with TRY:
//
//   const codec::FactoryID id = TRY(FactoryIDParam(c));
//   const Bytes tags = TRY(TagsField(c));
//
// Thread safety: a Context belongs to one request; the free functions are pure apart from the
// terminal layer's own locking in OnDrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "orvane/common/lib/codec/factory_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "quorvel/dto/error_message.h"
#include "quorvel/dto/json.h"

namespace quorvel::rest {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace applet0400 = ::orvane::common::lib::applet::applet0400;

using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::system_clock::time_point;

// ---- sentinels ----

// A drive whose applet version is outside 0x0400..0x04FF (answered 501).
inline const errors::ErrorFactory ErrUnsupportedAppletVersion = errors::ErrorMessage("unsupported applet version");
// A receipt not later than the drive's last operation (answered 400).
inline const errors::ErrorFactory ErrReceiptTimeInThePast = errors::ErrorMessage("receipt time is in the past");


// ---- failures of the inputs ----

// A number that does not parse: "strconv.ParseInt: parsing \"1g\": invalid syntax" or
// "... value out of range" (answered 400).
class NumError : public errors::Cause {
 public:
  NumError(std::string func, std::string num, bool range) : Func(std::move(func)), Num(std::move(num)), Range(range) {}
  std::string Text() const override;
  const std::string Func;  // "strconv.ParseInt", "strconv.ParseUint"
  const std::string Num;   // the text
  const bool Range;        // out of range rather than not a number
};

// A character that is not a hex digit: "invalid byte: U+0067 'g'", or for a secret input
// "invalid byte at offset 5", which does not show the secret's character (answered 400).
class InvalidByteError : public errors::Cause {
 public:
  InvalidByteError(unsigned char b, std::size_t offset, bool secret) : Byte(b), Offset(offset), Secret(secret) {}
  std::string Text() const override;
  const unsigned char Byte;
  const std::size_t Offset;
  const bool Secret;
};

// Hex digits (either case) to bytes. Failures: `InvalidByteError` for the first character
// that is not a hex digit, else codec::DecodeHex's "odd length hex string".
std::expected<Bytes, errors::CausePtr> DecodeHex(std::string_view text, bool secret = false);
// Decimal numbers as the form fields take them (an optional sign for signed ones); `NumError`.
std::expected<std::int64_t, errors::CausePtr> ParseInt(std::string_view text, int bits);
std::expected<std::uint64_t, errors::CausePtr> ParseUint(std::string_view text, int base, int bits);
// "YYYY-MM-DD hh:mm:ss" (hour of one or two digits, an optional fraction of a second) in the
// host's local zone. The failure names the text and the form; a time the clock cannot hold
// (before 1678 or after 2261) is "year out of range".
std::expected<TimePoint, errors::CausePtr> ParseDateTime(std::string_view text);

// ---- replies ----

// A failed request: the status and the error record sent as the JSON body.
struct HTTPError {
  int Code = 500;
  dto::ErrorMessage Message;
  // "code=404, message=no card found": the request log's "error" value.
  std::string Text() const;
};

using Reply = std::expected<void, HTTPError>;

// The status for an error record (first match wins):
//   1. by the kind of its root reason: a network failure of a socket operation
//      (orvane::common::lib::netio::IOError and its kinds, the exchange client's DialError)
//      503; NumError, InvalidByteError, a JSON value of the wrong type, a failed validation
//      400; an applet0400::SWError whose text ends with "NOT_FOUND" 404;
//   2. by the root reason's text: "no card found" 404, "try later" 503, "sync is already in
//      progress" 429, "unsupported applet version" 501, the journal's no-rows error 404,
//      "receipt time is in the past" 400;
//   3. 500.
int StatusCode(const dto::ErrorMessage& m);
// The reply for the record, its status chosen by StatusCode.
HTTPError NewHTTPError(dto::ErrorMessage m);

// The failure reply for an error with the handler's detail lines (texts) appended; converts
// into any std::expected<T, HTTPError>, so a handler writes `return Fail(err, "detail");`.
// The detail line of a failed drive callback (`OnDrive`).
inline constexpr std::string_view kDriveFailed = "failed to execute command";

template <class... Details>
std::unexpected<HTTPError> Fail(const errors::Error& err, const Details&... details) {
  dto::ErrorMessage m = dto::NewErrorMessage(err);
  (m.AddDetails("%s", details), ...);
  return std::unexpected(NewHTTPError(std::move(m)));
}
template <class... Details>
std::unexpected<HTTPError> Fail(const errors::CausePtr& err, const Details&... details) {
  dto::ErrorMessage m = dto::NewErrorMessage(err);
  (m.AddDetails("%s", details), ...);
  return std::unexpected(NewHTTPError(std::move(m)));
}

// ---- the request ----

// Header fields in arrival order; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the HTTP layer (server.h) read it.
struct Request {
  std::string method;       // "POST"
  std::string target;       // as sent: the path and the query ("/a/b?x=1")
  std::string path;         // the target's path, percent-decoded
  Headers headers;
  std::string body;         // the whole body, framing removed
  std::string remote_addr;  // the peer's IP address

  // The first value of the header ("" when absent) and whether it is present.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The answer a route or a middleware builds; the HTTP layer adds the framing.
struct Response {
  int status = 200;
  Headers headers;  // in order; a name may repeat ("Vary")
  std::string content_type;
  std::string body;

  // Appends a header field.
  void SetHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Percent-decoding ("%41" -> "A"; with `plus_is_space`, "+" -> " "). A "%" without two hex
// digits stays as it is.
std::string DecodeURL(std::string_view s, bool plus_is_space);
// The value of the first "name=value" pair of a query or form-encoded text with that name
// (names and values percent-decoded); absent when there is none.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);
// The value of the non-file part named `name` of a multipart/form-data body whose
// Content-Type is `content_type`; absent when there is none or the body is malformed.
std::optional<std::string> MultipartValue(std::string_view content_type, std::string_view body, std::string_view name);

// Path parameters by name, in route order.
using Params = std::vector<std::pair<std::string, std::string>>;

class Context {
 public:
  Context(const Request& req, Response& res, Params params);

  // The path parameter ("" when the route has none of that name).
  std::string Param(std::string_view name) const;
  // The form field: the request body's value (form-encoded or multipart) wins over the URL
  // query's; "" when absent.
  std::string FormValue(std::string_view name) const;
  // The request's path, percent-decoded, without the query.
  const std::string& Path() const;
  // The header's first value ("" when absent).
  std::string Header(std::string_view name) const;
  const std::string& Body() const;

  // Writes the 200 answer: the value as JSON.
  void JSON(const nlohmann::ordered_json& value);
  // Writes the 200 answer "OK" (the JSON string).
  void OK() { JSON("OK"); }
  // Writes any other answer.
  void Write(int status, const std::string& content_type, std::string body,
             const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  const Request& req_;
  Response& res_;
  Params params_;
};

// Sets the answer's body; the HTTP layer sends it as it is, with its length.
void SetBody(Response& res, std::string body, const std::string& content_type);
// Writes the reply of a failed request.
void WriteError(Response& res, const HTTPError& e);
// Writes a JSON value with a status ("application/json; charset=UTF-8", a line feed at the end).
void WriteJSON(Response& res, int status, const nlohmann::ordered_json& value);

// ---- shared inputs ----

// The path parameter "FactoryID" (hex, at least 18 bytes, the first 18 kept); detail
// "invalid FactoryID field value".
std::expected<codec::FactoryID, HTTPError> FactoryIDParam(const Context& c);
// The form field "Tags": comma-separated hex numbers of at most 8 bits, empty entries skipped,
// at most the first 32 kept; detail "tag #%v [%v] is not int".
std::expected<Bytes, HTTPError> TagsField(const Context& c);
// The form field "Index": a signed 16-bit decimal number; detail "invalid Index field value".
std::expected<std::int16_t, HTTPError> IndexField(const Context& c);
// The form field "DateTime": "now" or the JSON date-time form; detail "invalid DateTime field value".
std::expected<TimePoint, HTTPError> DateTimeField(const Context& c);
// The header "X-POS-Auth": absent or empty gives no bytes; detail "invalid X-POS-Auth header value".
std::expected<std::optional<Bytes>, HTTPError> POSAuthHeader(const Context& c);

// ---- drive work ----

using DriveFunc = std::function<errors::Result<void>(applet0400::AppletImpl& applet)>;

// Runs fn on the drive through the terminal layer's Execute: fails with
// ErrUnsupportedAppletVersion outside 0x0400..0x04FF, else hands fn the 0400 applet client
// (its command log on at trace level). Returns Execute's result.
errors::Result<void> OnDrive(const codec::FactoryID& id, const DriveFunc& fn);
// POS authentication inside a drive callback. The digest never reaches the command log.
errors::Result<void> SendPOSAuth(applet0400::AppletImpl& applet, std::span<const std::uint8_t> digest);

// ---- text forms of the answers ----

// Lower-case hex, two digits a byte.
std::string Hex(std::span<const std::uint8_t> b);
// The factory id as the journal keys it: its bytes in lower-case hex.
inline std::string FactoryText(const codec::FactoryID& id) { return Hex(id.Bytes()); }
// Four lower-case hex digits.
std::string Version(std::uint16_t v);
// "YYYY-MM-DD hh:mm:ss" in the local zone.
std::string DateTime(TimePoint t);
std::string DateTime(std::chrono::sys_seconds t);

}  // namespace quorvel::rest
