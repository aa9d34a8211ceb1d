// Receipt code page: any input, read as UTF-8 text or as code-page bytes, must encode without
// fault, and decoding and encoding again must give back the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "orvane/common/lib/text/text2/text2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& codec = orvane::common::lib::text::text2::Codec();
  const std::span<const std::uint8_t> bytes(data, size);
  const auto encoded = codec.Encode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (encoded.size() > size) std::abort();
  if (codec.Encode(codec.Decode(encoded)) != encoded) std::abort();
  const auto back = codec.Encode(codec.Decode(bytes));
  if (back.size() != size || !std::equal(back.begin(), back.end(), bytes.begin())) std::abort();
  return 0;
}
