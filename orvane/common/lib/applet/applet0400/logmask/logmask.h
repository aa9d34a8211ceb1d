// Secrets in the command logs of the 0400 applet: which bytes of a command or an answer a log
// line must not show, and the line's text with those bytes masked.
//
// The registration answer and the receipt-info answer (the A3 container) carry the drive's
// receipt body cipher key (tag 0C); the POS lock and POS authentication commands carry the POS
// key and the POS's authentication bytes as their data. A masked line keeps its shape: a secret
// byte of a command is shown as "**" in place of its two hex digits, so the line still names the
// command and its length; a cipher key in an answer is shown as zero bytes, so the answer still
// reads as an answer (the APDU log parser decodes it) without carrying the key.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvane::common::lib::applet::applet0400::logmask {

// Bytes [Offset, Offset + Size) of a buffer.
struct Range {
  std::size_t Offset = 0;
  std::size_t Size = 0;
};

// The values of every cipher key (tag 0C) directly inside an A3 container at the top level of
// `data` (an answer's data, without the status word). None when `data` is no such container.
std::vector<Range> CipherKeys(std::span<const std::uint8_t> data);

// The data bytes of a command (everything after CLA INS P1 P2 Lc); none for a shorter command.
std::vector<Range> CommandData(std::span<const std::uint8_t> command);

// `render(bytes)` with the two hex digits of every byte in `secret` replaced by "**". `render`
// must show each byte as two hex digits, in place, whatever its value (as the text forms of
// commands and answers do); where it does not, the text is that of the bytes with the secret
// bytes set to zero.
std::string Masked(std::span<const std::uint8_t> bytes, std::span<const Range> secret,
                   const std::function<std::string(std::span<const std::uint8_t>)>& render);

// `render(bytes)` with every byte in `secret` set to zero.
std::string Zeroed(std::span<const std::uint8_t> bytes, std::span<const Range> secret,
                   const std::function<std::string(std::span<const std::uint8_t>)>& render);

}  // namespace orvane::common::lib::applet::applet0400::logmask
