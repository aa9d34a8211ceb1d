// The machinery shared by the older applet's (0x03xx) two signed info records, the receipt info
// (receipt_info.h) and the Z-report info (zreport_info.h). Both are 159 bytes:
//
//   0      E   enciphered part: AES-ECB under the key shared with the operator, E/16 blocks
//   E   95-E   open part, in the clear
//   95    64   the drive's signature over the signed message
//
// The signed message (95 bytes) is the deciphered part followed by the open part; the info the
// record carries is the signed message from offset I on. Before deciphering, record bytes I..94
// (the header view) hold the info's open fields at their final offsets.
//
//              E    I   info size
//   receipt   64   45   50
//   Z-report  48    8   87
//
// Ownership: a `SignedRecord` keeps its own copy of the 159 bytes; the views it returns live as
// long as it does. Thread safety: immutable; the verifier must not be used by another thread
// meanwhile.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/dump.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::applet::applet0300 {

namespace errors = ::orvane::common::lib::errors;
namespace bcd = ::orvane::common::lib::bcd;
namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
using SignatureVerifier = ::orvane::common::lib::crypter::crypter0300::SignatureVerifier;

inline constexpr std::size_t kRecordSize = 159;
inline constexpr std::size_t kSignedMessageSize = 95;
inline constexpr std::size_t kSignatureSize = 64;

struct RecordLayout {
  std::size_t EncryptedSize;  // E
  std::size_t InfoOffset;     // I
  std::size_t InfoSize() const { return kSignedMessageSize - InfoOffset; }
};

inline constexpr RecordLayout kReceiptLayout{64, 45};
inline constexpr RecordLayout kZReportLayout{48, 8};

// A deciphered record: the signed message and the verifier's verdict over it.
struct OpenedRecord {
  std::vector<std::uint8_t> Message;  // kSignedMessageSize bytes
  bool Valid = false;

  std::span<const std::uint8_t> Info(const RecordLayout& l) const {
    return std::span<const std::uint8_t>(Message).subspan(l.InfoOffset);
  }
};

class SignedRecord {
 public:
  SignedRecord(std::span<const std::uint8_t, kRecordSize> b, const RecordLayout& l) : layout_(l) {
    std::copy(b.begin(), b.end(), b_.begin());
  }

  std::span<const std::uint8_t> Bytes() const { return b_; }
  std::span<const std::uint8_t> Encrypted() const { return Bytes().first(layout_.EncryptedSize); }
  std::span<const std::uint8_t> Open() const {
    return Bytes().subspan(layout_.EncryptedSize, kSignedMessageSize - layout_.EncryptedSize);
  }
  std::span<const std::uint8_t> Signature() const { return Bytes().subspan(kSignedMessageSize, kSignatureSize); }
  std::span<const std::uint8_t> HeaderView() const {
    return Bytes().subspan(layout_.InfoOffset, layout_.InfoSize());
  }

  // Deciphers the enciphered part afresh into a buffer of its own and has `v` check the
  // signature over the signed message. Failures: a key AES refuses ("invalid aes key size %v",
  // before anything is deciphered) and a verifier error wrapped with "failed to verify signature
  // %x of message %x with public key %x". A false verdict is no error: the caller must test Valid.
  errors::Result<OpenedRecord> Decrypt(std::span<const std::uint8_t> key, const SignatureVerifier& v) const;

 private:
  std::array<std::uint8_t, kRecordSize> b_{};
  RecordLayout layout_;
};

// The error of a false verdict: "signature %x of message %x is not valid".
errors::Error NotValid(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message);

// The annotated dump of a whole record: blocks 95..159 "Signature" and I..95 `header_key`, both
// with empty values.
codec::DumpDesc RecordDump(std::string_view title, const SignedRecord& r, const RecordLayout& l,
                           std::string header_key);

// One line of a text form: the label left-aligned to 20 columns, a colon, the value ("%v").
template <class T>
std::string Line(std::string_view label, const T& value) {
  return format::Sprintf("%-20s:%v\n", label, value);
}
// Lines of a version ("%04x") and of bytes ("%x").
std::string VersionLine(std::uint16_t version);
std::string HexLine(std::string_view label, std::span<const std::uint8_t> b);

// Byte `hi` * 256 + byte `hi + 1`.
inline std::uint16_t BigEndian16(std::span<const std::uint8_t> b, std::size_t hi) {
  return static_cast<std::uint16_t>(b[hi] << 8 | b[hi + 1]);
}

// Field readers of the info parsers: each reads bytes [off, off+n) of the dump's bytes, adds its
// block and returns the value; the callee's error (NewTerminalID, NewBCD8) passes unchanged.
// The terminal id (8 bytes) is described by its text form, a number by its decimal text.
errors::Result<codec::TerminalID> ReadTerminalID(codec::DumpDesc& d, int off);
errors::Result<bcd::BCD8> ReadNumber(codec::DumpDesc& d, int off, int n, std::string key);

}  // namespace orvane::common::lib::applet::applet0300
