// Access-key files: reading arbitrary payloads and files never reads past the end, and sealing
// any three blocks opens to the same blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "quorvel/tlsmanager/akey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::tlsmanager;
  const std::span<const std::uint8_t> in(data, size);

  if (auto blocks = AKeyReadPayload(in)) {
    const size_t used = 12 + blocks->CACert.size() + blocks->ClientCert.size() + blocks->ClientKey.size();
    if (used > size) std::abort();
  }
  (void)AKeyDecrypt("pw", in);

  // Three blocks cut from the input by its first two bytes.
  if (size >= 2) {
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t a = data[0] % (rest.size() + 1);
    const size_t b = data[1] % (rest.size() - a + 1);
    const std::string ca = rest.substr(0, a), cl = rest.substr(a, b), key = rest.substr(a + b);
    auto file = AKeyEncypt(ca, ca, cl, key);
    if (!file) std::abort();
    auto opened = AKeyDecrypt(ca, *file);
    if (!opened || opened->CACert != ca || opened->ClientCert != cl || opened->ClientKey != key) std::abort();
  }
  return 0;
}
