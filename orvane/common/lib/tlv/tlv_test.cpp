#include "orvane/common/lib/tlv/tlv.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/codec/stream.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace orvane::common::lib::tlv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using format::Sprintf;

Bytes Hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}


// ---- an independent recursive reader of the wire form, used as the oracle ----

struct RefNode {
  std::uint8_t tag;
  std::size_t offset;  // of the value within the whole input
  Bytes value;
  std::vector<RefNode> kids;
};

// Returns the error text ("" for none); nodes read so far go to `out`.
std::string RefDecode(const Bytes& all, std::size_t from, std::size_t to, int level, std::vector<RefNode>& out) {
  std::size_t p = from;
  while (p < to && all[p] != 0) {
    std::size_t len = 0, k = 0, q = p + 1;
    bool done = false;
    while (!done) {
      if (q >= to) return "";
      const std::uint8_t b = all[q++];
      len += static_cast<std::size_t>(b & 0x7F) << (7 * k);
      done = (b & 0x80) == 0;
      if (++k == 3 && !done) return Sprintf("illegal size value length 4 at offset %v on level %v", p + 1 - from, level);
    }
    if (q + len > to) return Sprintf("buf offset %v is out of buf length %v on level %v", q + len - 1 - from, to - from, level);
    RefNode n{all[p], q, Bytes(all.begin() + q, all.begin() + q + len), {}};
    if (all[p] & 0x80) {
      std::string err = RefDecode(all, q, q + len, level + 1, n.kids);
      if (!err.empty()) return err;
    }
    out.push_back(std::move(n));
    p = q + len;
  }
  return "";
}

void ExpectSameTree(const Bytes& all, const TVS& got, const std::vector<RefNode>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].Tag, want[i].tag);
    // The value is a view of the caller's buffer at the right place.
    ASSERT_EQ(got[i].Value.data(), all.data() + want[i].offset);
    ASSERT_EQ(got[i].Value.size(), want[i].value.size());
    ExpectSameTree(all, got[i].TVs, want[i].kids);
  }
}

// A random well-formed tree, encoded.
Bytes RandomTree(std::mt19937& rng, int depth) {
  Bytes out;
  const int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    if (depth > 0 && rng() % 3 == 0) {
      out = Cat({out, MustEncode(static_cast<std::uint8_t>(0x80 | (1 + rng() % 5)), RandomTree(rng, depth - 1))});
    } else {
      Bytes v(rng() % (rng() % 8 == 0 ? 300 : 6));
      for (auto& b : v) b = static_cast<std::uint8_t>(rng());
      out = Cat({out, MustEncode(static_cast<std::uint8_t>(1 + rng() % 5), v)});
    }
  }
  return out;
}

// ---- lengths ----

TEST(TlvLength, VectorsAndLimits) {
  struct Case {
    std::int64_t n;
    const char* bytes;
  };
  const Case cases[] = {{0, "00"},       {1, "01"},         {127, "7f"},       {128, "8001"},
                        {200, "c801"},   {16383, "ff7f"},   {16384, "808001"}, {2097151, "ffff7f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto sb = SizeBytes(c.n);
    ASSERT_TRUE(sb.has_value());
    EXPECT_EQ(Sprintf("%x", *sb), c.bytes);

    // Encode writes the same length bytes; Decode reads the value back as a view.
    const Bytes value(static_cast<std::size_t>(c.n), 0x5A);
    const Bytes enc = Encode(0x05, value).value();
    ASSERT_EQ(enc.size(), 1 + sb->size() + value.size());
    EXPECT_EQ(enc[0], 0x05);
    EXPECT_EQ(Bytes(enc.begin() + 1, enc.begin() + 1 + static_cast<std::ptrdiff_t>(sb->size())), *sb);
    EXPECT_EQ(MustEncode(0x05, value), enc);
    auto tree = Decode(enc);
    ASSERT_TRUE(tree.has_value());
    ASSERT_EQ(tree->size(), 1u);
    EXPECT_EQ((*tree)[0].Value.data(), enc.data() + 1 + sb->size());
    EXPECT_EQ((*tree)[0].Value.size(), value.size());
  }
  for (const std::int64_t bad : {std::int64_t{-1}, std::int64_t{2097152}, std::int64_t{1} << 40}) {
    auto r = SizeBytes(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), Sprintf("illegal size value %v", bad));
  }
  auto r = Encode(0x01, Bytes(2097152));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "illegal size value 2097152");
  EXPECT_EQ(Sprintf("%x", Encode(0x05, Bytes(200, 0xEE)).value()), "05c801" + std::string(400, 'e'));
  EXPECT_EQ(Sprintf("%x", Encode(0x0C, "AB").value()), "0c024142");
  // Longer forms with zero groups are read.
  auto t = Decode(Hex("0180000a0100"));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].Value.size(), 0u);
  EXPECT_EQ((*t)[1].Tag, 0x0A);
}

TEST(TlvLength, MustEncodeStopsOnOversizedValue) {
  const Bytes huge(2097152);
  EXPECT_DEATH(MustEncode(0x01, huge), "internal fault");
}

// ---- decoding ----

TEST(TlvDecode, Vectors) {
  struct Case {
    const char* in;
    const char* dump;   // String of the tree, when it decodes
    const char* error;  // else the error text
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"0102aabb00010 1cc", "Tag: 01, Len:       2, Value: aabb\n", nullptr},
      {"0103aabb", nullptr, "buf offset 4 is out of buf length 4 on level 0"},
      {"0104aabb", nullptr, "buf offset 5 is out of buf length 4 on level 0"},
      {"01", "", nullptr},
      {"0181", "", nullptr},
      {"018080", "", nullptr},
      {"0102aabb0181", "Tag: 01, Len:       2, Value: aabb\n", nullptr},
      {"0180808000", nullptr, "illegal size value length 4 at offset 1 on level 0"},
      {"00010101", "", nullptr},
      {"a00301017f", "Tag: a0, Len:       3, Value: 01017f\n  Tag: 01, Len:       1, Value: 7f\n", nullptr},
      {"8a0301010a", "Tag: 8a, Len:       3, Value: 01010a\n  Tag: 01, Len:       1, Value: 0a\n", nullptr},
      {"8a03010203", nullptr, "buf offset 3 is out of buf length 3 on level 1"},
      {"0101aaa004018080 80", nullptr, "illegal size value length 4 at offset 1 on level 1"},
      // A zero tag ends only its own sequence.
      {"a004010100ff0201bb",
       "Tag: a0, Len:       4, Value: 010100ff\n  Tag: 01, Len:       1, Value: 00\nTag: 02, Len:       1, Value: bb\n",
       nullptr},
      {"a000", "Tag: a0, Len:       0, Value: \n", nullptr},
      // Errors come in document order: the inner one of the first element beats the later
      // top-level one.
      {"a0020105ff09", nullptr, "buf offset 6 is out of buf length 2 on level 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string in(c.in);
    std::erase(in, ' ');
    const Bytes b = Hex(in);
    auto t = Decode(b);
    if (c.error) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->String(), c.dump);
    EXPECT_EQ(Sprintf("%v", *t), c.dump);
  }
}

TEST(TlvDecode, AgreesWithRecursiveReader) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 4000; ++i) {
    Bytes b = RandomTree(rng, 4);
    // Damage some inputs: flip, cut or extend bytes.
    switch (i % 4) {
      case 1:
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 3:
        for (int k = 0; k < 3; ++k) b.push_back(static_cast<std::uint8_t>(rng() % 3 == 0 ? 0x80 | rng() : rng()));
        break;
      default:
        break;
    }
    SCOPED_TRACE(Sprintf("%x", b));
    std::vector<RefNode> want;
    const std::string err = RefDecode(b, 0, b.size(), 0, want);
    auto got = Decode(b);
    if (!err.empty()) {
      ASSERT_FALSE(got.has_value());
      ASSERT_EQ(got.error().Text(), err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      ExpectSameTree(b, *got, want);
    }
  }
}

TEST(TlvDecode, ErrorsOfNestedLevelsCountFromTheirValue) {
  // A0's value is 0a 03 aa (one byte short) at offset 2 of the buffer: the child's value ends at
  // offset 4 of A0's value, whose length is 3.
  auto t = Decode(Hex("a0030a03aa"));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "buf offset 4 is out of buf length 3 on level 1");
  ASSERT_EQ(t.error()->CallLog.size(), 1u);
}

// A megabyte of nested headers must cost heap, not stack, in every walk.
TEST(TlvDecode, MegabyteOfNestedHeaders) {
  // Built from the inside out: 01 00, wrapped again and again in A1 until about 1 MB.
  Bytes b = Hex("0100");
  b.reserve(1 << 20);
  std::size_t depth = 1;
  {
    std::vector<std::uint8_t> buf = b;
    // Build backwards in one buffer: header bytes are prepended, so grow a reversed image.
    Bytes rev(buf.rbegin(), buf.rend());
    while (rev.size() < (1u << 20) - 4) {
      const auto len = SizeBytes(static_cast<std::int64_t>(rev.size())).value();
      for (auto it = len.rbegin(); it != len.rend(); ++it) rev.push_back(*it);
      rev.push_back(0xA1);
      ++depth;
    }
    b.assign(rev.rbegin(), rev.rend());
  }
  ASSERT_GT(depth, 250000u);
  auto t = Decode(b);
  ASSERT_TRUE(t.has_value()) << t.error().Text();

  std::size_t d = 0;
  for (const TVS* l = &*t; !l->empty(); l = &(*l)[0].TVs) ++d;
  EXPECT_EQ(d, depth);
  const auto tags = t->TagList();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].size(), depth);
  EXPECT_EQ(tags[0][depth - 1], 0x01);
  RepeatMap groups{{"a1", 0}, {"a1.a1", 0}};
  const auto values = t->Values(groups);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].OID, tags[0]);
  EXPECT_EQ(values[0].Parents.size(), 2u);
  OID path(std::span<const std::uint8_t>(tags[0].data(), depth));
  EXPECT_EQ(t->FindByOID(path), &[&]() -> const TV& {
    const TV* e = &(*t)[0];
    while (!e->TVs.empty()) e = &e->TVs[0];
    return *e;
  }());

  // The same chain with its innermost value cut short fails deep down, still without recursion.
  Bytes bad = b;
  bad[bad.size() - 2] = 0xA2;  // the innermost 01 00 becomes A2 01: one value byte short
  bad[bad.size() - 1] = 0x01;
  auto e = Decode(bad);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), Sprintf("buf offset 2 is out of buf length 2 on level %v", depth - 1));

  // A megabyte of headers that each announce more than there is, and one of empty siblings.
  Bytes hostile;
  while (hostile.size() < (1u << 20)) {
    hostile.push_back(0xBF);
    hostile.push_back(0xFF);
    hostile.push_back(0xFF);
    hostile.push_back(0x7F);
  }
  auto h = Decode(hostile);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Text(), "buf offset 2097154 is out of buf length 1048576 on level 0");
  Bytes wide;
  while (wide.size() < (1u << 20)) {
    wide.push_back(0xA3);
    wide.push_back(0x00);
  }
  auto w = Decode(wide);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->size(), (1u << 19));
  EXPECT_EQ(w->TagList().size(), 1u);
  EXPECT_EQ(w->Values().size(), (1u << 19));
}

TEST(TlvDecode, TreeOutlivesCopiesAndChildViews) {
  const Bytes b = Hex("a1 06 a2 04 03 02 cafe 04 01 ff");
  TVS kids;
  TVS top;
  {
    auto t = Decode(b);
    ASSERT_TRUE(t.has_value());
    top = *t;
  }
  kids = top[0].TVs;
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(Sprintf("%x", kids[0].TVs[0].Value), "cafe");
  EXPECT_EQ(top.size(), 2u);
}

// ---- decoding in place ----

// The view walks as the tree does: the same elements, values at the same place, children alike.
void ExpectSameWalk(const TVS& tree, const TVSView& view) {
  auto it = view.begin();
  for (const TV& e : tree) {
    ASSERT_NE(it, view.end());
    EXPECT_EQ(it->Tag, e.Tag);
    EXPECT_EQ(it->Value.data(), e.Value.data());
    EXPECT_EQ(it->Value.size(), e.Value.size());
    EXPECT_EQ(it->TVs.empty(), e.TVs.empty());
    ExpectSameWalk(e.TVs, it->TVs);
    ++it;
  }
  EXPECT_EQ(it, view.end());
}

// The leaves EachLeaf gives, as "path = value" lines.
std::string Leaves(const TVView& root) {
  std::string out;
  EachLeaf(root, [&](const OID& path, const TVView& leaf) {
    out += Sprintf("%v = %x\n", path, leaf.Value);
    return true;
  });
  return out;
}

// Decoding in place agrees with Decode on every input: the same error, or the same tree; and an
// element viewed over its value agrees with Decode of that element encoded, leaves included.
TEST(TlvDecodeView, AgreesWithDecode) {
  std::vector<Bytes> inputs;
  for (const char* h : {"", "0102aabb0001 01cc", "0103aabb", "0104aabb", "01", "0181", "0180808000", "00010101",
                        "a000", "a004010100ff0201bb", "8a03010203", "0101aaa004018080 80", "a0020105ff09", "a00305"}) {
    inputs.push_back(Hex(h));
  }
  std::mt19937 rng(4321);
  for (int i = 0; i < 4000; ++i) {
    Bytes b = RandomTree(rng, 4);
    if (i % 3 == 1 && !b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    if (i % 3 == 2 && !b.empty()) b.resize(rng() % b.size());
    inputs.push_back(std::move(b));
  }
  for (const Bytes& b : inputs) {
    SCOPED_TRACE(Sprintf("%x", b));
    auto tree = Decode(b);
    auto view = DecodeView(b);
    ASSERT_EQ(view.has_value(), tree.has_value());
    if (!tree) {
      EXPECT_EQ(view.error().Text(), tree.error().Text());
    } else {
      ExpectSameWalk(*tree, *view);
    }
    for (const std::uint8_t tag : {std::uint8_t{0x8A}, std::uint8_t{0x0A}}) {
      const Bytes element = MustEncode(tag, b);
      auto whole = Decode(element);
      auto root = DecodeView(tag, b);
      ASSERT_EQ(root.has_value(), whole.has_value());
      if (!whole) {
        EXPECT_EQ(root.error().Text(), whole.error().Text());
        continue;
      }
      ASSERT_EQ(whole->size(), 1u);
      EXPECT_EQ(root->Tag, tag);
      EXPECT_EQ(root->Value.data(), b.data());
      EXPECT_EQ(root->TVs.empty(), (*whole)[0].TVs.empty());
      std::string want;
      for (const OIDValue& v : whole->Values()) want += Sprintf("%v = %x\n", v.OID, v.Value);
      EXPECT_EQ(Leaves(*root), want);
    }
  }
}

TEST(TlvDecodeView, ElementOfAValue) {
  // A constructed element's value is checked at level 1; a primitive one's is not looked into.
  // (A view refers to its bytes: each buffer is kept while its view is used.)
  const Bytes short_value = Hex("010203");
  auto bad = DecodeView(0x8A, short_value);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "buf offset 3 is out of buf length 3 on level 1");
  auto prim = DecodeView(0x0A, short_value);
  ASSERT_TRUE(prim.has_value());
  EXPECT_TRUE(prim->TVs.empty());
  EXPECT_EQ(Leaves(*prim), "0a = 010203\n");
  // An element without children is its own leaf.
  const Bytes none, zero_first = Hex("0001020304"), request = Hex("0101aa 8100 8f06010101020102 8f00");
  EXPECT_EQ(Leaves(DecodeView(0x8A, none).value()), "8a = \n");
  EXPECT_EQ(Leaves(DecodeView(0x8A, zero_first).value()), "8a = 0001020304\n");
  EXPECT_EQ(Leaves(DecodeView(0x8A, request).value()),
            "8a.01 = aa\n8a.81 = \n8a.8f.01 = 01\n8a.8f.02 = 02\n8a.8f = \n");
  // A value the length bytes cannot carry fails as Encode does.
  const Bytes huge(2097152);
  auto big = DecodeView(0x8A, huge);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "illegal size value 2097152");
  // The walk stops when told.
  int seen = 0;
  const Bytes three = Hex("0101aa 0201bb 0301cc");
  EachLeaf(DecodeView(0x8A, three).value(), [&](const OID&, const TVView&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

// Any depth the buffer holds costs heap, not stack, and no memory per element is kept.
TEST(TlvDecodeView, MegabyteOfNestedHeaders) {
  Bytes rev = {0x00, 0x01};  // 01 00, reversed; wrapped in A1 until about 1 MB
  std::size_t depth = 1;
  while (rev.size() < (1u << 20) - 4) {
    const auto len = SizeBytes(static_cast<std::int64_t>(rev.size())).value();
    for (auto it = len.rbegin(); it != len.rend(); ++it) rev.push_back(*it);
    rev.push_back(0xA1);
    ++depth;
  }
  Bytes b(rev.rbegin(), rev.rend());
  auto view = DecodeView(b);
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  std::size_t d = 0;
  for (TVSView l = *view; !l.empty(); l = l.begin()->TVs) ++d;
  EXPECT_EQ(d, depth);
  std::size_t leaves = 0;
  EachLeaf(*view->begin(), [&](const OID& path, const TVView& leaf) {
    ++leaves;
    EXPECT_EQ(path.size(), depth);
    EXPECT_EQ(leaf.Tag, 0x01);
    return true;
  });
  EXPECT_EQ(leaves, 1u);

  b[b.size() - 2] = 0xA2;  // the innermost 01 00 becomes A2 01: one value byte short
  b[b.size() - 1] = 0x01;
  auto e = DecodeView(b);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), Decode(b).error().Text());

  Bytes wide;
  while (wide.size() < (1u << 20)) wide.insert(wide.end(), {0xA3, 0x00});
  auto w = DecodeView(wide);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(std::distance(w->begin(), w->end()), 1 << 19);
}

// ---- queries ----

TEST(TlvFind, FollowsOnlyTheFirstMatch) {
  // 8D{01}, 8D{8F{01 aa}}, 02
  const Bytes b = Hex("8d03 0101ff 8d05 8f03 0101aa 0201bb");
  const TVS t = Decode(b).value();
  EXPECT_EQ(t.Find(0x8D, 0x8F), nullptr);
  ASSERT_NE(t.Find(0x8D), nullptr);
  EXPECT_EQ(t.Find(0x8D), &t[0]);
  EXPECT_EQ(Sprintf("%x", t.Find(0x8D, 0x01)->Value), "ff");
  EXPECT_EQ(Sprintf("%x", t.Find(0x02)->Value), "bb");
  EXPECT_EQ(t.Find(0x03), nullptr);
  EXPECT_EQ(t.FindByOID(OID{}), nullptr);
  EXPECT_EQ(t.FindByOID(OID{0x8D, 0x01}), t.Find(0x8D, 0x01));
  EXPECT_EQ(t.Find(0x02, 0x01), nullptr);
}

TEST(TlvTagList, DistinctLeafPaths) {
  const Bytes b = Hex("8d0c 8c03 0101aa 8c05 0101bb 0200 8e00 0103 010101");
  const TVS t = Decode(b).value();
  std::vector<std::string> got;
  for (const auto& p : t.TagList()) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"8d.8c.01", "8d.8c.02", "8e", "01"}));
  const Bytes b2 = Hex("8d02 8e00 0100");
  got.clear();
  for (const auto& p : Decode(b2).value().TagList()) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"8d.8e", "01"}));
  EXPECT_TRUE(TVS().TagList().empty());
}

// The streaming forms give the texts and values of String and Values piece by piece, the
// pieces never longer than kTextPiece (a long value's hex is split, also between the two
// digits of a byte), and stop when the receiver says so.
TEST(TlvValues, StreamingFormsMatchTheWholeOnes) {
  Bytes big(3 * TVS::kTextPiece / 4 + 1);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  Builder b;
  b.Open(0x8d).Open(0x8c).Add(0x01, "a").Close().Add(0x02, Bytes{0xab});
  b.Open(0x8c).Add(0x01, big).Close();
  b.Open(0x8c).Add(0x01, Bytes{}).Close().Close();
  b.Add(0x03, Bytes{0x0f});
  const Bytes body = *std::move(b).Finish();
  const TVS t = Decode(body).value();

  std::vector<std::string> pieces;
  t.WriteText([&](std::string_view p) {
    pieces.emplace_back(p);
    return true;
  });
  std::string joined;
  for (const std::string& p : pieces) {
    EXPECT_LE(p.size(), TVS::kTextPiece);
    EXPECT_FALSE(p.empty());
    joined += p;
  }
  EXPECT_GT(pieces.size(), 4u);
  EXPECT_EQ(joined, t.String());
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 9);
  EXPECT_NE(joined.find("\n    Tag: 01, Len:   49153, Value: 00070e15"), std::string::npos);
  int calls = 0;
  t.WriteText([&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(TVS().String(), "");

  RepeatMap whole{{"8d.8c", 0}};
  const std::vector<OIDValue> all = t.Values(whole);
  RepeatMap each{{"8d.8c", 0}};
  std::vector<std::string> lines;
  t.EachValue(each, [&](const OIDValue& v) {
    lines.push_back(Sprintf("%+v", v));
    return true;
  });
  ASSERT_EQ(lines.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(lines[i], Sprintf("%+v", all[i])) << i;
  EXPECT_EQ(lines[0], "8d.8c[0].01 = 61");
  EXPECT_EQ(lines[3], "8d.8c[2].01 = ");
  EXPECT_EQ(each, whole);
  RepeatMap stop{{"8d.8c", 0}};
  calls = 0;
  t.EachValue(stop, [&](const OIDValue&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  calls = 0;
  TVS().EachValue(stop, [&](const OIDValue& v) {
    EXPECT_TRUE(v.OID.empty());
    return ++calls > 0;
  });
  EXPECT_EQ(calls, 1);
}

TEST(TlvValues, RepeatedGroupsAndTextForms) {
  // 8D{8F{01 x}, 8F{01 y}}
  const Bytes b = Hex("8d0a 8f03 010178 8f03 010179");
  const TVS t = Decode(b).value();
  RepeatMap m{{"8d.8f", 0}};
  auto v = t.Values(m);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(Sprintf("%+v", v[0]), "8d.8f[0].01 = 78");
  EXPECT_EQ(Sprintf("%+v", v[1]), "8d.8f[1].01 = 79");
  EXPECT_EQ(Sprintf("%s", v[1]), "8d.8f.01 = 79");
  EXPECT_EQ(Sprintf("%v", v[1]), "8d.8f.01 = 79");
  EXPECT_EQ(Sprintf("%-v", v[1]), "8d.8f[1].01 ");
  EXPECT_EQ(Sprintf("%q", v[1]), "\"8d.8f.01 = 79\"");
  EXPECT_EQ(Sprintf("%d", v[1]), "");
  EXPECT_EQ(m.at("8d.8f"), 0);  // set back when its list ended

  auto plain = t.Values();
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(Sprintf("%+v", plain[0]), "8d.8f.01 = 78");
  EXPECT_EQ(Sprintf("%+v", plain[1]), "8d.8f.01 = 79");
  EXPECT_EQ(Sprintf("%-v", plain[1]), "8d.8f.01");
  EXPECT_EQ(plain[1].Value.data(), b.data() + 11);

  // Nested groups: the inner numbering restarts in each occurrence of the outer group; Parents
  // lists the innermost group first. Two 8D, each with 8C items; 8D also holds a leaf 02.
  const Bytes n = Hex("8d0a 8c03 010161 8c03 010162 8d08 8c03 010163 020164 0301ff");
  RepeatMap g{{"8d", 0}, {"8d.8c", 0}};
  auto nv = Decode(n).value().Values(g);
  std::vector<std::string> lines;
  for (const auto& x : nv) lines.push_back(Sprintf("%+v", x));
  EXPECT_EQ(lines, (std::vector<std::string>{"8d[0].8c[0].01 = 61", "8d[0].8c[1].01 = 62", "8d[1].8c[0].01 = 63",
                                             "8d[1].02 = 64", "03 = ff"}));
  ASSERT_EQ(nv[1].Parents.size(), 2u);
  EXPECT_EQ(nv[1].Parents[0].OID.String(), "8d.8c");
  EXPECT_EQ(nv[1].Parents[0].Index, 1);
  EXPECT_EQ(nv[1].Parents[1].OID.String(), "8d");
  EXPECT_EQ(Sprintf("%-v", nv[3]), "8d[1].02 ");

  // A leaf that is itself a group key, and an empty constructed element.
  RepeatMap leaf{{"01", 0}};
  const Bytes lb = Hex("0101aa 0101bb a500");
  auto lv = Decode(lb).value().Values(leaf);
  ASSERT_EQ(lv.size(), 3u);
  EXPECT_EQ(Sprintf("%+v", lv[1]), "01[1] = bb");
  EXPECT_EQ(Sprintf("%+v", lv[2]), "a5 = ");

  // An empty list yields one empty value.
  auto ev = TVS().Values();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Sprintf("%+v", ev[0]), " = ");
  EXPECT_TRUE(ev[0].OID.empty());
}

TEST(TlvPaths, TextForms) {
  EXPECT_EQ(OID({0x8D, 0x8C, 0x81, 0x01}).String(), "8d.8c.81.01");
  EXPECT_EQ(Sprintf("%v", OID{0x0A}), "0a");
  EXPECT_EQ(OID{}.String(), "");
  UTags u = NewUTags();
  EXPECT_EQ(u.String(), "");
  u.push_back(OID{0x8D, 0x09});
  u.push_back(OID{0x8D, 0x8C, 0x1F});
  EXPECT_EQ(u.String(), "8d.09,8d.8c.1f");
  EXPECT_EQ(Sprintf("%v", u), "8d.09,8d.8c.1f");
}

TEST(TlvPaths, PairsHaveTheTextFormOfUTags) {
  UTagPairs p;
  UTags u;
  EXPECT_EQ(p.String(), u.String());
  for (const auto& [a, b] : {std::pair{0x8A, 0x03}, std::pair{0x8F, 0x05}, std::pair{0x00, 0xFF}}) {
    p.Add(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
    u.push_back(OID{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)});
  }
  UTagPairs more;
  more.Add(0x81, 0x7F);
  u.push_back(OID{0x81, 0x7F});
  p.Append(more);
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(p.String(), u.String());
  EXPECT_EQ(p.String(), "8a.03,8f.05,00.ff,81.7f");
}

// ---- record decoding helpers ----

TEST(TlvSingleTagReader, DuplicatesAndFailingReaders) {
  const TVS t = Decode(Hex("0101aa 0101bb 0201cc 0201dd 0301ee 0301ff")).value();
  SingleTagReader r = NewSingleTagReader();
  int calls = 0;
  auto ok = [&](const TV&) -> errors::Result<void> {
    ++calls;
    return {};
  };
  ASSERT_TRUE(r.Read(t[0], ok).has_value());
  auto dup = r.Read(t[1], ok);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(calls, 1);  // the second reader was not called
  EXPECT_TRUE(errors::Is(dup.error(), ErrDuplicateTag));
  EXPECT_EQ(dup.error().Text(), "duplicate tag");
  ASSERT_EQ(dup.error()->CallLog.size(), 1u);
  EXPECT_EQ(dup.error()->CallLog[0].Message, "tag 01 found more than 1 time");

  // A failing reader leaves the tag free and its error is returned unchanged.
  const errors::Error failure("bad value");
  auto bad = r.Read(t[2], [&](const TV&) { return failure; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Info(), failure.Info());
  EXPECT_FALSE(r.Has(0x02));
  ASSERT_TRUE(r.Read(t[3], [](const TV&) { return errors::Error(); }).has_value());
  EXPECT_TRUE(r.Has(0x02));

  // ReadMore takes repeats.
  ASSERT_TRUE(r.ReadMore(t[4], ok).has_value());
  ASSERT_TRUE(r.ReadMore(t[5], ok).has_value());
  EXPECT_FALSE(r.Read(t[5], ok).has_value());
}

// ---- stream header reader ----

// A source that hands out one buffered byte per call, then fails with its own error.
class ByteSource {
 public:
  explicit ByteSource(Bytes b, errors::Error end = errors::Error("source drained")) : b_(std::move(b)), end_(end) {}
  errors::Result<std::size_t> Read(std::span<std::uint8_t> out) {
    if (pos_ == b_.size()) return end_;
    std::size_t n = 0;
    while (n < out.size() && pos_ < b_.size()) out[n++] = b_[pos_++];
    return n;
  }
  std::size_t pos() const { return pos_; }

 private:
  Bytes b_;
  std::size_t pos_ = 0;
  errors::Error end_;
};

// The same in the (count, error) shape, ending with a count of 0 and no error.
struct PairSource {
  Bytes b;
  std::size_t pos = 0;
  std::pair<std::size_t, errors::Error> Read(std::span<std::uint8_t> out) {
    if (pos == b.size() || out.empty()) return {0, errors::Error()};
    out[0] = b[pos++];
    return {1, errors::Error()};
  }
};

struct CountingSink {
  Bytes got;
  std::size_t Write(std::span<const std::uint8_t> b) {
    got.insert(got.end(), b.begin(), b.end());
    return b.size();
  }
};

TEST(TlvReadHeader, ReadsOnlyTheHeader) {
  struct Case {
    const char* in;
    std::uint8_t tag;
    std::uint32_t len;
    std::size_t used;
  };
  const Case cases[] = {{"0a00ffff", 0x0a, 0, 2},          {"8a7fff", 0x8a, 127, 2},
                        {"8a8001ff", 0x8a, 128, 3},        {"8bff7fff", 0x8b, 16383, 3},
                        {"8b808001ff", 0x8b, 16384, 4},    {"8bffff7fff", 0x8b, 2097151, 4},
                        {"008000", 0x00, 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Bytes in = Hex(c.in);
    ByteSource src(in);
    Bytes copy;
    auto h = ReadHeader(src, copy);
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    EXPECT_EQ(h->Tag, c.tag);
    EXPECT_EQ(h->Length, c.len);
    EXPECT_EQ(src.pos(), c.used);
    EXPECT_EQ(copy, Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(c.used)));

    PairSource ps{in};
    CountingSink sink;
    auto h2 = ReadHeader(ps, sink);
    ASSERT_TRUE(h2.has_value());
    EXPECT_EQ(h2->Length, c.len);
    EXPECT_EQ(sink.got, copy);
    PairSource ps2{in};
    EXPECT_EQ(ReadHeader(ps2)->Length, c.len);  // no copy writer
  }
}

TEST(TlvReadHeader, Failures) {
  const errors::Error drained("source drained");
  {
    ByteSource src(Bytes{}, drained);
    auto h = ReadHeader(src);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Info(), drained.Info());  // the stream's own error, unchanged
  }
  {
    ByteSource src(Hex("8a80"), drained);
    Bytes copy;
    auto h = ReadHeader(src, copy);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Info(), drained.Info());
    EXPECT_EQ(copy, Hex("8a80"));
  }
  {
    ByteSource src(Hex("8a80808001"));
    auto h = ReadHeader(src);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Text(), "illegal size value length 4 at offset 0");
    EXPECT_EQ(src.pos(), 4u);
  }
  {
    // A source that answers with neither bytes nor an error is given up on.
    PairSource ps{Hex("8a")};
    auto h = ReadHeader(ps);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(errors::Is(h.error(), ErrNoProgress));
  }
}

// A source that stalls (no byte, no error) a few times before each byte.
struct StallingSource {
  Bytes b;
  std::size_t pos = 0;
  int stall = 0;
  std::pair<std::size_t, errors::Error> Read(std::span<std::uint8_t> out) {
    if (++stall % 5 != 0) return {0, errors::Error()};
    if (pos == b.size()) return {0, codec::ErrEOF()};
    out[0] = b[pos++];
    return {1, errors::Error()};
  }
};

TEST(TlvReadHeader, StreamsOfTheCodecPackage) {
  const Bytes in = Hex("8b808001 aabb");
  codec::BytesReader r(in);
  codec::BufferWriter w;
  auto h = ReadHeader(r, w);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Tag, 0x8b);
  EXPECT_EQ(h->Length, 16384u);
  EXPECT_EQ(w.Bytes, Hex("8b808001"));
  EXPECT_EQ(r.Len(), 2u);
  // Through base-class pointers; aa bb leaves the length unfinished at the end of the stream.
  codec::Reader* base = &r;
  codec::Writer* none = nullptr;
  auto end = ReadHeader(base, none);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), codec::ErrEOF));

  StallingSource st{Hex("0a05")};
  auto sh = ReadHeader(st);
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->Length, 5u);
  auto eof = ReadHeader(st);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(errors::Is(eof.error(), codec::ErrEOF));
}

// ---- builder ----

TEST(TlvBuilder, SameBytesAsNestedEncode) {
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    // A random tree, written once with nested Encode and once with the builder.
    Builder bld;
    std::function<Bytes(int)> gen = [&](int depth) -> Bytes {
      Bytes out;
      const int n = static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) {
        if (depth > 0 && rng() % 3 == 0) {
          const auto tag = static_cast<std::uint8_t>(0x80 | rng() % 8);
          bld.Open(tag);
          const Bytes inner = gen(depth - 1);
          bld.Close();
          out = Cat({out, Encode(tag, inner).value()});
        } else {
          Bytes v(rng() % (rng() % 6 == 0 ? 20000 : 10), static_cast<std::uint8_t>(k));
          const auto tag = static_cast<std::uint8_t>(rng() % 8);
          bld.Add(tag, v);
          out = Cat({out, Encode(tag, v).value()});
        }
      }
      return out;
    };
    const Bytes want = gen(3);
    auto got = std::move(bld).Finish();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, want);
  }
  Builder b(Hex("01"));
  b.Raw(Hex("01")).Open(0xA0).Add(0x02, "hi").Close();
  EXPECT_EQ(Sprintf("%x", std::move(b).Finish().value()), "0101a00402026869");
}

TEST(TlvBuilder, Failures) {
  {
    Builder b;
    b.Close();
    auto r = std::move(b).Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "tlv builder: close without open");
  }
  {
    Builder b;
    b.Open(0xA0).Open(0xA1);
    auto r = std::move(b).Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "tlv builder: 2 elements left open");
  }
  {
    Builder b;
    b.Add(0x01, Bytes(2097152)).Add(0x02, "x");
    auto r = std::move(b).Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "illegal size value 2097152");
  }
  {
    Builder b;
    b.Open(0xA0).Add(0x01, Bytes(2097151)).Close();
    auto r = std::move(b).Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "illegal size value 2097155");
  }
}

}  // namespace
}  // namespace orvane::common::lib::tlv
