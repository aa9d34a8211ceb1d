// Format-3 legacy operator messages from untrusted bytes (checks: legacy_message_fuzz.h).
#include "fuzz/legacy_message_fuzz.h"
#include "orvane/gw/message/message3/message3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace m3 = orvane::gw::message::message3;
  return legacy_fuzz::Run<m3::Message>(3, data, size, [](auto& r, int cap, int max) { return m3::ReadMessage(r, cap, max); });
}
