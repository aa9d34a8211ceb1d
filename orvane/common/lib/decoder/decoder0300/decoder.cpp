/*
 * Splits a drive's register answer into blocks and decodes it in two stages, with deciphering left
 * to the caller in between. The answer's first three blocks are joined again to read the
 * ciphertext and the open fields; once the caller has deciphered the ciphertext, the last decoder
 * takes the plain bytes together with that earlier info, because the total block needs the raw
 * transaction time. Blocks are read in layout order through a dump reader, whose callbacks both
 * store a value and return its text for the dump. A record receives its dump only after its reads
 * have succeeded.
 */
#include "orvane/common/lib/decoder/decoder0300/decoder.h"

#include <algorithm>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace orvane::common::lib::decoder::decoder0300 {

namespace timetext = ::orvane::common::lib::receipt::timetext;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Describe = codec::DumpDescBytesReader::Describe;

// The clear key starts where the 191-byte form ends: 159 signed bytes plus the 32-byte enciphered
// key.
constexpr std::size_t kCipherKeyOffset = kWithKeySize;

// A block kept as a copy, described with no value text.
Describe Keep(Bytes& dst) {
  // The callback holds a reference to the destination, so the record it fills must still exist
  // when the callback runs.
  return [&dst](std::span<const std::uint8_t> b) -> errors::Result<std::string> {
    dst.assign(b.begin(), b.end());
    return std::string();
  };
}

// A packed-decimal field appended to `open` as it stands, then decoded; described in decimal.
Describe OpenNumber(bcd::BCD8& dst, Bytes& open, errors::Site msg) {
  return [&dst, &open, msg](std::span<const std::uint8_t> b) -> errors::Result<std::string> {
    // Raw bytes go in before decoding, so the open bytes build up in the order of the reads.
    open.insert(open.end(), b.begin(), b.end());
    auto n = bcd::NewBCD8(b);
    // The error carries the location held in msg, not that of this line, which several fields
    // share.
    if (!n) return errors::Errorsfl(n.error(), msg.location, msg.format);
    dst = *n;
    return dst.String();
  };
}

}  // namespace

std::vector<std::uint8_t> WithoutClearKey(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> shown(b.begin(), b.end());
  if (shown.size() > kCipherKeyOffset) {
    // The end is capped at the input's length: 200 bytes give 200, so bytes 191 to 199 are zeroed;
    // 229 bytes give 223, so the fiscal sign after the key stays.
    const std::size_t end = std::min(shown.size(), kCipherKeyOffset + kCipherKeySize);
    std::fill(shown.begin() + kCipherKeyOffset, shown.begin() + end, 0);
  }
  return shown;
}

errors::Result<RegisterReceiptResponse> NewRegisterReceiptResponse(std::span<const std::uint8_t> b) {
  if (b.size() != kFullSize && b.size() != kWithKeySize && b.size() != kSignedSize) {
    return errors::Errorf("bad receipt register response data size %v, it should be %v, %v, or %v", b.size(), kFullSize,
                          kWithKeySize, kSignedSize);
  }
  // The dump is made over a copy whose clear cipher key is zero, so it never shows the key.
  Bytes shown(b.begin(), b.end());
  // Of the three accepted sizes only 229 holds a clear key; the shorter forms end at or before its
  // offset.
  if (shown.size() == kFullSize) {
    std::fill_n(shown.begin() + kCipherKeyOffset, kCipherKeySize, 0);
  }
  auto d = std::make_shared<codec::DumpDescBytesReader>("REGISTER_RECEIPT_RESPONSE", shown);
  RegisterReceiptResponse r;
  // The reads follow the wire layout and must keep this order: 32 + 13 + 50 + 64 = 159 bytes, the
  // whole of the shortest form.
  TRY(d->ReadBlock(kHashSize, "EncryptedHash", Keep(r.EncryptedHash)));
  TRY(d->ReadBlock(kPadSize, "EncryptedPad", Keep(r.EncrypterPad)));
  TRY(d->ReadBlock(kSemiEncryptedSize, "SemiEncryptedReceiptInfo", Keep(r.SemiEncryptedReceiptInfo)));
  TRY(d->ReadBlock(kSignatureSize, "Signature", Keep(r.Signature)));
  if (b.size() > kSignedSize) {
    TRY(d->ReadBlock(kCipherKeySize, "EncryptedCipherKey", Keep(r.EncryptedCipherKey)));
  }
  if (b.size() == kFullSize) {
    // This read takes the reader past the key so that the fiscal sign comes next. The reader sees
    // only zeros here, so the real key is copied from the caller's bytes below.
    TRY(d->ReadBlock2(kCipherKeySize, "CipherKey", "(redacted)"));
    r.CipherKey.assign(b.begin() + kCipherKeyOffset, b.begin() + kCipherKeyOffset + kCipherKeySize);
    TRY(d->ReadBlock(kFiscalSignSize, "FiscalSign", [&r](std::span<const std::uint8_t> v) -> errors::Result<std::string> {
      r.FiscalSign.assign(v.begin(), v.end());
      return format::Sprintf("%x", v);
    }));
  }
  r.dump_ = std::move(d);
  return r;
}

// Expects a decoded answer, whose three blocks of 32, 13 and 50 bytes give 95. The join is needed
// because the answer's block borders cut the 64-byte ciphertext at bytes 32 and 45.
errors::Result<SemiEncryptedReceiptInfo> NewSemiEncryptedReceiptInfo(const RegisterReceiptResponse& r) {
  Bytes joined;
  joined.reserve(kEncryptedInfoSize + kOpenInfoSize);
  joined.insert(joined.end(), r.EncryptedHash.begin(), r.EncryptedHash.end());
  joined.insert(joined.end(), r.EncrypterPad.begin(), r.EncrypterPad.end());
  joined.insert(joined.end(), r.SemiEncryptedReceiptInfo.begin(), r.SemiEncryptedReceiptInfo.end());
  auto d = std::make_shared<codec::DumpDescBytesReader>("SEMIENCRYPTED_RECEIPT_INFO", joined);

  SemiEncryptedReceiptInfo s;
  // Each callback below appends its raw bytes here: 8 + 8 + 2 + 2 + 1 + 2 + 8 = 31, the length
  // NewDecryptedReceiptInfo insists on. A new open field must append too.
  Bytes& open = s.OpenInfo;
  TRY(d->ReadBlock(kEncryptedInfoSize, "EncryptedInfo", Keep(s.EncryptedInfo)));
  TRY(d->ReadBlock(8, "TransactionTime", [&](std::span<const std::uint8_t> b) -> errors::Result<std::string> {
    open.insert(open.end(), b.begin(), b.end());
    auto t = bcd::UnpackTime(b);
    if (!t) return errors::Errorsf(t.error(), "failed to read transaction time value");
    s.TransactionTime = *t;
    return timetext::Long(*t);
  }));
  TRY(d->ReadBlock(8, "ReceiptSeq", OpenNumber(s.ReceiptSeq, open, "failed to read receipt seq value")));
  TRY(d->ReadBlock(2, "Count", OpenNumber(s.Count, open, "failed to read receipt count value")));
  TRY(d->ReadBlock(2, "Number", OpenNumber(s.Number, open, "failed to read receipt number value")));
  TRY(d->ReadBlock(1, "Type", [&](std::span<const std::uint8_t> b) -> errors::Result<std::string> {
    open.insert(open.end(), b.begin(), b.end());
    s.Type = b[0];
    return format::Sprintf("%v", s.Type);
  }));
  TRY(d->ReadBlock(2, "Version", [&](std::span<const std::uint8_t> b) -> errors::Result<std::string> {
    open.insert(open.end(), b.begin(), b.end());
    if (b[0] != 0x03) return errors::Errorf("unrecognized applet version %x", b);
    // Big-endian: bytes 03 21 give 0x0321, shown in the dump as "0321".
    s.Version = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    return format::Sprintf("%04x", s.Version);
  }));
  TRY(d->ReadBlock(codec::TerminalID::kSize, "TerminalID", [&](std::span<const std::uint8_t> b) -> errors::Result<std::string> {
    open.insert(open.end(), b.begin(), b.end());
    auto id = codec::NewTerminalID(b);
    if (!id) return errors::Errorsf(id.error(), "failed to read terminal id value");
    s.TerminalID = *id;
    return id->String();
  }));
  // Adds a summary entry over bytes 64 to 94, already read field by field above; the end offset,
  // 95, is exclusive.
  d->Add(static_cast<int>(kEncryptedInfoSize), static_cast<int>(kEncryptedInfoSize + kOpenInfoSize), "OpenInfo", "");
  s.dump_ = std::move(d);
  return s;
}

errors::Result<FullReceiptHeader> DecodeFullReceiptHeaderOnly(std::span<const std::uint8_t> header) {
  if (header.size() < kWithKeySize) {
    return errors::Errorf("bad encrypted full receipt data size %v, it shouldn't be less %v", header.size(),
                          kWithKeySize);
  }
  FullReceiptHeader h;
  // Passing exactly 191 bytes selects the form without a clear key, so CipherKey and FiscalSign
  // stay empty even when the header given is longer.
  h.Response = TRY(NewRegisterReceiptResponse(header.first(kWithKeySize)));
  h.Info = TRY(NewSemiEncryptedReceiptInfo(h.Response));
  return h;
}

errors::Result<DecryptedReceiptInfo> NewDecryptedReceiptInfo(std::span<const std::uint8_t> data,
                                                            const SemiEncryptedReceiptInfo& info) {
  if (data.size() != kEncryptedInfoSize) {
    return errors::Errorf("bad decrypted receipt info data size %v, it should be %v", data.size(), kEncryptedInfoSize);
  }
  // Guards the copy of the first 8 open bytes at the end, which would run past an empty or short
  // OpenInfo.
  if (info.OpenInfo.size() != kOpenInfoSize) {
    return errors::Errorf("bad open receipt info data size %v, it should be %v", info.OpenInfo.size(), kOpenInfoSize);
  }
  auto d = std::make_shared<codec::DumpDescBytesReader>("DECRYPTED_RECEIPT_INFO", data);
  DecryptedReceiptInfo r;
  TRY(d->ReadBlock(kHashSize, "ReceiptHash", Keep(r.ReceiptHash)));
  TRY(d->ReadBlock(kPadSize, "Padding", Keep(r.Padding)));
  TRY(d->ReadBlock(1, "Sale", [&r](std::span<const std::uint8_t> b) -> errors::Result<std::string> {
    // Only 0x00 means a sale; 0x7f and every other value count as a refund. The returned text is a
    // fixed legend, not the byte that was read.
    r.Sale = b[0] == 0x00;
    return std::string("Sale = 0x00, Refund = 0x7f");
  }));
  // Makes the callback for one amount. Raw bytes join TotalBlock only once they decode, and the
  // order of the three reads below sets their order in it.
  const auto amount = [&r](bcd::BCD8& dst, errors::Site msg) -> Describe {
    return [&r, &dst, msg](std::span<const std::uint8_t> b) -> errors::Result<std::string> {
      auto n = bcd::NewBCD8(b);
      if (!n) return errors::Errorsfl(n.error(), msg.location, msg.format);
      dst = *n;
      r.TotalBlock.insert(r.TotalBlock.end(), b.begin(), b.end());
      return dst.String();
    };
  };
  TRY(d->ReadBlock(6, "ReceivedCash", amount(r.ReceivedCash, "failed to read received cash value")));
  TRY(d->ReadBlock(6, "ReceivedCard", amount(r.ReceivedCard, "failed to read received card value")));
  TRY(d->ReadBlock(6, "TotalVAT", amount(r.TotalVAT, "failed to read total vat value")));
  // The open bytes begin with the packed transaction time, so this completes the total block: 3 *
  // 6 + 8 = 26 bytes, kept raw rather than encoded again from decoded values.
  r.TotalBlock.insert(r.TotalBlock.end(), info.OpenInfo.begin(), info.OpenInfo.begin() + 8);
  r.dump_ = std::move(d);
  return r;
}

std::string RegisterReceiptResponse::Dump(std::string_view prefix) const {
  return dump_ ? dump_->Dump(prefix) : std::string();
}

std::string RegisterReceiptResponse::RecordText() const {
  // An answer without a clear key prints seven values, the empty key as "[]"; one with a key
  // prints six, with no mark where the key was.
  std::string s = format::Sprintf("&{%v %v %v %v %v", EncryptedHash, EncrypterPad, SemiEncryptedReceiptInfo,
                                  Signature, EncryptedCipherKey);
  // The clear cipher key is a secret and never shown; an empty one is shown as it is.
  if (CipherKey.empty()) s += " []";
  s += format::Sprintf(" %v}", FiscalSign);
  return s;
}

std::string SemiEncryptedReceiptInfo::Dump(std::string_view prefix) const {
  return dump_ ? dump_->Dump(prefix) : std::string();
}

std::string SemiEncryptedReceiptInfo::RecordText() const {
  const std::string time = TransactionTime ? timetext::Long(*TransactionTime) : std::string("<nil>");
  const std::string id = TerminalID ? TerminalID->String() : std::string("<nil>");
  // The version prints in decimal here, unlike in the dump: 0x0321 appears as 801.
  return format::Sprintf("&{%v %v %v %v %v %v %v %v %v}", EncryptedInfo, OpenInfo, time, ReceiptSeq, Count, Number,
                         Type, Version, id);
}

std::string DecryptedReceiptInfo::String() const {
  // Padding and TotalBlock are not part of this text; the padding can be seen in the dump.
  return format::Sprintf("ReceiptHash: %x\nReceivedCash: %v\nReceivedCard: %v\nSale: %v\nTotalVAT: %v\n", ReceiptHash,
                         ReceivedCash, ReceivedCard, Sale, TotalVAT);
}

void DecryptedReceiptInfo::Format(format::State& st, char verb) const {
  switch (verb) {
    case 'q':
      st.Write(format::Quote(String()));
      return;
    case 's':
    case 'v':
      st.Write(String());
      // The width serves as the dump's indent, not as padding for the text: with + and a width of
      // 4, each dump line starts with four blanks, and with no width the prefix is empty.
      if (st.plus || st.sharp) st.Write(Dump(std::string(st.HasWidth() ? static_cast<std::size_t>(st.width) : 0, ' ')));
      return;
    default:
      return;
  }
}

std::string DecryptedReceiptInfo::Dump(std::string_view prefix) const {
  return dump_ ? dump_->Dump(prefix) : std::string();
}

}  // namespace orvane::common::lib::decoder::decoder0300
