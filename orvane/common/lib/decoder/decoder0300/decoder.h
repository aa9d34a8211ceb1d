// The older fiscal applet's (0x03xx) answer to the receipt registration command, which devices
// of that applet send as the header of their full-receipt files, and the receipt info it
// carries.
//
// Register answer (`RegisterReceiptResponse`), exactly 159, 191 or 229 bytes:
//
//   offset width field (dump block)         present in
//     0     32   EncryptedHash              all       encrypted info bytes 0..31
//    32     13   EncrypterPad ("EncryptedPad") all    encrypted info bytes 32..44
//    45     50   SemiEncryptedReceiptInfo   all       encrypted info bytes 45..63, then the
//                                                     31 open bytes
//    95     64   Signature                  all       drive signature over deciphered info || open
//   159     32   EncryptedCipherKey         191, 229  body cipher key, AES-ECB enciphered
//   191     32   CipherKey                  229       body cipher key in the clear (a secret)
//   223      6   FiscalSign                 229
//
// The open amounts block is 19 bytes (sale flag, three 6-byte amounts), padded to whole 16-byte
// blocks: 13 padding bytes, so the encrypted info is 32 + 13 + 19 = 64 bytes (kPadSize ...
// kFullSize below are worked out from that rule).
//
// Semi-encrypted info (`SemiEncryptedReceiptInfo`), answer bytes 0..94:
//
//    0  64  EncryptedInfo     AES-ECB ciphertext, four 16-byte blocks
//   64   8  TransactionTime   packed time          (bytes 64..94: OpenInfo, the 31 open bytes)
//   72   8  ReceiptSeq        BCD8
//   80   2  Count             packed decimal
//   82   2  Number            packed decimal
//   84   1  Type              byte
//   85   2  Version           big-endian, high byte 03
//   87   8  TerminalID        codec::TerminalID
//
// Deciphered info (`DecryptedReceiptInfo`), the 64 bytes of EncryptedInfo deciphered:
//
//    0  32  ReceiptHash   hash of the receipt body
//   32  13  Padding       not interpreted
//   45   1  Sale          00 a sale, any other byte a refund
//   46   6  ReceivedCash  packed decimal   (bytes 46..63 and the 8 TransactionTime bytes:
//   52   6  ReceivedCard  packed decimal    the 26-byte TotalBlock)
//   58   6  TotalVAT      packed decimal
//
// Records own their bytes (copies of the input); each keeps the annotated dump made while it
// was decoded. The clear CipherKey of a 229-byte answer is a secret: its dump shows zeros with
// the description "(redacted)" and its record text leaves it out.
//
// Thread safety: records are values, not changed after decoding; they may be read from several
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/dump.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::decoder::decoder0300 {

namespace errors = ::orvane::common::lib::errors;
namespace bcd = ::orvane::common::lib::bcd;
namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;

inline constexpr std::size_t kCipherBlockSize = 16;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kAmountsSize = 1 + 3 * 6;  // sale flag and three amounts: 19
inline constexpr std::size_t kPadSize =
    (kAmountsSize + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize - kAmountsSize;  // 13
inline constexpr std::size_t kEncryptedInfoSize = kHashSize + kPadSize + kAmountsSize;             // 64
inline constexpr std::size_t kOpenInfoSize = 8 + 8 + 2 + 2 + 1 + 2 + 8;                           // 31
inline constexpr std::size_t kSemiEncryptedSize = kAmountsSize + kOpenInfoSize;                     // 50
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kCipherKeySize = 32;
inline constexpr std::size_t kFiscalSignSize = 6;
inline constexpr std::size_t kSignedSize = kEncryptedInfoSize + kOpenInfoSize + kSignatureSize;  // 159
inline constexpr std::size_t kWithKeySize = kSignedSize + kCipherKeySize;                         // 191
inline constexpr std::size_t kFullSize = kWithKeySize + kCipherKeySize + kFiscalSignSize;         // 229
// Bytes of TotalBlock: the three amounts and the packed transaction time.
inline constexpr std::size_t kTotalBlockSize = 3 * 6 + 8;  // 26

// `b` as a failure report may show raw bytes that are, or begin like, a register answer (a
// full-receipt header, an older short-receipt or Z-report record refused for its size): the
// place of the clear CipherKey, bytes 191 to 222 as far as `b` reaches, set to zero, as the
// answer's dump shows it. Shorter bytes come back as they are.
std::vector<std::uint8_t> WithoutClearKey(std::span<const std::uint8_t> b);

struct RegisterReceiptResponse {
  std::vector<std::uint8_t> EncryptedHash;
  std::vector<std::uint8_t> EncrypterPad;
  std::vector<std::uint8_t> SemiEncryptedReceiptInfo;
  std::vector<std::uint8_t> Signature;
  std::vector<std::uint8_t> EncryptedCipherKey;  // empty in a 159-byte answer
  std::vector<std::uint8_t> CipherKey;           // only in a 229-byte answer; a secret
  std::vector<std::uint8_t> FiscalSign;          // only in a 229-byte answer

  // The annotated dump titled "REGISTER_RECEIPT_RESPONSE", each line starting with `prefix`;
  // empty for a record that was not decoded.
  std::string Dump(std::string_view prefix) const;
  // The record text of failure reports: "&{" the fields in order, separated by blanks, "}";
  // byte strings as "[1 2 3]". A clear CipherKey is left out.
  std::string RecordText() const;

 private:
  friend errors::Result<RegisterReceiptResponse> NewRegisterReceiptResponse(std::span<const std::uint8_t> b);
  std::shared_ptr<const codec::DumpDesc> dump_;
};

struct SemiEncryptedReceiptInfo {
  std::vector<std::uint8_t> EncryptedInfo;  // 64 bytes
  std::vector<std::uint8_t> OpenInfo;       // the 31 open bytes as they stand
  std::optional<std::chrono::sys_seconds> TransactionTime;
  bcd::BCD8 ReceiptSeq{};
  bcd::BCD8 Count{};   // from 2 packed-decimal bytes
  bcd::BCD8 Number{};  // from 2 packed-decimal bytes
  std::uint8_t Type = 0;
  std::uint16_t Version = 0;
  std::optional<codec::TerminalID> TerminalID;

  // The annotated dump titled "SEMIENCRYPTED_RECEIPT_INFO" (a last block "OpenInfo" covers
  // bytes 64..94); empty for a record that was not decoded.
  std::string Dump(std::string_view prefix) const;
  // "&{EncryptedInfo OpenInfo TransactionTime ReceiptSeq Count Number Type Version
  // TerminalID}" with the values: byte strings as "[1 2 3]", the time as "2006-01-02 15:04:05
  // -0700 MST", numbers in decimal, the terminal id as its text ("<nil>" for an absent one).
  std::string RecordText() const;

 private:
  friend errors::Result<SemiEncryptedReceiptInfo> NewSemiEncryptedReceiptInfo(const RegisterReceiptResponse& r);
  std::shared_ptr<const codec::DumpDesc> dump_;
};

struct DecryptedReceiptInfo {
  std::vector<std::uint8_t> ReceiptHash;  // 32 bytes
  std::vector<std::uint8_t> Padding;      // 13 bytes
  bool Sale = false;
  // The raw bytes of ReceivedCash, ReceivedCard and TotalVAT, then the 8 transaction time
  // bytes: the 26-byte total block the drive registered.
  std::vector<std::uint8_t> TotalBlock;
  bcd::BCD8 ReceivedCash{};  // from 6 packed-decimal bytes
  bcd::BCD8 ReceivedCard{};
  bcd::BCD8 TotalVAT{};

  // Five lines: "ReceiptHash: %x", "ReceivedCash: %v", "ReceivedCard: %v", "Sale: %v",
  // "TotalVAT: %v", each ending in a line feed.
  std::string String() const;
  // %q: String quoted; %s and %v: String, and with + or # the dump after it, indented by as
  // many blanks as the width; other verbs write nothing.
  void Format(format::State& st, char verb) const;
  // The annotated dump titled "DECRYPTED_RECEIPT_INFO".
  std::string Dump(std::string_view prefix) const;

 private:
  friend errors::Result<DecryptedReceiptInfo> NewDecryptedReceiptInfo(std::span<const std::uint8_t> data,
                                                                      const SemiEncryptedReceiptInfo& info);
  std::shared_ptr<const codec::DumpDesc> dump_;
};

// A full-receipt file's header decoded: the receipt info and the register answer.
struct FullReceiptHeader {
  decoder0300::SemiEncryptedReceiptInfo Info;
  RegisterReceiptResponse Response;
};

// Any length but 229, 191 and 159 fails with "bad receipt register response data size %v, it
// should be %v, %v, or %v" (the length, 229, 191, 159).
errors::Result<RegisterReceiptResponse> NewRegisterReceiptResponse(std::span<const std::uint8_t> b);

// Decodes the open fields of the answer's first 95 bytes. Failures (wrapping the packed-time,
// packed-decimal or terminal-id error): "failed to read transaction time value", "failed to
// read receipt seq value", "failed to read receipt count value", "failed to read receipt number
// value", "failed to read terminal id value"; a version whose high byte is not 03 fails with
// "unrecognized applet version %x" (the two bytes).
errors::Result<SemiEncryptedReceiptInfo> NewSemiEncryptedReceiptInfo(const RegisterReceiptResponse& r);

// A header shorter than 191 bytes fails with "bad encrypted full receipt data size %v, it
// shouldn't be less %v" (the length, 191); otherwise its first 191 bytes are decoded as a
// register answer and its receipt info. The bytes after 191 are not touched.
errors::Result<FullReceiptHeader> DecodeFullReceiptHeaderOnly(std::span<const std::uint8_t> header);

// Decodes the 64 deciphered info bytes; another length fails with "bad decrypted receipt info
// data size %v, it should be %v" (the length, 64). A bad amount fails with "failed to read
// received cash value", "failed to read received card value" or "failed to read total vat
// value". `info` must have decoded completely (31 open bytes); an info without them fails with
// "bad open receipt info data size %v, it should be %v".
errors::Result<DecryptedReceiptInfo> NewDecryptedReceiptInfo(std::span<const std::uint8_t> data,
                                                            const SemiEncryptedReceiptInfo& info);

}  // namespace orvane::common::lib::decoder::decoder0300
