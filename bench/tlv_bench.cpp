// TLV encode and decode of a receipt-sized tree: a receipt of 32 items with ten fields each,
// header fields, location and extra info (362 elements, about 4 KB); and 2 MiB of the smallest
// elements ("01 00"), as a hostile frame carries them, decoded into a tree and in place.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace tlv = orvane::common::lib::tlv;
namespace bcd = orvane::common::lib::bcd;
using Bytes = std::vector<std::uint8_t>;

namespace {

// An item adds 11 elements, itself and its ten fields; the other 10 are the outer receipt, three
// header fields, and two groups with two fields each. So 32 items give 11 * 32 + 10 = 362. Another
// count changes the work of each receipt benchmark, and its times no longer compare with earlier
// ones.
constexpr int kItems = 32;

// Items() fills this by position, the five strings first and then the five numbers. Swapping two
// fields of the same type still compiles but puts the values under other tags.
struct Item {
  std::string name, barcode, label, spic, package;
  bcd::BCD8 units, price, vat, discount, other;
};

// Depends on nothing but the index, so every benchmark works on the same receipt. Item 0 has units
// 1000, price 1250000 and discount 1000; item 1 has 1001, 1250100 and 0. The discount is nonzero
// for i = 0, 3, ... 30, which is 11 of the 32 items.
std::vector<Item> Items() {
  std::vector<Item> items;
  for (int i = 0; i < kItems; ++i) {
    items.push_back({"Item name number " + std::to_string(i) + " with a longer description", "4780012345" + std::to_string(100 + i),
                     "label" + std::to_string(i), "10799001001000000", "1234567",
                     bcd::NewBCD8fromLong(1000 + i), bcd::NewBCD8fromLong(1250000 + 100 * i), bcd::NewBCD8fromLong(133929),
                     bcd::NewBCD8fromLong(i % 3 == 0 ? 1000 : 0), bcd::NewBCD8fromLong(0)});
  }
  return items;
}

void Append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// The receipt as the writers build it with Encode: each element on its own, children
// concatenated and wrapped.
Bytes EncodeNested(const std::vector<Item>& items) {
  // Collects the content of the outer element, which can be wrapped only at the end, when its
  // length is known.
  Bytes receipt;
  const bcd::BCD8 cash = bcd::NewBCD8fromLong(40000000), card = bcd::NewBCD8fromLong(0);
  Append(receipt, tlv::MustEncode(0x01, cash.Bytes()));
  Append(receipt, tlv::MustEncode(0x02, card.Bytes()));
  Append(receipt, tlv::MustEncode(0x03, Bytes{0x20, 0x24, 0x01, 0x31, 0x54, 0x12, 0x05, 0x09}));
  for (const auto& it : items) {
    // A fresh buffer for each item; one kept across the loop would repeat the earlier items'
    // fields inside the later ones.
    Bytes item;
    Append(item, tlv::MustEncode(0x01, it.name));
    Append(item, tlv::MustEncode(0x02, it.barcode));
    Append(item, tlv::MustEncode(0x03, it.label));
    Append(item, tlv::MustEncode(0x04, it.spic));
    Append(item, tlv::MustEncode(0x05, it.units.Bytes()));
    Append(item, tlv::MustEncode(0x06, it.price.Bytes()));
    Append(item, tlv::MustEncode(0x08, it.vat.Bytes()));
    Append(item, tlv::MustEncode(0x0a, it.discount.Bytes()));
    Append(item, tlv::MustEncode(0x0b, it.other.Bytes()));
    Append(item, tlv::MustEncode(0x0d, it.package));
    // Wrapping copies the content again: a field's bytes go into its own element, the item's
    // buffer, the item's element, the receipt and at last the outer element. This repeated copying
    // is the cost to compare with EncodeBuilder.
    Append(receipt, tlv::MustEncode(0x8c, item));
  }
  Bytes loc;
  Append(loc, tlv::MustEncode(0x01, std::string_view("69.2401")));
  Append(loc, tlv::MustEncode(0x02, std::string_view("41.2995")));
  Append(receipt, tlv::MustEncode(0x8e, loc));
  Bytes extra;
  Append(extra, tlv::MustEncode(0x01, std::string_view("998901234567")));
  Append(extra, tlv::MustEncode(0x02, std::string_view("extra text")));
  Append(receipt, tlv::MustEncode(0x8f, extra));
  return tlv::MustEncode(0x8d, receipt);
}

// The same bytes written with the builder into one buffer.
Bytes EncodeBuilder(const std::vector<Item>& items) {
  // Values, tags and their order must stay the same as in EncodeNested; change both together, or
  // BM_TlvEncodeBuilder reports an error.
  const bcd::BCD8 cash = bcd::NewBCD8fromLong(40000000), card = bcd::NewBCD8fromLong(0);
  tlv::Builder b;
  // About the size of the whole receipt, so that the timing is mostly of writing and not of
  // growing the buffer.
  b.Reserve(4096);
  b.Open(0x8d)
      .Add(0x01, cash.Bytes())
      .Add(0x02, card.Bytes())
      .Add(0x03, Bytes{0x20, 0x24, 0x01, 0x31, 0x54, 0x12, 0x05, 0x09});
  for (const auto& it : items) {
    // Every Open needs its own Close. Without the one at the end of this chain, the next item
    // would be nested inside this one.
    b.Open(0x8c)
        .Add(0x01, it.name)
        .Add(0x02, it.barcode)
        .Add(0x03, it.label)
        .Add(0x04, it.spic)
        .Add(0x05, it.units.Bytes())
        .Add(0x06, it.price.Bytes())
        .Add(0x08, it.vat.Bytes())
        .Add(0x0a, it.discount.Bytes())
        .Add(0x0b, it.other.Bytes())
        .Add(0x0d, it.package)
        .Close();
  }
  b.Open(0x8e).Add(0x01, "69.2401").Add(0x02, "41.2995").Close();
  b.Open(0x8f).Add(0x01, "998901234567").Add(0x02, "extra text").Close();
  // Closes 0x8d, opened before the loop; the items and both groups have to be added before this.
  b.Close();
  // Finish is called on the builder as an rvalue, so b is given up here and must not be used
  // afterwards.
  return std::move(b).Finish().value();
}

// Counts the elements at all depths: those of this list, then those below each of them. An empty
// list gives 0, which ends the recursion.
std::size_t Count(const tlv::TVS& l) {
  std::size_t n = l.size();
  for (const auto& e : l) n += Count(e.TVs);
  return n;
}

void BM_TlvEncodeNested(benchmark::State& state) {
  const auto items = Items();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeNested(items));
  // One more encoding after the timed loop, just to learn the size; it does not count in the time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * EncodeNested(items).size()));
}
BENCHMARK(BM_TlvEncodeNested);

void BM_TlvEncodeBuilder(benchmark::State& state) {
  const auto items = Items();
  // Compared once before timing, since the two times mean something only for equal output. After
  // SkipWithError the timed loop below runs no iteration.
  if (EncodeBuilder(items) != EncodeNested(items)) state.SkipWithError("builder and Encode disagree");
  for (auto _ : state) benchmark::DoNotOptimize(EncodeBuilder(items));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * EncodeBuilder(items).size()));
}
BENCHMARK(BM_TlvEncodeBuilder);

void BM_TlvDecode(benchmark::State& state) {
  const Bytes buf = EncodeNested(Items());
  // Decoded once outside the timed loop for the counter, which should show 362 with 32 items.
  state.counters["elements"] = static_cast<double>(Count(tlv::Decode(buf).value()));
  state.counters["bytes"] = static_cast<double>(buf.size());
  for (auto _ : state) benchmark::DoNotOptimize(tlv::Decode(buf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_TlvDecode);

// The same bytes checked and walked in place, every element read once.
std::size_t Walk(const tlv::TVSView& l) {
  // Adds 1 for each element plus whatever lies below it, so the total is comparable with Count on
  // the decoded tree.
  std::size_t n = 0;
  for (const tlv::TVView& e : l) n += 1 + Walk(e.TVs);
  return n;
}

void BM_TlvDecodeView(benchmark::State& state) {
  const Bytes buf = EncodeNested(Items());
  state.counters["elements"] = static_cast<double>(Walk(tlv::DecodeView(buf).value()));
  // The walk is timed together with the decoding, so that the elements are really visited, as
  // building a tree has to do. The views refer to buf, which therefore has to outlive them.
  for (auto _ : state) benchmark::DoNotOptimize(Walk(tlv::DecodeView(buf).value()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_TlvDecodeView);

// Adds two bytes while the result stays within 2097151. The last pair is added at size 2097148, so
// the buffer ends with 2097150 bytes, or 1048575 elements, and fits the reserved 2097152 without
// reallocation.
Bytes Tiny() {
  Bytes b;
  b.reserve(2 << 20);
  while (b.size() + 2 <= 2097151) b.insert(b.end(), {0x01, 0x00});
  return b;
}

void BM_TlvDecodeTiny(benchmark::State& state) {
  const Bytes buf = Tiny();
  for (auto _ : state) benchmark::DoNotOptimize(tlv::Decode(buf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
// One iteration handles over a million elements, hence milliseconds as the unit.
BENCHMARK(BM_TlvDecodeTiny)->Unit(benchmark::kMillisecond);

void BM_TlvDecodeViewTiny(benchmark::State& state) {
  const Bytes buf = Tiny();
  for (auto _ : state) benchmark::DoNotOptimize(Walk(tlv::DecodeView(buf).value()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_TlvDecodeViewTiny)->Unit(benchmark::kMillisecond);

// Flattening as the operator services do it (no repeated groups) and as the TLV tool does it.
void BM_TlvValuesNoGroups(benchmark::State& state) {
  // Encoding and decoding are done before the loop, so only the flattening is timed.
  const Bytes buf = EncodeNested(Items());
  const tlv::TVS tree = tlv::Decode(buf).value();
  for (auto _ : state) benchmark::DoNotOptimize(tree.Values());
}
BENCHMARK(BM_TlvValuesNoGroups);

void BM_TlvValues(benchmark::State& state) {
  const Bytes buf = EncodeNested(Items());
  const tlv::TVS tree = tlv::Decode(buf).value();
  // The map is made anew in each iteration, so every pass starts with the count at 0; making it is
  // part of the measured time. Its key is the tag path of the items, 8c inside 8d.
  for (auto _ : state) {
    tlv::RepeatMap groups{{"8d.8c", 0}};
    benchmark::DoNotOptimize(tree.Values(groups));
  }
}
BENCHMARK(BM_TlvValues);

void BM_TlvTagList(benchmark::State& state) {
  const Bytes buf = EncodeNested(Items());
  const tlv::TVS tree = tlv::Decode(buf).value();
  for (auto _ : state) benchmark::DoNotOptimize(tree.TagList());
}
BENCHMARK(BM_TlvTagList);

}  // namespace
