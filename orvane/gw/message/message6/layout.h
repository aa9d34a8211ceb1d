// Tag tree of the request and response records of the operator messages of formats 6 and 5
// (both formats put the same records on the wire). Tags in hex; a tag with bit 7 is a
// constructed element holding children. "once": a second occurrence in one record is refused as
// a duplicate; "last wins": a repeated occurrence replaces the earlier value.
//
//   8A           Request          the frame's TLV (RequestTag)
//   8A.01        TerminalID       8 bytes, codec::TerminalID                        once
//   8A.02        LocalTime        8 bytes, packed time                              once
//   8A.81        SenderInfo       constructed                                       once
//   8A.81.01       Name           text, at most 32 bytes                            once
//   8A.81.02       SN             text, at most 64 bytes                            once
//   8A.81.03       Version        text, at most 32 bytes                            once
//   8A.8F        File             constructed, one per file, in order               repeated
//   8A.8F.01       Type           exactly 1 byte                                    once
//   8A.8F.02       Version        exactly 1 byte                                    last wins
//   8A.8F.03       Header         bytes                                             once
//   8A.8F.04       Body           bytes                                             once
//   8A.8F.0E       CryptoParamSet exactly 1 byte                                    once
//   8A.8F.0F       Tag            bytes, at most 32                                 once
//   8B           Response         the frame's TLV (ResponseTag)
//   8B.81        StatusInfo       constructed                                       once
//   8B.81.01       StatusCode     exactly 1 byte                                    once
//   8B.81.02       ReasonCode     exactly 1 byte                                    once
//   8B.81.03       Notice         text, at most 1024 bytes                          once
//   8B.8E        AckFile          constructed, one per acknowledged file, in order  repeated
//   8B.8E.01       Status         exactly 1 byte                                    last wins
//   8B.8E.02       Header         bytes                                             once
//   8B.8E.03       Body           bytes                                             once
//   8B.8E.0F       Tag            bytes, at most 32                                 once
//
// Limits are inclusive and enforced when decoding, never when writing. Texts are the value bytes
// as they are (no code page, no character check).
//
// Writers emit the children in the order of the table, leaving out: Request 01, 02, 81 when
// absent (81 is written, possibly empty, whenever SenderInfo is present); SenderInfo texts when
// empty; File 03, 04, 0F when empty and 0E when 0; StatusInfo 03 when empty; AckFile 02, 03, 0F
// when empty.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::gw::message::message6::layout {

// Request
inline constexpr std::uint8_t kTerminalID = 0x01;
inline constexpr std::uint8_t kLocalTime = 0x02;
inline constexpr std::uint8_t kSenderInfo = 0x81;
inline constexpr std::uint8_t kFile = 0x8F;
// SenderInfo
inline constexpr std::uint8_t kSenderName = 0x01;
inline constexpr std::uint8_t kSenderSN = 0x02;
inline constexpr std::uint8_t kSenderVersion = 0x03;
// File
inline constexpr std::uint8_t kFileType = 0x01;
inline constexpr std::uint8_t kFileVersion = 0x02;
inline constexpr std::uint8_t kFileHeader = 0x03;
inline constexpr std::uint8_t kFileBody = 0x04;
inline constexpr std::uint8_t kFileCryptoParamSet = 0x0E;
inline constexpr std::uint8_t kFileTag = 0x0F;
// Response
inline constexpr std::uint8_t kStatusInfo = 0x81;
inline constexpr std::uint8_t kAckFile = 0x8E;
// StatusInfo
inline constexpr std::uint8_t kStatusCode = 0x01;
inline constexpr std::uint8_t kReasonCode = 0x02;
inline constexpr std::uint8_t kNotice = 0x03;
// AckFile
inline constexpr std::uint8_t kAckStatus = 0x01;
inline constexpr std::uint8_t kAckHeader = 0x02;
inline constexpr std::uint8_t kAckBody = 0x03;
inline constexpr std::uint8_t kAckTag = 0x0F;

// Limits (inclusive).
inline constexpr std::size_t kMaxSenderName = 32;
inline constexpr std::size_t kMaxSenderSN = 64;
inline constexpr std::size_t kMaxSenderVersion = 32;
inline constexpr std::size_t kMaxTag = 32;
inline constexpr std::size_t kMaxNotice = 1024;

}  // namespace orvane::gw::message::message6::layout
