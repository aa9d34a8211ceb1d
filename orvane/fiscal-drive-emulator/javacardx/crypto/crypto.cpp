/*
 * Collects input in b_ and runs it through OpenSSL's AES-128 ECB when finished. Init must come
 * first, as it stores the key and mode and empties b_; Update and DoFinal then append. The key is
 * held by pointer and its bytes are read in DoFinal, so a key changed after Init is used with its
 * new value.
 */
#include "orvane/fiscal-drive-emulator/javacardx/crypto/crypto.h"

#include <openssl/evp.h>

#include <algorithm>

namespace orvane::fiscal_drive_emulator::javacardx::crypto {

using javacard::lang::CheckRange;
using javacard::lang::Raise;
using javacard::lang::Raisef;
using javacard::security::AESKey;

namespace {

constexpr int kBlock = 16;

class aesCipher : public Cipher {
 public:
  std::int16_t DoFinal(std::span<const std::uint8_t> in, std::int16_t offset, std::int16_t length,
                       std::span<std::uint8_t> out, std::int16_t outOffset) override {
    CheckRange(in, offset, length);
    CheckRange(out, outOffset, 0);
    b_.insert(b_.end(), in.begin() + offset, in.begin() + offset + length);
    // The input is already appended here, so after this failure it stays pending until Init.
    if (b_.size() % kBlock != 0) Raisef("crypto/cipher: input not full blocks (%d bytes)", b_.size());
    // Comes before the key check, so finishing with no input returns 0 even without Init.
    if (b_.empty()) return 0;
    if (key_ == nullptr) Raise("cipher is not initialised");
    // Starts as zeros, so a key shorter than 16 bytes is filled up with zeros.
    std::uint8_t k[kBlock] = {};
    key_->GetKey(k, 0);
    Bytes res(b_.size());
    Transform(k, res);
    std::fill(std::begin(k), std::end(k), 0);
    const std::size_t n = std::min(res.size(), out.size() - outOffset);
    std::copy_n(res.data(), n, out.data() + outOffset);
    return static_cast<std::int16_t>(n);
  }

  void Init(const javacard::security::Key& key, std::uint8_t mode) override {
    // Checked before any member changes, so a refused key leaves the previous setup in place.
    const auto* k = dynamic_cast<const AESKey*>(&key);
    if (k == nullptr) Raise("cipher key is not an AES key");
    key_ = k;
    mode_ = mode;
    b_.clear();
  }

  void Update(std::span<const std::uint8_t> in, std::int16_t offset, std::int16_t length) override {
    CheckRange(in, offset, length);
    b_.insert(b_.end(), in.begin() + offset, in.begin() + offset + length);
  }

 private:
  void Transform(const std::uint8_t* key, Bytes& res) const {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int fin = 0;
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, mode_ == MODE_ENCRYPT ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, res.data(), &n, b_.data(), static_cast<int>(b_.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, res.data() + n, &fin) == 1;
    // Freed before the raise so that a failure does not leak the context; a null ctx is accepted.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) Raise("aes cipher failed");
  }

  Bytes b_;
  std::uint8_t mode_ = 0;
  const AESKey* key_ = nullptr;
};

}  // namespace

std::unique_ptr<Cipher> NewAESCipher() { return std::make_unique<aesCipher>(); }

}  // namespace orvane::fiscal_drive_emulator::javacardx::crypto
