// `Receipt`: the format-20 receipt, the form in which the device describes one sale to the fiscal
// drive and the operator. Its elements are the content of the receipt body (layout.h); the
// codec (receipt_codec.h) wraps, pads, hashes and summarises them.
//
// Money is in hundredths of the currency unit, item quantities in thousandths; every number the
// body carries as a packed number is at most 9999999999999999 (kMaxAmount). Texts are the bytes
// the POS application sent (UTF-8); only item names are converted, into the receipt code page.
//
// The record operations (Write, Encode, UnmarshalTLV, Validate) are described in
// commission_info.h.
//
// Uses: the REST service builds a receipt from the POS request, validates it and encodes it;
// the developer tools encode receipts without validating; the operator's processor decodes a
// body, refuses unknown tag paths and validates.
//
// Thread safety: a plain value; Validate changes it, everything else only reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/receipt20/commission_info.h"
#include "orvane/common/lib/receipt/receipt20/extra_info.h"
#include "orvane/common/lib/receipt/receipt20/location.h"
#include "orvane/common/lib/receipt/receipt20/operation_type.h"
#include "orvane/common/lib/receipt/receipt20/receipt_item.h"
#include "orvane/common/lib/receipt/receipt20/receipt_type.h"
#include "orvane/common/lib/receipt/receipt20/refund_info.h"
#include "orvane/common/lib/receipt/receipt20/sentinels.h"

namespace orvane::common::lib::receipt::receipt20 {

struct Receipt {
  std::uint64_t ReceivedCash = 0;  // hundredths
  std::uint64_t ReceivedCard = 0;  // hundredths
  // The receipt time; packed and shown in the process's local zone.
  std::chrono::sys_seconds Time{};
  ReceiptType Type = ReceiptType::Purchase;
  OperationType Operation = OperationType::Sale;
  // When set (zero included) the receipt's total VAT, in place of the sum of the item VAT.
  std::optional<std::uint64_t> OverwriteTotalVAT;
  std::optional<receipt20::RefundInfo> RefundInfo;
  std::optional<receipt20::Location> Location;
  std::vector<ReceiptItem> Items;
  std::optional<receipt20::ExtraInfo> ExtraInfo;

  // ---- sums, computed on demand in 64-bit arithmetic (signed results are the same bits read
  // as signed). For totals that must not wrap use SumAmounts (sentinels.h). ----

  std::uint64_t TotalVAT() const;       // sum of the items' VAT
  std::uint64_t CalcTotalVAT() const;   // OverwriteTotalVAT when set, else TotalVAT
  std::uint64_t TotalPrice() const;     // sum of Price
  std::uint64_t TotalDiscount() const;  // sum of Discount
  std::uint64_t TotalOther() const;     // sum of Other
  std::int64_t FinalPrice() const;      // TotalPrice - TotalDiscount - TotalOther
  std::int64_t TotalReceived() const;   // ReceivedCash + ReceivedCard
  std::int64_t Change() const;          // TotalReceived - FinalPrice (negative: too little)

  // ---- record operations ----

  // The body's content without its enclosing 8D element.
  codec::IOResult Write(codec::Writer& w) const { return detail::WriteRecord(*this, w); }
  errors::Result<std::vector<std::uint8_t>> Encode() const { return detail::EncodeRecord(*this); }
  // 8C may repeat (one item each; an item that fails is not added); 8D, 8E and 8F attach their
  // record first and leave it partly filled on failure. Messages: "bad received cash value
  // %x", "bad received card value %x", "bad time value %x", "bad type value %x", "bad
  // operation value %x", "bad overwrite total vat value %x", "failed to decode receipt item
  // struct", "failed to decode refund info struct", "failed to decode location struct",
  // "failed to decode extra info struct". Unknown paths of nested records are appended only
  // when the nested record decoded.
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& found);
  // The items' problems in item order, then "receipt received cash value size %v shouldn't
  // exceed %v" and "receipt received card value size %v shouldn't exceed %v", then the cuts of
  // the extras.
  std::vector<errors::Error> Validate();

  void Build(detail::BodyWriter& w) const;

  friend bool operator==(const Receipt&, const Receipt&) = default;

  // ---- text (tables for logs) ----
  //
  // MainString: the "Details" table of the items (one row each, a totals footer) followed by
  // the "Receipt" table (type, operation, time, received, change). ExtraString: the
  // "Location", "RefundInfo" and "ExtraInfo" tables of the parts the receipt has (empty when
  // it has none). The indent is accepted for the callers' sake; the drawing does not use it.
  // Money shows as "%0.2f" of hundredths, quantities as "%0.3f" of thousandths, times as
  // "2006-01-02 15:04:05" in local time.

  std::string String() const { return MainString(""); }
  std::string MainString(std::string_view indent) const;
  std::string ExtraString(std::string_view indent) const;
  // %q: MainString quoted; %s and %v: MainString, and with '+' ExtraString after it; other
  // verbs print nothing.
  void Format(format::State& st, char verb) const;
};

}  // namespace orvane::common::lib::receipt::receipt20
