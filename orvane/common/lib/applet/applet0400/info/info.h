// `Info`: the drive information, answer container A0 of GET INFO.
//
// Fields, tags, encodings and error texts: the table `Fields` below (types/field.h).
//
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "orvane/common/lib/applet/applet0400/memory_info/memory_info.h"
#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"

namespace orvane::common::lib::applet::applet0400::info {

// The container tag.
inline constexpr std::uint8_t kTag = 0xA0;

struct Info {
  std::optional<std::uint16_t> AppletVersion;
  types::Bytes CPLC;
  std::optional<codec::TerminalID> TerminalID;
  types::Bytes SyncChallenge;
  std::optional<bool> Locked;
  std::optional<std::uint16_t> JCREVersion;
  std::optional<std::uint8_t> Mode;
  std::optional<bool> POSLocked;
  std::optional<bool> POSAuth;
  std::optional<memory_info::MemoryInfo> MemoryInfo;
  types::Bytes Patch;
};

// The field table, in field order (see types/field.h).
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, Info>
void Fields(V& v, R& r) {
  using namespace types;  // NOLINT: the field encodings
  v(0x01, "AppletVersion", r.AppletVersion, AsUint16{"AppletVersion must be 2 bytes long"});
  v(0x02, "CPLC", r.CPLC, AsBytes{});
  v(0x03, "TerminalID", r.TerminalID, AsTerminalID{"bad terminal id value %x"});
  v(0x04, "SyncChallenge", r.SyncChallenge, AsBytes{});
  v(0x05, "Locked", r.Locked, AsFlag{"Locked must be 1 byte long"});
  v(0x06, "JCREVersion", r.JCREVersion, AsUint16{"JCREVersion value must be 2 bytes long"});
  v(0x07, "Mode", r.Mode, AsByte{"Mode value must be 1 bytes long"});
  v(0x08, "POSLocked", r.POSLocked, AsFlag{"POSLocked must be 1 byte long"});
  v(0x09, "POSAuth", r.POSAuth, AsFlag{"POSAuth must be 1 byte long"});
  v(0x80, "MemoryInfo", r.MemoryInfo, AsNested{"failed to decode MemoryInfo struct"});
  v(0x0A, "Patch", r.Patch, AsBytes{});
}

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, Info& record);

// The JSON form of the tools (types/json.h): `types::JSON(record)`.
using types::to_json;

}  // namespace orvane::common::lib::applet::applet0400::info
