/*
 * Decrypts a drive's info block, has its signature checked and reports the outcome with the secret
 * range blanked. Open hands back the plaintext together with the verdict; TraceInvalid and
 * NotValid then serve a false one, given the same block and plaintext. Plaintext put into a
 * message goes through Shown first.
 */
#include "orvane/common/lib/receipt/drivefile/drivefile.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "orvane/common/lib/crypter/crypter0300/aes.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::common::lib::receipt::drivefile {

namespace logger = ::orvane::common::lib::logger;

std::vector<std::uint8_t> Shown(const SignedBlock& b, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> shown(plain.begin(), plain.end());
  // Both ends are clamped to the buffer, so a short plaintext is zeroed as far as it reaches: with
  // Padding 4, SecretOffset 10 and SecretSize 32, bytes 14 to 45 are cleared, or just 14 and 15 of
  // a 16-byte one.
  const std::size_t from = std::min(shown.size(), b.Padding + b.SecretOffset);
  const std::size_t to = std::min(shown.size(), from + b.SecretSize);
  std::fill(shown.begin() + static_cast<std::ptrdiff_t>(from), shown.begin() + static_cast<std::ptrdiff_t>(to), 0);
  return shown;
}

errors::Result<Opened> Open(const SignedBlock& b, std::span<const std::uint8_t> key, const SignatureVerifier& v) {
  const std::size_t n = b.EncryptedData.size();
  // Must come before Message is used: its subspan over the plaintext needs at least Padding bytes.
  if (n % kBlockSize != 0 || n < b.Padding || n == 0) {
    return errors::Errorsf((*b.IllegalDataFormat)(),
                           "bad encrypted data size %v, it should be divisible by %v and not less than %v", n,
                           kBlockSize, std::max(b.Padding, kBlockSize));
  }
  Opened o;
  o.Plain = TRY(crypter::crypter0300::DecryptECB(key, b.EncryptedData));
  auto valid = v.VerifyMessage(o.Message(b), b.Signature);
  if (!valid) {
    return errors::Errorsf(valid.error(), "failed to verify signature %x of message %x with public key %x",
                           b.Signature, Shown(b, o.Plain), v.Raw());
  }
  o.Valid = *valid;
  return o;
}

void TraceInvalid(const SignedBlock& b, std::span<const std::uint8_t> plain) {
  // Spares the copy made by Shown when tracing is off.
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
