// Byte layout of the BMP files the QR generator writes (and its tests read back): the
// 14-byte file header, the 40-byte information header (BITMAPINFOHEADER), a colour table of
// 256 four-byte entries (blue, green, red, 0), then the pixel rows of one index byte per
// pixel, bottom row first, each padded with zero bytes to a multiple of 4. All numbers are
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::qrcode::bmp {

inline constexpr std::size_t kFileHeaderSize = 14;
inline constexpr std::size_t kInfoHeaderSize = 40;
inline constexpr std::size_t kPaletteEntries = 256;
inline constexpr std::size_t kPaletteSize = kPaletteEntries * 4;
inline constexpr std::size_t kPixelOffset = kFileHeaderSize + kInfoHeaderSize + kPaletteSize;

// File header fields (offsets from the start of the file).
inline constexpr std::size_t kSignature = 0;    // "BM"
inline constexpr std::size_t kFileSize = 2;     // u32: whole file
inline constexpr std::size_t kDataOffset = 10;  // u32: kPixelOffset
// Information header fields.
inline constexpr std::size_t kHeaderSize = 14;   // u32: 40
inline constexpr std::size_t kWidth = 18;        // i32
inline constexpr std::size_t kHeight = 22;       // i32, positive: bottom row first
inline constexpr std::size_t kPlanes = 26;       // u16: 1
inline constexpr std::size_t kBitCount = 28;     // u16: 8
inline constexpr std::size_t kCompression = 30;  // u32: 0, uncompressed
inline constexpr std::size_t kImageSize = 34;    // u32: row stride * height
inline constexpr std::size_t kColorsUsed = 46;   // u32: 256
inline constexpr std::size_t kPalette = kFileHeaderSize + kInfoHeaderSize;

// Row length in bytes for `width` one-byte pixels.
constexpr std::size_t RowStride(std::size_t width) { return (width + 3) & ~static_cast<std::size_t>(3); }

}  // namespace quorvel::qrcode::bmp
