// Request and response records of the operator messages of format 6 (tag tree, presence rules
// and limits: layout.h).
//
// The device's exchange client writes a `Request` as the value of a Message6 frame with
// RequestTag and reads the answer frame's value into a `Response`; the operator's gateway does
// the opposite. Every record:
//
//   Write(w)             writes the record's children (never its own tag and length): for
//                        Request and Response the frame's TlvBody, for the nested records the
//                        value of their element. All bytes go to `w` in one write; a field or
//                        nested record longer than 2,097,151 bytes cannot be encoded, and then
//                        nothing is written and the error is the TLV codec's.
//   UnmarshalTLV(children, parent, unknown)
//                        fills the record from its child elements; `parent` is the record's
//                        own tag. A known tag is decoded by its rule (a repeated "once" field
//                        fails with the reason "duplicate tag" and "tag %02x found more than 1
//                        time"); an unknown tag's path is appended to `unknown` as the two tags
//                        {parent, tag} (an unknown 05 in a file gives 8f.05, an unknown 90 in
//                        the request 8a.90) and the element is skipped with its children. The
//                        first failure stops decoding; a nested record's failure gets one more
//                        context ("bad sender info value", "bad file value", "bad status info
//                        value", "bad ack file value"). Fields decoded before a failure stay
//                        set, but the caller discards such a record.
//   Validate()           every validation error at once (reason ErrBadMessageTlvSyntax).
//
// Decoding enforces the limits; field size faults have the reason ErrBadMessageTlvSyntax.
//
// Use: the exchange client writes a Request into a memory buffer and frames it; it decodes an
// answer's value with tlv::Decode, calls UnmarshalTLV of a fresh Response with that list,
// ResponseTag and an empty list, then Validate. The gateway calls UnmarshalTLV of a fresh
// Request with the children of the RequestTag element (viewed in place) and RequestTag,
// refuses a request that comes back with unknown paths, then calls Validate.
//
// The records are plain values; they own their bytes (decoding copies out of the TLV tree).
// Thread safety: none inside; the functions keep no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/gw/message/frame.h"

namespace orvane::gw::message::message6 {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace tlv = ::orvane::common::lib::tlv;
namespace format = ::orvane::common::lib::format;

// The identity of the sending software (texts of at most 32, 64 and 32 bytes when decoded).
struct SenderInfo {
  std::string Name;
  std::string SN;
  std::string Version;

  codec::IOResult Write(codec::Writer& w) const;
  // The bytes Write produces.
  errors::Result<std::vector<std::uint8_t>> Encode() const;
  // Messages: "sender name value size %v byte, expeted %v byte or less" and the same for
  // "sender sn" (64) and "sender version" (32).
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown);
  std::vector<errors::Error> Validate() const { return {}; }
  // %s %v: "%vSenderInfo.Name: %v\n" and its sisters, the indent being as many blanks as the
  // width; %q: the same text without indent, quoted; other verbs print nothing.
  void Format(format::State& st, char verb) const;
};

// One file sent to the operator.
struct File {
  std::uint8_t Type = 0;
  std::uint8_t Version = 0;
  std::vector<std::uint8_t> Header;
  std::vector<std::uint8_t> Body;
  std::uint8_t CryptoParamSet = 0;
  std::vector<std::uint8_t> Tag;  // at most 32 bytes when decoded

  // 01 and 02 always, 03 and 04 when not empty, 0E when not 0, 0F when not empty.
  codec::IOResult Write(codec::Writer& w) const;
  errors::Result<std::vector<std::uint8_t>> Encode() const;
  // Messages: "type size %v byte, expected 1 byte", "version size %v byte, expected 1 byte",
  // "crypto param set size %v byte, expected 1 byte", "tag value size %v byte, expected %v
  // byte or less".
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown);
  std::vector<errors::Error> Validate() const { return {}; }
  // Lines "File.Type", "File.Version", "File.Header" (%x), "File.Body" (%x),
  // "File.CryptoParamSet", "File.Tag" (%x); verbs as SenderInfo.
  void Format(format::State& st, char verb) const;
};

// The operator's status of a whole request.
struct StatusInfo {
  std::uint8_t StatusCode = 0;
  std::uint8_t ReasonCode = 0;
  std::string Notice;  // at most 1024 bytes when decoded

  // 01 and 02 always, 03 when not empty.
  codec::IOResult Write(codec::Writer& w) const;
  errors::Result<std::vector<std::uint8_t>> Encode() const;
  // Messages: "status code size %v byte, expected 1 byte", "reason code size %v byte, expected
  // 1 byte", "status info notice value size %v byte, expeted %v byte or less".
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown);
  std::vector<errors::Error> Validate() const { return {}; }
  // Lines "StatusInfo.StatusCode", "StatusInfo.ReasonCode", "StatusInfo.Notice".
  void Format(format::State& st, char verb) const;
};

// The operator's acknowledgement of one file.
struct AckFile {
  std::uint8_t Status = 0;
  std::vector<std::uint8_t> Header;
  std::vector<std::uint8_t> Body;
  std::vector<std::uint8_t> Tag;  // at most 32 bytes when decoded

  // 01 always; 02, 03, 0F when not empty.
  codec::IOResult Write(codec::Writer& w) const;
  errors::Result<std::vector<std::uint8_t>> Encode() const;
  // Messages: "status size %v byte, expected 1 byte", "tag value size %v byte, expected %v byte
  // or less".
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown);
  std::vector<errors::Error> Validate() const { return {}; }
  // Lines "AckFile.Status", "AckFile.Header" (%x), "AckFile.Body" (%x), "AckFile.Tag" (%x).
  void Format(format::State& st, char verb) const;
};

// A device's request: the value of a frame with RequestTag.
struct Request {
  // Absent (IsEmpty) when not received.
  codec::TerminalID TerminalID;
  // The device's local time; absent when not received.
  std::optional<std::chrono::sys_seconds> LocalTime;
  std::optional<::orvane::gw::message::message6::SenderInfo> SenderInfo;
  std::vector<File> Files;

  // 01 when TerminalID is present, 02 (the packed local time) when LocalTime is present, 81
  // when SenderInfo is present (81 00 when all its texts are empty), one 8F per file.
  codec::IOResult Write(codec::Writer& w) const;
  // The whole frame of the request (tag RequestTag, the given version) in one buffer, each
  // file's bytes copied once (BuildFrame); the same bytes as Write framed by Message6::Write.
  errors::Result<EncodedFrame> Frame(std::uint8_t version = 6) const;
  // 01: codec::NewTerminalID, its error with the context "bad terminal id value %x" (at most 8
  // bytes of the value); 02: bcd::UnpackTime, context "bad local time value %x"; 81, 8F as
  // above; a file is added to Files only when it decoded.
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown);
  // The same over a request checked and read in place (tlv::DecodeView), for a reader that
  // must not spend memory per element: the same failures, found in the same order, and the
  // same unknown paths (two bytes each). Files keeps at most `keep_files` files; the others are
  // decoded and checked as well, then dropped.
  errors::Result<void> UnmarshalTLV(const tlv::TVSView& children, std::uint8_t parent, tlv::UTagPairs& unknown,
                                    std::size_t keep_files = static_cast<std::size_t>(-1));
  // "field terminal id is not found", "field local time is not found", in this order.
  std::vector<errors::Error> Validate() const;
};

// The operator's answer: the value of a frame with ResponseTag.
struct Response {
  std::optional<::orvane::gw::message::message6::StatusInfo> StatusInfo;
  std::vector<AckFile> AckFiles;

  // 81 when StatusInfo is present, one 8E per acknowledgement.
  codec::IOResult Write(codec::Writer& w) const;
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown);
  // "field status info is not found". The number of acknowledgements is the caller's to check.
  std::vector<errors::Error> Validate() const;
};

}  // namespace orvane::gw::message::message6
