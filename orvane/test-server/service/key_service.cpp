/*
 * Answers key and drive-state requests with one private key and a few constants. A pairing request
 * enters `GenerateDHKey` as hex text, is decoded, and goes to `GenerateSecretKey`, which
 * multiplies the drive's point by the private key; the resulting bytes come back to be hashed into
 * the seed. `FmStateHandler` stands apart from that path and shares just the key id with it.
 * Neither object changes after construction, so calls may come in any order.
 */
#include "orvane/test-server/service/key_service.h"

#include <openssl/sha.h>

#include <algorithm>

#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/testkeys/testkeys.h"

namespace orvane::test_server::service {

namespace codec = ::orvane::common::lib::codec;
namespace gost = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace logger = ::orvane::common::lib::logger;
namespace testkeys = ::orvane::common::lib::testkeys;

namespace {
constexpr std::string_view kKeyID = "0000";
}  // namespace

KeyService::KeyService() : KeyService(testkeys::OperatorPrivateKey) {}
KeyService::KeyService(const std::array<std::uint8_t, 32>& operator_private_key) : private_key_(operator_private_key) {}

errors::Result<secret::DHKey> KeyService::GenerateDHKey(std::string_view public_key, std::string_view key_id) {
  const auto raw = TRY(codec::DecodeHex(public_key), "failed to decode public key");
  secret::DHKey out;
  out.DHkey = TRY(GenerateSecretKey(key_id, raw), "failed to generate dh key");
  // `SHA256` writes 32 bytes through a raw pointer, so the buffer must have that size first.
  out.Seed.resize(SHA256_DIGEST_LENGTH);
  SHA256(out.DHkey.data(), out.DHkey.size(), out.Seed.data());
  return out;
}

errors::Result<std::string> KeyService::GenerateNewKey() { return std::string(kKeyID); }

errors::Result<std::vector<std::uint8_t>> KeyService::GenerateSecretKey(std::string_view,
                                                                        std::span<const std::uint8_t> public_key) {
  auto curve = TRY(gost::NewCurveFromParams(gost::TestParamSet()));
  // Works on a copy, since reversing `private_key_` itself would flip the key on every other call.
  // A key whose last byte is 0x01 has it at `le[0]`.
  std::array<std::uint8_t, 32> le = private_key_;  // the private key is taken least significant byte first
  std::reverse(le.begin(), le.end());
  const auto priv = TRY(gost::NewPrivateKey(curve, 32, le));
  // A key that is not 64 bytes long stops here: 126 hex digits decode cleanly to 63 bytes and fail
  // at this step.
  const auto pub = TRY(codec::ToPublicKey(public_key, curve));
  logger::Tracef("server public key: %x", pub.Raw());
  const gost::Point p = TRY(curve->Exp(priv.GetKey(), pub.GetX(), pub.GetY()));
  const auto x = p.X.Bytes();
  const auto y = p.Y.Bytes();
  // X must come first: the seed is a digest over these bytes in order, so swapping the halves
  // changes both it and the key.
  std::vector<std::uint8_t> shared(x.begin(), x.end());
  shared.insert(shared.end(), y.begin(), y.end());
  return shared;
}

errors::Result<std::vector<std::uint8_t>> KeyService::GetPublicKey(std::string_view) {
  return std::vector<std::uint8_t>{};
}

errors::Result<std::vector<std::string>> KeyService::ListKeyIDs() {
  return std::vector<std::string>{std::string(kKeyID)};
}

errors::Result<std::vector<secret::VerifyResult>> KeyService::VerifyAllKeys() {
  return std::vector<secret::VerifyResult>{};
}

errors::Result<bool> KeyService::VerifyKey(std::string_view) { return true; }

FmStateHandler::FmStateHandler() : FmStateHandler(testkeys::DrivePublicKey) {}
FmStateHandler::FmStateHandler(const std::array<std::uint8_t, 64>& drive_public_key) : public_key_(drive_public_key) {}

void FmStateHandler::HandleStateFlush(std::string_view) {}

errors::Result<::orvane::bus::bus::FiscalDriveStateInfo> FmStateHandler::HandleStateInfo(std::string_view) {
  static constexpr char kDigits[] = "0123456789abcdef";
  ::orvane::bus::bus::FiscalDriveStateInfo s;
  s.State = 1;
  // High half first, so 0x4f appends "4" and then "f".
  for (std::uint8_t b : public_key_) {
    s.PublicKey += kDigits[b >> 4];
    s.PublicKey += kDigits[b & 15];
  }
  s.KeyType = 9;
  s.ServerKeyID = std::string(kKeyID);
  s.AppletVersion = 0x0400;
  return s;
}

}  // namespace orvane::test_server::service
