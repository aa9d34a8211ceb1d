// Card-style security objects of the emulated applet: random data, the SHA-256 message digest
// and the AES key holder. Like card objects they are initialised, fed and finished in separate
// steps; ranges are int16 offsets and lengths into the caller's arrays, and a range outside its
// array raises a range failure (javacard/lang).
//
// Thread safety: none; each object serves one task. The seeded pseudo-random source is
// process-wide and unlocked as well (the emulator runs on one task).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "orvane/fiscal-drive-emulator/javacard/lang/lang.h"

namespace orvane::fiscal_drive_emulator::javacard::security {

using lang::Bytes;

// Algorithm codes of RandomData.
inline constexpr std::uint8_t ALG_PSEUDO_RANDOM = 1;  // the process-wide seeded source (seeded.h)
inline constexpr std::uint8_t ALG_SECURE_RANDOM = 2;  // the system's secure random source

class RandomData {
 public:
  virtual ~RandomData() = default;
  // Fills `length` bytes of buffer from offset.
  virtual void GenerateData(std::span<std::uint8_t> buffer, std::int16_t offset, std::int16_t length) = 0;
};

// A RandomData over the source its algorithm selects: ALG_PSEUDO_RANDOM the seeded source, any
// other value the secure source.
std::unique_ptr<RandomData> NewRandomData(std::uint8_t algorithm);

class MessageDigest {
 public:
  virtual ~MessageDigest() = default;
  // Appends the given bytes, writes the digest at outOffset (only as many bytes as fit), empties
  // the pending input and returns the digest length.
  virtual std::int16_t DoFinal(std::span<const std::uint8_t> in, std::int16_t offset, std::int16_t length,
                               std::span<std::uint8_t> out, std::int16_t outOffset) = 0;
  // Empties the pending input.
  virtual void Reset() = 0;
  // Appends `length` bytes of in from offset.
  virtual void Update(std::span<const std::uint8_t> in, std::int16_t offset, std::int16_t length) = 0;
};

// The SHA-256 digest (32 bytes).
std::unique_ptr<MessageDigest> NewSHA256();

class Key {
 public:
  virtual ~Key() = default;
  // The key bytes become zeros; the length stays.
  virtual void ClearKey() = 0;
};

class AESKey : public Key {
 public:
  // Copies min(key length, room in dst from offset) key bytes into dst; returns the key length.
  virtual std::uint8_t GetKey(std::span<std::uint8_t> dst, std::int16_t offset) const = 0;
  // Copies min(bytes in src from offset, key length) bytes into the key.
  virtual void SetKey(std::span<const std::uint8_t> src, std::int16_t offset) = 0;
};

// An AES key holder of `length` bytes (16 as the applet makes it), all zero.
std::unique_ptr<AESKey> NewAESKey(std::int16_t length);

}  // namespace orvane::fiscal_drive_emulator::javacard::security
