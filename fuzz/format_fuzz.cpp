// Any format string with any verbs, flags, widths and values must render without a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/format/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = orvane::common::lib::format;
  const std::string fmt(reinterpret_cast<const char*>(data), size);
  const std::vector<std::uint8_t> bytes(data, data + size);
  const orvane::common::lib::errors::Error err("x");
  (void)f::Sprintf(fmt, -12345, 3.5, std::string("t\xff\""), bytes, true, err, std::uint64_t{1} << 63);
  return 0;
}
