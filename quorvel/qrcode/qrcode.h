// The receipt QR code: the buyer's link to check a registered receipt, filled from a URL
// template, and its rendering as a PNG or BMP image (returned in base64), a text picture, or
// a file under a configured path.
//
// Placeholders, replaced wherever they occur, values inserted as they are:
//   "{terminalID}", "{receiptSeq}"  in the URL and in the save path
//   "{code}", "{sign}"              in the URL only
// When the template names the operator's receipt-check host (kReceiptCheckHost) without
// "&s={sign}", the code is followed by "&s=" and the sign.
//
// The symbol: error correction M, the smallest version that holds the URL, the encoder's own
// segment modes and mask, a quiet zone of four modules on every side (m modules wide in all).
//   "png"          size x size pixels, two-colour palette (white, black); each module size/m
//                  pixels square (whole pixels), the symbol centred, light around it (Raster,
//                  render.h)
//   "bmp", size>0  the same picture as an 8-bit BMP whose colour table starts white, black
//   "bmp", size 0  the module map: m x m pixels, grey-ramp table, dark = 0, light = 255
//   "txt"          one line per module row, dark "██", light two blanks
// A "png" or "bmp" size that gives a module fewer than kMinModulePixels pixels (size < 2m)
// cannot be read back: Generate fails on it as on a URL too long for any symbol (an error
// line, the empty text). So a size holds links up to a length: 100 pixels hold versions up
// to 6 (106 bytes at level M), 300 pixels versions up to 31.
//
// Thread safety: a Generator does not change after construction; Url and Generate may run on
// several threads at once (two calls writing the same file name do not coordinate).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::qrcode {

// Host name of the operator's receipt-check site (fixed at build time).
#ifndef ORV_RECEIPT_CHECK_HOST
#define ORV_RECEIPT_CHECK_HOST "check.receipts.example"
#endif
inline constexpr std::string_view kReceiptCheckHost = ORV_RECEIPT_CHECK_HOST;

class Generator {
 public:
  virtual ~Generator() = default;
  // The rendered code: base64 of the image file ("png", "bmp") or the text picture ("txt").
  // Empty when rendering is off, when the result was written to a file, and after any failure
  // (failures are logged at error level, never returned).
  virtual std::string Generate(std::string_view terminal_id, std::string_view receipt_seq, std::string_view code,
                               std::string_view sign) const = 0;
  // The filled URL template (also when rendering is off; empty for an empty template).
  virtual std::string Url(std::string_view terminal_id, std::string_view receipt_seq, std::string_view code,
                          std::string_view sign) const = 0;
};

// With `generate` on, refuses in this order: an empty url ("qrcode generator url is empty"),
// an empty format ("qrcode generator format is empty"), a format other than "png", "bmp",
// "txt" ("qrcode generator illegal format, png, bmp or txt accepted"), a size outside 16..300
// unless "bmp" with 0 ("qrcode generator illegal size"). With `generate` off nothing is tested.
orvane::common::lib::errors::Result<std::unique_ptr<Generator>> NewGenerator(bool generate, std::string url,
                                                                             std::string format,
                                                                             std::uint64_t size,
                                                                             std::string save_path);

}  // namespace quorvel::qrcode
