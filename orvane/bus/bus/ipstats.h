// "ip.stats": the one-way report of how a device connection went, read by the statistics side
// of the operator. Every sender of the operator publishes it through here.
//
// The message has no body and no reply; its headers are texts, in the order the sender gives
// them. The gateway reports "ip-addr" and "closed-by" first, then at most a few extras; the
// services report a refused file of a device as "ip-addr" (the device address up to its first
// ":"), "terminal-id", "closed-by" and "error". A failed publish is ignored: the statistics
// never hold up or fail the work they describe.
//
// Thread safety: the functions hold no state; call them from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "orvane/bus/pubsub/pubsub.h"

namespace orvane::bus::bus {

namespace pubsub = ::orvane::bus::pubsub;

// One header of the report.
struct IPStatsHeader {
  std::string_view key;
  std::string_view value;
};

// Publishes one "ip.stats" message with `headers`, in this order, and no body.
void PublishIPStats(pubsub::Bus& bus, std::span<const IPStatsHeader> headers);

// The same, then header `key` with `value` taken over, not copied: the value may be as long as
// a frame (an error text that names every unknown tag of it).
void PublishIPStats(pubsub::Bus& bus, std::span<const IPStatsHeader> headers, std::string_view key,
                    std::string&& value);

// The report of a device request's file: when `client_addr` holds a ":", publishes "ip-addr"
// (`client_addr` up to its first ":"), "terminal-id", "closed-by" and "error"; nothing is
// published for an address without ":".
void PublishIPStats(pubsub::Bus& bus, std::string_view client_addr, std::string_view terminal_id,
                    std::string_view closed_by, std::string_view error_text);

}  // namespace orvane::bus::bus
