/*
 * Deciphers AES blocks through OpenSSL's EVP interface, after checking the key and data sizes.
 */
#include "orvane/common/lib/crypter/crypter0300/aes.h"

#include <openssl/evp.h>

#include <memory>

namespace orvane::common::lib::crypter::crypter0300 {

errors::Result<std::vector<std::uint8_t>> DecryptECB(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_ecb(); break;
    case 24: cipher = EVP_aes_192_ecb(); break;
    case 32: cipher = EVP_aes_256_ecb(); break;
    default: return errors::Errorf("invalid aes key size %v", key.size());
  }
  if (data.size() % kAESBlockSize != 0) {
    return errors::Errorf("aes data size %v is not a multiple of %v", data.size(), kAESBlockSize);
  }
  std::vector<std::uint8_t> out(data.size());
  // Reached only with an accepted key size, so empty data with a bad key still fails. With nothing
  // to decipher, no context is made.
  if (data.empty()) return out;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // Padding is switched off after the init call has set up the context. With it on,
  // EVP_DecryptUpdate would hold back the last block, and n would come out 16 short and fail the
  // length test.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
      static_cast<std::size_t>(n) != data.size()) {
    return errors::Errorf("aes decryption failed");
  }
  return out;
}

}  // namespace orvane::common::lib::crypter::crypter0300
