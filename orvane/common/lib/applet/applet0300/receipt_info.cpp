/*
 * Parses the fixed-size receipt info and opens the signed record that carries it.
 * NewReceiptInfoDecrypter reads the header fields from the record's header view before a key is
 * needed; DecryptVerify then decrypts the record, checks the signature and parses the whole info,
 * amounts included. Both paths share NewReceiptInfoHeader, so the same size, version and type
 * rules hold for each. The parsers return an error at the first bad field, and no partly filled
 * object reaches the caller.
 */
#include "orvane/common/lib/applet/applet0300/receipt_info.h"

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/drivefile/drivefile.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace orvane::common::lib::applet::applet0300 {

namespace logger = ::orvane::common::lib::logger;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace drivefile = ::orvane::common::lib::receipt::drivefile;

namespace {
constexpr std::uint8_t kSaleFlag = 0x00;
constexpr std::uint8_t kRefundFlag = 0x7F;
}  // namespace

ReceiptInfoHeader::ReceiptInfoHeader(std::span<const std::uint8_t> b)
    : dumpDesc_(codec::NewDumpDesc("RECEIPT_INFO_HEADER", b)) {}

// Fields are read from the end of the record towards its start: terminal ID from offset 42,
// version at 40, type at 39, number at 37, count at 35, sequence at 27, time at 19. No field below
// offset 19 is interpreted here; those bytes belong to NewReceiptInfo. The exact size check comes
// first because the offsets are fixed.
errors::Result<ReceiptInfoHeader> NewReceiptInfoHeader(std::span<const std::uint8_t> b) {
  if (b.size() != kReceiptInfoSize) {
    return errors::Errorf("bad receipt size %v, it should be %v", b.size(), kReceiptInfoSize);
  }
  ReceiptInfoHeader h(b);
  codec::DumpDesc& d = h.dumpDesc_;
  h.terminalID_ = TRY(ReadTerminalID(d, 42));
  h.version_ = BigEndian16(b, 40);
  // Only the high byte decides: 0x0300 to 0x03FF pass, while 0x0400 shifts down to 4 and is
  // refused.
  if (h.version_ >> 8 != 0x03) return errors::Errorf("unsupported receip version %x", h.version_);
  d.Add(40, 42, "Version", format::Sprintf("%04x", h.version_));
  h.typ_ = b[39];
  if (h.typ_ != 2 && h.typ_ != 1) {
    return errors::Errorf("bad receipt info type %x, expected %x or %x", static_cast<int>(h.typ_), 2, 1);
  }
  d.Add(39, 40, "Type", format::Sprintf("%02x", static_cast<int>(h.typ_)));
  h.number_ = TRY(ReadNumber(d, 37, 2, "Number"));
  h.count_ = TRY(ReadNumber(d, 35, 2, "Count"));
  h.receiptSeq_ = TRY(ReadNumber(d, 27, 8, "ReceiptSeq"));
  h.transactionTime_ = TRY(d.ReadBCD8Time({19, 8}, "TransactionTime"));
  return h;
}

std::string ReceiptInfoHeader::String() const {
  return Line("TerminalID", terminalID_.String()) + VersionLine(version_) + Line("Type", static_cast<int>(typ_)) +
         Line("Number", number_.String()) + Line("Count", count_.String()) +
         Line("ReceiptSeq", receiptSeq_.String()) + Line("TransactionTime", timetext::DateTime(transactionTime_));
}

ReceiptInfoImpl::ReceiptInfoImpl(ReceiptInfoHeader header, std::span<const std::uint8_t> b)
    : header_(std::move(header)), dumpDesc_(codec::NewDumpDesc("RECEIPT_INFO_BODY", b)) {}

// The header is parsed first, and its size check also covers the reads of b made here. The body
// fills offsets 0 to 18: the sale flag, then cash at 1, card at 7 and VAT at 13, six bytes each.
errors::Result<ReceiptInfoImpl> NewReceiptInfo(std::span<const std::uint8_t> b) {
  ReceiptInfoImpl info(TRY(NewReceiptInfoHeader(b)), b);
  codec::DumpDesc& d = info.dumpDesc_;
  info.totalVAT_ = TRY(ReadNumber(d, 13, 6, "TotalVAT"));
  info.totalCard_ = TRY(ReadNumber(d, 7, 6, "TotalCard"));
  info.totalCash_ = TRY(ReadNumber(d, 1, 6, "TotalCash"));
  const std::string key = format::Sprintf("Sale(%02x) / Refund(%02x)", static_cast<int>(kSaleFlag),
                                          static_cast<int>(kRefundFlag));
  // The flag must match exactly. Any value besides 0x00 and 0x7F is an error, so a damaged byte is
  // not taken for a sale or a refund.
  switch (b[0]) {
    case kSaleFlag: info.sale_ = true; d.Add(0, 1, key, "SALE"); break;
    case kRefundFlag: info.sale_ = false; d.Add(0, 1, key, "REFUND"); break;
    default: return errors::Errorf("unsupported receipt type %x", static_cast<int>(b[0]));
  }
  return info;
}

std::string ReceiptInfoImpl::String() const {
  return header_.String() + Line("TotalVAT", totalVAT_.String()) + Line("TotalCard", totalCard_.String()) +
         Line("TotalCash", totalCash_.String()) + Line("Sale", sale_);
}

std::string ReceiptInfoImpl::Dump(std::string_view prefix) const {
  return header_.Dump(prefix) + dumpDesc_.Dump(prefix);
}

ReceiptInfoDecrypter::ReceiptInfoDecrypter(const SignedRecord& record, ReceiptHeader header)
    : record_(record),
      header_(std::move(header)),
      dumpDesc_(RecordDump("RECEIPT_INFO", record, kReceiptLayout, "ReceiptInfoHeader")) {}

errors::Result<ReceiptInfoDecrypter> NewReceiptInfoDecrypter(std::span<const std::uint8_t> b) {
  // first<kRecordSize>() below has undefined behaviour on a shorter span, so the size has to be
  // settled before it.
  if (b.size() != kRecordSize) {
    return errors::Errorf("bad receipt data size %v, it should be %v", b.size(), kRecordSize);
  }
  const SignedRecord record(b.first<kRecordSize>(), kReceiptLayout);
  ReceiptInfoDecrypter dec(record, TRY(NewReceiptInfoHeader(record.HeaderView())));
  // The level is tested here so that the header text is built only when it will be printed.
  if (logger::GetLevel() >= logger::TraceLevel) {
    logger::Trace("ReceiptInfoHeader:");
    drivefile::PrintLine(dec.header_.String());
  }
  return dec;
}

errors::Result<ReceiptInfoImpl> ReceiptInfoDecrypter::DecryptVerify(std::span<const std::uint8_t> key,
                                                                    const SignatureVerifier& v) {
  const OpenedRecord o = TRY(record_.Decrypt(key, v));
  const std::span<const std::uint8_t> message = o.Message;
  const std::span<const std::uint8_t> infoBytes = o.Info(kReceiptLayout);
  // With an invalid signature the info is parsed for the log alone. Whether that parse succeeds or
  // fails, the caller gets NotValid, and dataHash_ keeps its earlier value.
  if (!o.Valid) {
    logger::Tracef("encryptedInfo: %x", record_.Encrypted());
    logger::Tracef("signature: %x", record_.Signature());
    logger::Tracef("decryptedInfo: %x", message);
    logger::Tracef("decryptedReceiptInfo: %x", infoBytes);
    auto info = NewReceiptInfo(infoBytes);
    if (!info) {
      const bcd::BCD8 seq = header_.ReceiptSeq();
      std::string seqHex = format::Sprintf("%x", seq.Bytes());
      // Pads the sequence to 16 digits, two for each of its 8 bytes, so it has a fixed width right
      // after the terminal ID: "2a" would become fourteen zeros and "2a".
      if (seqHex.size() < 16) seqHex.insert(0, 16 - seqHex.size(), '0');
      logger::Errorf("%v%v - error when creating info from decrypted data: %+v", header_.TerminalID().String(), seqHex,
                     info.error());
    } else if (logger::GetLevel() >= logger::TraceLevel) {
      drivefile::PrintLine(info->String());
    }
    return NotValid(record_.Signature(), message);
  }
  ReceiptInfoImpl info = TRY(NewReceiptInfo(infoBytes));
  // The hash is the first 32 bytes of the decrypted message. It is stored only once the signature
  // is valid and the info has parsed, so a failed call does not change it.
  dataHash_.assign(message.begin(), message.begin() + 32);
  return info;
}

// DataHash has no bytes to show until a DecryptVerify call on this object has succeeded.
std::string ReceiptInfoDecrypter::String() const {
  return header_.String() + HexLine("Signature", record_.Signature()) + HexLine("DataHash", dataHash_);
}

}  // namespace orvane::common::lib::applet::applet0300
