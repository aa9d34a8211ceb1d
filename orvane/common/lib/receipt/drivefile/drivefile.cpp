#include "orvane/common/lib/receipt/drivefile/drivefile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "orvane/common/lib/logger/logger.h"

namespace orvane::common::lib::receipt::drivefile {

namespace logger = ::orvane::common::lib::logger;

errors::Result<std::vector<std::uint8_t>> DecryptECB(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_ecb(); break;
    case 24: cipher = EVP_aes_192_ecb(); break;
    case 32: cipher = EVP_aes_256_ecb(); break;
    default: return errors::Errorf("invalid aes key size %v", key.size());
  }
  if (data.size() % kBlockSize != 0) {
    return errors::Errorf("aes data size %v is not a multiple of %v", data.size(), kBlockSize);
  }
  std::vector<std::uint8_t> out(data.size());
  if (data.empty()) return out;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
      static_cast<std::size_t>(n) != data.size()) {
    return errors::Errorf("aes decryption failed");
  }
  return out;
}

std::vector<std::uint8_t> Shown(const SignedBlock& b, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> shown(plain.begin(), plain.end());
  const std::size_t from = std::min(shown.size(), b.Padding + b.SecretOffset);
  const std::size_t to = std::min(shown.size(), from + b.SecretSize);
  std::fill(shown.begin() + static_cast<std::ptrdiff_t>(from), shown.begin() + static_cast<std::ptrdiff_t>(to), 0);
  return shown;
}

errors::Result<Opened> Open(const SignedBlock& b, std::span<const std::uint8_t> key, const SignatureVerifier& v) {
  const std::size_t n = b.EncryptedData.size();
  if (n % kBlockSize != 0 || n < b.Padding || n == 0) {
    return errors::Errorsf((*b.IllegalDataFormat)(),
                           "bad encrypted data size %v, it should be divisible by %v and not less than %v", n,
                           kBlockSize, std::max(b.Padding, kBlockSize));
  }
  Opened o;
  o.Plain = TRY(DecryptECB(key, b.EncryptedData));
  auto valid = v.VerifyMessage(o.Message(b), b.Signature);
  if (!valid) {
    return errors::Errorsf(valid.error(), "failed to verify signature %x of message %x with public key %x",
                           b.Signature, Shown(b, o.Plain), v.Raw());
  }
  o.Valid = *valid;
  return o;
}

void TraceInvalid(const SignedBlock& b, std::span<const std::uint8_t> plain) {
  if (!logger::Log().Enabled(logger::TraceLevel)) return;
  logger::Tracef("encryptedData: %x", b.EncryptedData);
  logger::Tracef("signature: %x", b.Signature);
  logger::Tracef("decrypted: %x", Shown(b, plain));
}

errors::Error NotValid(const SignedBlock& b, std::span<const std::uint8_t> plain) {
  return errors::Errorf("signature %x of message %x is not valid", b.Signature, Shown(b, plain));
}

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace orvane::common::lib::receipt::drivefile
