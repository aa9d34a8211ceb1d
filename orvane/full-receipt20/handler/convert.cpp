/*
 * Builds the JSON document of a version-20 receipt field by field. convertJsonReceipt first turns
 * the optional refund and extra parts through their own converters, then walks the items, and last
 * fills in the header's values and the fixed ones. Trimming is done on the body record before the
 * copy is made, so the body comes back changed and the document holds the trimmed text. It checks
 * nothing: errors found earlier are passed in and listed by their texts.
 */
#include "orvane/full-receipt20/handler/convert.h"

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/processor/frame/client_address.h"

namespace orvane::full_receipt20::handler {

namespace format = ::orvane::common::lib::format;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace frame = ::orvane::processor::frame;

namespace {

// Shortens by bytes, so a multi-byte character at the limit may be split; a string of n bytes or
// fewer is left alone.
void Cut(std::string& s, std::size_t n) {
  if (s.size() > n) s.resize(n);
}

// "20240513153101" in the local zone.
std::string Digits14(std::chrono::sys_seconds t) {
  std::string out;
  for (char c : timetext::DateTime(t)) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

}  // namespace

std::optional<post20::JsonRefundInfo> convertRefundInfo(std::optional<receipt20::RefundInfo>& r) {
  if (!r) return std::nullopt;
  post20::JsonRefundInfo out;
  // A missing terminal id or time becomes an empty string; only a missing record as a whole gives
  // null.
  out.TerminalID = r->TerminalID ? r->TerminalID->String() : std::string();
  out.DateTime = r->DateTime ? Digits14(*r->DateTime) : std::string();
  // The guard matters because resize would pad a shorter sign with zero bytes: a 4-byte AB CD EF
  // 01 has to give "abcdef01", not "abcdef010000".
  if (r->FiscalSign.size() > 6) r->FiscalSign.resize(6);
  out.FiscalSign = format::Sprintf("%x", r->FiscalSign);
  out.ReceiptSeq = std::to_string(r->ReceiptSeq);
  return out;
}

std::optional<post20::JsonExtraInfo> convertExtraInfo(std::optional<receipt20::ExtraInfo>& e) {
  if (!e) return std::nullopt;
  (void)e->Validate();  // cuts only; it finds nothing
  // Filled by position, so the order must follow the members of JsonExtraInfo; swapping two of the
  // same type would still compile.
  return post20::JsonExtraInfo{e->TIN,   e->PINFL,    e->CarNumber,  e->PhoneNumber, e->QRPaymentID, e->QRPaymentProvider,
                               e->CashedOutFromCard, e->PPTID, e->CardType, e->CardNumber,  e->Other};
}

post20::JsonReceiptInfo convertJsonReceipt(const std::optional<bus::SenderInfo>& sender, std::uint8_t protoVersion,
                                           std::uint16_t appletVersion, const std::optional<codec::TCPAddr>& client,
                                           const codec::TerminalID& terminalID,
                                           const shortreceipt0400::ShortReceiptInfo& header, receipt20::Receipt& body,
                                           std::string_view fiscalSignHash, const std::vector<errors::Error>& errs) {
  post20::JsonReceiptInfo doc;
  post20::JsonReceipt& r = doc.Receipt;
  r.RefundInfo = convertRefundInfo(body.RefundInfo);
  r.ExtraInfo = convertExtraInfo(body.ExtraInfo);
  if (body.Location) r.Location = post20::JsonLocation{body.Location->Latitude, body.Location->Longitude};
  r.Items.reserve(body.Items.size());
  for (receipt20::ReceiptItem& it : body.Items) {
    post20::JsonReceiptItem j;
    if (it.CommissionInfo) {
      Cut(it.CommissionInfo->TIN, 9);
      Cut(it.CommissionInfo->PINFL, 14);
      j.CommissionInfo = post20::JsonCommissionInfo{it.CommissionInfo->TIN, it.CommissionInfo->PINFL};
    }
    // An absent owner type is written as 99, while a stored 0 stays 0.
    j.OwnerType = it.OwnerType.value_or(99);
    j.Name = it.Name;
    j.Barcode = it.Barcode;
    j.Labels = it.Labels;
    j.SPIC = it.SPIC;
    j.Units = it.Units;
    j.PackageCode = it.PackageCode;
    j.Price = it.Price;
    j.VATPercent = it.VATPercent;
    j.VAT = it.VAT;
    j.Amount = it.Amount;
    j.Discount = it.Discount;
    j.Other = it.Other;
    r.Items.push_back(std::move(j));
  }
  if (sender) doc.SenderInfo = post20::JsonSenderInfo{sender->Name, sender->SN, sender->Version};
  if (client) doc.ClientTCPAddress = frame::ClientAddress(*client);
  for (const auto& e : errs) doc.Errors.push_back(e.Text());

  doc.DataSource = 1;
  doc.Version = "20";
  doc.TerminalID = terminalID.String();
  doc.ReceiptSeq = header.ReceiptSeq;
  r.ItemsCount = header.ItemsCount;
  r.ReceivedCash = header.ReceivedCash;
  r.ReceivedCard = header.ReceivedCard;
  r.TotalVAT = header.TotalVAT;
  r.Operation = header.Operation;
  r.ReceiptType = header.Type;
  r.Time = timetext::DateTime(header.Time);
  r.OverwriteTotalVAT = body.OverwriteTotalVAT;
  doc.FiscalSignHash = std::string(fiscalSignHash);
  doc.ProtoVersion = protoVersion;
  // Four hex digits with leading zeros: 0x0400 gives "0400" and 0x04A1 gives "04a1".
  doc.AppletVersion = format::Sprintf("%04x", appletVersion);
  return doc;
}

}  // namespace orvane::full_receipt20::handler
