/*
 * Converts, compares, adds and subtracts packed decimals whose units digit sits in the high
 * nibble. Sums and differences leave the packed form: Arith spreads both operands into one digit
 * per byte, lets Array16 carry or borrow through them, packs the digits again and turns a leftover
 * carry or borrow into an error. Bad digits are refused in NewBCD8, ToArray16 and ToBCD8, while
 * ToLong, String and Compare take nibbles as they come.
 */
#include "orvane/common/lib/bcd/bcd.h"

namespace orvane::common::lib::bcd {

errors::Result<void> CheckBCD(std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if ((b[i] >> 4) > 9 || (b[i] & 0x0F) > 9) return errors::Errorf("not a bcd digit at %v: %02x", i, b[i]);
  }
  return {};
}

errors::Result<BCD8> NewBCD8(std::span<const std::uint8_t> b) {
  // Tested before anything else, because it keeps the copy below inside the 8 bytes of r.
  if (b.size() > 8) return errors::Errorf("bad bcd number len %v, should be %v or less", b.size(), 8);
  TRY(CheckBCD(b), "not a bcd number %x", b);
  BCD8 r{};
  for (std::size_t i = 0; i < b.size(); ++i) r[i] = b[i];
  return r;
}

BCD8 NewBCD8fromLong(std::uint64_t v) {
  BCD8 r{};
  // Peels digits off the low end, even k into the high nibble: 1234 builds 40, 43, then 20, 21 in
  // the next byte. Stopping at k = 16 is what drops higher digits.
  for (int k = 0; k < 16 && v != 0; ++k, v /= 10) {
    const auto d = static_cast<std::uint8_t>(v % 10);
    r[k / 2] |= (k % 2 == 0) ? static_cast<std::uint8_t>(d << 4) : d;
  }
  return r;
}

std::uint64_t BuftoBCD8toLong(std::span<const std::uint8_t> b) {
  BCD8 r{};
  for (std::size_t i = 0; i < b.size() && i < 8; ++i) r[i] = b[i];
  return r.ToLong();
}

std::uint64_t BCD8::ToLong() const {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    const std::uint8_t b = (*this)[i];
    // For 43 21, byte 1 gives 10 * 1 + 2 = 12, then byte 0 gives 12 * 100 + 10 * 3 + 4 = 1234.
    // Even with all nibbles at 15 the result stays below 2 * 10^16, so v cannot wrap.
    v = v * 100 + 10u * (b & 0x0F) + (b >> 4);
  }
  return v;
}

std::string BCD8::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  char out[16];
  std::size_t n = 0;
  for (int i = 7; i >= 0; --i) {
    const std::uint8_t b = (*this)[i];
    for (const std::uint8_t d : {static_cast<std::uint8_t>(b & 0x0F), static_cast<std::uint8_t>(b >> 4)}) {
      // n stays 0 until the first non-zero digit, so only leading zeros are skipped: 00 10 prints
      // as 100.
      if (n == 0 && d == 0) continue;
      out[n++] = kDigits[d];
    }
  }
  if (n == 0) return "0";
  return std::string(out, n);
}

std::span<const std::uint8_t> BCD8::Bytes() const& {
  std::size_t m = 7;
  while (m > 0 && (*this)[m] == 0) --m;
  return std::span<const std::uint8_t>(data(), m + 1);
}

bool BCD8::IsZero() const {
  for (const auto b : *this) {
    if (b != 0) return false;
  }
  return true;
}

int BCD8::Compare(const BCD8& other) const {
  for (int i = 7; i >= 0; --i) {
    const std::uint8_t a = (*this)[i], b = other[i];
    // The tens sit in the low nibble, so it is compared first. Comparing whole bytes would put 12
    // (byte 21) above 21 (byte 12).
    if ((a & 0x0F) != (b & 0x0F)) return (a & 0x0F) > (b & 0x0F) ? 1 : -1;
    if ((a >> 4) != (b >> 4)) return (a >> 4) > (b >> 4) ? 1 : -1;
  }
  return 0;
}

errors::Result<Array16> BCD8::ToArray16() const {
  Array16 r{};
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t b = (*this)[i];
    if ((b >> 4) > 9 || (b & 0x0F) > 9) {
      return errors::Errorf("failed to convert bcd number %x to array", std::span<const std::uint8_t>(*this));
    }
    r[2 * i] = b >> 4;
    r[2 * i + 1] = b & 0x0F;
  }
  return r;
}

errors::Result<BCD8> Array16::ToBCD8() const {
  BCD8 r{};
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t hi = (*this)[2 * i], lo = (*this)[2 * i + 1];
    if (hi > 9 || lo > 9) return errors::Errorf("not a bcd array %x", std::span<const std::uint8_t>(*this));
    r[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return r;
}

std::pair<Array16, bool> Array16::Add(const Array16& other) const {
  Array16 r{};
  unsigned carry = 0;
  for (int k = 0; k < 16; ++k) {
    const unsigned sum = (*this)[k] + other[k] + carry;
    r[k] = static_cast<std::uint8_t>(sum % 10);
    carry = sum / 10;
  }
  return {r, carry != 0};
}

std::pair<Array16, bool> Array16::Sub(const Array16& other) const {
  Array16 r{};
  int borrow = 0;
  for (int k = 0; k < 16; ++k) {
    int diff = int{(*this)[k]} - int{other[k]} - borrow;
    // With digits 0..9 diff lies in -10..9, so adding 10 once is enough: 0 - 9 - 1 = -10 becomes
    // digit 0 with a borrow of 1.
    borrow = diff < 0 ? 1 : 0;
    if (diff < 0) diff += 10;
    r[k] = static_cast<std::uint8_t>(diff);
  }
  return {r, borrow != 0};
}

int Array16::Compare(const Array16& other) const {
  for (int k = 15; k >= 0; --k) {
    if ((*this)[k] != other[k]) return (*this)[k] > other[k] ? 1 : -1;
  }
  return 0;
}

namespace {

// The digit-wise step shared by Add and Sub.
errors::Result<BCD8> Arith(const BCD8& a, const BCD8& b, bool add) {
  const Array16 x = TRY(a.ToArray16(), "failed to convert bcd number %x to array", std::span<const std::uint8_t>(a));
  const Array16 y = TRY(b.ToArray16(), "failed to convert bcd number %x to array", std::span<const std::uint8_t>(b));
  const auto [digits, out] = add ? x.Add(y) : x.Sub(y);
  BCD8 r = TRY(digits.ToBCD8(), "failed to convert array %x to bcd number", std::span<const std::uint8_t>(digits));
  // The digits have wrapped modulo 10^16 here, so they are dropped and an error is returned
  // instead.
  if (out) {
    if (add) return errors::Errorsf(ErrOverflowOrUnderflow(), "overflow after %v + %v", a.String(), b.String());
    return errors::Errorsf(ErrOverflowOrUnderflow(), "underflow after %v - %v", a.String(), b.String());
  }
  return r;
}

}  // namespace

errors::Result<BCD8> BCD8::Add(const BCD8& other) const { return Arith(*this, other, true); }
errors::Result<BCD8> BCD8::Sub(const BCD8& other) const { return Arith(*this, other, false); }

}  // namespace orvane::common::lib::bcd
