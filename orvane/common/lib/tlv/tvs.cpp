// Queries and text forms of decoded trees, and the small helpers of record decoders. Every walk
// keeps its own stack on the heap, so nesting depth never reaches the call stack.
#include "orvane/common/lib/tlv/tlv.h"

#include <cstdio>
#include <unordered_set>

namespace orvane::common::lib::tlv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Position in one list of a depth-first walk.
struct Cursor {
  const TV* it;
  const TV* end;
};

}  // namespace

const TV* TVS::FindPath(std::span<const std::uint8_t> path) const {
  const TV* found = nullptr;
  const TVS* list = this;
  for (const std::uint8_t tag : path) {
    found = nullptr;
    for (const TV& e : *list) {
      if (e.Tag == tag) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    list = &found->TVs;
  }
  return found;
}

std::vector<OID> TVS::TagList() const {
  std::vector<OID> out;
  // Paths of up to 7 tags (all that real data has) are deduplicated as one packed number
  // (length in the top byte); deeper ones by their bytes.
  std::unordered_set<std::uint64_t> seen_short;
  std::unordered_set<std::string> seen_long;
  std::string key;  // the current path's bytes
  std::vector<Cursor> st;
  if (!empty()) st.push_back({begin(), end()});
  while (!st.empty()) {
    Cursor& c = st.back();
    if (c.it == c.end) {
      st.pop_back();
      if (!key.empty()) key.pop_back();
      continue;
    }
    const TV& e = *c.it++;
    key.push_back(static_cast<char>(e.Tag));
    if (e.TVs.empty()) {
      bool fresh;
      if (key.size() <= 7) {
        std::uint64_t packed = static_cast<std::uint64_t>(key.size()) << 56;
        for (std::size_t i = 0; i < key.size(); ++i) packed |= std::uint64_t{static_cast<std::uint8_t>(key[i])} << (8 * i);
        fresh = seen_short.insert(packed).second;
      } else {
        fresh = seen_long.insert(key).second;
      }
      if (fresh) {
        out.emplace_back(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
      }
      key.pop_back();
      continue;
    }
    st.push_back({e.TVs.begin(), e.TVs.end()});
  }
  return out;
}

namespace {

// The tag path a group key names, when the key is a path text ("8d.8c": two lower-case hex
// digits per tag, joined by "."); other keys can never match a path's text.
bool ParseGroupPath(std::string_view text, OID& out) {
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  if (text.empty() || (text.size() + 1) % 3 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < text.size() && text[i + 2] != '.')) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

std::vector<OIDValue> TVS::Values() const {
  RepeatMap none;
  return Values(none);
}

std::vector<OIDValue> TVS::Values(RepeatMap& repeat) const {
  std::vector<OIDValue> out;
  if (empty()) {
    out.push_back(OIDValue{});
    return out;
  }
  // The groups as byte paths, so that elements are matched without building path texts.
  struct Group {
    OID path;
    RepeatMap::iterator it;
  };
  std::vector<Group> groups;
  for (auto it = repeat.begin(); it != repeat.end(); ++it) {
    Group g{{}, it};
    if (ParseGroupPath(it->first, g.path)) groups.push_back(std::move(g));
  }
  struct Frame {
    const TV* it;             // the element being flattened
    const TV* end;
    std::size_t out_start;    // its first value in `out`
    std::size_t met_start;    // the repeated groups met in this list start here in `met`
    RepeatMap::iterator rep;  // its repeat counter, or repeat.end()
    int counter;
  };
  OID path;
  std::vector<RepeatMap::iterator> met;
  std::vector<Frame> st;
  st.push_back({begin(), end(), 0, 0, repeat.end(), 0});
  bool entering = true;
  while (!st.empty()) {
    if (entering) {
      Frame& f = st.back();
      const TV& e = *f.it;
      path.push_back(e.Tag);
      f.out_start = out.size();
      f.rep = repeat.end();
      for (const Group& g : groups) {
        if (g.path == path) {
          f.rep = g.it;
          f.counter = g.it->second;
          met.push_back(g.it);
          break;
        }
      }
      if (!e.TVs.empty()) {
        st.push_back({e.TVs.begin(), e.TVs.end(), 0, met.size(), repeat.end(), 0});
        continue;
      }
      out.push_back(OIDValue{{}, path, e.Value});
    }
    // The element at the top is done.
    Frame& f = st.back();
    if (f.rep != repeat.end()) {
      for (std::size_t i = f.out_start; i < out.size(); ++i) out[i].Parents.push_back({path, f.counter});
      f.rep->second = f.counter + 1;
    }
    path.pop_back();
    if (++f.it != f.end) {
      entering = true;
      continue;
    }
    // The list is done: its groups count from 0 again under the next parent.
    for (std::size_t i = f.met_start; i < met.size(); ++i) met[i]->second = 0;
    met.resize(f.met_start);
    st.pop_back();
    entering = false;
  }
  return out;
}

std::string TVS::String() const {
  std::string out;
  std::vector<Cursor> st;
  if (!empty()) st.push_back({begin(), end()});
  char len[16];
  while (!st.empty()) {
    Cursor& c = st.back();
    if (c.it == c.end) {
      st.pop_back();
      continue;
    }
    const TV& e = *c.it++;
    out.append(2 * (st.size() - 1), ' ');
    out.append("Tag: ");
    out.push_back(kHex[e.Tag >> 4]);
    out.push_back(kHex[e.Tag & 0x0F]);
    out.append(", Len: ");
    const int n = std::snprintf(len, sizeof len, "%7zu", e.Value.size());
    out.append(len, static_cast<std::size_t>(n));
    out.append(", Value: ");
    const std::size_t at = out.size();
    out.resize(at + 2 * e.Value.size());
    char* p = out.data() + at;
    for (const std::uint8_t b : e.Value) {
      *p++ = kHex[b >> 4];
      *p++ = kHex[b & 0x0F];
    }
    out.push_back('\n');
    if (!e.TVs.empty()) st.push_back({e.TVs.begin(), e.TVs.end()});
  }
  return out;
}

errors::Error SingleTagReader::DuplicateTag(std::uint8_t tag) {
  return errors::Errorsf(ErrDuplicateTag(), "tag %02x found more than 1 time", tag);
}

namespace detail {

errors::Error IllegalHeaderLength(std::source_location loc) {
  return errors::Errorsfl(errors::Error(), loc, "illegal size value length %v at offset %v", 4, 0);
}

}  // namespace detail

}  // namespace orvane::common::lib::tlv
