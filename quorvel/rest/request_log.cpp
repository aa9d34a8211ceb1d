/*
 * Builds the request log's and the router's lines as JSON objects and hands each to the logger's
 * output, or drops it when there is no output. A request line takes its timestamp from the system
 * clock but its latency from the steady clock, so a clock adjustment does not distort the
 * duration. The request target passes through the masking function before it enters the line.
 * Nothing is kept here between calls.
 */
#include "quorvel/rest/request_log.h"

#include <cctype>
#include <cstdint>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "quorvel/dto/json.h"
#include "quorvel/rest/frame.h"

namespace quorvel::rest {
namespace {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace timetext = ::orvane::common::lib::receipt::timetext;

using Clock = std::chrono::steady_clock;

// `v` with its last `digits` decimal digits as a fraction, trailing zeros dropped.
std::string Fraction(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  if (const std::uint64_t f = v % scale; f != 0) {
    std::string fs = std::to_string(f);
    // Converting the remainder to text loses its leading zeros, so they are put back: 1005000 with
    // 6 digits leaves 5000, padded to "005000", and the result is "1.005".
    fs.insert(0, static_cast<std::size_t>(digits) - fs.size(), '0');
    while (fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

RouterLevel RouterLevelFor(int l) {
  if (l <= logger::ErrorLevel) return RouterLevel::Error;
  if (l == logger::WarnLevel) return RouterLevel::Warn;
  if (l == logger::DebugLevel || l == logger::TraceLevel) return RouterLevel::Debug;
  // Levels not matched above end up here, including values outside the logger's known range.
  return RouterLevel::Info;
}

std::string_view String(RouterLevel l) {
  switch (l) {
    case RouterLevel::Error: return "ERROR";
    case RouterLevel::Warn: return "WARN";
    case RouterLevel::Info: return "INFO";
    case RouterLevel::Debug: return "DEBUG";
  }
  return "INFO";
}

std::string TimeRFC3339Nano(std::chrono::system_clock::time_point t) {
  return timetext::Nano(t, timetext::NanoForm::RFC3339);
}

std::string HumanDuration(std::chrono::nanoseconds d) {
  // A negative duration is treated as zero before the conversion, which would otherwise turn it
  // into a huge unsigned number.
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns == 0) return "0s";
  if (ns < 1'000) return std::to_string(ns) + "ns";
  if (ns < 1'000'000) return Fraction(ns, 3) + "\u00b5s";
  if (ns < 1'000'000'000) return Fraction(ns, 6) + "ms";
  const std::uint64_t h = ns / 3'600'000'000'000;
  const std::uint64_t m = ns / 60'000'000'000 % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written whenever hours are, even if zero: 3600 seconds gives "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + Fraction(ns % 60'000'000'000, 9) + "s";
}

std::string MaskedURI(const std::string& target) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return target;
  std::string out = target.substr(0, q + 1);
  std::string_view query = std::string_view(target).substr(q + 1);
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    const std::size_t eq = part.find('=');
    // The key is decoded and lowercased only for the comparison, so "Secret%4Bey=abc" is
    // recognised too. The output keeps the key as it was sent.
    const std::string key = Lower(DecodeURL(part.substr(0, eq), true));
    if (!first) out += '&';
    first = false;
    if (eq != std::string_view::npos && (key == "secretkey" || key == "x-pos-auth")) {
      out += std::string(part.substr(0, eq)) + "=***";
    } else {
      out += part;
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last part forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

void WriteRequestLog(const LogEntry& e) {
  // An unset start would otherwise be measured from the clock's epoch and give a meaningless
  // latency.
  const auto latency = e.start == Clock::time_point{} ? Clock::duration::zero() : Clock::now() - e.start;
  // ordered_json keeps insertion order, so the order of the assignments below is the order of keys
  // in the line.
  nlohmann::ordered_json j;
  j["time"] = TimeRFC3339Nano(std::chrono::system_clock::now());
  j["id"] = e.id;
  j["remote_ip"] = e.remote_ip;
  j["host"] = e.host;
  j["method"] = e.method;
  j["uri"] = MaskedURI(e.target);
  j["user_agent"] = e.user_agent;
  j["status"] = e.status;
  j["error"] = e.error;
  j["latency"] = std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count();
  j["latency_human"] = HumanDuration(latency);
  j["bytes_in"] = e.bytes_in;
  j["bytes_out"] = e.bytes_out;
  if (auto out = logger::Out()) out->Write(dto::DumpJSON(j) + "\n");
}

void RouterLog(RouterLevel level, std::string_view message) {
  // Relies on RouterLevel being declared from Error to Debug: with the logger at warn, Info (2)
  // exceeds Warn (1) and is skipped.
  if (static_cast<int>(level) > static_cast<int>(RouterLevelFor(logger::GetLevel()))) return;
  nlohmann::ordered_json j;
  j["time"] = TimeRFC3339Nano(std::chrono::system_clock::now());
  j["level"] = String(level);
  j["prefix"] = "router";
  j["message"] = message;
  if (auto out = logger::Out()) out->Write(dto::DumpJSON(j) + "\n");
}

}  // namespace quorvel::rest
