#include "orvane/bus/bus/ipstats.h"

#include <array>

namespace orvane::bus::bus {

void PublishIPStats(pubsub::Bus& bus, std::span<const IPStatsHeader> headers) {
  auto m = bus.Message("ip.stats");
  for (const auto& h : headers) m->AddHeader(h.key, h.value);
  (void)m->Send();
}

void PublishIPStats(pubsub::Bus& bus, std::string_view client_addr, std::string_view terminal_id,
                    std::string_view closed_by, std::string_view error_text) {
  const auto colon = client_addr.find(':');
  if (colon == std::string_view::npos) return;
  const std::array<IPStatsHeader, 4> headers{{
      {"ip-addr", client_addr.substr(0, colon)},
      {"terminal-id", terminal_id},
      {"closed-by", closed_by},
      {"error", error_text},
  }};
  PublishIPStats(bus, headers);
}

}  // namespace orvane::bus::bus
