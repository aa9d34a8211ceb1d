// Byte layout of the legacy operator messages of formats 3 and 4, shared by their reader and
// writer. Requests and answers have the same layout; there is no TLV.
//
// Offsets count from the version byte. N is the record count, S the sum of the record sizes,
// L the length of format 4's server message (H = 0 in format 3, H = 2 + L in format 4).
//
//   offset          size  field
//   0               1     version: 0x03 or 0x04
//   1               2     sender id, unsigned 16-bit little-endian
//   3               8     terminal id (codec::TerminalID)
//   11              8     local time, the 8-byte packed time (bcd::PackTime)
//   -- format 4 only --
//   19              1     server message type
//   20              1     server message length L, 0..255
//   21              L     server message data
//   -- both --
//   19+H            1     record count N, 0..255
//   20+H            N     record types, one byte per record, in record order
//   20+H+N          2N    record sizes, unsigned 16-bit little-endian, each 1..65535
//   20+H+3N         S     record data, all records one after another, in record order
//   20+H+3N+S       4     CRC-32C of every byte before it (version byte included), most
//                         significant byte first
//
// A message is 24 + H + 3N + S bytes: format 3 without records is 24 bytes, format 4 with an
// empty server message and without records 26.
//
// Limits: the writer refuses more than 255 records or a record of more than 65535 bytes before
// writing anything, and writes at most 255 bytes of a server message (with the length 255).
// The reader refuses a size of 0 and, given a cap, a size sum above it before reading the data;
// it takes the data in steps, so its memory follows the bytes received.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::gw::message::message3::layout {

inline constexpr std::size_t kSenderIDOffset = 1;
inline constexpr std::size_t kTerminalIDOffset = 3;
inline constexpr std::size_t kLocalTimeOffset = 11;
// The first byte after the local time: format 3's record count, format 4's server message type.
inline constexpr std::size_t kHeaderEnd = 19;

inline constexpr std::size_t kSenderIDSize = 2;
inline constexpr std::size_t kTerminalIDSize = 8;
inline constexpr std::size_t kLocalTimeSize = 8;
inline constexpr std::size_t kRecordSizeSize = 2;
inline constexpr std::size_t kCRC32Size = 4;

// Version byte, count byte and checksum, with the fields above: 24 bytes.
inline constexpr std::size_t kFixedSize = kHeaderEnd + 1 + kCRC32Size;
// Format 4's server message type and length bytes.
inline constexpr std::size_t kServerMessageHeadSize = 2;

inline constexpr std::size_t kMaxRecords = 255;
inline constexpr std::size_t kMaxRecordSize = 65535;
inline constexpr std::size_t kMaxServerMessage = 255;

}  // namespace orvane::gw::message::message3::layout
