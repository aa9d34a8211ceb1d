#include "quorvel/tlsmanager/akey.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstring>

#include "orvane/common/lib/tlsman/ossl.h"
#include "quorvel/tlsmanager/akey_format.h"

namespace quorvel::tlsmanager {

namespace ossl = ::orvane::common::lib::tlsman::ossl;

namespace {

namespace errors = orvane::common::lib::errors;
using akey::kBlockSize;
using akey::kDigestSize;
using akey::kIVSize;
using akey::kKeySize;
using akey::kLengthSize;

// Wipes a buffer that held key material or plaintext when it goes out of scope.
template <class T>
struct Wipe {
  T& buf;
  ~Wipe() { OPENSSL_cleanse(buf.data(), buf.size()); }
};

errors::Result<void> Sha256(const void* data, size_t len, std::uint8_t* out) {
  unsigned int n = 0;
  if (EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr) != 1 || n != kDigestSize) {
    return errors::Errorsf(ossl::SSLError("EVP_Digest"), "sha256");
  }
  return {};
}

// AES-256-CBC over whole blocks, without padding of its own.
errors::Result<void> Cbc(bool encrypt, const std::array<std::uint8_t, kKeySize>& key, const std::uint8_t* iv,
                         const std::uint8_t* in, size_t len, std::uint8_t* out) {
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return errors::Errorsf(ossl::SSLError("EVP_CipherInit_ex"), "failed to create cipher");
  }
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1 || static_cast<size_t>(n + tail) != len) {
    return errors::Errorsf(ossl::SSLError("EVP_CipherUpdate"), "aes-cbc");
  }
  return {};
}

void PutLength(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (size_t i = 0; i < kLengthSize; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The reason of a read past the end, with the stream's usual names, kept for the messages.
errors::Error ShortRead(size_t left) { return errors::Errorf(left == 0 ? "EOF" : "unexpected EOF"); }

}  // namespace

std::vector<std::uint8_t> pkcs7Pad(std::span<const std::uint8_t> data, std::size_t block_size) {
  const size_t p = block_size - data.size() % block_size;
  std::vector<std::uint8_t> out(data.begin(), data.end());
  out.insert(out.end(), p, static_cast<std::uint8_t>(p));
  return out;
}

errors::Result<std::vector<std::uint8_t>> pkcs7Unpad(std::span<const std::uint8_t> data, std::size_t block_size) {
  if (block_size == 0 || data.size() % block_size != 0) {
    return errors::Errorf("bad data size %v, it should be divisible by %v", data.size(), block_size);
  }
  if (data.empty()) return errors::Errorf("bad data size %v, nothing to unpad", data.size());
  const size_t p = data.back();
  if (p == 0 || p > data.size()) {
    return errors::Errorf("illegal last byte value %v, it shouldn't be 0 or higher %v", p, data.size());
  }
  for (size_t i = data.size() - p; i < data.size(); ++i) {
    if (data[i] != p) return errors::Errorf("illegal pad value %v, it should be %v", data[i], p);
  }
  return std::vector<std::uint8_t>(data.begin(), data.end() - static_cast<std::ptrdiff_t>(p));
}

errors::Result<std::vector<std::uint8_t>> AKeyEncypt(std::string_view password, std::string_view ca_cert,
                                                     std::string_view client_cert, std::string_view client_key) {
  std::array<std::uint8_t, kKeySize> key{};
  Wipe<decltype(key)> wipe_key{key};
  TRY(Sha256(password.data(), password.size(), key.data()));

  // Plaintext: room for the digest, then the payload.
  std::vector<std::uint8_t> plain(kDigestSize);
  Wipe<decltype(plain)> wipe_plain{plain};
  for (std::string_view block : {ca_cert, client_cert, client_key}) {
    if (block.size() > static_cast<size_t>(INT32_MAX)) return errors::Errorf("block too long: %v bytes", block.size());
    PutLength(plain, static_cast<std::uint32_t>(block.size()));
    plain.insert(plain.end(), block.begin(), block.end());
  }
  TRY(Sha256(plain.data() + kDigestSize, plain.size() - kDigestSize, plain.data()));
  std::vector<std::uint8_t> padded = pkcs7Pad(plain, kBlockSize);
  Wipe<decltype(padded)> wipe_padded{padded};

  std::vector<std::uint8_t> out(kIVSize + padded.size());
  if (RAND_bytes(out.data(), static_cast<int>(kIVSize)) != 1) {
    return errors::Errorsf(ossl::SSLError("RAND_bytes"), "failed to read random bytes");
  }
  TRY(Cbc(true, key, out.data(), padded.data(), padded.size(), out.data() + kIVSize));
  return out;
}

errors::Result<AKeyBlocks> AKeyDecrypt(std::string_view password, std::span<const std::uint8_t> file) {
  std::array<std::uint8_t, kKeySize> key{};
  Wipe<decltype(key)> wipe_key{key};
  TRY(Sha256(password.data(), password.size(), key.data()));

  if (file.size() <= kIVSize) return errors::Errorf("bad access key size %v, no encrypted data", file.size());
  const auto body = file.subspan(kIVSize);
  if (body.size() % kBlockSize != 0) {
    return errors::Errorsf(
        errors::Errorf("bad data size %v, it should be divisible by %v", body.size(), kBlockSize),
        "failed to pkcs7 unpad");
  }
  std::vector<std::uint8_t> padded(body.size());
  Wipe<decltype(padded)> wipe_padded{padded};
  TRY(Cbc(false, key, file.data(), body.data(), body.size(), padded.data()));

  auto plain = TRY(pkcs7Unpad(padded, kBlockSize), "failed to pkcs7 unpad");
  Wipe<decltype(plain)> wipe_plain{plain};
  if (plain.size() < kDigestSize) {
    return errors::Errorf("bad access key data size %v, shorter than its digest", plain.size());
  }
  std::array<std::uint8_t, kDigestSize> calc{};
  TRY(Sha256(plain.data() + kDigestSize, plain.size() - kDigestSize, calc.data()));
  if (CRYPTO_memcmp(calc.data(), plain.data(), kDigestSize) != 0) {
    return errors::Errorf("key hash %x != calc hash %x", std::span<const std::uint8_t>(plain.data(), kDigestSize),
                          std::span<const std::uint8_t>(calc));
  }
  return AKeyReadPayload(std::span<const std::uint8_t>(plain).subspan(kDigestSize));
}

errors::Result<AKeyBlocks> AKeyReadPayload(std::span<const std::uint8_t> payload) {
  AKeyBlocks out;
  std::string* blocks[akey::kBlockCount] = {&out.CACert, &out.ClientCert, &out.ClientKey};
  size_t pos = 0;
  for (int i = 0; i < akey::kBlockCount; ++i) {
    const char* what = i < 2 ? "failed to read cert" : "failed to read key";
    size_t left = payload.size() - pos;
    if (left < kLengthSize) return errors::Errorsf(ShortRead(left), "failed to read size");
    std::uint32_t raw = 0;
    for (size_t k = 0; k < kLengthSize; ++k) raw |= static_cast<std::uint32_t>(payload[pos + k]) << (8 * k);
    pos += kLengthSize;
    left -= kLengthSize;
    const auto len = static_cast<std::int32_t>(raw);
    if (len < 0) return errors::Errorsf(errors::Errorf("negative block size %v", len), "%s", what);
    // A block longer than what remains is refused, not filled up.
    if (static_cast<size_t>(len) > left) return errors::Errorsf(ShortRead(left), "%s", what);
    blocks[i]->assign(reinterpret_cast<const char*>(payload.data() + pos), static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
  }
  return out;
}

}  // namespace quorvel::tlsmanager
