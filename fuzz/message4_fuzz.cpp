// Format-4 legacy operator messages from untrusted bytes (checks: legacy_message_fuzz.h).
#include "fuzz/legacy_message_fuzz.h"
#include "orvane/gw/message/message4/message4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace m4 = orvane::gw::message::message4;
  return legacy_fuzz::Run<m4::Message>(4, data, size, [](auto& r, int cap, int max) { return m4::ReadMessage(r, cap, max); });
}
