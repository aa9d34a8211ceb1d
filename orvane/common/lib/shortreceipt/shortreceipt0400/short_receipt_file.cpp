/*
 * Opens a drive's receipt file on the operator side. UnmarshalTLV builds the record and refuses
 * one without the parts DecryptVerify relies on. DecryptVerify describes the block to
 * drivefile::Open, which decrypts it and checks the signature; the decoded info reaches the caller
 * only when that signature is valid.
 */
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_file.h"

#include "orvane/common/lib/logger/logger.h"

namespace orvane::common::lib::shortreceipt::shortreceipt0400 {

namespace drivefile = ::orvane::common::lib::receipt::drivefile;
namespace logger = ::orvane::common::lib::logger;
namespace receipt_file = ::orvane::common::lib::applet::applet0400::receipt_file;

// 4 bytes of padding and 140 of info make 144, exactly nine AES blocks.
static_assert(kShortReceiptPadding == 4);

errors::Result<ShortReceiptFile> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown) {
  ShortReceiptFile f;
  TRY(receipt_file::UnmarshalTLV(children, tag, unknown, f));
  if (!f.TerminalID || f.Signature.empty() || f.EncryptedData.empty()) return ErrIllegalDataFormat();
  return f;
}

errors::Result<ShortReceiptInfo> ShortReceiptFile::DecryptVerify(std::span<const std::uint8_t> key,
                                                                 const SignatureVerifier& v) const {
  // SecretOffset counts from the message, not the plaintext: 108 here means plaintext bytes 112 to
  // 143 are masked.
  const drivefile::SignedBlock b{
      .EncryptedData = EncryptedData,
      .Signature = Signature,
      .Padding = kShortReceiptPadding,
      .SecretOffset = static_cast<std::size_t>(ShortReceiptInfoLayout[kCipherKey].Offset),
      .SecretSize = static_cast<std::size_t>(ShortReceiptInfoLayout[kCipherKey].Width),
      .IllegalDataFormat = &ErrIllegalDataFormat,
  };
  const drivefile::Opened o = TRY(drivefile::Open(b, key, v));
  if (o.Valid) return NewShortReceiptInfo(o.Message(b));

  // From here on the info is decoded for diagnosis only; the result is an error whether or not
  // decoding works.
  drivefile::TraceInvalid(b, o.Plain);
  auto info = NewShortReceiptInfo(o.Message(b));
  if (!info) {
    logger::Errorf("%v-%v - error when creating info from decrypted data: %+v",
                   TerminalID ? TerminalID->String() : std::string(), ReceiptSeq, info.error());
  } else if (logger::Log().Enabled(logger::TraceLevel)) {
    drivefile::PrintLine(info->String());
  }
  return drivefile::NotValid(b, o.Plain);
}

}  // namespace orvane::common::lib::shortreceipt::shortreceipt0400
