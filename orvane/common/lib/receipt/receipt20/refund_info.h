// `RefundInfo`: the reference to the receipt a refund returns (element 8D inside the body
// element 8D, layout.h). Write and Encode as described in commission_info.h; its reader is
// `Decode`, which lists no unknown tags.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/receipt/receipt20/commission_info.h"

namespace orvane::common::lib::receipt::receipt20 {

struct RefundInfo {
  std::optional<codec::TerminalID> TerminalID;        // terminal of the refunded receipt
  std::uint64_t ReceiptSeq = 0;                       // its sequence number
  std::optional<std::chrono::sys_seconds> DateTime;   // its time
  std::vector<std::uint8_t> FiscalSign;               // its fiscal sign

  // 01 when TerminalID is set, 02 always, 03 when DateTime is set, 04 always (04 00 when empty).
  codec::IOResult Write(codec::Writer& w) const { return detail::WriteRecord(*this, w); }
  errors::Result<std::vector<std::uint8_t>> Encode() const { return detail::EncodeRecord(*this); }
  // Reads 01..04 once each ("bad terminal id value %x", "bad receipt seq value %x", "bad date
  // time value %x" over the reader's error) and passes over every other tag without a word.
  errors::Result<void> Decode(const tlv::TVS& children);
  // No checks.
  std::vector<errors::Error> Validate() { return {}; }

  void Build(detail::BodyWriter& w) const;

  friend bool operator==(const RefundInfo&, const RefundInfo&) = default;
};

}  // namespace orvane::common::lib::receipt::receipt20
