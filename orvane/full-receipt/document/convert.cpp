/*
 * Turns a run-time file version into a compile-time document shape. `convertJsonReceipt` walks the
 * version table until the row matches, then calls the header's template for that row's shape and
 * stores the result in the variant; `MarshalIndent` later visits whichever record is held. The
 * refund and digit helpers are used by the header's templates for shapes that carry a refund
 * reference.
 */
#include "orvane/full-receipt/document/convert.h"

#include "orvane/common/lib/post/writer/writer.h"

namespace orvane::full_receipt::document {

namespace writer = ::orvane::common::lib::post::writer;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace format = ::orvane::common::lib::format;

namespace detail {

// Keeps only the digits of the local text: "2024-01-31 09:04:05" becomes "20240131090405".
std::string Digits14(std::chrono::sys_seconds t) {
  std::string out;
  for (char c : timetext::DateTime(t)) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

namespace {

// Tries table row `I` and recurses to `I + 1` on a mismatch. The matching row's index also picks
// the variant's alternative, so the alternatives must stand in the order of `kVersions`.
template <std::size_t I = 0>
JsonReceiptInfo Convert(const Row& row, const std::optional<bus::SenderInfo>& sender, std::uint8_t protoVersion,
                        std::uint16_t appletVersion, const std::optional<codec::TCPAddr>& client,
                        older::Receipt& receipt, std::uint8_t receiptType, const codec::TerminalID& terminalID,
                        const bcd::BCD8& receiptSeq, std::string_view fiscalSignHash, bool sale) {
  // Ends the recursion at compile time; without it the last step would index past the table.
  if constexpr (I + 1 < kVersions.size()) {
    if (row.FileVersion != kVersions[I].FileVersion) {
      return Convert<I + 1>(row, sender, protoVersion, appletVersion, client, receipt, receiptType, terminalID,
                            receiptSeq, fiscalSignHash, sale);
    }
  }
  // The last row takes whatever no earlier row matched; rows come only from the table.
  return JsonReceiptInfo(std::in_place_index<I>,
                         convertJsonReceipt<kVersions[I].Shape>(row, sender, protoVersion, appletVersion, client,
                                                                receipt, receiptType, terminalID, receiptSeq,
                                                                fiscalSignHash, sale));
}

}  // namespace
}  // namespace detail

std::optional<shape::JsonRefundInfo> convertRefundInfo(std::optional<older::RefundInfo>& r) {
  if (!r) return std::nullopt;
  shape::JsonRefundInfo out;
  out.TerminalID = r->TerminalID ? r->TerminalID->String() : std::string();
  out.DateTime = r->DateTime ? detail::Digits14(*r->DateTime) : std::string();
  // The size test matters: a bare `resize(6)` would pad a shorter sign with zeros, turning
  // "deadbeef" into "deadbeef0000".
  if (r->FiscalSign.size() > 6) r->FiscalSign.resize(6);
  out.ReceiptSeq = std::to_string(r->ReceiptSeq);
  out.FiscalSign = format::Sprintf("%x", r->FiscalSign);
  return out;
}

JsonReceiptInfo convertJsonReceipt(const Row& row, const std::optional<bus::SenderInfo>& sender,
                                   std::uint8_t protoVersion, std::uint16_t appletVersion,
                                   const std::optional<codec::TCPAddr>& client, older::Receipt& receipt,
                                   std::uint8_t receiptType, const codec::TerminalID& terminalID,
                                   const bcd::BCD8& receiptSeq, std::string_view fiscalSignHash, bool sale) {
  return detail::Convert(row, sender, protoVersion, appletVersion, client, receipt, receiptType, terminalID,
                         receiptSeq, fiscalSignHash, sale);
}

errors::Result<std::string> MarshalIndent(const JsonReceiptInfo& doc) {
  // The generic lambda is compiled once per alternative, so each record is written by its own
  // type.
  return std::visit([](const auto& d) { return writer::MarshalIndent(d); }, doc);
}

}  // namespace orvane::full_receipt::document
