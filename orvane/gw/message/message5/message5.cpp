/*
 * Runs the format-5 records through the codec functions of format 6, so both formats share one set
 * of decoding and writing rules. Each method hands its own record to a detail function; decoding
 * passes a null list for unknown tags and, where files can occur, this format's own size messages.
 * Because skipped tags are not reported, a caller has to compare the request's leaf paths with
 * RequestV5TagNames besides decoding it.
 */
#include "orvane/gw/message/message5/message5.h"

#include "orvane/gw/message/message6/record_codec.h"

namespace orvane::gw::message::message5 {

namespace detail = ::orvane::gw::message::message6::detail;

namespace {

// File's size messages as format 5 spells them.
constexpr detail::FileMessages kFileMessages{
    "type size %v byte, expeted 1 byte",
    "version size %v byte, expeted 1 byte",
    "crypto param set size %v byte, expeted 1 byte",
    "tag value size %v byte, expeted %v byte or less",
};

}  // namespace

// The keys are matched as text, so they keep the spelling of the path's String(): lower-case hex,
// two digits per tag, joined by dots.
const std::map<std::string, std::string, std::less<>> RequestV5TagNames = {
    {"8a.01", "Request.TerminalID"},
    {"8a.02", "Request.LocalTime"},
    {"8a.81.01", "Request.SenderInfo.Name"},
    {"8a.81.02", "Request.SenderInfo.SN"},
    {"8a.81.03", "Request.SenderInfo.Version"},
    {"8a.8f.01", "Request.File.Type"},
    {"8a.8f.02", "Request.File.Version"},
    {"8a.8f.03", "Request.File.Header"},
    {"8a.8f.04", "Request.File.Body"},
    {"8a.8f.0e", "Request.File.CryptoParamSet"},
    {"8a.8f.0f", "Request.File.Tag"},
};

errors::Result<void> SenderInfo::Decode(const tlv::TVS& children) {
  // With a null list there is no unknown path to build, so the parent tag is given as 0. The cast
  // gives the null pointer the list type, which a bare nullptr would not have.
  return detail::DecodeSenderInfo(*this, children, 0, static_cast<tlv::UTags*>(nullptr));
}

errors::Result<void> File::Decode(const tlv::TVS& children) {
  return detail::DecodeFile(*this, children, 0, static_cast<tlv::UTags*>(nullptr), kFileMessages);
}

// Gives the children without the enclosing 8F element: a file with just type 3 and version 1
// becomes 01 01 03 02 01 01.
codec::IOResult File::Write(codec::Writer& w) const {
  return detail::Write(w, [&](tlv::Builder& b) { detail::BuildFile(b, *this); });
}

errors::Result<void> Request::Decode(const tlv::TVS& children) {
  return detail::DecodeRequest(*this, children, 0, static_cast<tlv::UTags*>(nullptr), kFileMessages);
}

errors::Result<void> Request::Decode(const tlv::TVSView& children, std::size_t keep_files) {
  return detail::DecodeRequest(*this, children, 0, static_cast<tlv::UTags*>(nullptr), kFileMessages, keep_files);
}

std::vector<errors::Error> Request::Validate() const {
  return detail::ValidateRequest(!TerminalID.IsEmpty(), LocalTime.has_value());
}

codec::IOResult StatusInfo::Write(codec::Writer& w) const {
  return detail::Write(w, [&](tlv::Builder& b) { detail::BuildStatusInfo(b, *this); });
}

codec::IOResult AckFile::Write(codec::Writer& w) const {
  return detail::Write(w, [&](tlv::Builder& b) { detail::BuildAckFile(b, *this); });
}

codec::IOResult Response::Write(codec::Writer& w) const {
  return detail::Write(w, [&](tlv::Builder& b) { detail::BuildResponse(b, *this); });
}

}  // namespace orvane::gw::message::message5
