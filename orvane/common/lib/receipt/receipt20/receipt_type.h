// The kind of a format-20 receipt: one byte, a packed number in the body ("20" for Credit).
#pragma once

#include <cstdint>
#include <string>

namespace orvane::common::lib::receipt::receipt20 {

enum class ReceiptType : std::uint8_t { Purchase = 0, Advance = 1, Credit = 2 };

// "Purchase", "Advance", "Credit"; "Unknown" for any other value.
std::string String(ReceiptType t);

}  // namespace orvane::common::lib::receipt::receipt20
