/*
 * Turns text into a QR symbol and the symbol into images or terminal text. EncodeSymbol yields a
 * module grid with the quiet zone already in it; Raster scales that grid to one byte per pixel,
 * and the 0/1 values serve directly as palette indices for EncodePNG or EncodeBMP. TextPicture and
 * CompactPicture skip the raster and read the modules themselves. Base64 makes bytes printable.
 * The functions share no state, so the only order is that of the data.
 */
#include "quorvel/qrcode/render.h"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "quorvel/qrcode/bmp_format.h"

namespace quorvel::qrcode {
namespace {

namespace errors = orvane::common::lib::errors;

// Stores little-endian, the byte order of BMP headers: 0x0102 at offset 4 becomes 02 at 4 and 01
// at 5. The vector must already reach past the field, since nothing here grows it.
void Put16(std::vector<std::uint8_t>& b, size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::vector<std::uint8_t>& b, size_t at, std::uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

errors::Result<Symbol> EncodeSymbol(std::string_view text) {
  // Cleared first so that the ERANGE test below sees an error of this encoding, not one left by an
  // earlier call.
  errno = 0;
  QRcode* qr = nullptr;
  // A C string ends at its first NUL, so text containing one goes through the call that takes an
  // explicit length. Both calls pass version 0, which lets the library pick the size.
  if (text.find('\0') == std::string_view::npos) {
    const std::string s(text);
    qr = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    qr = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                           QR_ECLEVEL_M);
  }
  if (qr == nullptr) {
    if (errno == ERANGE) return errors::Errorf("content too long to encode");
    return errors::Errorf("qrencode: %s", std::strerror(errno));
  }
  // Owns the library's symbol from here on, so it is freed on return and also if an allocation
  // below throws.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> hold(qr, QRcode_free);
  Symbol s;
  // The quiet zone is added on both sides: a 21-module symbol becomes 21 + 2 * 4 = 29 wide, and
  // its module (0, 0) lands at (4, 4).
  s.Width = qr->width + 2 * kQuietZone;
  s.Modules.assign(static_cast<size_t>(s.Width) * s.Width, 0);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      // Only the lowest bit of a libqrencode module is its colour; the others tell which part of
      // the symbol it belongs to and must be masked off.
      s.Modules[static_cast<size_t>(y + kQuietZone) * s.Width + x + kQuietZone] =
          qr->data[static_cast<size_t>(y) * qr->width + x] & 1;
    }
  }
  return s;
}

std::vector<std::uint8_t> Raster(const Symbol& s, int w) {
  std::vector<std::uint8_t> out(static_cast<size_t>(w) * w, 0);
  // A symbol that is empty or does not fit gives an all-light image; this also keeps the division
  // below from a zero width.
  if (s.Width <= 0 || w < s.Width) return out;
  // For w = 100 and a width of 29: scale 3, drawn size 87, offset (100 - 87) / 2 = 6, which leaves
  // 6 light pixels on the left and 7 on the right.
  const int scale = w / s.Width;
  const int offset = (w - scale * s.Width) / 2;
  for (int my = 0; my < s.Width; ++my) {
    for (int mx = 0; mx < s.Width; ++mx) {
      if (!s.Dark(mx, my)) continue;
      for (int y = offset + my * scale; y < offset + (my + 1) * scale; ++y) {
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * w + offset + mx * scale), scale,
                    std::uint8_t{1});
      }
    }
  }
  return out;
}

errors::Result<std::vector<std::uint8_t>> EncodePNG(std::span<const std::uint8_t> raster, int w) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(w);
  // With a colormap format the input bytes are indices into kColormap, so the raster needs no
  // conversion.
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = 2;
  static const std::uint8_t kColormap[6] = {255, 255, 255, 0, 0, 0};
  // An upper bound on the PNG size; the write call puts the true length in size, and the buffer is
  // cut to it afterwards.
  std::vector<std::uint8_t> out(PNG_IMAGE_PNG_SIZE_MAX(image));
  png_alloc_size_t size = out.size();
  if (png_image_write_to_memory(&image, out.data(), &size, 0, raster.data(), w, kColormap) == 0) {
    std::string msg = image.message;
    png_image_free(&image);
    return errors::Errorf("png: %s", msg);
  }
  out.resize(size);
  return out;
}

errors::Result<std::vector<std::uint8_t>> EncodeBMP(std::span<const std::uint8_t> indices, int w, int h,
                                                    std::span<const std::uint8_t> palette) {
  // The sign checks come first, so the casts to size_t in the size comparison never see a negative
  // number.
  if (w <= 0 || h <= 0 || indices.size() != static_cast<size_t>(w) * h || palette.size() % 3 != 0 ||
      palette.size() / 3 > bmp::kPaletteEntries) {
    return errors::Errorf("bmp: bad image %vx%v", w, h);
  }
  const size_t stride = bmp::RowStride(static_cast<size_t>(w));
  const size_t image_size = stride * static_cast<size_t>(h);
  std::vector<std::uint8_t> b(bmp::kPixelOffset + image_size, 0);
  b[bmp::kSignature] = 'B';
  b[bmp::kSignature + 1] = 'M';
  Put32(b, bmp::kFileSize, static_cast<std::uint32_t>(b.size()));
  Put32(b, bmp::kDataOffset, static_cast<std::uint32_t>(bmp::kPixelOffset));
  Put32(b, bmp::kHeaderSize, static_cast<std::uint32_t>(bmp::kInfoHeaderSize));
  Put32(b, bmp::kWidth, static_cast<std::uint32_t>(w));
  // A positive height declares the rows bottom-up, which the reversed row copy below relies on.
  Put32(b, bmp::kHeight, static_cast<std::uint32_t>(h));
  Put16(b, bmp::kPlanes, 1);
  Put16(b, bmp::kBitCount, 8);
  Put32(b, bmp::kCompression, 0);
  Put32(b, bmp::kImageSize, static_cast<std::uint32_t>(image_size));
  Put32(b, bmp::kColorsUsed, static_cast<std::uint32_t>(bmp::kPaletteEntries));
  for (size_t i = 0; i < palette.size() / 3; ++i) {
    // Table entries are four bytes in blue, green, red order; the fourth keeps the zero the buffer
    // was created with.
    b[bmp::kPalette + 4 * i + 0] = palette[3 * i + 2];  // blue
    b[bmp::kPalette + 4 * i + 1] = palette[3 * i + 1];  // green
    b[bmp::kPalette + 4 * i + 2] = palette[3 * i + 0];  // red
  }
  for (int y = 0; y < h; ++y) {
    // Bottom row first.
    std::memcpy(&b[bmp::kPixelOffset + static_cast<size_t>(h - 1 - y) * stride],
                &indices[static_cast<size_t>(y) * w], static_cast<size_t>(w));
  }
  return b;
}

std::string TextPicture(const Symbol& s) {
  std::string out;
  for (int y = 0; y < s.Width; ++y) {
    for (int x = 0; x < s.Width; ++x) out += s.Dark(x, y) ? "██" : "  ";
    out += '\n';
  }
  return out;
}

std::string CompactPicture(const Symbol& s) {
  std::string out;
  for (int y = 0; y < s.Width; y += 2) {
    for (int x = 0; x < s.Width; ++x) {
      const bool top = !s.Dark(x, y);
      // With an odd width the last line has no lower row, and the missing half counts as not
      // light: 29 rows give 15 lines, the last drawn from row 28 alone.
      const bool bottom = y + 1 < s.Width && !s.Dark(x, y + 1);
      if (top && bottom) out += "█";
      else if (top) out += "▀";
      else if (bottom) out += "▄";
      else out += " ";
    }
    out += '\n';
  }
  return out;
}

std::string Base64(std::span<const std::uint8_t> data) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 4 input bytes need 4 * (6 /
  // 3) + 1 = 9. It returns 8, without the NUL, and the resize drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace quorvel::qrcode
