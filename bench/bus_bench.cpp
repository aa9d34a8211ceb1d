// The in-process operator bus: `Call` round trips with an empty body and one-way `Send`
// throughput, from 1 and 16 calling threads. Every delivered message starts a thread of its
// own, so these figures are mostly the cost of making and ending a thread. Also the BSON
// encoding and decoding of a processor request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "orvane/bus/bus/records.h"
#include "orvane/test-server/service/local_bus.h"

namespace service = orvane::test_server::service;
namespace pubsub = orvane::bus::pubsub;
namespace bus = orvane::bus::bus;

namespace {

using namespace std::chrono_literals;

std::atomic<long> delivered{0};

service::localBus& Bus() {
  static auto* b = [] {
    auto shared = service::NewLocalBus();
    auto* raw = shared.get();
    (void)shared->Subscribe("bench.call", [raw](const pubsub::MessagePtr& m) { (void)m->Respond(raw->Message("")); });
    (void)shared->Subscribe("bench.send", [](const pubsub::MessagePtr&) { delivered.fetch_add(1); });
    static auto keep = shared;
    return raw;
  }();
  return *b;
}

void BM_BusCallEmpty(benchmark::State& state) {
  auto& b = Bus();
  for (auto _ : state) {
    auto reply = b.Message("bench.call")->Call(10s);
    if (!reply) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BusCallEmpty)->Threads(1)->Threads(16)->UseRealTime();

void BM_BusSend(benchmark::State& state) {
  auto& b = Bus();
  for (auto _ : state) {
    if (!b.Message("bench.send")->Send()) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && !b.Wait(60s)) state.SkipWithError("handlers did not end");
}
BENCHMARK(BM_BusSend)->Threads(1)->Threads(16)->UseRealTime();

bus::ProcessFileRequest SampleRequest() {
  bus::ProcessFileRequest r;
  r.TerminalID = "AB123456789012";
  r.SenderInfo = bus::SenderInfo{"quorvel", "0123456789abcdef", "10.2.5"};
  r.ProtoVersion = 6;
  r.AppletVersion = 0x0401;
  r.File = bus::File{bus::FileType::FullReceipt, 6, bus::Bytes(24, 1), bus::Bytes(600, 2), 0, bus::Bytes(8, 3),
                     bus::Bytes(650, 4)};
  r.DHkey = bus::Bytes(64, 5);
  r.Seed = bus::Bytes(32, 6);
  r.CardPublicKey = bus::Bytes(64, 7);
  r.KeyType = 9;
  return r;
}

void BM_BsonMarshalProcessFileRequest(benchmark::State& state) {
  const auto r = SampleRequest();
  for (auto _ : state) benchmark::DoNotOptimize(bus::Marshal(r));
}
BENCHMARK(BM_BsonMarshalProcessFileRequest);

void BM_BsonUnmarshalProcessFileRequest(benchmark::State& state) {
  const auto body = bus::Marshal(SampleRequest()).value();
  for (auto _ : state) benchmark::DoNotOptimize(bus::Unmarshal<bus::ProcessFileRequest>(body));
}
BENCHMARK(BM_BsonUnmarshalProcessFileRequest);

}  // namespace
