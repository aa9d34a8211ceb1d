/*
 * Supplies the random data, SHA-256 and AES key objects behind the factory functions at the end.
 * Each method checks its ranges before it changes anything, so a range failure leaves the object
 * and the caller's array as they were. Output that does not fit is cut short, while the returned
 * length is still the full one.
 */
#include "orvane/fiscal-drive-emulator/javacard/security/security.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "orvane/common/lib/seeded/seeded.h"

namespace orvane::fiscal_drive_emulator::javacard::security {

namespace seeded = ::orvane::common::lib::seeded;
using lang::CheckRange;
using lang::Raise;

namespace {

class randomDataImpl : public RandomData {
 public:
  explicit randomDataImpl(std::uint8_t algorithm) : algorithm_(algorithm) {}

  void GenerateData(std::span<std::uint8_t> buffer, std::int16_t offset, std::int16_t length) override {
    CheckRange(buffer, offset, length);
    std::uint8_t* p = buffer.data() + offset;
    if (algorithm_ == ALG_PSEUDO_RANDOM) {
      // Takes one draw per byte from the shared source, so the bytes depend on all earlier draws
      // in the process.
      auto& src = seeded::SeededSource();
      for (int i = 0; i < length; i++) p[i] = static_cast<std::uint8_t>(src());
      return;
    }
    // A length of 0 skips the call and succeeds.
    if (length > 0 && RAND_bytes(p, length) != 1) Raise("secure random source failed");
  }

 private:
  std::uint8_t algorithm_;
};

// Collects the input in b_ and hashes it in one go in DoFinal, so memory use grows with the
// message.
class sha256md : public MessageDigest {
 public:
  std::int16_t DoFinal(std::span<const std::uint8_t> in, std::int16_t offset, std::int16_t length,
                       std::span<std::uint8_t> out, std::int16_t outOffset) override {
    CheckRange(in, offset, length);
    // Only the start must lie in the array; an outOffset equal to its size passes and writes
    // nothing.
    CheckRange(out, outOffset, 0);
    b_.insert(b_.end(), in.begin() + offset, in.begin() + offset + length);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(b_.data(), b_.size(), digest);
    b_.clear();
    // With 12 bytes of output and outOffset 2, min(32, 10) copies 10 bytes; the return value is
    // still 32.
    const std::size_t n = std::min<std::size_t>(sizeof(digest), out.size() - outOffset);
    std::copy_n(digest, n, out.data() + outOffset);
    return SHA256_DIGEST_LENGTH;
  }

  void Reset() override { b_.clear(); }

  void Update(std::span<const std::uint8_t> in, std::int16_t offset, std::int16_t length) override {
    CheckRange(in, offset, length);
    b_.insert(b_.end(), in.begin() + offset, in.begin() + offset + length);
  }

 private:
  Bytes b_;
};

class aesKey : public AESKey {
 public:
  // A negative length becomes 0; converted to size_t directly, it would ask for an enormous array.
  explicit aesKey(std::int16_t length) : data_(static_cast<std::size_t>(std::max<std::int16_t>(length, 0))) {}

  void ClearKey() override { std::fill(data_.begin(), data_.end(), 0); }

  std::uint8_t GetKey(std::span<std::uint8_t> dst, std::int16_t offset) const override {
    CheckRange(dst, offset, 0);
    const std::size_t n = std::min(data_.size(), dst.size() - offset);
    std::copy_n(data_.data(), n, dst.data() + offset);
    return static_cast<std::uint8_t>(data_.size());
  }

  void SetKey(std::span<const std::uint8_t> src, std::int16_t offset) override {
    CheckRange(src, offset, 0);
    // A source shorter than the key replaces only the leading bytes, and the rest keep their old
    // values.
    const std::size_t n = std::min(data_.size(), src.size() - offset);
    std::copy_n(src.data() + offset, n, data_.data());
  }

 private:
  Bytes data_;
};

}  // namespace

std::unique_ptr<RandomData> NewRandomData(std::uint8_t algorithm) { return std::make_unique<randomDataImpl>(algorithm); }

std::unique_ptr<MessageDigest> NewSHA256() { return std::make_unique<sha256md>(); }

std::unique_ptr<AESKey> NewAESKey(std::int16_t length) { return std::make_unique<aesKey>(length); }

}  // namespace orvane::fiscal_drive_emulator::javacard::security
