// The test server's substitutes for the operator's key store and drive-state store.
//
// `KeyService`: one operator key pair on the GOST R 34.10-2001 test curve, key id "0000". It
// derives the key shared with any drive public key: the plain Diffie-Hellman point, X then Y,
// 32 bytes each, big-endian; the drive's fiscal-sign seed is SHA-256 of those 64 bytes. The
// key id is ignored: every drive pairs with the one private key. The other operations answer
// fixed values.
//
// `FmStateHandler`: one fixed drive state for every terminal id.
//
// Both default to the emulated drive's test keys, so the emulator and the test server pair up
// with no settings. The private key is never logged.
// Thread safety: both are immutable after construction; any number of threads may call them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/secret/key_service.h"
#include "orvane/fm/handler/handler.h"

namespace orvane::test_server::service {

namespace errors = ::orvane::common::lib::errors;
namespace secret = ::orvane::common::lib::secret;

class KeyService : public secret::KeyService {
 public:
  // The operator private key defaults to the emulated drive's partner key.
  KeyService();
  // `operator_private_key`: 32 bytes, most significant byte first.
  explicit KeyService(const std::array<std::uint8_t, 32>& operator_private_key);

  // Hex text of the drive's 64-byte public key. Failures: "failed to decode public key" (not
  // hex), "failed to generate dh key" (rejected by the curve, e.g. empty or short).
  errors::Result<secret::DHKey> GenerateDHKey(std::string_view public_key, std::string_view key_id) override;
  // "0000"; nothing is made.
  errors::Result<std::string> GenerateNewKey() override;
  // The 64-byte shared point for the drive public key (X then Y, big-endian).
  errors::Result<std::vector<std::uint8_t>> GenerateSecretKey(std::string_view key_id,
                                                              std::span<const std::uint8_t> public_key) override;
  // No bytes.
  errors::Result<std::vector<std::uint8_t>> GetPublicKey(std::string_view key_id) override;
  // ["0000"].
  errors::Result<std::vector<std::string>> ListKeyIDs() override;
  // An empty list.
  errors::Result<std::vector<secret::VerifyResult>> VerifyAllKeys() override;
  // true.
  errors::Result<bool> VerifyKey(std::string_view key_id) override;

 private:
  std::array<std::uint8_t, 32> private_key_;
};

class FmStateHandler : public ::orvane::fm::handler::FMStateHandler {
 public:
  // The drive public key defaults to the emulated drive's.
  FmStateHandler();
  // `drive_public_key`: X then Y, 32 bytes each, most significant byte first.
  explicit FmStateHandler(const std::array<std::uint8_t, 64>& drive_public_key);

  // Does nothing.
  void HandleStateFlush(std::string_view terminal_id) override;
  // State 1, the key as 128 lower-case hex digits, KeyType 9, ServerKeyID "0000",
  // AppletVersion 0x0400, no policy values; the same for every terminal id.
  errors::Result<::orvane::bus::bus::FiscalDriveStateInfo> HandleStateInfo(std::string_view terminal_id) override;

 private:
  std::array<std::uint8_t, 64> public_key_;
};

}  // namespace orvane::test_server::service
