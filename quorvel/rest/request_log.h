// The REST service's logs besides the logger's own lines: the request log, one JSON line per
// request, and the router's log lines; both written to the logger's output.
//
// A request-log line has the keys, in this order: time (RFC 3339 with nanoseconds, trailing
// zeros of the fraction dropped, local zone), id (the "X-Request-Id" header), remote_ip, host,
// method, uri, user_agent, status, error (the failure's text, "" on success), latency (in
// nanoseconds, from the request head read to the answer written), latency_human ("1.5s",
// "2.345ms", "980µs"), bytes_in and bytes_out (body bytes). The values of the query parameters
// SecretKey and X-POS-Auth are masked in "uri" ("SecretKey=***"); headers and bodies are never
// logged.
//
// Thread safety: the functions may be called from any thread; a line goes out in one write.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::rest {

// The router's own log level for the logger's level: error for 0..2, warn for 3, debug for 5
// and 6, info for 4, 7 and 8.
enum class RouterLevel { Error, Warn, Info, Debug };
RouterLevel RouterLevelFor(int logger_level);
std::string_view String(RouterLevel l);

// A line of the router's own log ("time", "level", "prefix": "router", "message") when the
// level that RouterLevelFor derives from the logger's level admits it.
void RouterLog(RouterLevel level, std::string_view message);

// What the request log says of one request (or of one refusal of the HTTP layer).
struct LogEntry {
  std::chrono::steady_clock::time_point start{};  // the head read; none: latency 0
  std::string id, remote_ip, host, method, target, user_agent, error;
  int status = 0;
  std::size_t bytes_in = 0, bytes_out = 0;
};

void WriteRequestLog(const LogEntry& e);

// RFC 3339 with nanoseconds (trailing zeros of the fraction dropped), local zone: "Z" for
// offset zero, else "+05:00".
std::string TimeRFC3339Nano(std::chrono::system_clock::time_point t);
// A duration as "1.5s", "2.345ms", "980µs", "12ns", "1h2m3s".
std::string HumanDuration(std::chrono::nanoseconds d);
// The request target with the values of secret query parameters replaced by "***".
std::string MaskedURI(const std::string& target);

}  // namespace quorvel::rest
