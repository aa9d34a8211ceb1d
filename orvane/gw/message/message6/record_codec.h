// The encoders and decoders behind the records of formats 6 and 5. The two formats carry the
// same records on the wire (layout.h) and differ only in their record types, in whether a
// decoder lists the tags it does not know, and in the spelling of four messages of File; so
// the code is written once, over any record type with the fields of the format-6 records.
//
// Decoders read the children of a decoded tree (tlv::TVS) or of a checked buffer in place
// (tlv::TVSView), the same way. They take `unknown` null to skip unknown tags without trace
// (format 5), or a list to append the paths {parent, tag} to (format 6): a tlv::UTags, or a
// tlv::UTagPairs where many may come. A request's decoder keeps at most `keep_files` files:
// the others are decoded and checked as well, then dropped. Builders append the record's
// children to a tlv::Builder, which reports an over-long value at Finish.
//
// Internal to the message record packages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/gw/message/message6/layout.h"

namespace orvane::gw::message::message6::detail {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace tlv = ::orvane::common::lib::tlv;
namespace format = ::orvane::common::lib::format;

// The messages of File's size checks (format 5 spells them its own way).
struct FileMessages {
  std::string_view Type;
  std::string_view Version;
  std::string_view CryptoParamSet;
  std::string_view Tag;
};
inline constexpr FileMessages kFileMessages{
    "type size %v byte, expected 1 byte",
    "version size %v byte, expected 1 byte",
    "crypto param set size %v byte, expected 1 byte",
    "tag value size %v byte, expected %v byte or less",
};

// ---- field rules ----

// The field rules take the element's value.
using Value = std::span<const std::uint8_t>;

// Exactly one byte, else ErrBadMessageTlvSyntax with `msg` of the length.
errors::Result<void> ReadByteField(Value v, std::uint8_t& out, std::string_view msg);
// At most `limit` bytes, else ErrBadMessageTlvSyntax with `msg` of the length and the limit.
errors::Result<void> ReadTextField(Value v, std::string& out, std::size_t limit, std::string_view msg);
errors::Result<void> ReadBytesField(Value v, std::vector<std::uint8_t>& out, std::size_t limit, std::string_view msg);
// Any length.
errors::Result<void> ReadBytesField(Value v, std::vector<std::uint8_t>& out);
// codec::NewTerminalID, context "bad terminal id value %x".
errors::Result<void> ReadTerminalID(Value v, codec::TerminalID& out);
// bcd::UnpackTime, context "bad local time value %x".
errors::Result<void> ReadLocalTime(Value v, std::optional<std::chrono::sys_seconds>& out);

// Unknown paths, into either kind of list.
inline void AddUnknown(tlv::UTags& u, std::uint8_t parent, std::uint8_t tag) { u.push_back(tlv::OID{parent, tag}); }
inline void AddUnknown(tlv::UTagPairs& u, std::uint8_t parent, std::uint8_t tag) { u.Add(parent, tag); }
inline void AppendUnknown(tlv::UTags& u, const tlv::UTags& more) { u.insert(u.end(), more.begin(), more.end()); }
inline void AppendUnknown(tlv::UTagPairs& u, const tlv::UTagPairs& more) { u.Append(more); }

template <class U>
void Unknown(U* unknown, std::uint8_t parent, std::uint8_t tag) {
  if (unknown != nullptr) AddUnknown(*unknown, parent, tag);
}

// Adds the context message to a failure.
inline errors::Result<void> WithContext(errors::Result<void> res, errors::Site context) {
  if (!res) errors::Errorsfl(res.error(), context.location, context.format);
  return res;
}

// Decodes a nested record with its own list of unknown paths, appended to `unknown` only when
// the record decoded.
template <class U, class Decode>
errors::Result<void> Nested(U* unknown, Decode&& decode) {
  if (unknown == nullptr) return decode(static_cast<U*>(nullptr));
  U inner;
  auto res = decode(&inner);
  if (res) AppendUnknown(*unknown, inner);
  return res;
}

// ---- decoders ----

template <class S, class Seq, class U>
errors::Result<void> DecodeSenderInfo(S& s, const Seq& children, std::uint8_t parent, U* unknown) {
  tlv::SingleTagReader once;
  for (const auto& tv : children) {
    switch (tv.Tag) {
      case layout::kSenderName:
        TRY(once.Read(tv, [&](const auto& t) {
          return ReadTextField(t.Value, s.Name, layout::kMaxSenderName, "sender name value size %v byte, expeted %v byte or less");
        }));
        break;
      case layout::kSenderSN:
        TRY(once.Read(tv, [&](const auto& t) {
          return ReadTextField(t.Value, s.SN, layout::kMaxSenderSN, "sender sn value size %v byte, expeted %v byte or less");
        }));
        break;
      case layout::kSenderVersion:
        TRY(once.Read(tv, [&](const auto& t) {
          return ReadTextField(t.Value, s.Version, layout::kMaxSenderVersion,
                               "sender version value size %v byte, expeted %v byte or less");
        }));
        break;
      default:
        Unknown(unknown, parent, tv.Tag);
    }
  }
  return {};
}

template <class F, class Seq, class U>
errors::Result<void> DecodeFile(F& f, const Seq& children, std::uint8_t parent, U* unknown, const FileMessages& m) {
  tlv::SingleTagReader once;
  for (const auto& tv : children) {
    switch (tv.Tag) {
      case layout::kFileType:
        TRY(once.Read(tv, [&](const auto& t) { return ReadByteField(t.Value, f.Type, m.Type); }));
        break;
      case layout::kFileVersion:  // last wins
        TRY(ReadByteField(tv.Value, f.Version, m.Version));
        break;
      case layout::kFileHeader:
        TRY(once.Read(tv, [&](const auto& t) { return ReadBytesField(t.Value, f.Header); }));
        break;
      case layout::kFileBody:
        TRY(once.Read(tv, [&](const auto& t) { return ReadBytesField(t.Value, f.Body); }));
        break;
      case layout::kFileCryptoParamSet:
        TRY(once.Read(tv, [&](const auto& t) { return ReadByteField(t.Value, f.CryptoParamSet, m.CryptoParamSet); }));
        break;
      case layout::kFileTag:
        TRY(once.Read(tv, [&](const auto& t) { return ReadBytesField(t.Value, f.Tag, layout::kMaxTag, m.Tag); }));
        break;
      default:
        Unknown(unknown, parent, tv.Tag);
    }
  }
  return {};
}

template <class R, class Seq, class U>
errors::Result<void> DecodeRequest(R& r, const Seq& children, std::uint8_t parent, U* unknown, const FileMessages& m,
                                   std::size_t keep_files = static_cast<std::size_t>(-1)) {
  tlv::SingleTagReader once;
  for (const auto& tv : children) {
    switch (tv.Tag) {
      case layout::kTerminalID:
        TRY(once.Read(tv, [&](const auto& t) { return ReadTerminalID(t.Value, r.TerminalID); }));
        break;
      case layout::kLocalTime:
        TRY(once.Read(tv, [&](const auto& t) { return ReadLocalTime(t.Value, r.LocalTime); }));
        break;
      case layout::kSenderInfo:
        TRY(once.Read(tv, [&](const auto& t) {
          auto& s = r.SenderInfo.emplace();
          return WithContext(Nested(unknown, [&](U* u) { return DecodeSenderInfo(s, t.TVs, t.Tag, u); }),
                             "bad sender info value");
        }));
        break;
      case layout::kFile: {
        typename decltype(r.Files)::value_type f;
        TRY(Nested(unknown, [&](U* u) { return DecodeFile(f, tv.TVs, tv.Tag, u, m); }), "bad file value");
        if (r.Files.size() < keep_files) r.Files.push_back(std::move(f));
        break;
      }
      default:
        Unknown(unknown, parent, tv.Tag);
    }
  }
  return {};
}

template <class S, class Seq, class U>
errors::Result<void> DecodeStatusInfo(S& s, const Seq& children, std::uint8_t parent, U* unknown) {
  tlv::SingleTagReader once;
  for (const auto& tv : children) {
    switch (tv.Tag) {
      case layout::kStatusCode:
        TRY(once.Read(tv, [&](const auto& t) {
          return ReadByteField(t.Value, s.StatusCode, "status code size %v byte, expected 1 byte");
        }));
        break;
      case layout::kReasonCode:
        TRY(once.Read(tv, [&](const auto& t) {
          return ReadByteField(t.Value, s.ReasonCode, "reason code size %v byte, expected 1 byte");
        }));
        break;
      case layout::kNotice:
        TRY(once.Read(tv, [&](const auto& t) {
          return ReadTextField(t.Value, s.Notice, layout::kMaxNotice, "status info notice value size %v byte, expeted %v byte or less");
        }));
        break;
      default:
        Unknown(unknown, parent, tv.Tag);
    }
  }
  return {};
}

template <class A, class Seq, class U>
errors::Result<void> DecodeAckFile(A& a, const Seq& children, std::uint8_t parent, U* unknown) {
  tlv::SingleTagReader once;
  for (const auto& tv : children) {
    switch (tv.Tag) {
      case layout::kAckStatus:  // last wins
        TRY(ReadByteField(tv.Value, a.Status, "status size %v byte, expected 1 byte"));
        break;
      case layout::kAckHeader:
        TRY(once.Read(tv, [&](const auto& t) { return ReadBytesField(t.Value, a.Header); }));
        break;
      case layout::kAckBody:
        TRY(once.Read(tv, [&](const auto& t) { return ReadBytesField(t.Value, a.Body); }));
        break;
      case layout::kAckTag:
        TRY(once.Read(tv, [&](const auto& t) {
          return ReadBytesField(t.Value, a.Tag, layout::kMaxTag, "tag value size %v byte, expected %v byte or less");
        }));
        break;
      default:
        Unknown(unknown, parent, tv.Tag);
    }
  }
  return {};
}

template <class R, class Seq, class U>
errors::Result<void> DecodeResponse(R& r, const Seq& children, std::uint8_t parent, U* unknown) {
  tlv::SingleTagReader once;
  for (const auto& tv : children) {
    switch (tv.Tag) {
      case layout::kStatusInfo:
        TRY(once.Read(tv, [&](const auto& t) {
          auto& s = r.StatusInfo.emplace();
          return WithContext(Nested(unknown, [&](U* u) { return DecodeStatusInfo(s, t.TVs, t.Tag, u); }),
                             "bad status info value");
        }));
        break;
      case layout::kAckFile: {
        typename decltype(r.AckFiles)::value_type a;
        TRY(Nested(unknown, [&](U* u) { return DecodeAckFile(a, tv.TVs, tv.Tag, u); }), "bad ack file value");
        r.AckFiles.push_back(std::move(a));
        break;
      }
      default:
        Unknown(unknown, parent, tv.Tag);
    }
  }
  return {};
}

// "field terminal id is not found", "field local time is not found" for what is absent.
std::vector<errors::Error> ValidateRequest(bool has_terminal_id, bool has_local_time);
// "field status info is not found" when absent.
std::vector<errors::Error> ValidateResponse(bool has_status_info);

// ---- builders ----

inline std::span<const std::uint8_t> One(const std::uint8_t& b) { return {&b, 1}; }

template <class S>
void BuildSenderInfo(tlv::Builder& b, const S& s) {
  if (!s.Name.empty()) b.Add(layout::kSenderName, s.Name);
  if (!s.SN.empty()) b.Add(layout::kSenderSN, s.SN);
  if (!s.Version.empty()) b.Add(layout::kSenderVersion, s.Version);
}

template <class F>
void BuildFile(tlv::Builder& b, const F& f) {
  b.Add(layout::kFileType, One(f.Type));
  b.Add(layout::kFileVersion, One(f.Version));
  if (!f.Header.empty()) b.Add(layout::kFileHeader, f.Header);
  if (!f.Body.empty()) b.Add(layout::kFileBody, f.Body);
  if (f.CryptoParamSet != 0) b.Add(layout::kFileCryptoParamSet, One(f.CryptoParamSet));
  if (!f.Tag.empty()) b.Add(layout::kFileTag, f.Tag);
}

template <class S>
void BuildStatusInfo(tlv::Builder& b, const S& s) {
  b.Add(layout::kStatusCode, One(s.StatusCode));
  b.Add(layout::kReasonCode, One(s.ReasonCode));
  if (!s.Notice.empty()) b.Add(layout::kNotice, s.Notice);
}

template <class A>
void BuildAckFile(tlv::Builder& b, const A& a) {
  b.Add(layout::kAckStatus, One(a.Status));
  if (!a.Header.empty()) b.Add(layout::kAckHeader, a.Header);
  if (!a.Body.empty()) b.Add(layout::kAckBody, a.Body);
  if (!a.Tag.empty()) b.Add(layout::kAckTag, a.Tag);
}

template <class R>
void BuildRequest(tlv::Builder& b, const R& r) {
  if (!r.TerminalID.IsEmpty()) b.Add(layout::kTerminalID, r.TerminalID.Bytes());
  if (r.LocalTime) {
    const auto packed = ::orvane::common::lib::bcd::PackTimeLocal(*r.LocalTime);
    b.Add(layout::kLocalTime, packed);
  }
  if (r.SenderInfo) {
    b.Open(layout::kSenderInfo);
    BuildSenderInfo(b, *r.SenderInfo);
    b.Close();
  }
  for (const auto& f : r.Files) {
    b.Open(layout::kFile);
    BuildFile(b, f);
    b.Close();
  }
}

template <class R>
void BuildResponse(tlv::Builder& b, const R& r) {
  if (r.StatusInfo) {
    b.Open(layout::kStatusInfo);
    BuildStatusInfo(b, *r.StatusInfo);
    b.Close();
  }
  for (const auto& a : r.AckFiles) {
    b.Open(layout::kAckFile);
    BuildAckFile(b, a);
    b.Close();
  }
}

// The children `build` appends, as bytes.
template <class Build>
errors::Result<std::vector<std::uint8_t>> Encode(Build&& build) {
  tlv::Builder b;
  build(b);
  return std::move(b).Finish();
}

// Writes the children `build` appends to `w` in one write; nothing when they cannot be encoded.
template <class Build>
codec::IOResult Write(codec::Writer& w, Build&& build) {
  auto bytes = Encode(std::forward<Build>(build));
  if (!bytes) return {0, std::move(bytes).error()};
  return w.Write(*bytes);
}

// The text form of the nested records: under %s and %v the text of `lines` with an indent of
// as many blanks as the width; under %q that text without indent, quoted; else nothing.
void FormatLines(format::State& st, char verb, const std::function<std::string(std::string_view indent)>& lines);

}  // namespace orvane::gw::message::message6::detail
