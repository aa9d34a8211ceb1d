// The operation of a format-20 receipt: one byte, a packed number in the body ("10" for Refund).
#pragma once

#include <cstdint>
#include <string>

namespace orvane::common::lib::receipt::receipt20 {

enum class OperationType : std::uint8_t { Sale = 0, Refund = 1 };

// "Sale", "Refund"; "Unknown" for any other value.
std::string String(OperationType t);

}  // namespace orvane::common::lib::receipt::receipt20
