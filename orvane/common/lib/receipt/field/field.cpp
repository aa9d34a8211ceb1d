/*
 * Turns raw TLV values into numbers, times and decimals, and applies the text and amount rules of
 * receipt items. The readers return a value or an error that carries the caller's message and
 * source location, which the field wrappers in the header pass through. The text cuts change
 * strings in place, while the amount checks collect their errors in a list and leave the item
 * alone.
 */
#include "orvane/common/lib/receipt/field/field.h"

#include <charconv>
#include <system_error>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/texttable/utf8.h"

namespace orvane::common::lib::receipt::field {

errors::Result<std::uint64_t> ReadNumber(std::span<const std::uint8_t> v, errors::Site msg) {
  auto n = bcd::NewBCD8(v);
  // The error is recorded at msg.location, the place where the message was given, so the log
  // points to the field being decoded and not to this shared reader.
  if (!n) return errors::Errorsfl(n.error(), msg.location, msg.format, errors::Limit(v));
  return n->ToLong();
}

errors::Result<std::chrono::sys_seconds> ReadTime(std::span<const std::uint8_t> v, errors::Site msg) {
  auto t = bcd::UnpackTime(v);
  if (!t) return errors::Errorsfl(t.error(), msg.location, msg.format, errors::Limit(v));
  return *t;
}

errors::Result<double> ReadFloat(std::span<const std::uint8_t> v, errors::Site msg) {
  std::string text(AsText(v));
  for (char& c : text) {
    if (c == ',') c = '.';
  }
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars takes a minus sign but no plus, so one leading plus is skipped. "+-5" keeps
  // its plus and fails instead of reading as -5, and a lone "+" fails too; the length test also
  // guards the read of first[1].
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  double d = 0;
  const auto [end, ec] = std::from_chars(first, last, d);
  const char* why = nullptr;
  // A number followed by other bytes, such as "1.5x", parses without an error code, so the end
  // position has to be compared as well.
  if (ec == std::errc::result_out_of_range) why = "value out of range";
  else if (ec != std::errc() || end != last) why = "invalid syntax";
  if (why != nullptr) {
    return errors::Errorsfl(errors::NewCause(format::Sprintf("parsing %q: %s", text, why)), msg.location,
                            msg.format);
  }
  return d;
}

errors::Result<tlv::TVS> DecodeBodyTop(std::span<const std::uint8_t> body,
                                       const errors::ErrorFactory& illegal_data_format) {
  auto tvs = tlv::Decode(body);
  if (!tvs) return errors::Errorsf(tvs.error(), "failed to decode receipt tlv struct");
  if (tvs->size() != 1) {
    return errors::Errorsf(illegal_data_format(), "found %v tlv structs, 1 struct expected", tvs->size());
  }
  return std::move(*tvs);
}

std::size_t TrimmedSize(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s.size();
  // Step back to the start of the sequence byte n belongs to, if that is a well-formed one.
  std::size_t start = n;
  while (start > 0 && n - start < 3 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  // For the bytes 61 62 C3 A9 and n = 3, byte 3 is a continuation byte, so start moves back to 2.
  // The sequence there is 2 long and ends at 4, past the cut, so 2 is returned. If byte n begins a
  // character, start stays at n and the cut is already clean.
  const std::size_t len = texttable::Utf8SeqLen(s, start);
  if (len > 0 && start < n && start + len > n) return start;
  return n;
}

void TrimBytes(std::string& s, std::size_t n) { s.resize(TrimmedSize(s, n)); }

// Works in two passes: the first finds the byte length i of the first n characters and notes
// malformed bytes, the second rebuilds the text only if there were some. A text that already fits
// is left untouched, malformed bytes included.
void CutRunes(std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  bool malformed = false;
  while (i < s.size() && count < n) {
    const std::size_t len = texttable::Utf8SeqLen(s, i);
    malformed = malformed || len == 0;
    i += len == 0 ? 1 : len;
    ++count;
  }
  if (i >= s.size()) return;  // nothing to drop
  if (!malformed) {
    s.resize(i);
    return;
  }
  std::string out;
  out.reserve(i + 8);
  // Steps exactly as the first pass did, so k lands on i. Each malformed byte grows from one byte
  // to three, which can make the result longer than i.
  for (std::size_t k = 0; k < i;) {
    const std::size_t len = texttable::Utf8SeqLen(s, k);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++k;
    } else {
      out.append(s, k, len);
      k += len;
    }
  }
  s = std::move(out);
}

std::string DecimalText(unsigned __int128 v) {
  std::string s;
  // The body runs once even for zero, which gives "0" and not an empty text.
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

void CutItemTexts(std::string& name, std::string& barcode, std::string& spic, std::string* package_code) {
  if (name.empty()) name = "(empty)";
  // The name is limited in characters, the other texts in bytes, so a name of 63 two-byte
  // characters keeps all its 126 bytes.
  CutRunes(name, 63);
  TrimBytes(barcode, 63);
  TrimBytes(spic, 18);
  if (package_code != nullptr) TrimBytes(*package_code, 20);
}

void CheckItemAmounts(const ItemAmounts& item, std::uint64_t max, const errors::ErrorFactory& illegal_data_format,
                      std::vector<errors::Error>& out) {
  // Collects instead of returning, so one item can yield up to seven errors. A value equal to max
  // passes.
  const auto bad = [&](std::uint64_t v, errors::Site msg) {
    if (v > max) out.push_back(errors::Errorsfl(illegal_data_format(), msg.location, msg.format, v, max));
  };
  bad(item.Price, "item price value %v shouldn't exceed %v");
  bad(item.Units, "item units value %v shouldn't exceed %v");
  bad(item.VAT, "item vat value size %v shouldn't exceed %v");
  bad(item.Amount, "item amount value size %v shouldn't exceed %v");
  bad(item.Discount, "item discount value size %v shouldn't exceed %v");
  bad(item.Other, "item other value size %v shouldn't exceed %v");
  // Discount + Other, exactly: the 64-bit sum would wrap for values above the limit.
  const unsigned __int128 reduction = static_cast<unsigned __int128>(item.Discount) + item.Other;
  if (reduction > item.Price) {
    out.push_back(errors::Errorsf(illegal_data_format(), "item total discount %v shouldn't exceed item price %v",
                                  DecimalText(reduction), item.Price));
  }
}

}  // namespace orvane::common::lib::receipt::field
