// `Info`: the drive information, answer container A0 of GET INFO.
//
//   tag  field          encoding                        error text or context
//   01   AppletVersion  unsigned 16-bit, optional       "AppletVersion must be 2 bytes long"
//   02   CPLC           bytes
//   03   TerminalID     terminal id, optional           "bad terminal id value %x"
//   04   SyncChallenge  bytes
//   05   Locked         flag, optional                  "Locked must be 1 byte long"
//   06   JCREVersion    unsigned 16-bit, optional       "JCREVersion value must be 2 bytes long"
//   07   Mode           byte, optional                  "Mode value must be 1 bytes long"
//   08   POSLocked      flag, optional                  "POSLocked must be 1 byte long"
//   09   POSAuth        flag, optional                  "POSAuth must be 1 byte long"
//   80   MemoryInfo     nested MemoryInfo, optional     "failed to decode MemoryInfo struct"
//   0A   Patch          bytes
//
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>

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

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, Info& record);

void to_json(types::JSON& j, const Info& r);

}  // namespace orvane::common::lib::applet::applet0400::info
