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
#include <vector>

#include "quorvel/rest/frame.h"

namespace quorvel::rest {

class BasicAuth {
 public:
  // Takes the "user:password" texts and wipes them (`credentials` is left empty). None: every
  // request passes.
  explicit BasicAuth(std::vector<std::string>& credentials);

  // 0 when the request passes; else the refusal's status: 401 without "Basic" credentials or
  // with wrong ones, 400 when they are not base64.
  int Check(const Request& req) const;

 private:
  std::vector<std::array<unsigned char, 32>> digests_;
};

}  // namespace quorvel::rest
