// The interface of a receipt text codec: receipt item names travel in receipt bodies as single
// bytes of a fixed code page, and a codec turns such bytes into Unicode text (UTF-8) and back.
//
// Thread safety: implementations hold no state; one instance may be shared by every thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::common::lib::text {

class TextCodec {
 public:
  virtual ~TextCodec() = default;
  // The UTF-8 text of the code-page bytes; every byte value decodes, so this never fails.
  virtual std::string Decode(std::span<const std::uint8_t> b) const = 0;
  // The code-page bytes of a UTF-8 text, one per character found on the page; characters that
  // are not on the page (and bytes that are not valid UTF-8) are left out.
  virtual std::vector<std::uint8_t> Encode(std::string_view s) const = 0;
};

}  // namespace orvane::common::lib::text
