// The operator's status record of a format-6 answer, and the drive's stored receipt file read
// back for the sync routes.
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "quorvel/rest/api.h"

namespace quorvel::rest {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace tlv = ::orvane::common::lib::tlv;

}  // namespace

// Turns two kinds of received data into results a caller can act on: the operator's status record
// and a receipt file stored on the drive. The status record is judged by its code alone: 0 and 1
// succeed, the latter with a logged notice, and other codes become errors. The receipt goes
// through decoding, a count check and a tag check before its fields are read, and the first
// failure ends the work. Neither method changes the Api object.
errors::Result<void> Api::parseStatusInfo(std::string_view terminal_id,
                                          const ::orvane::gw::message::message6::StatusInfo& s) {
  switch (s.StatusCode) {
    case 0:
      return {};
    case 1:
      logger::Warnf("server notice: %v", s.Notice);
      return {};
    case 2:
      return errors::Errorf("Retry sync after some time");
    case 10:
      return errors::Errorf("Fiscal drive %v is not active, notice: %v, reasonCode: %v", terminal_id, s.Notice,
                            static_cast<unsigned>(s.ReasonCode));
    case 11:
      return errors::Errorf("Fiscal drive %v is not found", terminal_id);
    case 100:
      return errors::Errorf("Bad message syntax");
    case 101:
      return errors::Errorf("Bad message struct");
    case 102:
      return errors::Errorf("Too big message to sync, decrease sync items count");
    case 103:
      return errors::Errorf("Bad message crc32");
    case 104:
      return errors::Errorf("Too many files to sync, decrease sync items count");
    default:
      // The caller sees just the try-later error for an unlisted code such as 3 or 105, so the
      // number is kept in the log.
      logger::Warnf("server status code: %v", static_cast<unsigned>(s.StatusCode));
      return sender::ErrTryLater();
  }
}

errors::Result<applet0400::ReceiptFile> Api::parseReceipt(std::span<const std::uint8_t> b) {
  const tlv::TVS list = TRY(tlv::Decode(b), "failed to decode tlv struct");
  // Empty input decodes to no struct and two files in a row decode to two; both are refused here,
  // which makes the access to list[0] valid.
  if (list.size() != 1) return errors::Errorf("found %v tlv structs, 1 struct expected", list.size());
  const tlv::TV& tv = list[0];
  if (tv.Tag != applet0400::receipt_file::kTag) {
    return errors::Errorf("found tlv %02x tag, but expected %02x", static_cast<unsigned>(tv.Tag),
                          static_cast<unsigned>(applet0400::receipt_file::kTag));
  }
  applet0400::ReceiptFile file;
  tlv::UTags unknown;
  TRY(applet0400::receipt_file::UnmarshalTLV(tv.TVs, tv.Tag, unknown, file));
  return file;
}

}  // namespace quorvel::rest
