/*
 * Opens signed records and supplies the dump, text and field-reading helpers the info parsers
 * build on. Decrypt passes the record's three parts to OpenSignedBlock and rebuilds the signed
 * message from the result; the readers take their bytes from a dump description and annotate it as
 * they go.
 */
#include "orvane/common/lib/applet/applet0300/signed_record.h"

#include "orvane/common/lib/crypter/crypter0300/signed_block.h"

namespace orvane::common::lib::applet::applet0300 {

namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;

errors::Result<OpenedRecord> SignedRecord::Decrypt(std::span<const std::uint8_t> key,
                                                   const SignatureVerifier& v) const {
  const crypter0300::OpenedBlock o = TRY(crypter0300::OpenSignedBlock(key, Encrypted(), Open(), Signature(), v));
  OpenedRecord r;
  // The deciphered part must come first, as info offsets count into the joined message: 64 + 31
  // bytes for a receipt, 48 + 47 for a Z-report, 95 either way.
  r.Message = o.Plain;
  r.Message.insert(r.Message.end(), Open().begin(), Open().end());
  r.Valid = o.Valid;
  return r;
}

errors::Error NotValid(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message) {
  return errors::Errorf("signature %x of message %x is not valid", signature, message);
}

codec::DumpDesc RecordDump(std::string_view title, const SignedRecord& r, const RecordLayout& l,
                           std::string header_key) {
  codec::DumpDesc d = codec::NewDumpDesc(title, r.Bytes());
  // Blocks are dumped in the order added, so the signature precedes the header although it lies
  // behind it.
  d.Add(static_cast<int>(kSignedMessageSize), static_cast<int>(kRecordSize), "Signature", "");
  d.Add(static_cast<int>(l.InfoOffset), static_cast<int>(kSignedMessageSize), std::move(header_key), "");
  return d;
}

std::string VersionLine(std::uint16_t version) { return format::Sprintf("%-20s:%04x\n", "Version", version); }

std::string HexLine(std::string_view label, std::span<const std::uint8_t> b) {
  return format::Sprintf("%-20s:%x\n", label, b);
}

errors::Result<codec::TerminalID> ReadTerminalID(codec::DumpDesc& d, int off) {
  // The caller must have checked the length: subspan does not report a range beyond the bytes.
  const auto b = std::span<const std::uint8_t>(d.Bytes()).subspan(static_cast<std::size_t>(off), codec::TerminalID::kSize);
  codec::TerminalID id = TRY(codec::NewTerminalID(b));
  // Added after parsing, so a refused id leaves no block.
  d.Add(off, off + static_cast<int>(codec::TerminalID::kSize), "TerminalID", id.String());
  return id;
}

errors::Result<bcd::BCD8> ReadNumber(codec::DumpDesc& d, int off, int n, std::string key) {
  // A number of at most 16 digits survives the trip through its integer value unchanged.
  return bcd::NewBCD8fromLong(TRY(d.ReadBCD8({off, n}, std::move(key))));
}

}  // namespace orvane::common::lib::applet::applet0300
