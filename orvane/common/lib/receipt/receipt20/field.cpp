/*
 * Holds the range-checked sum of two amounts and the packed number and time writers behind each
 * record's Build.
 */
#include "orvane/common/lib/receipt/receipt20/field.h"

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/receipt/receipt20/sentinels.h"

namespace orvane::common::lib::receipt::receipt20 {

errors::Result<std::uint64_t> SumAmounts(std::uint64_t a, std::uint64_t b) {
  // Testing a first keeps the subtraction from wrapping, and no sum is formed before it is known
  // to fit: with a at kMaxAmount, b = 1 exceeds the remaining 0 and fails.
  if (a > kMaxAmount || b > kMaxAmount - a) {
    return errors::Errorsf(ErrIllegalCalculation(), "sum of %v and %v exceeds %v", a, b, kMaxAmount);
  }
  return a + b;
}

namespace detail {

void BodyWriter::Number(std::uint8_t tag, std::uint64_t v, std::string_view field) {
  // The first error sticks, and later writes do nothing.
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

}  // namespace detail
}  // namespace orvane::common::lib::receipt::receipt20
