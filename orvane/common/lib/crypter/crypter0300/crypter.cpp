/*
 * Enciphers or deciphers data with GOST 28147 in electronic code book mode, using the
 * SboxCryptoPro table. Encrypt and Decrypt differ only in the flag they pass to Crypt, which sets
 * up the cipher, checks the data size and runs the blocks into a new buffer of the same length.
 */
#include "orvane/common/lib/crypter/crypter0300/crypter.h"

#include <algorithm>
#include <array>

#include "orvane/common/lib/crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "orvane/common/lib/crypto/uzdst/engine/gost28147/gost28147.h"

namespace orvane::common::lib::crypter::crypter0300 {
namespace {

namespace gost28147 = ::orvane::common::lib::crypto::uzdst::engine::gost28147;
namespace hash = ::orvane::common::lib::crypto::uzdst::digest::uzdst11062009a2;

errors::Result<std::vector<std::uint8_t>> Crypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                                                bool encrypt) {
  std::array<std::uint8_t, gost28147::KeySize> k{};
  // Bounded by the smaller of the two sizes, so the copy overruns neither key nor k.
  std::copy_n(key.begin(), std::min(key.size(), k.size()), k.begin());
  const gost28147::Cipher cipher = gost28147::NewCipher(k, hash::SboxCryptoPro);
  std::fill(k.begin(), k.end(), 0);
  // Nothing is padded here, so the caller brings whole blocks. Empty data passes, as 0 leaves no
  // remainder, and gives an empty result.
  if (data.size() % gost28147::BlockSize != 0)
    return errors::Errorsfl(ErrIllegalDataFormat(), std::source_location::current(),
                            "bad data size %v, it should be divisible by %v", data.size(), gost28147::BlockSize);
  std::vector<std::uint8_t> out(data.size());
  if (encrypt) cipher.NewECBEncrypter().CryptBlocks(out, data);
  else cipher.NewECBDecrypter().CryptBlocks(out, data);
  return out;
}

}  // namespace

errors::Result<std::vector<std::uint8_t>> Encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return Crypt(key, data, true);
}

errors::Result<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return Crypt(key, data, false);
}

}  // namespace orvane::common::lib::crypter::crypter0300
