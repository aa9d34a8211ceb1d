// The older applet's signed Z-report info record (159 bytes; the shared frame is told in
// signed_record.h): E = 48 enciphered bytes, I = 8. The twin of receipt_info.h, without a data
// hash and without diagnostics.
//
// Deciphered part, 48 bytes:   0 8 not read | 8 40 info 0..39 (the eight totals)
//
// Z-report info, 87 bytes (signed message bytes 8..94; record offset = info offset + 8):
//
//   off size field             rule
//     0    2 TotalSaleCount    packed decimal   (enciphered, like all totals)
//     2    6 TotalSaleCash     packed decimal
//     8    6 TotalSaleCard     packed decimal
//    14    6 TotalSaleVAT      packed decimal
//    20    2 TotalRefundCount  packed decimal
//    22    6 TotalRefundCash   packed decimal
//    28    6 TotalRefundCard   packed decimal
//    34    6 TotalRefundVAT    packed decimal
//    40    8 OpenTime          packed time; absent when unreadable
//    48    8 FirstReceiptSeq   packed decimal
//    56    8 LastReceiptSeq    packed decimal
//    64    8 CloseTime         packed time; absent when unreadable
//    72    2 Count             packed decimal
//    74    2 Number            packed decimal
//    76    1 Type              3
//    77    2 Version           big-endian, high byte 03
//    79    8 TerminalID        codec::TerminalID
//
// Ownership and thread safety: values owning copies of their bytes, immutable once built.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvane/common/lib/applet/applet0300/signed_record.h"

namespace orvane::common::lib::applet::applet0300 {

inline constexpr std::size_t kZReportInfoSize = 87;

class ZReportInfoHeader {
 public:
  const codec::TerminalID& TerminalID() const { return terminalID_; }
  std::uint16_t Version() const { return version_; }
  std::uint8_t Type() const { return typ_; }
  bcd::BCD8 Number() const { return number_; }
  bcd::BCD8 Count() const { return count_; }
  const std::optional<std::chrono::sys_seconds>& CloseTime() const { return closeTime_; }
  const std::optional<std::chrono::sys_seconds>& OpenTime() const { return openTime_; }
  bcd::BCD8 LastReceiptSeq() const { return lastReceiptSeq_; }
  bcd::BCD8 FirstReceiptSeq() const { return firstReceiptSeq_; }
  // The 8 stored close-time bytes as 16 lower-case hex digits, whatever they hold.
  std::string CloseTimeRaw() const;

  // "%-20s:%v\n" lines: TerminalID, Version ("%04x"), Type, Number, Count, CloseTime,
  // LastReceiptSeq, FirstReceiptSeq, OpenTime (times "2006-01-02 15:04:05", "nil" when absent).
  std::string String() const;
  // The "ZREPORT_INFO_HEADER" dump.
  std::string Dump(std::string_view prefix) const { return dumpDesc_.Dump(prefix); }

 private:
  friend errors::Result<ZReportInfoHeader> NewZReportInfoHeader(std::span<const std::uint8_t> b);
  explicit ZReportInfoHeader(std::span<const std::uint8_t> b);

  codec::TerminalID terminalID_;
  std::uint16_t version_ = 0;
  std::uint8_t typ_ = 0;
  bcd::BCD8 number_{};
  bcd::BCD8 count_{};
  std::array<std::uint8_t, 8> closeTimeRaw_{};
  std::optional<std::chrono::sys_seconds> closeTime_;
  bcd::BCD8 lastReceiptSeq_{};
  bcd::BCD8 firstReceiptSeq_{};
  std::optional<std::chrono::sys_seconds> openTime_;
  codec::DumpDesc dumpDesc_;
};

// What the Z-report processors hold of a decoded Z-report info.
class ZReportInfo {
 public:
  virtual ~ZReportInfo() = default;
  virtual const std::optional<std::chrono::sys_seconds>& CloseTime() const = 0;
  virtual bcd::BCD8 Count() const = 0;
  virtual bcd::BCD8 FirstReceiptSeq() const = 0;
  virtual bcd::BCD8 LastReceiptSeq() const = 0;
  virtual bcd::BCD8 Number() const = 0;
  virtual const std::optional<std::chrono::sys_seconds>& OpenTime() const = 0;
  virtual const codec::TerminalID& TerminalID() const = 0;
  virtual bcd::BCD8 TotalRefundCard() const = 0;
  virtual bcd::BCD8 TotalRefundCash() const = 0;
  virtual bcd::BCD8 TotalRefundCount() const = 0;
  virtual bcd::BCD8 TotalRefundVAT() const = 0;
  virtual bcd::BCD8 TotalSaleCard() const = 0;
  virtual bcd::BCD8 TotalSaleCash() const = 0;
  virtual bcd::BCD8 TotalSaleCount() const = 0;
  virtual bcd::BCD8 TotalSaleVAT() const = 0;
  virtual std::uint8_t Type() const = 0;
  virtual std::uint16_t Version() const = 0;
};

class ZReportInfoImpl final : public ZReportInfo {
 public:
  const std::optional<std::chrono::sys_seconds>& CloseTime() const override { return header_.CloseTime(); }
  bcd::BCD8 Count() const override { return header_.Count(); }
  bcd::BCD8 FirstReceiptSeq() const override { return header_.FirstReceiptSeq(); }
  bcd::BCD8 LastReceiptSeq() const override { return header_.LastReceiptSeq(); }
  bcd::BCD8 Number() const override { return header_.Number(); }
  const std::optional<std::chrono::sys_seconds>& OpenTime() const override { return header_.OpenTime(); }
  const codec::TerminalID& TerminalID() const override { return header_.TerminalID(); }
  bcd::BCD8 TotalRefundCard() const override { return totalRefundCard_; }
  bcd::BCD8 TotalRefundCash() const override { return totalRefundCash_; }
  bcd::BCD8 TotalRefundCount() const override { return totalRefundCount_; }
  bcd::BCD8 TotalRefundVAT() const override { return totalRefundVAT_; }
  bcd::BCD8 TotalSaleCard() const override { return totalSaleCard_; }
  bcd::BCD8 TotalSaleCash() const override { return totalSaleCash_; }
  bcd::BCD8 TotalSaleCount() const override { return totalSaleCount_; }
  bcd::BCD8 TotalSaleVAT() const override { return totalSaleVAT_; }
  std::uint8_t Type() const override { return header_.Type(); }
  std::uint16_t Version() const override { return header_.Version(); }

  // The header's lines, then the eight totals, refunds first (VAT, Card, Cash, Count), then sales.
  std::string String() const;
  // The header's dump, then the "ZREPORT_INFO_BODY" dump.
  std::string Dump(std::string_view prefix) const;

 private:
  friend errors::Result<ZReportInfoImpl> NewZReportInfo(std::span<const std::uint8_t> b);
  ZReportInfoImpl(ZReportInfoHeader header, std::span<const std::uint8_t> b);

  ZReportInfoHeader header_;
  bcd::BCD8 totalRefundVAT_{};
  bcd::BCD8 totalRefundCard_{};
  bcd::BCD8 totalRefundCash_{};
  bcd::BCD8 totalRefundCount_{};
  bcd::BCD8 totalSaleVAT_{};
  bcd::BCD8 totalSaleCard_{};
  bcd::BCD8 totalSaleCash_{};
  bcd::BCD8 totalSaleCount_{};
  codec::DumpDesc dumpDesc_;
};

// Parses the open fields of 87 info bytes (bytes 0..39 are not read). Failures, in this order:
// "bad z-report info size %v, it should be %v" (length, 87); the terminal id's error;
// "unsupported info version %x"; "unsupported z-report type %x, expected %x" (type, 3); the
// packed number errors of Number, Count, LastReceiptSeq, FirstReceiptSeq. An unreadable time is
// no error: the time is absent.
errors::Result<ZReportInfoHeader> NewZReportInfoHeader(std::span<const std::uint8_t> b);
// Decodes 87 deciphered info bytes: the header, then the eight totals (packed number errors).
errors::Result<ZReportInfoImpl> NewZReportInfo(std::span<const std::uint8_t> b);

using ZReportHeader = ZReportInfoHeader;

class ZReportInfoDecrypter {
 public:
  const ZReportHeader& ZReportInfoHeader() const { return header_; }
  std::span<const std::uint8_t> GetSignature() const { return record_.Signature(); }

  // Deciphers with `key`, has `v` check the signature and decodes the info; records nothing.
  // Failures: a key AES refuses ("invalid aes key size %v"); a verifier error wrapped with
  // "failed to verify signature %x of message %x with public key %x"; "signature %x of message
  // %x is not valid"; NewZReportInfo's errors. Nothing is logged.
  errors::Result<ZReportInfoImpl> DecryptVerify(std::span<const std::uint8_t> key, const SignatureVerifier& v) const;

  // The header's lines, then "Signature" ("%-20s:%x\n").
  std::string String() const;
  // The "ZREPORT_INFO" dump, then the header's.
  std::string Dump(std::string_view prefix) const { return dumpDesc_.Dump(prefix) + header_.Dump(prefix); }

 private:
  friend errors::Result<ZReportInfoDecrypter> NewZReportInfoDecrypter(std::span<const std::uint8_t> b);
  ZReportInfoDecrypter(const SignedRecord& record, ZReportHeader header);

  SignedRecord record_;
  ZReportHeader header_;
  codec::DumpDesc dumpDesc_;
};

// Splits a record and parses its header view; the record is copied. Failures: "bad z-report data
// size %v, it should be %v" (length, 159) and NewZReportInfoHeader's errors.
errors::Result<ZReportInfoDecrypter> NewZReportInfoDecrypter(std::span<const std::uint8_t> b);

}  // namespace orvane::common::lib::applet::applet0300
