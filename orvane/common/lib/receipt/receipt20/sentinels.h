// The package values of the format-20 receipt records and codec.
#pragma once

#include <cstdint>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::receipt::receipt20 {

namespace errors = ::orvane::common::lib::errors;

// Validation and decoding failures.
inline const errors::ErrorFactory ErrIllegalDataFormat = errors::ErrorMessage("illegal data format");
// Arithmetic failures of the sums (spelled so).
inline const errors::ErrorFactory ErrIllegalCalculation = errors::ErrorMessage("illegal calculaton");

// The largest number a BCD8 holds, and so the largest amount a body or total block carries.
inline constexpr std::uint64_t kMaxAmount = 9999999999999999ULL;

// a + b for amounts; a sum above kMaxAmount (which includes every sum that would wrap 64 bits)
// fails with ErrIllegalCalculation and "sum of %v and %v exceeds %v". For running totals of
// prices, discounts and VAT, which must never wrap silently.
errors::Result<std::uint64_t> SumAmounts(std::uint64_t a, std::uint64_t b);

}  // namespace orvane::common::lib::receipt::receipt20
