/*
 * Turns header lists into messages on the `kIPStats` subject and sends them, dropping the result.
 * Each overload ends up in `Report`, which adds the headers in order; the address form first
 * builds its four headers and then calls the span form.
 */
#include "orvane/bus/bus/ipstats.h"

#include <array>
#include <utility>

#include "orvane/bus/bus/subjects.h"

namespace orvane::bus::bus {

namespace {

pubsub::MessagePtr Report(pubsub::Bus& bus, std::span<const IPStatsHeader> headers) {
  auto m = bus.Message(kIPStats);
  for (const auto& h : headers) m->AddHeader(h.key, h.value);
  return m;
}

}  // namespace

void PublishIPStats(pubsub::Bus& bus, std::span<const IPStatsHeader> headers) { (void)Report(bus, headers)->Send(); }

void PublishIPStats(pubsub::Bus& bus, std::span<const IPStatsHeader> headers, std::string_view key,
                    std::string&& value) {
  auto m = Report(bus, headers);
  m->AddHeader(key, std::move(value));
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
