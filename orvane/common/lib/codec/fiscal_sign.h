// The fiscal sign of a registered receipt: 6 bytes derived from the seed that the fiscal drive
// shares with the operator, and its check text.
//
//   D = SHA-256(seed || terminal id (8) || sequence number (8, BCD8 as stored) || packed time (8))
//   sign byte i (i = 0..5) = (D[i] >> 4) % 10 in the high nibble, (D[i] & 0F) % 10 in the low
//   text = the six bytes as 12 decimal digits ("%012x")
//   hash = MD5 of "<terminal id text>#<12 digits>" as 32 upper-case hex digits
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::codec {

struct FiscalSign {
  std::array<std::uint8_t, 6> Sign{};  // two decimal digits per byte, high nibble first
  std::string Hash;                    // the check text, "FiscalSignHash" of the operator's records

  // The 12 digits.
  std::string String() const;
};

// The time is packed from its wall clock in the local zone. The form in whole seconds holds
// every year a packed time can carry (0000..9999); the system clock's own form (nanoseconds)
// only about 1678..2262, and is cut to the second.
FiscalSign MakeFiscalSign(std::span<const std::uint8_t> seed, const TerminalID& terminal_id, const bcd::BCD8& receipt_seq,
                          std::chrono::sys_seconds time);
FiscalSign MakeFiscalSign(std::span<const std::uint8_t> seed, const TerminalID& terminal_id, const bcd::BCD8& receipt_seq,
                          std::chrono::system_clock::time_point time);
// The same with the terminal id given as its 14-character text; a text that does not parse
// gives the parser's error (NewTerminalIDFromString).
errors::Result<FiscalSign> MakeFiscalSign2(std::span<const std::uint8_t> seed, std::string_view terminal_id,
                                           const bcd::BCD8& receipt_seq, std::chrono::system_clock::time_point time);

}  // namespace orvane::common::lib::codec
