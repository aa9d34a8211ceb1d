// Byte layout of the format-20 receipt body and of its total block, shared by the writers and
// the readers of this package.
//
// Body: one TLV element 8D holding the receipt's elements, then 1 to 8 zero bytes so that the
// length is a multiple of 8 (an element already a multiple of 8 long gets 8). Every element is
// written in the order of its table; "packed" is the shortest BCD8 prefix (1 to 8 bytes).
//
//   receipt (value of 8D)                 item (value of 8C)
//   01 ReceivedCash   packed  always      01 Name          code page   if not empty
//   02 ReceivedCard   packed  always      02 Barcode       bytes       if not empty
//   03 Time           packed time always  03 Labels        bytes       one per label
//   04 Type           packed  always      04 SPIC          bytes       if not empty
//   05 Operation      packed  always      05 Units         packed      if not zero
//   0A OverwriteTotalVAT packed if set    11 PackageCode   bytes       if not empty
//   8D RefundInfo     nested  if set      12 OwnerType     packed      if set (0 too)
//   8E Location       nested  if set      06 Price         packed      always
//   8C Items          nested  one each    07 VATPercent    packed      always
//   8F ExtraInfo      nested  if set      08 VAT           packed      always
//                                         09 Amount        packed      always
//   commission agent (value of 81)        0A Discount      packed      if not zero
//   01 TIN    bytes   always (01 00)      0B Other         packed      if not zero
//   02 PINFL  bytes   always (02 00)      81 CommissionInfo nested     if set
//
//   location (value of 8E)                refund reference (value of 8D inside the body)
//   01 Longitude  "%f" text  always       01 TerminalID  8 bytes      if set
//   02 Latitude   "%f" text  always       02 ReceiptSeq  packed       always
//                                         03 DateTime    packed time  if set
//                                         04 FiscalSign  bytes        always (04 00)
//   extras (value of 8F)
//   01 TIN 02 PINFL 03 CarNumber 04 PhoneNumber 05 QRPaymentID      bytes   if not empty
//   06 QRPaymentProvider 07 CashedOutFromCard                      packed  if not zero
//   08 PPTID                                                        bytes   if not empty
//   09 CardType                                                     1 byte  always
//   0B CardNumber, then 0A Other                                    bytes   if not empty
//
// Total block (68 bytes, or 69..100 with the extra):
//
//   offset width field
//    0     32   receipt hash: CalcHash of the whole padded body
//   32      8   received cash   BCD8
//   40      8   received card   BCD8
//   48      8   total VAT       BCD8 (OverwriteTotalVAT when set, else the sum of item VAT)
//   56      8   receipt time    packed time
//   64      1   receipt type
//   65      1   operation
//   66      2   item count      big-endian, low 16 bits
//   68   0..32  extra: element 04 with the single item's SPIC bytes, only when the receipt has
//               exactly one item with a non-empty SPIC and the element is at most 32 bytes
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::common::lib::receipt::receipt20 {

// The body element.
inline constexpr std::uint8_t kBodyTag = 0x8D;
inline constexpr std::size_t kBodyAlign = 8;

namespace tags {
// Receipt.
inline constexpr std::uint8_t kReceivedCash = 0x01;
inline constexpr std::uint8_t kReceivedCard = 0x02;
inline constexpr std::uint8_t kTime = 0x03;
inline constexpr std::uint8_t kType = 0x04;
inline constexpr std::uint8_t kOperation = 0x05;
inline constexpr std::uint8_t kOverwriteTotalVAT = 0x0A;
inline constexpr std::uint8_t kRefundInfo = 0x8D;
inline constexpr std::uint8_t kLocation = 0x8E;
inline constexpr std::uint8_t kItem = 0x8C;
inline constexpr std::uint8_t kExtraInfo = 0x8F;
// Item.
inline constexpr std::uint8_t kName = 0x01;
inline constexpr std::uint8_t kBarcode = 0x02;
inline constexpr std::uint8_t kLabel = 0x03;
inline constexpr std::uint8_t kSPIC = 0x04;
inline constexpr std::uint8_t kUnits = 0x05;
inline constexpr std::uint8_t kPackageCode = 0x11;
inline constexpr std::uint8_t kOwnerType = 0x12;
inline constexpr std::uint8_t kPrice = 0x06;
inline constexpr std::uint8_t kVATPercent = 0x07;
inline constexpr std::uint8_t kVAT = 0x08;
inline constexpr std::uint8_t kAmount = 0x09;
inline constexpr std::uint8_t kDiscount = 0x0A;
inline constexpr std::uint8_t kOther = 0x0B;
inline constexpr std::uint8_t kCommissionInfo = 0x81;
// Commission agent.
inline constexpr std::uint8_t kCommissionTIN = 0x01;
inline constexpr std::uint8_t kCommissionPINFL = 0x02;
// Location.
inline constexpr std::uint8_t kLongitude = 0x01;
inline constexpr std::uint8_t kLatitude = 0x02;
// Refund reference.
inline constexpr std::uint8_t kRefundTerminalID = 0x01;
inline constexpr std::uint8_t kRefundReceiptSeq = 0x02;
inline constexpr std::uint8_t kRefundDateTime = 0x03;
inline constexpr std::uint8_t kRefundFiscalSign = 0x04;
// Extras.
inline constexpr std::uint8_t kExtraTIN = 0x01;
inline constexpr std::uint8_t kExtraPINFL = 0x02;
inline constexpr std::uint8_t kCarNumber = 0x03;
inline constexpr std::uint8_t kPhoneNumber = 0x04;
inline constexpr std::uint8_t kQRPaymentID = 0x05;
inline constexpr std::uint8_t kQRPaymentProvider = 0x06;
inline constexpr std::uint8_t kCashedOutFromCard = 0x07;
inline constexpr std::uint8_t kPPTID = 0x08;
inline constexpr std::uint8_t kCardType = 0x09;
inline constexpr std::uint8_t kExtraOther = 0x0A;
inline constexpr std::uint8_t kCardNumber = 0x0B;
// The total block's extra element.
inline constexpr std::uint8_t kExtraSPIC = 0x04;
}  // namespace tags

namespace total_block {
inline constexpr std::size_t kHash = 0;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kReceivedCash = 32;
inline constexpr std::size_t kReceivedCard = 40;
inline constexpr std::size_t kTotalVAT = 48;
inline constexpr std::size_t kTime = 56;
inline constexpr std::size_t kType = 64;
inline constexpr std::size_t kOperation = 65;
inline constexpr std::size_t kItemsCount = 66;
inline constexpr std::size_t kExtra = 68;
// The block without the extra.
inline constexpr std::size_t kSize = 68;
inline constexpr std::size_t kMaxExtraSize = 32;
}  // namespace total_block

}  // namespace orvane::common::lib::receipt::receipt20
