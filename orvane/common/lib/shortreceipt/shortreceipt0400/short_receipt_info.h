// `ShortReceiptInfo`: the drive's signed summary of one receipt, the plaintext of a receipt
// file's encrypted block after its 4 padding bytes. Bytes 0..67 repeat the total block the drive
// was given at registration (receipt20 layout.h).
//
//   offset width field          encoding
//     0     32   ItemsHash      bytes: the receipt body hash of the total block
//    32      8   ReceivedCash   BCD8
//    40      8   ReceivedCard   BCD8
//    48      8   TotalVAT       BCD8
//    56      8   Time           packed time
//    64      1   Type           byte (receipt type)
//    65      1   Operation      byte
//    66      2   ItemsCount     big-endian
//    68     32   Extra          the total block's extra element, zero-filled
//   100      8   ReceiptSeq     BCD8: the receipt number
//   108     32   CipherKey      key of the receipt body cipher (crypter0300)
//   140          (bytes beyond are ignored)
//
// The cipher key is a secret: String leaves it out and the annotated dump shows its bytes as
// zeros with the description "(redacted)".
//
// Thread safety: a value, not changed after decoding; may be read from several threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/codec/dump.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::shortreceipt::shortreceipt0400 {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;

inline const errors::ErrorFactory ErrIllegalDataFormat = errors::ErrorMessage("illegal data format");

// One field of an info layout.
struct FieldLayout {
  int Offset;
  int Width;
};

// The fields in order: ItemsHash, ReceivedCash, ReceivedCard, TotalVAT, Time, Type, Operation,
// ItemsCount, Extra, ReceiptSeq, CipherKey; offsets are the running sums of the widths.
inline constexpr std::array<FieldLayout, 11> ShortReceiptInfoLayout = [] {
  constexpr int widths[] = {32, 8, 8, 8, 8, 1, 1, 2, 32, 8, 32};
  std::array<FieldLayout, 11> l{};
  int off = 0;
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = {off, widths[i]};
    off += widths[i];
  }
  return l;
}();
enum ShortReceiptField : std::size_t {
  kItemsHash, kReceivedCash, kReceivedCard, kTotalVAT, kTime, kType, kOperation, kItemsCount, kExtra, kReceiptSeq,
  kCipherKey,
};
// 140 bytes.
inline constexpr std::size_t kShortReceiptInfoSize =
    ShortReceiptInfoLayout.back().Offset + ShortReceiptInfoLayout.back().Width;

struct ShortReceiptInfo {
  std::array<std::uint8_t, 32> ItemsHash{};
  std::uint64_t ReceivedCash = 0;
  std::uint64_t ReceivedCard = 0;
  std::uint64_t TotalVAT = 0;
  std::chrono::sys_seconds Time{};
  std::uint8_t Type = 0;
  std::uint8_t Operation = 0;
  std::uint16_t ItemsCount = 0;
  std::array<std::uint8_t, 32> Extra{};
  std::uint64_t ReceiptSeq = 0;
  std::array<std::uint8_t, 32> CipherKey{};

  // One "%-20s:%v\n" line per field in layout order without CipherKey: ItemsHash and Extra in
  // lower-case hex, Time as "2006-01-02 15:04:05 -0700 MST" (timetext::Long), numbers in
  // decimal.
  std::string String() const;
  // The annotated dump titled "SHORT_RECEIPT_INFO" made while decoding, each line starting with
  // `prefix`; empty for an info that was not decoded.
  std::string Dump(std::string_view prefix) const;

 private:
  friend errors::Result<ShortReceiptInfo> NewShortReceiptInfo(std::span<const std::uint8_t> b);
  std::shared_ptr<const codec::DumpDesc> dump_;
};

// Decodes the fields in layout order through the dump's range readers; the first failing read
// ends it with its error (end of data, a bad BCD digit, a bad packed time).
errors::Result<ShortReceiptInfo> NewShortReceiptInfo(std::span<const std::uint8_t> b);

}  // namespace orvane::common::lib::shortreceipt::shortreceipt0400
