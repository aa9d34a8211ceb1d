// The typed-record stream of the remote-terminal link (layout in stream_format.h): an encoder
// that writes records of described types and a decoder that reads them back into a local
// description, matching fields by name.
//
// Limits: every field of a description carries its own length limit, checked by the encoder
// (nothing is written for a record that breaks one) and by the decoder; every message is at
// most wire::kMaxMessage body bytes. The decoder reads exactly one message at a time (two
// length bytes, then the body) and never reads ahead. All refusals are error records whose
// text begins with "record stream: "; the end of the stream before a message is codec::ErrEOF,
// inside one codec::ErrUnexpectedEOF. After any failure the stream is out of step: the
// connection is dropped, the coder not used again.
//
// Ownership: a coder refers to a stream it does not own (it must outlive the coder) and keeps
// the types met so far. Thread safety: one thread at a time per coder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/registrator/cardclient/stream_format.h"

namespace orvane::registrator::cardclient {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;

enum class Kind : std::uint8_t { Bool = wire::kBool, Bytes = wire::kBytes, Text = wire::kText };

// One field of a record type: its name on the wire, its kind and, for bytes and text, the
// largest length accepted.
struct FieldDesc {
  std::string_view Name;
  cardclient::Kind Kind;
  std::size_t MaxLen = 0;
};

// A record type: its name on the wire and its fields. Names are 1..wire::kMaxName characters
// of [A-Za-z0-9_].
struct RecordDesc {
  std::string_view Name;
  std::span<const FieldDesc> Fields;
};

// The value of one field: `Bool` for a bool field, `Bytes` for bytes and text.
struct FieldValue {
  bool Bool = false;
  std::vector<std::uint8_t> Bytes;
};

class Encoder {
 public:
  explicit Encoder(codec::Writer& w) : w_(&w) {}

  // Writes one record, `values` in the order of desc.Fields (the sizes must agree), preceded
  // by the type message the first time `desc` appears; both go to the stream in one write.
  errors::Result<> Encode(const RecordDesc& desc, std::span<const FieldValue> values);

 private:
  codec::Writer* w_;
  std::vector<std::string> types_;  // names by id - 1
};

class Decoder {
 public:
  explicit Decoder(codec::Reader& r) : r_(&r) {}

  // Reads type messages up to the next value, which must be a record named desc.Name, and
  // returns its values in the order of desc.Fields (fields it does not carry are false or
  // empty).
  errors::Result<std::vector<FieldValue>> Decode(const RecordDesc& desc);

 private:
  struct WireField {
    std::string Name;
    std::uint8_t Kind;
  };
  struct WireType {
    std::string Name;
    std::vector<WireField> Fields;
  };

  errors::Result<> ReadMessage();
  errors::Result<> DefineType(std::span<const std::uint8_t> body);
  errors::Result<std::vector<FieldValue>> ReadValue(const RecordDesc& desc, std::span<const std::uint8_t> body);

  codec::Reader* r_;
  std::vector<std::uint8_t> body_;
  std::optional<WireType> types_[wire::kMaxTypes];
};

}  // namespace orvane::registrator::cardclient
