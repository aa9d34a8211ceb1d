/*
 * Reads the value of one TLV element into a C++ value, one function per field encoding. Terminal
 * ids, numbers and times go to their own decoders, whose errors are kept and wrapped with the
 * row's context. The other readers check the length themselves and raise a new error with the
 * row's message. All of them return a result, which the field table's loop stores or passes on.
 */
#include "orvane/common/lib/applet/applet0400/types/field.h"

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"

namespace orvane::common::lib::applet::applet0400::types {
namespace {

// Decides whether the value is passed as a format argument, so that a message without the verb
// gets no surplus argument.
bool HasValueVerb(std::string_view message) { return message.find("%x") != std::string_view::npos; }

// A new error with the row's message, showing the value when the message asks for it.
errors::Error Fail(std::string_view message, Value v, std::source_location loc = std::source_location::current()) {
  if (HasValueVerb(message)) return errors::Errorf(errors::Site(message, loc), errors::Limit(v));
  return errors::Errorf(errors::Site(message, loc));
}

// The decoder's own error with the row's context message.
errors::Error Wrap(const errors::Error& err, std::string_view context, Value v,
                   std::source_location loc = std::source_location::current()) {
  if (HasValueVerb(context)) return errors::Errorsfl(err, loc, context, errors::Limit(v));
  return errors::Errorsfl(err, loc, context);
}

}  // namespace

errors::Result<codec::TerminalID> ReadTerminalID(Value v, std::string_view context) {
  auto id = codec::NewTerminalID(v);
  if (!id) return Wrap(id.error(), context, v);
  return *id;
}

// An empty value is accepted and reads as 0.
errors::Result<std::uint64_t> ReadNumber(Value v, std::string_view context) {
  auto n = bcd::NewBCD8(v);
  if (!n) return Wrap(n.error(), context, v);
  return n->ToLong();
}

errors::Result<Time> ReadTime(Value v, std::string_view context) {
  auto t = bcd::UnpackTime(v);
  if (!t) return Wrap(t.error(), context, v);
  return *t;
}

errors::Result<std::int16_t> ReadInt16(Value v, std::string_view message) {
  if (v.size() != 2) return Fail(message, v);
  // The bytes join as an int before the cast, so 00 2A is 42 and FF FE, 65534 as an int, becomes
  // -2.
  return static_cast<std::int16_t>(v[0] << 8 | v[1]);
}

errors::Result<std::uint16_t> ReadUint16(Value v, std::string_view message) {
  if (v.size() != 2) return Fail(message, v);
  // Here FF FE stays 65534.
  return static_cast<std::uint16_t>(v[0] << 8 | v[1]);
}

errors::Result<bool> ReadFlag(Value v, std::string_view message) {
  if (v.size() != 1) return Fail(message, v);
  // Zero means true, the reverse of the usual reading: 00 gives true and 01 gives false.
  return v[0] == 0x00;
}

errors::Result<std::uint8_t> ReadByte(Value v, std::string_view message) {
  if (v.size() != 1) return Fail(message, v);
  return v[0];
}

// The value is only a view, so the bytes are copied for the record to own.
errors::Result<Bytes> ReadBytes(Value v) { return Bytes(v.begin(), v.end()); }

errors::Result<Bytes> ReadBytes(Value v, std::size_t min, std::size_t max, std::string_view message) {
  // Both limits are inclusive; equal limits, as for the 64-byte signature, demand one exact size.
  if (v.size() < min || v.size() > max) return Fail(message, v);
  return Bytes(v.begin(), v.end());
}

// Takes no value, so the context message is added as it stands, around the nested record's own
// error.
errors::Error NestedFailed(const errors::Error& err, std::string_view context) {
  return errors::Errorsfl(err, std::source_location::current(), context);
}

}  // namespace orvane::common::lib::applet::applet0400::types
