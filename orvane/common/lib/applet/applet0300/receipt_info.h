// The older applet's signed receipt info record (159 bytes; the shared frame is told in
// signed_record.h): E = 64 enciphered bytes, I = 45.
//
// Deciphered part, 64 bytes:   0 32 data hash (GetDataHash) | 32 13 not read | 45 19 info 0..18
//
// Receipt info, 50 bytes (signed message bytes 45..94; record offset = info offset + 45):
//
//   off size field            rule
//     0    1 sale flag        00 sale, 7f refund       (enciphered)
//     1    6 TotalCash        packed decimal           (enciphered)
//     7    6 TotalCard        packed decimal           (enciphered)
//    13    6 TotalVAT         packed decimal           (enciphered)
//    19    8 TransactionTime  packed time
//    27    8 ReceiptSeq       packed decimal
//    35    2 Count            packed decimal
//    37    2 Number           packed decimal
//    39    1 Type             1 or 2
//    40    2 Version          big-endian, high byte 03
//    42    8 TerminalID       codec::TerminalID
//
// The header (`ReceiptInfoHeader`) is bytes 19..49 parsed, so it can be read from the record
// before deciphering (bytes 0..18 are then ciphertext and never read).
//
// Ownership: headers, infos and decrypters are values owning copies of their bytes. Thread
// safety: headers and infos are immutable; a decrypter is used by one thread at a time, since
// DecryptVerify sets its data hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/applet/applet0300/signed_record.h"

namespace orvane::common::lib::applet::applet0300 {

inline constexpr std::size_t kReceiptInfoSize = 50;

class ReceiptInfoHeader {
 public:
  const codec::TerminalID& TerminalID() const { return terminalID_; }
  std::uint16_t Version() const { return version_; }
  std::uint8_t Type() const { return typ_; }
  bcd::BCD8 Number() const { return number_; }
  bcd::BCD8 Count() const { return count_; }
  bcd::BCD8 ReceiptSeq() const { return receiptSeq_; }
  std::chrono::sys_seconds TransactionTime() const { return transactionTime_; }

  // "%-20s:%v\n" lines: TerminalID, Version ("%04x"), Type, Number, Count, ReceiptSeq,
  // TransactionTime ("2006-01-02 15:04:05").
  std::string String() const;
  // The "RECEIPT_INFO_HEADER" dump, every line starting with `prefix`.
  std::string Dump(std::string_view prefix) const { return dumpDesc_.Dump(prefix); }

 private:
  friend errors::Result<ReceiptInfoHeader> NewReceiptInfoHeader(std::span<const std::uint8_t> b);
  explicit ReceiptInfoHeader(std::span<const std::uint8_t> b);

  codec::TerminalID terminalID_;
  std::uint16_t version_ = 0;
  std::uint8_t typ_ = 0;
  bcd::BCD8 number_{};
  bcd::BCD8 count_{};
  bcd::BCD8 receiptSeq_{};
  std::chrono::sys_seconds transactionTime_{};
  codec::DumpDesc dumpDesc_;
};

// What the short-receipt processors hold of a decoded receipt info.
class ReceiptInfo {
 public:
  virtual ~ReceiptInfo() = default;
  virtual bcd::BCD8 Count() const = 0;
  virtual bcd::BCD8 Number() const = 0;
  virtual bcd::BCD8 ReceiptSeq() const = 0;
  virtual bool Sale() const = 0;  // true for a sale, false for a refund
  virtual const codec::TerminalID& TerminalID() const = 0;
  virtual bcd::BCD8 TotalCard() const = 0;
  virtual bcd::BCD8 TotalCash() const = 0;
  virtual bcd::BCD8 TotalVAT() const = 0;
  virtual std::chrono::sys_seconds TransactionTime() const = 0;
  virtual std::uint8_t Type() const = 0;
  virtual std::uint16_t Version() const = 0;
};

class ReceiptInfoImpl final : public ReceiptInfo {
 public:
  bcd::BCD8 Count() const override { return header_.Count(); }
  bcd::BCD8 Number() const override { return header_.Number(); }
  bcd::BCD8 ReceiptSeq() const override { return header_.ReceiptSeq(); }
  bool Sale() const override { return sale_; }
  const codec::TerminalID& TerminalID() const override { return header_.TerminalID(); }
  bcd::BCD8 TotalCard() const override { return totalCard_; }
  bcd::BCD8 TotalCash() const override { return totalCash_; }
  bcd::BCD8 TotalVAT() const override { return totalVAT_; }
  std::chrono::sys_seconds TransactionTime() const override { return header_.TransactionTime(); }
  std::uint8_t Type() const override { return header_.Type(); }
  std::uint16_t Version() const override { return header_.Version(); }

  // The header's lines, then TotalVAT, TotalCard, TotalCash and Sale (true/false).
  std::string String() const;
  // The header's dump, then the "RECEIPT_INFO_BODY" dump.
  std::string Dump(std::string_view prefix) const;

 private:
  friend errors::Result<ReceiptInfoImpl> NewReceiptInfo(std::span<const std::uint8_t> b);
  ReceiptInfoImpl(ReceiptInfoHeader header, std::span<const std::uint8_t> b);

  ReceiptInfoHeader header_;
  bcd::BCD8 totalVAT_{};
  bcd::BCD8 totalCard_{};
  bcd::BCD8 totalCash_{};
  bool sale_ = false;
  codec::DumpDesc dumpDesc_;
};

// Parses the open fields of 50 info bytes (bytes 0..18 are not read). Failures, checked in this
// order: "bad receipt size %v, it should be %v" (length, 50); the terminal id's error;
// "unsupported receip version %x"; "bad receipt info type %x, expected %x or %x" (type, 2, 1);
// the packed number errors of Number, Count, ReceiptSeq; the packed time's error.
errors::Result<ReceiptInfoHeader> NewReceiptInfoHeader(std::span<const std::uint8_t> b);
// Decodes 50 deciphered info bytes: the header as above, then TotalVAT, TotalCard, TotalCash
// (packed number errors), then the sale flag ("unsupported receipt type %x").
errors::Result<ReceiptInfoImpl> NewReceiptInfo(std::span<const std::uint8_t> b);

using ReceiptHeader = ReceiptInfoHeader;

class ReceiptInfoDecrypter {
 public:
  // The header parsed from the record before deciphering.
  const ReceiptHeader& ReceiptInfoHeader() const { return header_; }
  std::span<const std::uint8_t> GetSignature() const { return record_.Signature(); }
  // The 32 deciphered hash bytes after a successful DecryptVerify; empty before.
  std::span<const std::uint8_t> GetDataHash() const { return dataHash_; }

  // Deciphers with `key` (AES; the processors pass 16 bytes), has `v` check the signature and
  // decodes the info. Failures: a key AES refuses ("invalid aes key size %v"); a verifier error
  // wrapped with "failed to verify signature %x of message %x with public key %x"; a signature
  // that does not match, "signature %x of message %x is not valid" (then the trace lines
  // "encryptedInfo", "signature", "decryptedInfo", "decryptedReceiptInfo" and, when the info does
  // not decode, an error line; the key is never shown); NewReceiptInfo's errors. Only success
  // sets the data hash.
  errors::Result<ReceiptInfoImpl> DecryptVerify(std::span<const std::uint8_t> key, const SignatureVerifier& v);

  // The header's lines, then "Signature" and "DataHash" ("%-20s:%x\n").
  std::string String() const;
  // The "RECEIPT_INFO" dump, then the header's.
  std::string Dump(std::string_view prefix) const { return dumpDesc_.Dump(prefix) + header_.Dump(prefix); }

 private:
  friend errors::Result<ReceiptInfoDecrypter> NewReceiptInfoDecrypter(std::span<const std::uint8_t> b);
  ReceiptInfoDecrypter(const SignedRecord& record, ReceiptHeader header);

  SignedRecord record_;
  std::vector<std::uint8_t> dataHash_;
  ReceiptHeader header_;
  codec::DumpDesc dumpDesc_;
};

// Splits a record and parses its header view; the record is copied. Failures: "bad receipt data
// size %v, it should be %v" (length, 159) and NewReceiptInfoHeader's errors. At trace level it
// logs "ReceiptInfoHeader:" and writes the header's text to standard output.
errors::Result<ReceiptInfoDecrypter> NewReceiptInfoDecrypter(std::span<const std::uint8_t> b);

}  // namespace orvane::common::lib::applet::applet0300
