// `ReceiptItem`: one line of a format-20 receipt (element 8C, layout.h). The operations are
// those described in commission_info.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/common/lib/receipt/receipt20/commission_info.h"

namespace orvane::common::lib::receipt::receipt20 {

struct ReceiptItem {
  std::string Name;                      // UTF-8; the body carries it in the receipt code page
  std::string Barcode;
  std::vector<std::string> Labels;       // marking labels, zero or more
  std::string SPIC;                      // product classification code
  std::uint64_t Units = 0;               // code of the unit of measure
  std::string PackageCode;
  std::optional<std::uint8_t> OwnerType;
  std::uint64_t Price = 0;               // price of the whole line, hundredths
  std::uint8_t VATPercent = 0;
  std::uint64_t VAT = 0;                 // hundredths
  std::uint64_t Amount = 0;              // quantity, thousandths
  std::uint64_t Discount = 0;            // hundredths
  std::uint64_t Other = 0;               // other deduction, hundredths
  std::optional<receipt20::CommissionInfo> CommissionInfo;

  // Price - Discount - Other in 64-bit arithmetic, read as signed.
  std::int64_t FinalPrice() const;

  // See layout.h for which elements are written when.
  codec::IOResult Write(codec::Writer& w) const { return detail::WriteRecord(*this, w); }
  errors::Result<std::vector<std::uint8_t>> Encode() const { return detail::EncodeRecord(*this); }
  // 01 Name through the receipt code page; 03 may repeat (one label each, in order); packed
  // numbers fail with "bad units value %x", "bad owner type value %x", "bad price value %x",
  // "bad vat percent value %x", "bad vat value %x", "bad amount value %x", "bad discount value
  // %x", "bad other value %x"; a failing 81 with "failed to decode commission into struct".
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& found);
  // An empty Name becomes "(empty)"; a Name keeps its first 63 characters; Barcode is cut to
  // 63 bytes, each label to 85, SPIC to 18, PackageCode to 20 (byte cuts never split a UTF-8
  // character). Then, each with the value and 9999999999999999: Price "item price value %v
  // shouldn't exceed %v", Units "item units value %v shouldn't exceed %v", VAT "item vat value
  // size %v shouldn't exceed %v", Amount "item amount value size %v shouldn't exceed %v",
  // Discount "item discount value size %v shouldn't exceed %v", Other "item other value size %v
  // shouldn't exceed %v"; Discount + Other above Price "item total discount %v shouldn't exceed
  // item price %v"; then the commission agent's cuts.
  std::vector<errors::Error> Validate();
  // Appends the problems to `out` (the list Validate returns).
  void ValidateInto(std::vector<errors::Error>& out);

  void Build(detail::BodyWriter& w) const;

  friend bool operator==(const ReceiptItem&, const ReceiptItem&) = default;
};

// An item with every field zero, empty or absent.
inline ReceiptItem NewReceiptItem() { return ReceiptItem{}; }

}  // namespace orvane::common::lib::receipt::receipt20
