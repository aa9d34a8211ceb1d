// Byte layout of the typed-record stream of the remote-terminal link. Both ends (the server in
// quorvel/remote_terminal and the card holder `admin fiscal-drive connect`) read and write it
// through stream.h only.
//
// A stream is a sequence of messages, each one length-prefixed:
//
//   message  = length:u16 (big-endian, 1..kMaxMessage)  body[length]
//   body     = 'T' type | 'V' value
//   type     = id:u8 (1..kMaxTypes)  name:str  count:u8 (0..kMaxFields)  { name:str kind:u8 }
//   value    = id:u8  count:u8  { index:u8  data }          indexes strictly increasing
//   data     = bool: one byte 00 or 01
//            | bytes, text: length:u16 (big-endian)  bytes[length]
//   str      = length:u8 (1..kMaxName)  bytes of [A-Za-z0-9_]
//
// The first record of a type is preceded by its type message (record name, field names and
// kinds, in the writer's order); later records of the type carry values only. Type ids belong
// to one direction of one stream; an id is defined once. A value lists only the fields that
// are set (true, or non-empty); the reader matches fields by name and leaves the others empty,
// and ignores fields it does not know. Field lengths are further limited per record (see
// cardclient.h); a message never exceeds kMaxMessage body bytes and holds nothing after its
// last field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::registrator::cardclient::wire {

inline constexpr std::size_t kLengthSize = 2;   // the message length prefix
inline constexpr std::size_t kMaxMessage = 4096;  // body bytes of one message
inline constexpr std::uint8_t kTypeMessage = 'T';
inline constexpr std::uint8_t kValueMessage = 'V';
inline constexpr std::size_t kMaxTypes = 8;     // type ids 1..8 in one direction of a stream
inline constexpr std::size_t kMaxFields = 16;   // fields of one type
inline constexpr std::size_t kMaxName = 32;     // bytes of a record or field name

// Field kinds.
inline constexpr std::uint8_t kBool = 1;
inline constexpr std::uint8_t kBytes = 2;
inline constexpr std::uint8_t kText = 3;

}  // namespace orvane::registrator::cardclient::wire
