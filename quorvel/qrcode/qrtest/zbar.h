// Test support (header only; linked by tests through TEST_DEPS): QR images read back with
// zbarimg, the independent decoder the QR tests take as their oracle, many files in one run.
//
// Thread safety: free functions without shared state.
#pragma once

#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::qrcode::qrtest {

// What zbarimg reads from each of `files` (image files; paths without a quote), in their
// order: the first symbol's text, "" where it read none. nullopt when zbarimg cannot run or
// fails on a file.
inline std::optional<std::vector<std::string>> ZbarRead(const std::vector<std::string>& files) {
  std::string cmd = "zbarimg --xml -q -Sdisable -Sqrcode.enable";
  for (const std::string& f : files) cmd += " '" + f + "'";
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string xml;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) xml.append(buf, n);
  const int st = ::pclose(p);
  // 0: every file read, 4: some without a symbol; anything else is no answer.
  if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && WEXITSTATUS(st) != 4)) return std::nullopt;
  // <source href='FILE'> ... <data><![CDATA[TEXT]]></data> ... </source>, one per file.
  std::map<std::string, std::string> read;
  for (std::size_t at = 0; (at = xml.find("<source href='", at)) != std::string::npos;) {
    at += 14;
    const std::size_t name_end = xml.find('\'', at);
    const std::size_t end = xml.find("</source>", at);
    if (name_end == std::string::npos || end == std::string::npos) return std::nullopt;
    std::string& text = read[xml.substr(at, name_end - at)];
    const std::size_t data = xml.find("<![CDATA[", name_end);
    if (data != std::string::npos && data < end) text = xml.substr(data + 9, xml.find("]]>", data) - data - 9);
    at = end;
  }
  std::vector<std::string> out;
  for (const std::string& f : files) {
    const auto it = read.find(f);
    if (it == read.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

// Standard base64 with padding, decoded; empty for a text that is not base64.
inline std::vector<std::uint8_t> FromBase64(std::string_view s) {
  std::vector<std::uint8_t> out(s.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < 2 && i < s.size() && s[s.size() - 1 - i] == '='; ++i) --len;
  out.resize(len);
  return out;
}

}  // namespace quorvel::qrcode::qrtest
