/*
 * Turns a Z-report record into a header readable at once and, after deciphering, an info with its
 * totals. NewZReportInfoDecrypter copies the record and parses its header view; DecryptVerify
 * opens the record, refuses a false verdict and passes the info bytes to NewZReportInfo, which
 * parses the header again, now from the signed message, before the totals. The parsers build their
 * object first, because its dump description supplies the bytes to the field readers and collects
 * their blocks. A failing field ends the parse with its error, except for the two times.
 */
#include "orvane/common/lib/applet/applet0300/zreport_info.h"

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace orvane::common::lib::applet::applet0300 {

namespace timetext = ::orvane::common::lib::receipt::timetext;

namespace {

// A packed time that may be unreadable: absent then, and "<nil>" in the dump.
std::optional<std::chrono::sys_seconds> ReadOptionalTime(codec::DumpDesc& d, int off, std::string key) {
  // Offsets are fixed by the callers, which have checked the info size before.
  const auto b = std::span<const std::uint8_t>(d.Bytes()).subspan(static_cast<std::size_t>(off), 8);
  auto t = bcd::UnpackTime(b);
  // The block is added even when the time is unreadable, so the dump still covers these 8 bytes.
  d.Add(off, off + 8, std::move(key), t ? timetext::Long(*t) : "<nil>");
  if (!t) return std::nullopt;
  return *t;
}

// An absent time reads "nil" here but "<nil>" in the dump; the two texts differ on purpose of
// format, so keep them apart.
std::string TimeLine(std::string_view label, const std::optional<std::chrono::sys_seconds>& t) {
  return Line(label, t ? timetext::DateTime(*t) : "nil");
}

}  // namespace

ZReportInfoHeader::ZReportInfoHeader(std::span<const std::uint8_t> b)
    : dumpDesc_(codec::NewDumpDesc("ZREPORT_INFO_HEADER", b)) {}

errors::Result<ZReportInfoHeader> NewZReportInfoHeader(std::span<const std::uint8_t> b) {
  // Must come first: the reads below use fixed offsets up to byte 86 and do not check them.
  if (b.size() != kZReportInfoSize) {
    return errors::Errorf("bad z-report info size %v, it should be %v", b.size(), kZReportInfoSize);
  }
  ZReportInfoHeader h(b);
  // A reference into `h`, so the blocks added through it are returned with the header.
  codec::DumpDesc& d = h.dumpDesc_;
  h.terminalID_ = TRY(ReadTerminalID(d, 79));
  h.version_ = BigEndian16(b, 77);
  // The low byte is free: 0321 >> 8 is 3 and passes, 0400 >> 8 is 4 and fails.
  if (h.version_ >> 8 != 0x03) return errors::Errorf("unsupported info version %x", h.version_);
  d.Add(77, 79, "Version", format::Sprintf("%04x", h.version_));
  h.typ_ = b[76];
  if (h.typ_ != 3) return errors::Errorf("unsupported z-report type %x, expected %x", static_cast<int>(h.typ_), 3);
  d.Add(76, 77, "Type", format::Sprintf("%02x", static_cast<int>(h.typ_)));
  h.number_ = TRY(ReadNumber(d, 74, 2, "Number"));
  h.count_ = TRY(ReadNumber(d, 72, 2, "Count"));
  // The raw bytes are kept before unpacking, since an unreadable close time leaves no other trace
  // in the parsed fields.
  std::copy(b.begin() + 64, b.begin() + 72, h.closeTimeRaw_.begin());
  h.closeTime_ = ReadOptionalTime(d, 64, "CloseTime");
  h.lastReceiptSeq_ = TRY(ReadNumber(d, 56, 8, "LastReceiptSeq"));
  h.firstReceiptSeq_ = TRY(ReadNumber(d, 48, 8, "FirstReceiptSeq"));
  h.openTime_ = ReadOptionalTime(d, 40, "OpenTime");
  return h;
}

std::string ZReportInfoHeader::CloseTimeRaw() const {
  return format::Sprintf("%x", std::span<const std::uint8_t>(closeTimeRaw_));
}

std::string ZReportInfoHeader::String() const {
  return Line("TerminalID", terminalID_.String()) + VersionLine(version_) + Line("Type", static_cast<int>(typ_)) +
         Line("Number", number_.String()) + Line("Count", count_.String()) + TimeLine("CloseTime", closeTime_) +
         Line("LastReceiptSeq", lastReceiptSeq_.String()) + Line("FirstReceiptSeq", firstReceiptSeq_.String()) +
         TimeLine("OpenTime", openTime_);
}

ZReportInfoImpl::ZReportInfoImpl(ZReportInfoHeader header, std::span<const std::uint8_t> b)
    : header_(std::move(header)), dumpDesc_(codec::NewDumpDesc("ZREPORT_INFO_BODY", b)) {}

errors::Result<ZReportInfoImpl> NewZReportInfo(std::span<const std::uint8_t> b) {
  // The header goes first because it checks the 87-byte size on which the reads below rely. Its
  // errors therefore win over those of the totals.
  ZReportInfoImpl info(TRY(NewZReportInfoHeader(b)), b);
  codec::DumpDesc& d = info.dumpDesc_;
  // Fields are read from the highest offset down. The order decides which error is reported when
  // several totals are bad, and the order of the dump's blocks.
  info.totalRefundVAT_ = TRY(ReadNumber(d, 34, 6, "TotalRefundVAT"));
  info.totalRefundCard_ = TRY(ReadNumber(d, 28, 6, "TotalRefundCard"));
  info.totalRefundCash_ = TRY(ReadNumber(d, 22, 6, "TotalRefundCash"));
  info.totalRefundCount_ = TRY(ReadNumber(d, 20, 2, "TotalRefundCount"));
  info.totalSaleVAT_ = TRY(ReadNumber(d, 14, 6, "TotalSaleVAT"));
  info.totalSaleCard_ = TRY(ReadNumber(d, 8, 6, "TotalSaleCard"));
  info.totalSaleCash_ = TRY(ReadNumber(d, 2, 6, "TotalSaleCash"));
  info.totalSaleCount_ = TRY(ReadNumber(d, 0, 2, "TotalSaleCount"));
  return info;
}

std::string ZReportInfoImpl::String() const {
  return header_.String() + Line("TotalRefundVAT", totalRefundVAT_.String()) +
         Line("TotalRefundCard", totalRefundCard_.String()) + Line("TotalRefundCash", totalRefundCash_.String()) +
         Line("TotalRefundCount", totalRefundCount_.String()) + Line("TotalSaleVAT", totalSaleVAT_.String()) +
         Line("TotalSaleCard", totalSaleCard_.String()) + Line("TotalSaleCash", totalSaleCash_.String()) +
         Line("TotalSaleCount", totalSaleCount_.String());
}

std::string ZReportInfoImpl::Dump(std::string_view prefix) const {
  return header_.Dump(prefix) + dumpDesc_.Dump(prefix);
}

ZReportInfoDecrypter::ZReportInfoDecrypter(const SignedRecord& record, ZReportHeader header)
    : record_(record),
      header_(std::move(header)),
      dumpDesc_(RecordDump("ZREPORT_INFO", record, kZReportLayout, "ZReportInfoHeader")) {}

errors::Result<ZReportInfoDecrypter> NewZReportInfoDecrypter(std::span<const std::uint8_t> b) {
  // The fixed-size first<kRecordSize>() below requires at least that many bytes, so the size is
  // tested before it.
  if (b.size() != kRecordSize) {
    return errors::Errorf("bad z-report data size %v, it should be %v", b.size(), kRecordSize);
  }
  const SignedRecord record(b.first<kRecordSize>(), kZReportLayout);
  // The view is record bytes 8..94. Its first 40 bytes, the totals, are still ciphertext, and the
  // header parser starts at info offset 40, which is record byte 48, the first open one.
  return ZReportInfoDecrypter(record, TRY(NewZReportInfoHeader(record.HeaderView())));
}

errors::Result<ZReportInfoImpl> ZReportInfoDecrypter::DecryptVerify(std::span<const std::uint8_t> key,
                                                                    const SignatureVerifier& v) const {
  const OpenedRecord o = TRY(record_.Decrypt(key, v));
  // Decrypt returns a false verdict as a normal result. Without this test, totals whose signature
  // does not match would be decoded and returned.
  if (!o.Valid) return NotValid(record_.Signature(), o.Message);
  // Info drops the first 8 bytes of the message, leaving 95 - 8 = 87, the size NewZReportInfo
  // demands.
  return NewZReportInfo(o.Info(kZReportLayout));
}

std::string ZReportInfoDecrypter::String() const {
  return header_.String() + HexLine("Signature", record_.Signature());
}

}  // namespace orvane::common::lib::applet::applet0300
