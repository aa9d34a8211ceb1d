// The QR symbol and its renderings; the pieces behind Generator, usable on their own.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::qrcode {

inline constexpr int kQuietZone = 4;

// The fewest whole pixels a module gets in an image of a requested size. At one pixel a
// module a run of single light and dark modules is sampled once per module, and whether a
// reader resolves it depends on where its pixel grid falls (zbarimg reads an 80-character
// link drawn at 47 or 48 pixels and not at 49 or 50: the symbol starts one pixel further,
// nothing else differs); two pixels keep every module edge whatever the phase.
inline constexpr int kMinModulePixels = 2;

// A QR symbol with its quiet zone: Width x Width modules, row by row, 1 = dark.
struct Symbol {
  int Width = 0;
  std::vector<std::uint8_t> Modules;
  bool Dark(int x, int y) const { return Modules[static_cast<size_t>(y) * Width + x] != 0; }
};

// Encodes `text` at error correction level M in the smallest version that holds it.
orvane::common::lib::errors::Result<Symbol> EncodeSymbol(std::string_view text);

// The symbol drawn on w x w pixels (w at least the symbol width m): every module is the same
// square of w/m x w/m pixels (the largest whole number that fits), the symbol centred with the
// pixels left over light around it (the extra one right and below when they are odd); 1 = dark.
// So a reader sees modules of one width at every size.
std::vector<std::uint8_t> Raster(const Symbol& s, int w);

// A palette PNG of a w x w raster (index 0 white, 1 black).
orvane::common::lib::errors::Result<std::vector<std::uint8_t>> EncodePNG(std::span<const std::uint8_t> raster,
                                                                         int w);

// An 8-bit BMP (bmp_format.h) of a w x h image of palette indices; `palette` holds up to 256
// RGB triples, the rest of the table is zero.
orvane::common::lib::errors::Result<std::vector<std::uint8_t>> EncodeBMP(std::span<const std::uint8_t> indices,
                                                                         int w, int h,
                                                                         std::span<const std::uint8_t> palette);

// One line per module row: dark "██", light two blanks.
std::string TextPicture(const Symbol& s);
// Two module rows per line, light modules drawn: "█" both, "▀" upper, "▄" lower, " " none.
std::string CompactPicture(const Symbol& s);

// Standard base64 with padding.
std::string Base64(std::span<const std::uint8_t> data);

}  // namespace quorvel::qrcode
