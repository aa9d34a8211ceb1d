// The records of the older receipt bodies (formats 4 to 10), their decoding and validation. The
// fields are those of format 10 (and format 4's CommissionTIN); a format's descriptor (format.h)
// says which of them its bodies carry, and a record decoded for a format leaves the others
// empty. Reading a whole body, its total block and hash: receipt_codec.h.
//
// Body shape: one TLV element 8d whose children are the receipt's fields; 8c (an item) may
// occur any number of times, 8d (refund info), 8e (location), 8f (extra info) are nested
// records, 81 in an item the commission info. Tags in hex and value kinds:
//
//   Receipt        01 ReceivedCash number      02 ReceivedCard number   03 Time packed time
//                  04 Type byte number         0a OverwriteTotalVAT number (optional)
//                  8d RefundInfo  8e Location  8c Items (repeatable)  8f ExtraInfo
//   ReceiptItem    01 Name code-page text      02 Barcode  03 Label  04 SPIC  (texts)
//                  05 Units number             11 PackageCode text   12 OwnerType byte number
//                  06 Price 07 VATPercent (byte) 08 VAT 09 Amount 0a Discount 0b Other (numbers)
//                  0c CommissionTIN text (format 4)   81 CommissionInfo
//   CommissionInfo 01 TIN  02 PINFL (texts)
//   Location       01 Longitude  02 Latitude (decimal texts, "," read as ".")
//   RefundInfo     01 TerminalID  02 ReceiptSeq number  03 DateTime packed time
//                  04 FiscalSign bytes (any length)
//   ExtraInfo      01 TIN 02 PINFL 03 CarNumber 04 PhoneNumber 05 QRPaymentID (texts)
//                  06 QRPaymentProvider short number, lenient  07 CashedOutFromCard number,
//                  lenient  08 PPTID text  09 CardType first byte (0 when empty)
//                  0b CardNumber text  0a Other text
//
// Numbers are packed decimals of 0 to 8 bytes (empty is 0); byte and short numbers keep the
// low 8 or 16 bits (300 is stored as 44). Lenient numbers become 0 on a value the packed reader
// refuses. Texts are copied as they are; code-page texts go through the receipt code page.
//
// Decoding (`Decode`, the same for every record): the children are taken in order; a tag the
// record does not have in that format is skipped, whatever it is; a known tag read twice in one
// record fails with the reason "duplicate tag" and the context "tag %02x found more than 1
// time" (items excepted: 8c repeats); the first failure ends decoding. A failing field adds its
// context message ("bad price value %x" with at most the value's first 8 bytes, "bad longitude
// value", ...) and a failing nested record the container's ("failed to decode receipt item
// struct", ...). An item that fails is not appended. After a failure the record must not be
// used.
//
// Validation (`Validate`, given the record's format): never stops early; it cuts over-long
// texts in place, names an empty item "(empty)" and returns every error, empty when the record
// is valid, each with the reason "illegal data format". Running it again changes nothing more
// and lists the same. Cuts (bytes, except the name):
//
//   ReceiptItem     Name 63 characters, Barcode 63, Label 63, SPIC 18, PackageCode 20
//   CommissionInfo  TIN 9, PINFL 14
//   ExtraInfo       TIN 9, PINFL 14, CarNumber 8, PhoneNumber 12, QRPaymentID 36, PPTID 16,
//                   CardNumber 16, Other 32
//
// Only the fields and records the format has are validated (decoding never fills the others).
// A byte cut never splits a UTF-8 character: one the cut would split is dropped whole. Format
// 4's CommissionTIN is cut nowhere: its document keeps every byte.
// Amounts above kMaxAmount are listed: the item's Price, Units, VAT, Amount, Discount and
// Other in this order, then Discount + Other above Price; the receipt's items in order, then
// ReceivedCash and ReceivedCard.
//
// Records own their bytes (copies); nothing refers to the decoded buffer.
// Thread safety: a record is filled by one call and changed only by its own Validate; records
// of their own may be handled on many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/receipt/older/format.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::receipt::older {

namespace tlv = ::orvane::common::lib::tlv;
namespace codec = ::orvane::common::lib::codec;

// The largest amount validation lets pass (12 digits, as the total block carries them).
inline constexpr std::uint64_t kMaxAmount = 999999999999ULL;

struct CommissionInfo {
  std::string TIN;
  std::string PINFL;

  errors::Result<void> Decode(const Format& f, const tlv::TVS& children);
  // Cuts only; the list is always empty.
  std::vector<errors::Error> Validate(const Format& f);
  friend bool operator==(const CommissionInfo&, const CommissionInfo&) = default;
};

struct Location {
  double Longitude = 0;
  double Latitude = 0;

  errors::Result<void> Decode(const Format& f, const tlv::TVS& children);
  // Changes nothing; the list is always empty.
  std::vector<errors::Error> Validate(const Format& f);
  friend bool operator==(const Location&, const Location&) = default;
};

struct RefundInfo {
  std::optional<codec::TerminalID> TerminalID;
  std::uint64_t ReceiptSeq = 0;
  std::optional<std::chrono::sys_seconds> DateTime;
  std::vector<std::uint8_t> FiscalSign;

  errors::Result<void> Decode(const Format& f, const tlv::TVS& children);
  // Changes nothing; the list is always empty.
  std::vector<errors::Error> Validate(const Format& f);
  friend bool operator==(const RefundInfo&, const RefundInfo&) = default;
};

struct ExtraInfo {
  std::string TIN;
  std::string PINFL;
  std::string CarNumber;
  std::string PhoneNumber;
  std::string QRPaymentID;             // formats 7 to 10
  std::uint16_t QRPaymentProvider = 0;  // formats 7 to 10
  std::uint64_t CashedOutFromCard = 0;  // formats 8 to 10
  std::string PPTID;                    // format 10
  std::uint8_t CardType = 0;            // format 10
  std::string CardNumber;               // format 10
  std::string Other;

  errors::Result<void> Decode(const Format& f, const tlv::TVS& children);
  // Cuts only; the list is always empty.
  std::vector<errors::Error> Validate(const Format& f);
  friend bool operator==(const ExtraInfo&, const ExtraInfo&) = default;
};

struct ReceiptItem {
  std::string Name;  // UTF-8; the body carries it in the receipt code page
  std::string Barcode;
  std::string Label;
  std::string SPIC;
  std::uint64_t Units = 0;
  std::string PackageCode;                // formats 6 to 10
  std::optional<std::uint8_t> OwnerType;  // formats 9 and 10
  std::uint64_t Price = 0;
  std::uint8_t VATPercent = 0;
  std::uint64_t VAT = 0;
  std::uint64_t Amount = 0;
  std::uint64_t Discount = 0;
  std::uint64_t Other = 0;
  std::optional<older::CommissionInfo> CommissionInfo;  // formats 5 to 10
  std::string CommissionTIN;                            // format 4

  errors::Result<void> Decode(const Format& f, const tlv::TVS& children);
  std::vector<errors::Error> Validate(const Format& f);
  friend bool operator==(const ReceiptItem&, const ReceiptItem&) = default;
};

struct Receipt {
  std::uint64_t ReceivedCash = 0;
  std::uint64_t ReceivedCard = 0;
  std::chrono::sys_seconds Time{};
  std::uint8_t Type = 0;
  std::optional<std::uint64_t> OverwriteTotalVAT;
  std::optional<older::RefundInfo> RefundInfo;  // formats 5 to 10
  std::optional<older::Location> Location;
  std::vector<ReceiptItem> Items;
  std::optional<older::ExtraInfo> ExtraInfo;  // formats 5 to 10

  // The children of the body's element 8d.
  errors::Result<void> Decode(const Format& f, const tlv::TVS& children);
  std::vector<errors::Error> Validate(const Format& f);
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

}  // namespace orvane::common::lib::receipt::older
