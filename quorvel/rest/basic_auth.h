// The REST service's basic-auth layer (realm "Restricted"): a request passes when its
// "Authorization: Basic <base64 of user:password>" equals one of the configured credentials.
//
// The credentials are kept only as SHA-256 digests; a request's is digested the same way and
// compared with every one in constant time (CRYPTO_memcmp), and its decoded text is wiped
// after the check. Neither reaches a log line or an error text.
//
// Thread safety: immutable after construction.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::rest {

class BasicAuth {
 public:
  // Takes the "user:password" texts and wipes them (`credentials` is left empty). None: every
  // request passes.
  explicit BasicAuth(std::vector<std::string>& credentials);

  bool On() const { return !digests_.empty(); }
  // For a request with this "Authorization" value ("" when absent): 0 when it passes (always
  // without credentials); else the refusal's status: 401 without "Basic" credentials or with
  // wrong ones, 400 when they are not base64.
  int Check(std::string_view authorization) const;

 private:
  std::vector<std::array<unsigned char, 32>> digests_;
};

}  // namespace quorvel::rest
