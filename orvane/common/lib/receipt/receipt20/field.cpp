#include "orvane/common/lib/receipt/receipt20/field.h"

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/receipt/receipt20/sentinels.h"
#include "orvane/common/lib/texttable/utf8.h"

namespace orvane::common::lib::receipt::receipt20 {

errors::Result<std::uint64_t> SumAmounts(std::uint64_t a, std::uint64_t b) {
  if (a > kMaxAmount || b > kMaxAmount - a) {
    return errors::Errorsf(ErrIllegalCalculation(), "sum of %v and %v exceeds %v", a, b, kMaxAmount);
  }
  return a + b;
}

namespace detail {

using texttable::Utf8SeqLen;

void BodyWriter::Number(std::uint8_t tag, std::uint64_t v, std::string_view field) {
  if (!err_.IsNil()) return;
  if (v > kMaxAmount) {
    err_ = errors::Errorsf(ErrIllegalDataFormat(), "%v value %v shouldn't exceed %v", field, v, kMaxAmount);
    return;
  }
  const bcd::BCD8 n = bcd::NewBCD8fromLong(v);
  b_.Add(tag, n.Bytes());
}

void BodyWriter::Time(std::uint8_t tag, std::chrono::sys_seconds t) {
  if (!err_.IsNil()) return;
  const bcd::PackedTime p = bcd::PackTime(t);
  b_.Add(tag, p);
}

std::string DecimalText(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

std::size_t TrimmedSize(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s.size();
  // Step back to the start of the sequence byte n belongs to, if that is a well-formed one.
  std::size_t start = n;
  while (start > 0 && n - start < 3 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  const std::size_t len = Utf8SeqLen(s, start);
  if (len > 0 && start < n && start + len > n) return start;
  return n;
}

void TrimBytes(std::string& s, std::size_t n) { s.resize(TrimmedSize(s, n)); }

void CutRunes(std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  bool malformed = false;
  while (i < s.size() && count < n) {
    const std::size_t len = Utf8SeqLen(s, i);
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
  for (std::size_t k = 0; k < i;) {
    const std::size_t len = Utf8SeqLen(s, k);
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

}  // namespace detail
}  // namespace orvane::common::lib::receipt::receipt20
