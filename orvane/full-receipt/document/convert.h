// The JSON document of a decoded older receipt (file versions 1 and 5 to 10), in the shape of the
// version's row (document.h), and its JSON text.
//
// Thread safety: the functions keep no state; a conversion works on the given receipt, which
// belongs to the calling pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/tcp_addr.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/post/shape/shape.h"
#include "orvane/common/lib/receipt/field/field.h"
#include "orvane/common/lib/receipt/older/format.h"
#include "orvane/common/lib/receipt/older/records.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/full-receipt/document/document.h"
#include "orvane/processor/frame/client_address.h"

namespace orvane::full_receipt::document {

namespace bcd = ::orvane::common::lib::bcd;
namespace codec = ::orvane::common::lib::codec;
namespace frame = ::orvane::processor::frame;

// The refund reference of the document; null for null. The fiscal sign is cut to its first 6
// bytes in `r` itself.
std::optional<shape::JsonRefundInfo> convertRefundInfo(std::optional<older::RefundInfo>& r);

// The extra info of a document of shape S; null for null. The texts are first cut in place by
// `Validate` of the extra info under format `f` (the row's).
template <shape::Shape S>
  requires(S.RefundExtra)
std::optional<shape::JsonExtraInfo<S>> convertExtraInfo(const older::Format& f, std::optional<older::ExtraInfo>& e);

// The document of a decoded and validated receipt, in the shape of `row` (a row of kVersions),
// filled in this order: refund reference and extra info (versions 5 to 10), location, items (a
// commission agent's TIN cut to 9 and PINFL to 14 bytes in `receipt` itself; version 1's
// CommissionTIN copied uncut; OwnerType 99 when the item has none), sender, client address, then
// DataSource 1, the row's Version, `terminalID.String()`, `receiptSeq.ToLong()`, `fiscalSignHash`
// (left out when empty), TotalVAT (the unsigned 64-bit sum of the items' VAT), Time ("2024-01-31
// 09:04:05", local zone), IsRefund (0 when `sale`, else 1), `receiptType`, ProtoVersion and
// AppletVersion ("%04x"). Number and Count stay 0. Never fails; cuts never split a UTF-8 character.
//
// What the pipelines pass: receipt type 0 for the encrypted full receipt, 1 advance and lost, 2
// credit; the plain pipelines a zero sequence number, no fiscal-sign hash and `sale` set.
JsonReceiptInfo convertJsonReceipt(const Row& row, const std::optional<bus::SenderInfo>& sender,
                                   std::uint8_t protoVersion, std::uint16_t appletVersion,
                                   const std::optional<codec::TCPAddr>& client, older::Receipt& receipt,
                                   std::uint8_t receiptType, const codec::TerminalID& terminalID,
                                   const bcd::BCD8& receiptSeq, std::string_view fiscalSignHash, bool sale);
// The same, as the document record of shape S (which must be the row's shape).
template <shape::Shape S>
shape::JsonReceiptInfo<S> convertJsonReceipt(const Row& row, const std::optional<bus::SenderInfo>& sender,
                                             std::uint8_t protoVersion, std::uint16_t appletVersion,
                                             const std::optional<codec::TCPAddr>& client, older::Receipt& receipt,
                                             std::uint8_t receiptType, const codec::TerminalID& terminalID,
                                             const bcd::BCD8& receiptSeq, std::string_view fiscalSignHash, bool sale);

// The document's indented JSON text (post/writer: four blanks a level, no line prefix). A
// location coordinate that is not a finite number fails with the writer's "json: unsupported
// value: NaN" (or "+Inf", "-Inf"); nothing else fails.
errors::Result<std::string> MarshalIndent(const JsonReceiptInfo& doc);

// ---- implementation of the templates

namespace detail {

// "20240131090405": the local date-time as 14 digits.
std::string Digits14(std::chrono::sys_seconds t);

}  // namespace detail

template <shape::Shape S>
  requires(S.RefundExtra)
std::optional<shape::JsonExtraInfo<S>> convertExtraInfo(const older::Format& f, std::optional<older::ExtraInfo>& e) {
  if (!e) return std::nullopt;
  (void)e->Validate(f);  // cuts only; the list is always empty
  shape::JsonExtraInfo<S> j;
  j.TIN = e->TIN;
  j.PINFL = e->PINFL;
  j.CarNumber = e->CarNumber;
  j.PhoneNumber = e->PhoneNumber;
  if constexpr (S.QRPayment) {
    j.QRPaymentID = e->QRPaymentID;
    j.QRPaymentProvider = e->QRPaymentProvider;
  }
  if constexpr (S.CashedOut) j.CashedOutFromCard = e->CashedOutFromCard;
  if constexpr (S.Card) {
    j.PPTID = e->PPTID;
    j.CardType = e->CardType;
    j.CardNumber = e->CardNumber;
  }
  j.Other = e->Other;
  return j;
}

template <shape::Shape S>
shape::JsonReceiptInfo<S> convertJsonReceipt(const Row& row, const std::optional<bus::SenderInfo>& sender,
                                             std::uint8_t protoVersion, std::uint16_t appletVersion,
                                             const std::optional<codec::TCPAddr>& client, older::Receipt& receipt,
                                             std::uint8_t receiptType, const codec::TerminalID& terminalID,
                                             const bcd::BCD8& receiptSeq, std::string_view fiscalSignHash, bool sale) {
  namespace field = ::orvane::common::lib::receipt::field;
  namespace timetext = ::orvane::common::lib::receipt::timetext;
  namespace format = ::orvane::common::lib::format;

  shape::JsonReceiptInfo<S> doc;
  shape::JsonReceipt<S>& r = doc.Receipt;
  if constexpr (S.RefundExtra) {
    r.RefundInfo = convertRefundInfo(receipt.RefundInfo);
    r.ExtraInfo = convertExtraInfo<S>(row.Format(), receipt.ExtraInfo);
  }
  if (receipt.Location) r.Location = shape::JsonLocation{receipt.Location->Latitude, receipt.Location->Longitude};

  std::uint64_t totalVAT = 0;  // wraps modulo 2^64; a validated receipt stays far below
  r.Items.reserve(receipt.Items.size());
  for (older::ReceiptItem& it : receipt.Items) {
    shape::JsonReceiptItem<S> j;
    if constexpr (S.CommissionInfo) {
      if (it.CommissionInfo) {
        field::TrimBytes(it.CommissionInfo->TIN, 9);
        field::TrimBytes(it.CommissionInfo->PINFL, 14);
        j.CommissionInfo = shape::JsonCommissionInfo{it.CommissionInfo->TIN, it.CommissionInfo->PINFL};
      }
    } else {
      j.CommissionTIN = it.CommissionTIN;
    }
    if constexpr (S.OwnerType) j.OwnerType = it.OwnerType.value_or(99);
    j.Name = it.Name;
    j.Barcode = it.Barcode;
    j.Label = it.Label;
    j.SPIC = it.SPIC;
    j.Units = it.Units;
    if constexpr (S.PackageCode) j.PackageCode = it.PackageCode;
    j.Price = it.Price;
    j.VATPercent = it.VATPercent;
    j.VAT = it.VAT;
    j.Amount = it.Amount;
    j.Discount = it.Discount;
    j.Other = it.Other;
    totalVAT += it.VAT;
    r.Items.push_back(std::move(j));
  }
  if (sender) doc.SenderInfo = shape::JsonSenderInfo{sender->Name, sender->SN, sender->Version};
  if (client) doc.ClientTCPAddress = frame::ClientAddress(*client);

  doc.DataSource = 1;
  doc.Version = std::string(row.Version);
  doc.TerminalID = terminalID.String();
  doc.ReceiptSeq = receiptSeq.ToLong();
  doc.FiscalSignHash = std::string(fiscalSignHash);
  r.ReceivedCash = receipt.ReceivedCash;
  r.ReceivedCard = receipt.ReceivedCard;
  r.TotalVAT = totalVAT;
  r.OverwriteTotalVAT = receipt.OverwriteTotalVAT;
  r.Time = timetext::DateTime(receipt.Time);
  r.IsRefund = sale ? 0 : 1;
  r.ReceiptType = receiptType;
  doc.ProtoVersion = protoVersion;
  doc.AppletVersion = format::Sprintf("%04x", appletVersion);
  return doc;
}

}  // namespace orvane::full_receipt::document
