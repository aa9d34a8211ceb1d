// Operator messages of format 6: a request of 64 files of 4 KiB encoded and framed (the value
// first, then its frame; and the frame built in place, as the exchange client sends it), then
// read back and decoded, into a tree and in place (as the gateway does for each
// synchronisation); and the frame alone over a large value.
#include <benchmark/benchmark.h>

#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message6/message6.h"

namespace {

namespace codec = orvane::common::lib::codec;
namespace tlv = orvane::common::lib::tlv;
namespace msg = orvane::gw::message;
namespace m6 = orvane::gw::message::message6;

std::vector<std::uint8_t> Data(std::size_t n, int seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return b;
}

m6::Request BigRequest() {
  m6::Request r{.TerminalID = *codec::NewTerminalID(std::vector<std::uint8_t>{'A', 'B', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12}),
                .LocalTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                .SenderInfo = m6::SenderInfo{.Name = "Quorvel", .SN = std::string(64, 'a'), .Version = "10.2.5"}};
  for (int i = 0; i < 64; ++i) {
    r.Files.push_back(m6::File{.Type = 1, .Version = 20, .Header = Data(200, i), .Body = Data(4096, i)});
  }
  return r;
}

void BM_RequestWriteAndFrame(benchmark::State& state) {
  const m6::Request r = BigRequest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    codec::BufferWriter body;
    r.Write(body);
    msg::Message6 m{.TlvTag = msg::RequestTag, .TlvBody = std::move(body.Bytes)};
    codec::BufferWriter out;
    m.Write(out);
    bytes = out.Bytes.size();
    benchmark::DoNotOptimize(out.Bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// What the exchange client does: the frame built in place, in one buffer.
void BM_RequestFrameInPlace(benchmark::State& state) {
  const m6::Request r = BigRequest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = r.Frame();
    bytes = frame->Bytes().size();
    benchmark::DoNotOptimize(frame->Buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The request framed, and read back and decoded by `decode` (the frame's value; the result is
// kept from the optimiser) once per iteration.
template <class Decode>
void ReadAndDecode(benchmark::State& state, Decode&& decode) {
  codec::BufferWriter body;
  BigRequest().Write(body);
  msg::Message6 out{.TlvTag = msg::RequestTag, .TlvBody = body.Bytes};
  codec::BufferWriter wire;
  out.Write(wire);
  for (auto _ : state) {
    codec::BytesReader r(wire.Bytes);
    msg::Message6 m;
    auto [n, err] = m.Read(r, -1, false);
    benchmark::DoNotOptimize(decode(m.TlvBody));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.Bytes.size()));
}

void BM_RequestReadAndDecode(benchmark::State& state) {
  ReadAndDecode(state, [](const std::vector<std::uint8_t>& value) {
    auto tree = tlv::Decode(value);
    m6::Request req;
    tlv::UTags unknown;
    return req.UnmarshalTLV(*tree, msg::RequestTag, unknown);
  });
}

// The gateway's way: the request element checked and decoded in place in the frame's value.
void BM_RequestReadAndDecodeInPlace(benchmark::State& state) {
  ReadAndDecode(state, [](const std::vector<std::uint8_t>& value) {
    auto root = tlv::DecodeView(msg::RequestTag, value);
    m6::Request req;
    tlv::UTagPairs unknown;
    return req.UnmarshalTLV(root->TVs, msg::RequestTag, unknown);
  });
}

void BM_FrameReadLarge(benchmark::State& state) {
  msg::Message6 out{.TlvTag = msg::ResponseTag, .TlvBody = Data(2097151, 1)};
  codec::BufferWriter wire;
  out.Write(wire);
  for (auto _ : state) {
    codec::BytesReader r(wire.Bytes);
    msg::Message6 m;
    auto [n, err] = m.Read(r, -1, false);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.Bytes.size()));
}

}  // namespace

BENCHMARK(BM_RequestWriteAndFrame);
BENCHMARK(BM_RequestFrameInPlace);
BENCHMARK(BM_RequestReadAndDecode);
BENCHMARK(BM_RequestReadAndDecodeInPlace);
BENCHMARK(BM_FrameReadLarge);
