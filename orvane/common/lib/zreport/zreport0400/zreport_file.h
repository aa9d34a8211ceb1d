// `ZReportFile`: the drive's Z-report file (container A4, applet0400 zreport_file.h) with its raw
// bytes, and the operator side's decryption and check of its signed info.
//
// EncryptedData is AES-ECB over 12 random padding bytes and the 84-byte ZReportInfo; the drive
// signs the plaintext after the padding (receipt drivefile.h).
//
// Uses: the REST service wraps each Z-report file it reads from the drive with the bytes
// (ZReportFile{record, bytes}) and sends the bytes to the operator; the operator's processors
// rebuild the record with UnmarshalTLV and call DecryptVerify.
//
// Thread safety: a plain value. DecryptVerify only reads it; the verifier it is given must not
// be used by another thread meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/applet/applet0400/zreport_file/zreport_file.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/receipt/drivefile/drivefile.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/common/lib/zreport/zreport0400/zreport_info.h"

namespace orvane::common::lib::zreport::zreport0400 {

namespace tlv = ::orvane::common::lib::tlv;
using SignatureVerifier = ::orvane::common::lib::crypter::crypter0300::SignatureVerifier;

// The info's leading padding in the plaintext (12).
inline constexpr std::size_t kZReportPadding = ::orvane::common::lib::receipt::drivefile::PaddingSize(kZReportInfoSize);

struct ZReportFile : ::orvane::common::lib::applet::applet0400::zreport_file::ZReportFile {
  // The file's raw bytes as read from the drive (the REST service fills it; nothing here reads it).
  std::vector<std::uint8_t> File;

  // As ShortReceiptFile::DecryptVerify (shortreceipt0400), with the Z-report's padding and
  // info decoder; the error line of an unreadable info carries the terminal id and the close
  // time ("2006-01-02 15:04:05 -0700 MST").
  errors::Result<ZReportInfo> DecryptVerify(std::span<const std::uint8_t> key, const SignatureVerifier& v) const;
};

// Reads the children of an A4 container whose tag is `tag` with the Z-report file reader,
// appending unknown paths {tag, child} to `unknown`; its error is returned as it is. A record
// without TerminalID, CloseTime, Signature or EncryptedData is refused with a bare
// ErrIllegalDataFormat.
errors::Result<ZReportFile> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown);

}  // namespace orvane::common::lib::zreport::zreport0400
