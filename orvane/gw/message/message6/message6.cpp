/*
 * Connects the format-6 records to the shared codec functions in detail. Writing and encoding a
 * record go through the same Build function, so their bytes cannot drift apart; decoding passes on
 * the record's own tag and the caller's list, where unknown paths are collected. Validate is a
 * separate step after decoding and looks at which fields are present. Format renders a record as
 * indented text lines.
 */
#include "orvane/gw/message/message6/message6.h"

#include "orvane/gw/message/message6/record_codec.h"

namespace orvane::gw::message::message6 {

using format::Sprintf;

// ---- SenderInfo ----

codec::IOResult SenderInfo::Write(codec::Writer& w) const {
  return detail::Write(w, [&](tlv::Builder& b) { detail::BuildSenderInfo(b, *this); });
}

errors::Result<std::vector<std::uint8_t>> SenderInfo::Encode() const {
  // Uses the same builder call as Write, but returns the bytes instead of sending them to a
  // writer. A field added to the builder therefore appears in both.
  return detail::Encode([&](tlv::Builder& b) { detail::BuildSenderInfo(b, *this); });
}

errors::Result<void> SenderInfo::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown) {
  return detail::DecodeSenderInfo(*this, children, parent, &unknown);
}

void SenderInfo::Format(format::State& st, char verb) const {
  // The callback receives the indent and puts it before each line, so nested output stays aligned.
  // A new line of text has to start with it as well.
  detail::FormatLines(st, verb, [&](std::string_view in) {
    return Sprintf("%vSenderInfo.Name: %v\n", in, Name) + Sprintf("%vSenderInfo.SN: %v\n", in, SN) +
           Sprintf("%vSenderInfo.Version: %v\n", in, Version);
  });
}

// ---- File ----

codec::IOResult File::Write(codec::Writer& w) const {
  return detail::Write(w, [&](tlv::Builder& b) { detail::BuildFile(b, *this); });
}

errors::Result<std::vector<std::uint8_t>> File::Encode() const {
  return detail::Encode([&](tlv::Builder& b) { detail::BuildFile(b, *this); });
}

errors::Result<void> File::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown) {
  // The message set is passed in because format 5 shares this decoder but words the size faults in
  // its own way.
  return detail::DecodeFile(*this, children, parent, &unknown, detail::kFileMessages);
}

void File::Format(format::State& st, char verb) const {
  detail::FormatLines(st, verb, [&](std::string_view in) {
    // Byte fields are printed with %x and numbers with %v, so Header, Body and Tag appear as hex.
    return Sprintf("%vFile.Type: %v\n", in, Type) + Sprintf("%vFile.Version: %v\n", in, Version) +
           Sprintf("%vFile.Header: %x\n", in, Header) + Sprintf("%vFile.Body: %x\n", in, Body) +
           Sprintf("%vFile.CryptoParamSet: %v\n", in, CryptoParamSet) + Sprintf("%vFile.Tag: %x\n", in, Tag);
  });
}

// ---- StatusInfo ----

codec::IOResult StatusInfo::Write(codec::Writer& w) const {
  return detail::Write(w, [&](tlv::Builder& b) { detail::BuildStatusInfo(b, *this); });
}

errors::Result<std::vector<std::uint8_t>> StatusInfo::Encode() const {
  return detail::Encode([&](tlv::Builder& b) { detail::BuildStatusInfo(b, *this); });
}

errors::Result<void> StatusInfo::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown) {
  // Needs no message set, unlike a file: the format-5 records here have no decoding for a status.
  return detail::DecodeStatusInfo(*this, children, parent, &unknown);
}

void StatusInfo::Format(format::State& st, char verb) const {
  detail::FormatLines(st, verb, [&](std::string_view in) {
    return Sprintf("%vStatusInfo.StatusCode: %v\n", in, StatusCode) +
           Sprintf("%vStatusInfo.ReasonCode: %v\n", in, ReasonCode) + Sprintf("%vStatusInfo.Notice: %v\n", in, Notice);
  });
}

// ---- AckFile ----

codec::IOResult AckFile::Write(codec::Writer& w) const {
  return detail::Write(w, [&](tlv::Builder& b) { detail::BuildAckFile(b, *this); });
}

errors::Result<std::vector<std::uint8_t>> AckFile::Encode() const {
  return detail::Encode([&](tlv::Builder& b) { detail::BuildAckFile(b, *this); });
}

errors::Result<void> AckFile::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown) {
  return detail::DecodeAckFile(*this, children, parent, &unknown);
}

void AckFile::Format(format::State& st, char verb) const {
  detail::FormatLines(st, verb, [&](std::string_view in) {
    return Sprintf("%vAckFile.Status: %v\n", in, Status) + Sprintf("%vAckFile.Header: %x\n", in, Header) +
           Sprintf("%vAckFile.Body: %x\n", in, Body) + Sprintf("%vAckFile.Tag: %x\n", in, Tag);
  });
}

// ---- Request ----

codec::IOResult Request::Write(codec::Writer& w) const {
  return detail::Write(w, [&](tlv::Builder& b) { detail::BuildRequest(b, *this); });
}

errors::Result<EncodedFrame> Request::Frame(std::uint8_t version) const {
  std::size_t hint = 64;
  // Estimates the frame size from the bulky fields: one file with a 10-byte header, a 1000-byte
  // body and a 32-byte tag gives 64 + 32 + 1042 = 1138. The fixed 32 is the allowance for a file's
  // one-byte fields, tags and lengths. Sender texts are not counted.
  for (const File& f : Files) hint += 32 + f.Header.size() + f.Body.size() + f.Tag.size();
  // Fills the frame with the same BuildRequest as Write, so the two ways of sending a request hold
  // the same children.
  return BuildFrame(version, RequestTag, hint, [&](tlv::Builder& b) { detail::BuildRequest(b, *this); });
}

errors::Result<void> Request::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown) {
  return detail::DecodeRequest(*this, children, parent, &unknown, detail::kFileMessages);
}

errors::Result<void> Request::UnmarshalTLV(const tlv::TVSView& children, std::uint8_t parent, tlv::UTagPairs& unknown,
                                           std::size_t keep_files) {
  // Unknown paths go into a list of tag pairs here rather than the UTags of the tree version, so
  // the two overloads need different lists from the caller.
  return detail::DecodeRequest(*this, children, parent, &unknown, detail::kFileMessages, keep_files);
}

std::vector<errors::Error> Request::Validate() const {
  // Tests presence and nothing else; sizes were checked while decoding. A request filled in by
  // hand gets no size check here.
  return detail::ValidateRequest(!TerminalID.IsEmpty(), LocalTime.has_value());
}

// ---- Response ----

codec::IOResult Response::Write(codec::Writer& w) const {
  return detail::Write(w, [&](tlv::Builder& b) { detail::BuildResponse(b, *this); });
}

errors::Result<void> Response::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown) {
  return detail::DecodeResponse(*this, children, parent, &unknown);
}

// Presence is what counts: a StatusInfo whose codes are both 0 passes, and a response without
// acknowledgements does too.
std::vector<errors::Error> Response::Validate() const { return detail::ValidateResponse(StatusInfo.has_value()); }

}  // namespace orvane::gw::message::message6
