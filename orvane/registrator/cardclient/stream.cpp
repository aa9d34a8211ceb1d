/*
 * Turns described records into length-prefixed messages and reads them back. The encoder builds a
 * record's messages in a local buffer, with a type message in front when the record's name is new
 * to it, and hands the buffer to the writer in one call. The decoder stores type definitions until
 * a value arrives, then maps the value's fields by name onto the caller's description. Both sides
 * keep their type tables between calls, so one coder has to serve a stream from its first message
 * on.
 */
#include "orvane/registrator/cardclient/stream.h"

#include <algorithm>

namespace orvane::registrator::cardclient {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Spells out the ASCII ranges instead of using the locale-dependent character functions. The
// decoder applies it to names from the peer; the encoder writes the names of its descriptions
// unchecked.
bool ValidName(std::string_view n) {
  if (n.empty() || n.size() > wire::kMaxName) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Run when a type is defined, which is why reading a value can treat whatever is not a bool as
// length-prefixed data.
bool ValidKind(std::uint8_t k) { return k == wire::kBool || k == wire::kBytes || k == wire::kText; }

void PutName(Bytes& out, std::string_view n) {
  out.push_back(static_cast<std::uint8_t>(n.size()));
  out.insert(out.end(), n.begin(), n.end());
}

// High byte first: 262 becomes 1, 6. A size above 65535 would lose its upper bits, but a field
// that long also pushes the body over the message limit, so PutMessage refuses it.
void PutU16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends one message (length prefix and body) to `out`.
errors::Result<> PutMessage(Bytes& out, const Bytes& body) {
  // Checked before anything is appended, so a refusal leaves `out` as it was.
  if (body.size() > wire::kMaxMessage) {
    return errors::Errorf("record stream: message of %d bytes, at most %d", body.size(), wire::kMaxMessage);
  }
  PutU16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

// A cursor over one message body; every take is bounds-checked.
class Cursor {
 public:
  // Keeps a view, not a copy: the body must outlive the cursor and the spans taken from it.
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  bool Byte(std::uint8_t& v) {
    if (pos_ >= b_.size()) return false;
    v = b_[pos_++];
    return true;
  }
  bool Take(std::size_t n, std::span<const std::uint8_t>& v) {
    // `pos_` never passes the end, so the subtraction cannot wrap; comparing `pos_ + n` with the
    // size could overflow for a huge `n`. A failed take does not move the cursor, and taking 0
    // bytes at the end succeeds.
    if (b_.size() - pos_ < n) return false;
    v = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool U16(std::size_t& v) {
    std::span<const std::uint8_t> s;
    if (!Take(2, s)) return false;
    // Widened before the shift; the bytes 0x01 0x03 give 259.
    v = std::size_t{s[0]} << 8 | s[1];
    return true;
  }
  // Accepts an empty name and any characters; DefineType applies the name rules afterwards.
  bool Name(std::string& v) {
    std::uint8_t n = 0;
    std::span<const std::uint8_t> s;
    if (!Byte(n) || !Take(n, s)) return false;
    v.assign(s.begin(), s.end());
    return true;
  }
  std::size_t Left() const { return b_.size() - pos_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

errors::Error Truncated() { return errors::Errorf("record stream: message ends inside a field"); }

errors::Error TooLong(std::string_view field, std::string_view record, std::size_t n, std::size_t max) {
  return errors::Errorf("record stream: field %q of %q is %d bytes long, at most %d", field, record, n, max);
}

}  // namespace

errors::Result<> Encoder::Encode(const RecordDesc& desc, std::span<const FieldValue> values) {
  // Values are paired with fields by position, so the counts must agree. The field limit also
  // guarantees that the count and each index fit in one byte.
  if (values.size() != desc.Fields.size() || desc.Fields.size() > wire::kMaxFields) {
    return errors::Errorf("record stream: %d values for the %d fields of %q", values.size(), desc.Fields.size(),
                          desc.Name);
  }
  Bytes out;
  Bytes body;
  // Looked up by name alone: descriptions passed under one name must list the same fields in the
  // same order, because the peer reads indexes by the first one announced.
  auto known = std::find(types_.begin(), types_.end(), desc.Name);
  // The id is the position plus one. For a new name the search stops at the end, which gives the
  // next free id: 2 when one type is known.
  std::uint8_t id = static_cast<std::uint8_t>(known - types_.begin() + 1);
  if (known == types_.end()) {
    if (types_.size() >= wire::kMaxTypes) return errors::Errorf("record stream: more than %d record types", wire::kMaxTypes);
    body.push_back(wire::kTypeMessage);
    body.push_back(id);
    PutName(body, desc.Name);
    body.push_back(static_cast<std::uint8_t>(desc.Fields.size()));
    for (const auto& f : desc.Fields) {
      PutName(body, f.Name);
      body.push_back(static_cast<std::uint8_t>(f.Kind));
    }
    TRY(PutMessage(out, body));
  }
  body.clear();
  body.push_back(wire::kValueMessage);
  body.push_back(id);
  body.push_back(0);  // count, set below
  std::uint8_t count = 0;
  for (std::size_t i = 0; i < desc.Fields.size(); ++i) {
    const FieldDesc& f = desc.Fields[i];
    const FieldValue& v = values[i];
    if (f.Kind == Kind::Bool) {
      if (!v.Bool) continue;
      body.push_back(static_cast<std::uint8_t>(i));
      body.push_back(1);
    } else {
      if (v.Bytes.empty()) continue;
      // Returning here discards both local buffers, including a type message already built, and
      // leaves the type table unchanged.
      if (v.Bytes.size() > f.MaxLen) return TooLong(f.Name, desc.Name, v.Bytes.size(), f.MaxLen);
      body.push_back(static_cast<std::uint8_t>(i));
      PutU16(body, v.Bytes.size());
      body.insert(body.end(), v.Bytes.begin(), v.Bytes.end());
    }
    ++count;
  }
  // Offset 2 follows the kind byte and the id. The count is known only now because unset fields
  // were skipped.
  body[2] = count;
  TRY(PutMessage(out, body));
  if (known == types_.end()) types_.emplace_back(desc.Name);
  // Written in one piece; a type is known to the peer only once its message went out.
  if (auto [n, err] = w_->Write(out); !err.IsNil()) {
    if (known == types_.end()) types_.pop_back();
    return err;
  }
  return {};
}

errors::Result<> Decoder::ReadMessage() {
  std::uint8_t len[wire::kLengthSize];
  // With no byte left this passes on the plain end of stream, the one case where the stream ends
  // between messages.
  if (auto [n, err] = codec::ReadFull(*r_, len); !err.IsNil()) return err;
  const std::size_t size = std::size_t{len[0]} << 8 | len[1];
  // The lower bound guarantees the kind byte that Decode reads at index 0; the upper one caps the
  // buffer before it is resized.
  if (size == 0 || size > wire::kMaxMessage) {
    return errors::Errorf("record stream: message length %d, it should be 1 to %d", size, wire::kMaxMessage);
  }
  body_.resize(size);
  if (auto [n, err] = codec::ReadFull(*r_, body_); !err.IsNil()) {
    // If the stream ends right after the prefix, the body read sees no bytes and reports a plain
    // end. It is converted because the message had already begun.
    if (errors::Is(err, codec::ErrEOF)) return codec::ErrUnexpectedEOF();
    return err;
  }
  return {};
}

// Fills a local type and stores it as the last step, so a refused definition leaves the table
// untouched.
errors::Result<> Decoder::DefineType(std::span<const std::uint8_t> body) {
  Cursor c(body);
  std::uint8_t id = 0, count = 0;
  WireType t;
  if (!c.Byte(id) || !c.Name(t.Name) || !c.Byte(count)) return Truncated();
  if (id == 0 || id > wire::kMaxTypes) return errors::Errorf("record stream: type id %d, it should be 1 to %d", id, wire::kMaxTypes);
  if (types_[id - 1]) return errors::Errorf("record stream: type id %d defined twice", id);
  if (!ValidName(t.Name)) return errors::Errorf("record stream: bad record name %q", t.Name);
  for (const auto& o : types_) {
    if (o && o->Name == t.Name) return errors::Errorf("record stream: record %q defined twice", t.Name);
  }
  if (count > wire::kMaxFields) return errors::Errorf("record stream: %d fields in %q, at most %d", count, t.Name, wire::kMaxFields);
  for (std::uint8_t i = 0; i < count; ++i) {
    WireField f;
    if (!c.Name(f.Name) || !c.Byte(f.Kind)) return Truncated();
    if (!ValidName(f.Name)) return errors::Errorf("record stream: bad field name %q in %q", f.Name, t.Name);
    if (!ValidKind(f.Kind)) return errors::Errorf("record stream: unknown kind %d of field %q in %q", f.Kind, f.Name, t.Name);
    for (const auto& o : t.Fields) {
      if (o.Name == f.Name) return errors::Errorf("record stream: field %q defined twice in %q", f.Name, t.Name);
    }
    // The position in this list is the index that values use for the field.
    t.Fields.push_back(std::move(f));
  }
  if (c.Left() != 0) return errors::Errorf("record stream: %d bytes after the type of %q", c.Left(), t.Name);
  types_[id - 1] = std::move(t);
  return {};
}

errors::Result<std::vector<FieldValue>> Decoder::ReadValue(const RecordDesc& desc, std::span<const std::uint8_t> body) {
  Cursor c(body);
  std::uint8_t id = 0, count = 0;
  if (!c.Byte(id) || !c.Byte(count)) return Truncated();
  // The range test has to come first, since id 0 would index before the table.
  if (id == 0 || id > wire::kMaxTypes || !types_[id - 1]) return errors::Errorf("record stream: value of undefined type id %d", id);
  const WireType& t = *types_[id - 1];
  if (t.Name != desc.Name) return errors::Errorf("record stream: record %q, expected %q", t.Name, desc.Name);
  std::vector<FieldValue> out(desc.Fields.size());
  // Starting at -1 lets index 0 through. Requiring each index to exceed the last refuses repeats
  // as well as disorder.
  int last = -1;
  for (std::uint8_t k = 0; k < count; ++k) {
    std::uint8_t index = 0;
    if (!c.Byte(index)) return Truncated();
    if (index >= t.Fields.size() || static_cast<int>(index) <= last) {
      return errors::Errorf("record stream: field index %d of %q out of order or range", index, t.Name);
    }
    last = index;
    const WireField& wf = t.Fields[index];
    const auto local = std::find_if(desc.Fields.begin(), desc.Fields.end(),
                                    [&](const FieldDesc& f) { return f.Name == wf.Name; });
    const bool known = local != desc.Fields.end();
    if (known && static_cast<std::uint8_t>(local->Kind) != wf.Kind) {
      return errors::Errorf("record stream: field %q of %q has kind %d, expected %d", wf.Name, t.Name, wf.Kind,
                            static_cast<int>(local->Kind));
    }
    // Null for a field the caller does not describe: its data is still checked and consumed below
    // to reach the next field, then dropped.
    FieldValue* dst = known ? &out[local - desc.Fields.begin()] : nullptr;
    if (wf.Kind == wire::kBool) {
      std::uint8_t b = 0;
      if (!c.Byte(b)) return Truncated();
      if (b > 1) return errors::Errorf("record stream: bool value %d of field %q in %q", b, wf.Name, t.Name);
      if (dst) dst->Bool = b == 1;
    } else {
      std::size_t n = 0;
      std::span<const std::uint8_t> v;
      if (!c.U16(n)) return Truncated();
      // Tested before the data is taken, so an excessive length is reported as such even when the
      // message is also cut short. Unknown fields have no limit of their own beyond the message.
      if (known && n > local->MaxLen) return TooLong(wf.Name, t.Name, n, local->MaxLen);
      if (!c.Take(n, v)) return Truncated();
      // Copied, because the span points into `body_`, which the next message overwrites.
      if (dst) dst->Bytes.assign(v.begin(), v.end());
    }
  }
  if (c.Left() != 0) return errors::Errorf("record stream: %d bytes after the value of %q", c.Left(), t.Name);
  return out;
}

errors::Result<std::vector<FieldValue>> Decoder::Decode(const RecordDesc& desc) {
  // Each type is defined at most once, so at most kMaxTypes type messages precede a value.
  for (;;) {
    TRY(ReadMessage());
    // Skips the kind byte. The view is valid until the next ReadMessage resizes the buffer.
    const std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(body_).subspan(1);
    switch (body_[0]) {
      case wire::kTypeMessage:
        TRY(DefineType(rest));
        break;
      case wire::kValueMessage:
        return ReadValue(desc, rest);
      default:
        return errors::Errorf("record stream: unknown message kind %02x", body_[0]);
    }
  }
}

}  // namespace orvane::registrator::cardclient
