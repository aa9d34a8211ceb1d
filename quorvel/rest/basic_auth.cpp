/*
 * Checks basic-auth headers against stored SHA-256 digests. The constructor digests and wipes the
 * configured texts; Check then splits off the scheme, decodes the base64, digests the result and
 * compares it with each stored digest.
 */
#include "quorvel/rest/basic_auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::rest {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
static_assert(SHA256_DIGEST_LENGTH == 32, "the header's digest size");

Digest SHA256Of(std::string_view s) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// Whether `s` is "basic" in any letter case.
bool IsBasic(std::string_view s) {
  constexpr std::string_view kBasic = "basic";
  if (s.size() != kBasic.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != kBasic[i]) return false;
  }
  return true;
}

// Standard base64 with padding; absent for anything else.
std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the final group; once seen, any other
      // character fails, so "ab=c" is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits: "YTpi" gives 24, 19, 41, 34, so n is 0x613A62, the bytes
    // "a:b". Each padding character drops one byte from the end.
    const std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace

BasicAuth::BasicAuth(std::vector<std::string>& credentials) {
  for (auto& c : credentials) {
    digests_.push_back(SHA256Of(c));
    // A plain overwrite before clear() could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(c.data(), c.size());
  }
  credentials.clear();
}

int BasicAuth::Check(std::string_view auth) const {
  if (digests_.empty()) return 0;
  // The length test comes first, so the index and both substr calls stay in range; "Basic " with
  // nothing after it gives 401.
  if (auth.size() <= 6 || !IsBasic(auth.substr(0, 5)) || auth[5] != ' ') return 401;
  auto decoded = Base64Decode(auth.substr(6));
  if (!decoded) return 400;
  int status = 401;
  if (decoded->find(':') != std::string::npos) {
    const Digest got = SHA256Of(*decoded);
    int match = 0;
    // No early exit on a match, so the time taken does not tell which credential matched.
    for (const Digest& want : digests_) match |= CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
    if (match) status = 0;
  }
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return status;
}

}  // namespace quorvel::rest
