// The card language layer of the emulated applet: byte arrays, signed 16-bit arithmetic and
// the way card code abandons a command.
//
// Card code keeps its data in fixed byte arrays addressed by signed 16-bit offsets; sums of an
// offset and a length are formed in 16 bits (`Add16`), so 32767 + 1 is -32768 as on a card.
//
// Raising: an operation that cannot complete abandons the whole card command by throwing a
// `Failure` (a text failure, answered 6F 00 by the card) or a status word (`ISOException` of
// javacard/framework, answered with its two bytes). Nothing in the applet catches either; only
// the card boundary does, and whatever the command changed before the raise stays changed.
// These exceptions never leave the emulator's card boundary.
//
// Thread safety: the functions are pure; a `Failure` is an immutable value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/format/format.h"

namespace orvane::fiscal_drive_emulator::javacard::lang {

// A card byte array: fixed length once made, zero-filled when made by a budget.
using Bytes = std::vector<std::uint8_t>;

// Texts of the failures the card runtime raises.
inline constexpr std::string_view kIndexOutOfBounds = "Index out of bounds";
inline constexpr std::string_view kNoFreeMemoryLeft = "No free memory left";
inline constexpr std::string_view kOverfreeMemory = "Overfree memory";

// The return addresses of the call stack where something was raised, so that the card boundary
// can print where a command was abandoned (the stack has been unwound by then).
class CallStack {
 public:
  // The stack of the caller.
  static CallStack Capture();
  // One line per frame, innermost first: "#n function file:line", or "#n function pc=0x<hex>"
  // without line information (orvane/common/lib/stacktrace names the frames).
  std::string String() const;

 private:
  std::uintptr_t frames_[32] = {};
  std::size_t n_ = 0;
};

// A text failure raised by card code.
class Failure : public std::exception {
 public:
  explicit Failure(std::string text) : text_(std::move(text)), stack_(CallStack::Capture()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Text() const { return text_; }
  // Where it was raised.
  const CallStack& Stack() const { return stack_; }

 private:
  std::string text_;
  CallStack stack_;
};

// Throws a `Failure` with the text.
[[noreturn]] void Raise(std::string_view text);
// Throws a `Failure` with the formatted text.
template <class... A>
[[noreturn]] void Raisef(std::string_view f, const A&... a) {
  Raise(::orvane::common::lib::format::Sprintf(f, a...));
}

// a + b in 16 bits with wrap-around.
constexpr std::int16_t Add16(int a, int b) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(a + b)); }

// True when `n` bytes lie in an array of `size` bytes from `off` (n >= 0, off >= 0).
constexpr bool Fits(std::size_t size, int off, int n) {
  return off >= 0 && n >= 0 && static_cast<std::size_t>(off) + static_cast<std::size_t>(n) <= size;
}

// Raises "Index out of bounds" unless `n` bytes lie in the array from `off`.
void CheckBounds(std::span<const std::uint8_t> array, int off, int n);

// Raises a plain range failure ("slice bounds out of range [%d:%d] with length %d") unless `n`
// bytes lie in the array from `off`: the failure of ranges the card runtime does not test
// itself (single bytes, random data, digest and cipher ranges).
void CheckRange(std::span<const std::uint8_t> array, int off, int n);

// Raises "index out of range [%d] with length %d" unless `i` indexes a table of `size` entries.
void CheckIndex(std::size_t size, int i);

}  // namespace orvane::fiscal_drive_emulator::javacard::lang
