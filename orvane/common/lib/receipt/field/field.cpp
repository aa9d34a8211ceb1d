#include "orvane/common/lib/receipt/field/field.h"

#include <charconv>
#include <system_error>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::receipt::field {

errors::Result<std::uint64_t> ReadNumber(std::span<const std::uint8_t> v, errors::Site msg) {
  auto n = bcd::NewBCD8(v);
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
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  double d = 0;
  const auto [end, ec] = std::from_chars(first, last, d);
  const char* why = nullptr;
  if (ec == std::errc::result_out_of_range) why = "value out of range";
  else if (ec != std::errc() || end != last) why = "invalid syntax";
  if (why != nullptr) {
    return errors::Errorsfl(errors::NewCause(format::Sprintf("parsing %q: %s", text, why)), msg.location,
                            msg.format);
  }
  return d;
}

}  // namespace orvane::common::lib::receipt::field
