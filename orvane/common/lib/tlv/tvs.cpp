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
  std::unordered_set<std::string> seen;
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
      if (seen.insert(key).second) {
        out.emplace_back(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
      }
      key.pop_back();
      continue;
    }
    st.push_back({e.TVs.begin(), e.TVs.end()});
  }
  return out;
}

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
  const bool groups = !repeat.empty();
  struct Frame {
    const TV* it;            // the element being flattened
    const TV* end;
    std::size_t out_start;   // its first value in `out`
    std::size_t text_len;    // length of `text` before its tag
    std::size_t met_start;   // the repeated groups met in this list start here in `met`
    RepeatMap::iterator rep; // its repeat counter, or repeat.end()
    int counter;
  };
  OID path;
  std::string text;  // the text of `path`, kept only when there are groups to look up
  std::vector<RepeatMap::iterator> met;
  std::vector<Frame> st;
  st.push_back({begin(), end(), 0, 0, 0, repeat.end(), 0});
  bool entering = true;
  while (!st.empty()) {
    if (entering) {
      Frame& f = st.back();
      const TV& e = *f.it;
      path.push_back(e.Tag);
      f.out_start = out.size();
      f.rep = repeat.end();
      if (groups) {
        f.text_len = text.size();
        if (!text.empty()) text.push_back('.');
        text.push_back(kHex[e.Tag >> 4]);
        text.push_back(kHex[e.Tag & 0x0F]);
        f.rep = repeat.find(std::string_view(text));
        if (f.rep != repeat.end()) {
          f.counter = f.rep->second;
          met.push_back(f.rep);
        }
      }
      if (!e.TVs.empty()) {
        st.push_back({e.TVs.begin(), e.TVs.end(), 0, 0, met.size(), repeat.end(), 0});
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
    if (groups) text.resize(f.text_len);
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
