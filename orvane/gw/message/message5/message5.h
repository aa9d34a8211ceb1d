// Request and response records of the operator messages of format 5.
//
// On the wire format 5 is format 6 with the version byte 5: the frame is Message5 and the
// records carry the tags, widths, presence rules and limits of the format-6 records
// (message6/layout.h). Only the operator side speaks it: it decodes format-5 requests and writes
// format-5 responses. Unlike format 6, `Decode` skips tags it does not know without trace; a
// request carrying anything else is refused beforehand by checking the full path of each of
// its leaf elements (tlv::TVS::TagList over the request element, or tlv::EachLeaf over its view)
// against `RequestV5TagNames`.
//
// Decode fills a record from its child elements and stops at the first failure, keeping the
// fields decoded before it (the caller discards the record). Repeated "once" fields fail with
// the reason "duplicate tag" and "tag %02x found more than 1 time"; nested failures get the
// context "bad sender info value" or "bad file value"; a file joins Files only when it decoded.
// Write writes a record's children exactly as format 6 does, in one write to `w`; a field or
// nested record longer than 2,097,151 bytes writes nothing and fails with the TLV codec's error.
//
// The records are plain values that own their bytes. Thread safety: none inside; the table is
// built at start-up and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::gw::message::message5 {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace tlv = ::orvane::common::lib::tlv;

// The full path (text form of tlv::OID) of every leaf a format-5 request may carry, and the
// field it fills ("8a.8f.0e" -> "Request.File.CryptoParamSet"). Only the keys are compared.
extern const std::map<std::string, std::string, std::less<>> RequestV5TagNames;

struct SenderInfo {
  std::string Name;
  std::string SN;
  std::string Version;

  // Messages: "sender name value size %v byte, expeted %v byte or less" and the same for
  // "sender sn" (64) and "sender version" (32).
  errors::Result<void> Decode(const tlv::TVS& children);
};

struct File {
  std::uint8_t Type = 0;
  std::uint8_t Version = 0;
  std::vector<std::uint8_t> Header;
  std::vector<std::uint8_t> Body;
  std::uint8_t CryptoParamSet = 0;
  std::vector<std::uint8_t> Tag;

  // Messages: "type size %v byte, expeted 1 byte", "version size %v byte, expeted 1 byte",
  // "crypto param set size %v byte, expeted 1 byte", "tag value size %v byte, expeted %v byte
  // or less". A repeated 02 replaces the earlier value.
  errors::Result<void> Decode(const tlv::TVS& children);
  // 01 and 02 always, 03 and 04 when not empty, 0E when not 0, 0F when not empty (the file's
  // TLV form for the operator's services).
  codec::IOResult Write(codec::Writer& w) const;
};

struct Request {
  // Absent (IsEmpty) when not received.
  codec::TerminalID TerminalID;
  std::optional<std::chrono::sys_seconds> LocalTime;
  std::optional<::orvane::gw::message::message5::SenderInfo> SenderInfo;
  std::vector<File> Files;

  // 01 through codec::NewTerminalID (context "bad terminal id value %x"), 02 through
  // bcd::UnpackTime (context "bad local time value %x"), 81, 8F; anything else is skipped.
  errors::Result<void> Decode(const tlv::TVS& children);
  // The same over a request checked and read in place (tlv::DecodeView): the same failures in
  // the same order, no memory per element. Files keeps at most `keep_files` files; the others
  // are decoded and checked as well, then dropped.
  errors::Result<void> Decode(const tlv::TVSView& children, std::size_t keep_files = static_cast<std::size_t>(-1));
  // "field terminal id is not found", "field local time is not found" (ErrBadMessageTlvSyntax).
  std::vector<errors::Error> Validate() const;
};

struct StatusInfo {
  std::uint8_t StatusCode = 0;
  std::uint8_t ReasonCode = 0;
  std::string Notice;

  codec::IOResult Write(codec::Writer& w) const;
};

struct AckFile {
  std::uint8_t Status = 0;
  std::vector<std::uint8_t> Header;
  std::vector<std::uint8_t> Body;
  std::vector<std::uint8_t> Tag;

  codec::IOResult Write(codec::Writer& w) const;
};

struct Response {
  std::optional<::orvane::gw::message::message5::StatusInfo> StatusInfo;
  std::vector<AckFile> AckFiles;

  codec::IOResult Write(codec::Writer& w) const;
};

}  // namespace orvane::gw::message::message5
