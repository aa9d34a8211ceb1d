/*
 * Rebuilds a Z-report record from its TLV children and turns its encrypted block into a
 * ZReportInfo once the signature holds. UnmarshalTLV refuses records lacking a field that
 * DecryptVerify or its log line uses; DecryptVerify then has drivefile open the block and decodes
 * the message part of the plaintext. When the signature fails, the info is decoded for diagnostics
 * only.
 */
#include "orvane/common/lib/zreport/zreport0400/zreport_file.h"

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace orvane::common::lib::zreport::zreport0400 {

namespace drivefile = ::orvane::common::lib::receipt::drivefile;
namespace logger = ::orvane::common::lib::logger;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace zreport_file = ::orvane::common::lib::applet::applet0400::zreport_file;

// 12 padding bytes and 84 info bytes make 96, six whole AES blocks.
static_assert(kZReportPadding == 12);

errors::Result<ZReportFile> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown) {
  ZReportFile f;
  TRY(zreport_file::UnmarshalTLV(children, tag, unknown, f));
  if (!f.TerminalID || !f.CloseTime || f.Signature.empty() || f.EncryptedData.empty()) return ErrIllegalDataFormat();
  return f;
}

errors::Result<ZReportInfo> ZReportFile::DecryptVerify(std::span<const std::uint8_t> key, const SignatureVerifier& v) const {
  const drivefile::SignedBlock b{
      .EncryptedData = EncryptedData,
      .Signature = Signature,
      .Padding = kZReportPadding,
      .IllegalDataFormat = &ErrIllegalDataFormat,
  };
  const drivefile::Opened o = TRY(drivefile::Open(b, key, v));
  if (o.Valid) return NewZReportInfo(o.Message(b));

  drivefile::TraceInvalid(b, o.Plain);
  // Whatever this decode gives, the caller gets the NotValid error; the info is only printed, or
  // its decode error logged.
  auto info = NewZReportInfo(o.Message(b));
  if (!info) {
    logger::Errorf("%v-%v - error when creating info from decrypted data: %+v",
                   TerminalID ? TerminalID->String() : std::string(),
                   CloseTime ? timetext::Long(*CloseTime) : std::string("<nil>"), info.error());
  } else if (logger::Log().Enabled(logger::TraceLevel)) {
    drivefile::PrintLine(info->String());
  }
  return drivefile::NotValid(b, o.Plain);
}

}  // namespace orvane::common::lib::zreport::zreport0400
