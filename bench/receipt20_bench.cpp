// The receipt road's codec work for one receipt of 50 items with realistic texts (Cyrillic
// names, barcodes, a marking label, SPIC and package codes, commission agents on some lines),
// location and extras: encoding with the total block (body hash included), the hash alone,
// decoding, validation, and the three in a row as the service and the operator run them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"

namespace receipt20 = orvane::common::lib::receipt::receipt20;

namespace {

receipt20::Receipt Sample() {
  using namespace std::chrono;
  receipt20::Receipt r;
  r.Time = sys_days{2024y / 5 / 13} + 10h + 31min + 1s;
  r.Location = receipt20::Location{69.240562, 41.311081};
  for (int i = 0; i < 50; ++i) {
    receipt20::ReceiptItem it = receipt20::NewReceiptItem();
    it.Name = "Молоко пастеризованное 3,2% №" + std::to_string(i);
    it.Barcode = "47800123" + std::to_string(10000 + i);
    it.Labels = {"0104780012345678215'abcdEFGH" + std::to_string(i)};
    it.SPIC = "10799001001000000";
    it.Units = 796;
    it.PackageCode = "1234567";
    it.Price = 1250000 + 100 * i;
    it.VATPercent = 12;
    it.VAT = it.Price * 12 / 112;
    it.Amount = 1000 + i;
    it.Discount = i % 3 == 0 ? 1000 : 0;
    if (i % 10 == 0) it.CommissionInfo = receipt20::CommissionInfo{"123456789", "12345678901234"};
    r.ReceivedCard += it.Price - it.Discount;
    r.Items.push_back(std::move(it));
  }
  r.ExtraInfo = receipt20::ExtraInfo{.TIN = "123456789", .PhoneNumber = "998901234567", .CardType = 1};
  return r;
}

void BM_EncodeReceipt(benchmark::State& state) {
  const receipt20::Receipt r = Sample();
  std::size_t body = 0;
  for (auto _ : state) {
    auto e = receipt20::EncodeReceipt(r);
    body = e->Body.size();
    benchmark::DoNotOptimize(e);
  }
  state.counters["body_bytes"] = static_cast<double>(body);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body));
}
BENCHMARK(BM_EncodeReceipt);

void BM_CalcHash(benchmark::State& state) {
  const auto e = receipt20::EncodeReceipt(Sample());
  for (auto _ : state) benchmark::DoNotOptimize(receipt20::CalcHash(e->Body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e->Body.size()));
}
BENCHMARK(BM_CalcHash);

void BM_DecodeReceipt(benchmark::State& state) {
  const auto e = receipt20::EncodeReceipt(Sample());
  for (auto _ : state) benchmark::DoNotOptimize(receipt20::DecodeReceipt(e->Body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e->Body.size()));
}
BENCHMARK(BM_DecodeReceipt);

void BM_Validate(benchmark::State& state) {
  const receipt20::Receipt r = Sample();
  for (auto _ : state) {
    receipt20::Receipt copy = r;
    benchmark::DoNotOptimize(copy.Validate());
  }
}
BENCHMARK(BM_Validate);

// Encode (with the hash of the total block), hash the body again as the operator does, decode.
void BM_EncodeHashDecode(benchmark::State& state) {
  const receipt20::Receipt r = Sample();
  for (auto _ : state) {
    auto e = receipt20::EncodeReceipt(r);
    benchmark::DoNotOptimize(receipt20::CalcHash(e->Body));
    benchmark::DoNotOptimize(receipt20::DecodeReceipt(e->Body));
  }
}
BENCHMARK(BM_EncodeHashDecode);

}  // namespace
