// `KeyService`: the operator's key store, through which the operator services obtain the key
// they share with a fiscal drive and the drive's fiscal-sign seed.
//
// The services call only GenerateDHKey; the other operations manage the operator keys
// (creating, listing, reading and verifying them) and their behaviour is the implementation's.
// Thread safety: as documented by each implementation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::secret {

namespace errors = ::orvane::common::lib::errors;

// What GenerateDHKey yields for a drive and an operator key.
struct DHKey {
  // The shared key: the key of every acknowledgement and sync-state frame (its first 16 bytes
  // are the AES-128 key, all of it precedes the record in the frame digest); at least 16 bytes.
  std::vector<std::uint8_t> DHkey;
  // The fiscal-sign seed, equal to the drive's.
  std::vector<std::uint8_t> Seed;
};

struct VerifyResult {
  std::string ID;
  bool Verified = false;
  errors::Error Err;
};

class KeyService {
 public:
  virtual ~KeyService() = default;

  // public_key: the drive's public key as hex text of its 64-byte transmitted form (X then Y,
  // each big-endian); key_id: the operator key recorded for the drive. An error makes the
  // caller refuse the whole request.
  virtual errors::Result<DHKey> GenerateDHKey(std::string_view public_key, std::string_view key_id) = 0;
  virtual errors::Result<std::string> GenerateNewKey() = 0;
  virtual errors::Result<std::vector<std::uint8_t>> GenerateSecretKey(std::string_view key_id,
                                                                      std::span<const std::uint8_t> public_key) = 0;
  virtual errors::Result<std::vector<std::uint8_t>> GetPublicKey(std::string_view key_id) = 0;
  virtual errors::Result<std::vector<std::string>> ListKeyIDs() = 0;
  virtual errors::Result<std::vector<VerifyResult>> VerifyAllKeys() = 0;
  virtual errors::Result<bool> VerifyKey(std::string_view key_id) = 0;
};

}  // namespace orvane::common::lib::secret
