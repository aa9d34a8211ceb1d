/*
 * Lets a client read and change a shared list of IP addresses over HTTP, in plain text. `Mount`
 * routes a path to `Api::ServeHTTP`, which picks the operation from the query, locks the list and
 * answers with its contents after the change. Requests it does not recognise get a 404.
 */
#include "orvane/gw/api/api.h"

#include <mutex>

#include "orvane/common/lib/codec/hex.h"

namespace orvane::gw::api {

namespace {

namespace codec = ::orvane::common::lib::codec;

constexpr std::string_view kContentType = "text/plain";

// Percent-decodes `s` with "+" as a blank; absent on a bad escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside `s`: "%41" gives "A", while "%4" at the end is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = codec::HexDigit(s[i + 1]);
      const int lo = codec::HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

httpserver::Response NotFound() { return httpserver::Response::Text(404, std::string(kContentType), "not found"); }

}  // namespace

// The first readable match wins. Pairs with a semicolon or a bad escape are skipped, and a name
// without "=" yields an empty value, not an absent one.
std::optional<std::string> QueryValue(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

// Takes no lock itself, so the caller must hold `rwLock`.
httpserver::Response Api::list() const {
  std::string body;
  for (const auto& ip : *iplist) {
    body += ip;
    body += '\n';
  }
  return httpserver::Response::Text(200, std::string(kContentType), std::move(body));
}

httpserver::Response Api::ServeHTTP(const httpserver::Request& r) const {
  if (r.Method != "GET") return NotFound();
  const std::string op = QueryValue(r.Target, "op").value_or("");
  if (op == "list") {
    std::shared_lock l(*rwLock);
    return list();
  }
  if (op == "clear") {
    std::unique_lock l(*rwLock);
    clear();
    return list();
  }
  if (op == "add" || op == "del") {
    const std::string ip = QueryValue(r.Target, "ip").value_or("");
    if (ip.empty()) return NotFound();
    // Held until the listing is built, so the answer shows this change before another request can
    // alter the list.
    std::unique_lock l(*rwLock);
    if (op == "add") {
      add(ip);
    } else {
      del(ip);
    }
    return list();
  }
  return NotFound();
}

void Mount(httpserver::Server& server, const std::string& path, Api api) {
  server.Handle(std::string(httpserver::kAnyMethod), path, [api](const httpserver::Request& r) { return api.ServeHTTP(r); });
}

}  // namespace orvane::gw::api
