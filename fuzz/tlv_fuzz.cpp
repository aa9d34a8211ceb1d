// Any input must decode or fail cleanly, and every walk of what decodes must stay inside the
// input: values are views of the input, children lie inside their parent's value, and the
// stream header reader agrees with the decoder on the first element. Decoding in place
// (DecodeView) agrees with Decode: the same error, or the same elements in the same places, and
// an element viewed over the input has the leaves of that element encoded and decoded.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "orvane/common/lib/tlv/tlv.h"

namespace tlv = orvane::common::lib::tlv;
namespace errors = orvane::common::lib::errors;

namespace {

struct SpanSource {
  std::span<const std::uint8_t> b;
  std::size_t pos = 0;
  errors::Result<std::uint8_t> ReadByte() {
    if (pos == b.size()) return errors::Errorf("EOF");
    return b[pos++];
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Inside(std::span<const std::uint8_t> inner, std::span<const std::uint8_t> outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  SpanSource src{in};
  std::vector<std::uint8_t> copy;
  auto h = tlv::ReadHeader(src, copy);
  Check(copy.size() == src.pos && copy.size() <= tlv::kMaxHeaderSize);

  auto tree = tlv::Decode(in);
  auto view = tlv::DecodeView(in);
  Check(view.has_value() == tree.has_value());
  if (!tree) {
    Check(view.error().Text() == tree.error().Text());
  } else {
    struct Pair {
      const tlv::TVS* list;
      tlv::TVSView view;
    };
    std::vector<Pair> st{{&*tree, *view}};
    while (!st.empty()) {
      const Pair p = st.back();
      st.pop_back();
      auto it = p.view.begin();
      for (const tlv::TV& e : *p.list) {
        Check(it != p.view.end() && it->Tag == e.Tag && it->Value.data() == e.Value.data() &&
              it->Value.size() == e.Value.size() && it->TVs.empty() == e.TVs.empty());
        st.push_back({&e.TVs, it->TVs});
        ++it;
      }
      Check(it == p.view.end());
    }
  }
  if (size < 4096) {
    auto element = tlv::Encode(0x8A, in);
    Check(element.has_value());
    auto whole = tlv::Decode(*element);
    auto root = tlv::DecodeView(0x8A, in);
    Check(root.has_value() == whole.has_value());
    if (!whole) {
      Check(root.error().Text() == whole.error().Text());
    } else {
      const auto values = whole->Values();
      std::size_t i = 0;
      tlv::EachLeaf(*root, [&](const tlv::OID& path, const tlv::TVView& leaf) {
        Check(i < values.size() && values[i].OID == path && std::equal(leaf.Value.begin(), leaf.Value.end(),
                                                                        values[i].Value.begin(), values[i].Value.end()));
        ++i;
        return true;
      });
      Check(i == values.size());
    }
  }
  if (!tree) return 0;

  // Every element, depth first, without recursion.
  struct Item {
    const tlv::TVS* list;
    std::span<const std::uint8_t> within;
  };
  std::vector<Item> st{{&*tree, in}};
  std::size_t count = 0;
  while (!st.empty()) {
    const Item it = st.back();
    st.pop_back();
    for (const tlv::TV& e : *it.list) {
      ++count;
      Check(e.Tag != 0 && Inside(e.Value, it.within));
      Check(e.TVs.empty() || e.IsConstructed());
      if (!e.TVs.empty()) st.push_back({&e.TVs, e.Value});
    }
  }
  Check(count <= size / 2);

  if (!tree->empty()) {
    // The decoder read the first element's header where the stream reader did.
    Check(h.has_value() && h->Tag == (*tree)[0].Tag && h->Length == (*tree)[0].Value.size());
    Check((*tree)[0].Value.data() == data + copy.size());
    Check(tree->Find((*tree)[0].Tag) == &(*tree)[0]);
  }

  (void)tree->TagList();
  tlv::RepeatMap groups{{"8d.8c", 0}, {"8a.82", 0}, {"8b.8e", 0}, {"a1", 0}};
  const auto values = tree->Values(groups);
  Check(!values.empty());
  for (const auto& v : values) Check(Inside(v.Value, in) || v.Value.empty());
  if (size < 4096) {
    (void)tree->String();
    for (const auto& v : values) (void)orvane::common::lib::format::Sprintf("%+v %-v %s %q", v, v, v, v);
  }
  return 0;
}
