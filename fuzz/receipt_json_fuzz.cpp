// Any request body: reading it as a receipt, validating it and building the error answer must
// neither fault nor throw, and a receipt that was read must read back the same from its JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorvel/dto/error_message.h"
#include "quorvel/dto/receipt.h"
#include "quorvel/valid/valid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dto = quorvel::dto;
  static const quorvel::valid::JSONValidator validator = quorvel::valid::New();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = dto::Unmarshal<dto::Receipt>(body);
  if (!r.has_value()) {
    (void)dto::NewErrorMessage(r.error().Reason()).AddDetails("failed to bind body to instance").MarshalJSON();
    return 0;
  }
  if (auto v = validator.Validate(*r); !v.has_value()) {
    (void)dto::NewErrorMessage(v.error()).AddDetails("failed to validate Receipt").MarshalJSON();
  }
  const std::string once = dto::Marshal(*r);
  auto again = dto::Unmarshal<dto::Receipt>(once);
  if (!again.has_value() || dto::Marshal(*again) != once) std::abort();
  return 0;
}
