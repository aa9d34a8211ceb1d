// Queries and text forms of decoded trees, and the small helpers of record decoders. Every walk
// keeps its own stack on the heap, so nesting depth never reaches the call stack.
#include "orvane/common/lib/tlv/tlv.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace orvane::common::lib::tlv {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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
  EachValue(repeat, [&](const OIDValue& v) {
    out.push_back(v);
    return true;
  });
  return out;
}

void TVS::EachValue(RepeatMap& repeat, const std::function<bool(const OIDValue&)>& each) const {
  if (empty()) {
    (void)each(OIDValue{});
    return;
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
  // One frame per level: frame i is at the element of depth i on the current path.
  struct Frame {
    const TV* it;             // the element being flattened
    const TV* end;
    std::size_t met_start;    // the repeated groups met in this list start here in `met`
    RepeatMap::iterator rep;  // its repeat counter, or repeat.end()
    int counter;
  };
  OID path;
  OIDValue value;
  std::vector<RepeatMap::iterator> met;
  std::vector<Frame> st;
  st.push_back({begin(), end(), 0, repeat.end(), 0});
  bool entering = true;
  while (!st.empty()) {
    if (entering) {
      Frame& f = st.back();
      const TV& e = *f.it;
      path.push_back(e.Tag);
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
        st.push_back({e.TVs.begin(), e.TVs.end(), met.size(), repeat.end(), 0});
        continue;
      }
      // A leaf: the repeated groups on its path are its parents, innermost first.
      value.OID = path;
      value.Value = e.Value;
      value.Parents.clear();
      for (std::size_t i = st.size(); i-- > 0;) {
        if (st[i].rep != repeat.end()) value.Parents.push_back({OID(path.Bytes().first(i + 1)), st[i].counter});
      }
      if (!each(value)) return;
    }
    // The element at the top is done.
    Frame& f = st.back();
    if (f.rep != repeat.end()) f.rep->second = f.counter + 1;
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
}

std::string TVS::String() const {
  std::string out;
  WriteText([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

void TVS::WriteText(const std::function<bool(std::string_view)>& write) const {
  std::string buf;
  buf.reserve(kTextPiece);
  bool ok = true;
  // Appends `n` bytes made by `fill` (at most kTextPiece at a time), passing full pieces on.
  auto put = [&](std::size_t n, auto&& fill) {
    while (ok && n > 0) {
      if (buf.size() == kTextPiece) {
        ok = write(buf);
        buf.clear();
        if (!ok) return;
      }
      const std::size_t k = std::min(n, kTextPiece - buf.size());
      const std::size_t at = buf.size();
      buf.resize(at + k);
      fill(buf.data() + at, k);
      n -= k;
    }
  };
  auto text = [&](std::string_view t) {
    put(t.size(), [&](char* p, std::size_t k) {
      std::copy_n(t.data(), k, p);
      t.remove_prefix(k);
    });
  };
  std::vector<Cursor> st;
  if (!empty()) st.push_back({begin(), end()});
  char head[64];
  while (ok && !st.empty()) {
    Cursor& c = st.back();
    if (c.it == c.end) {
      st.pop_back();
      continue;
    }
    const TV& e = *c.it++;
    put(2 * (st.size() - 1), [](char* p, std::size_t k) { std::fill_n(p, k, ' '); });
    const int n = std::snprintf(head, sizeof head, "Tag: %c%c, Len: %7zu, Value: ", kHexDigits[e.Tag >> 4], kHexDigits[e.Tag & 0x0F],
                                e.Value.size());
    text(std::string_view(head, static_cast<std::size_t>(n)));
    std::size_t digit = 0;  // of the value's hex text; a piece may end between a byte's two
    put(2 * e.Value.size(), [&](char* p, std::size_t k) {
      const std::size_t last = digit + k;
      if (digit % 2 == 1) *p++ = kHexDigits[e.Value[digit++ / 2] & 0x0F];
      for (; digit + 1 < last; digit += 2) {
        const std::uint8_t b = e.Value[digit / 2];
        *p++ = kHexDigits[b >> 4];
        *p++ = kHexDigits[b & 0x0F];
      }
      if (digit < last) *p++ = kHexDigits[e.Value[digit++ / 2] >> 4];
    });
    text("\n");
    if (!e.TVs.empty()) st.push_back({e.TVs.begin(), e.TVs.end()});
  }
  if (ok && !buf.empty()) (void)write(buf);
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
