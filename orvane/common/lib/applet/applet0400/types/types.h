// The enumerations of the 0400 applet's answer records.
//
// Both are one byte on the card. A record stores whatever byte arrives, also one outside the
// table; such a value prints as "Unknown". Thread safety: values only.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::common::lib::applet::applet0400::types {

// The kind of a receipt: 0 purchase, 1 advance, 2 credit.
enum class ReceiptType : std::uint8_t { Purchase = 0, Advance = 1, Credit = 2 };

// The kind of an operation: 0 sale, 1 refund.
enum class OperationType : std::uint8_t { Sale = 0, Refund = 1 };

// "Purchase", "Advance", "Credit"; "Unknown" for any other value.
std::string String(ReceiptType t);
// "Sale", "Refund"; "Unknown" for any other value.
std::string String(OperationType t);

}  // namespace orvane::common::lib::applet::applet0400::types
