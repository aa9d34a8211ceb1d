// Test support: a drive of our own that writes signed, encrypted info blocks the way the fiscal
// drive does (AES-ECB by OpenSSL, the GOST signature over the reversed SHA-256), and captures
// of the log and of standard output.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::common::lib::receipt::drivefile::testing {

using Bytes = std::vector<std::uint8_t>;
namespace sig = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;

inline Bytes AesEcbEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(plain.size());
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(static_cast<std::size_t>(n), plain.size());
  return out;
}

// Our own drive: an AES key and a signature key on the CryptoPro-C curve.
class TestDrive {
 public:
  TestDrive() {
    auto curve = *sig::NewCurveFromParams(sig::CryptoProCParamSet());
    Bytes d(32);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0x5A ^ (i * 7));
    priv_.emplace(*sig::NewPrivateKey(curve, 32, d));
    verifier_.emplace(*priv_->PublicKey());
    for (std::size_t i = 0; i < aes_.size(); ++i) aes_[i] = static_cast<std::uint8_t>(0xA0 + i);
  }

  const Bytes& AesKey() const { return aes_; }
  const crypter::crypter0300::UzdstSignatureVerifier& Verifier() const { return *verifier_; }

  // The signature over `message`: SHA-256, reversed, signed (s then r).
  Bytes Sign(std::span<const std::uint8_t> message) {
    Bytes digest(32);
    SHA256(message.data(), message.size(), digest.data());
    std::reverse(digest.begin(), digest.end());
    return *priv_->SignDigest(digest, [this](std::span<std::uint8_t> out) -> errors::Result<void> {
      for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
      return {};
    });
  }

  // padding random bytes, then the info: encrypted, and the signature over the info.
  struct File {
    Bytes Plain, Encrypted, Signature;
  };
  File Make(std::span<const std::uint8_t> info, std::size_t padding) {
    File f;
    for (std::size_t i = 0; i < padding; ++i) f.Plain.push_back(static_cast<std::uint8_t>(rng_()));
    f.Plain.insert(f.Plain.end(), info.begin(), info.end());
    f.Encrypted = AesEcbEncrypt(aes_, f.Plain);
    f.Signature = Sign(info);
    return f;
  }

 private:
  Bytes aes_ = Bytes(16);
  std::optional<sig::PrivateKey> priv_;
  std::optional<crypter::crypter0300::UzdstSignatureVerifier> verifier_;
  std::mt19937_64 rng_{42};
};

// Collects the log lines written while it lives, at the given level.
class LogCapture {
 public:
  explicit LogCapture(int level) : old_out_(logger::Out()), old_level_(logger::GetLevel()) {
    logger::Log().SetOutput(sink_);
    logger::SetLevel(level);
  }
  ~LogCapture() {
    logger::Log().SetOutput(old_out_);
    logger::SetLevel(old_level_);
  }
  std::string Text() const { return sink_->text; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = sink_->text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(sink_->text.substr(start, nl - start));
    }
    return out;
  }

 private:
  struct Sink : logger::Writer {
    bool Write(std::string_view data) override {
      text.append(data);
      return true;
    }
    std::string text;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<logger::Writer> old_out_;
  int old_level_;
};

inline std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace orvane::common::lib::receipt::drivefile::testing
