// Test support: the GOST test-vector file (testdata/gost-vectors.txt next to this directory) read
// into records. Used by the tests and benchmarks of the national-standard crypto packages only.
//
// File format: "[group]" opens a group; "name = value" lines; a blank line or a new group ends
// a record; "#" starts a comment line.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/common/lib/testenv/paths.h"

namespace orvane::common::lib::crypto::uzdst::testing {

struct VectorRecord {
  std::string group;
  std::map<std::string, std::string> values;

  bool Has(const std::string& name) const { return values.count(name) != 0; }
  const std::string& Get(const std::string& name) const { return values.at(name); }
};

inline std::vector<std::uint8_t> Unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  if (s.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + s);
  for (std::size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string Hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::string VectorsPath() { return std::string(ORV_SOURCE_DIR) + "/orvane/common/lib/crypto/uzdst/testdata/gost-vectors.txt"; }

inline std::vector<VectorRecord> ReadVectors(const std::string& path = VectorsPath()) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<VectorRecord> out;
  std::string group, line;
  VectorRecord cur;
  auto flush = [&] {
    if (!cur.values.empty()) out.push_back(cur);
    cur = VectorRecord{group, {}};
  };
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      group = line.substr(1, line.find(']') - 1);
      flush();
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error("bad vector line: " + line);
    cur.values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  flush();
  return out;
}

// The records of one group.
inline std::vector<VectorRecord> VectorGroup(const std::string& group) {
  std::vector<VectorRecord> out;
  for (auto& r : ReadVectors())
    if (r.group == group) out.push_back(r);
  return out;
}

}  // namespace orvane::common::lib::crypto::uzdst::testing
