/*
 * Checks the relay framing in memory: round trips at the size limits, the two kinds of stream end,
 * and how many reads and writes a frame costs. Small stream doubles count the calls, since a frame
 * sent in pieces or read in extra steps would still carry the right bytes. Read and FrameReader
 * get the same truncated inputs and must report the same errors.
 */
#include "quorvel/smartcard/relay/frame.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::smartcard::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A writer that counts its calls.
struct CountingWriter : codec::BufferWriter {
  codec::IOResult Write(std::span<const std::uint8_t> b) override {
    ++calls;
    return codec::BufferWriter::Write(b);
  }
  int calls = 0;
};

TEST(RelayFrame, EncodeReadAndLimits) {
  // 0 and 255 are the smallest and largest lengths one byte can hold; 256 is tried below and must
  // fail before the writer is called.
  for (std::size_t n : {0u, 1u, 5u, 255u}) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    CountingWriter w;
    ASSERT_TRUE(Write(w, payload).has_value());
    EXPECT_EQ(w.calls, 1);  // one piece
    ASSERT_EQ(w.Bytes.size(), n + 1);
    EXPECT_EQ(w.Bytes[0], n);
    codec::BytesReader r(w.Bytes);
    auto back = Read(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, payload);
    EXPECT_EQ(r.Len(), 0u);  // nothing read past the frame
  }
  EXPECT_EQ(*Encode(Bytes{0x80, 0xCA, 0x9F, 0x7F, 0x00}), (Bytes{0x05, 0x80, 0xCA, 0x9F, 0x7F, 0x00}));

  CountingWriter w;
  auto tooLong = Write(w, Bytes(256));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Text(), "card relay frame of 256 bytes is too long, at most 255 bytes");
  EXPECT_EQ(w.calls, 0);  // nothing written
}

TEST(RelayFrame, EndsOfStream) {
  // An empty stream is a clean end. A lone 0x02 promises two bytes and brings none, and 0x02 0x90
  // brings one, so both are cut frames.
  struct Case {
    Bytes in;
    const char* err;
  } cases[] = {
      {{}, "EOF"},
      {{0x02}, "unexpected EOF"},
      {{0x02, 0x90}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    codec::BytesReader r(c.in);
    auto f = Read(r);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Text(), c.err) << c.in.size();
    codec::BytesReader again(c.in);
    FrameReader frames(again);
    auto g = frames.Next();
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().Text(), c.err) << c.in.size();
  }
}

// A stream that hands its bytes out in the given pieces, one piece per read, and counts reads.
class PieceReader : public codec::Reader {
 public:
  explicit PieceReader(std::vector<Bytes> pieces) : pieces_(std::move(pieces)) {}
  codec::IOResult Read(std::span<std::uint8_t> buf) override {
    ++reads;
    if (next_ == pieces_.size()) return {0, codec::ErrEOF()};
    Bytes& p = pieces_[next_];
    // A buffer smaller than the piece takes its front part; the rest stays for the next read, and
    // next_ moves on only once the piece is used up.
    const std::size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.begin(), n, buf.begin());
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    if (p.empty()) ++next_;
    return {n, errors::Error()};
  }
  int reads = 0;

 private:
  std::vector<Bytes> pieces_;
  std::size_t next_ = 0;
};

TEST(RelayFrame, FrameReaderTakesWhatHasArrivedInOneRead) {
  const Bytes atr = {0x3B, 0x80};
  const Bytes ok = {0x90, 0x00};
  Bytes big(255);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  auto frame = [](const Bytes& p) { return *Encode(p); };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // 256 bytes with the length byte. The split at 100 below therefore costs this frame two reads,
  // four in all with the two small frames.
  const Bytes fb = frame(big);
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    // In "two frames in one piece" the second call finds its frame in the buffer, so three frames
    // take two reads. "All in one piece" is 3 + 3 + 256 = 262 bytes, which fits the 512-byte
    // buffer in one read.
    int reads;  // for the three frames
  } cases[] = {
      {"each frame whole", {frame(atr), frame(ok), frame(big)}, 3},
      {"length byte apart", {{0x02}, {0x3B, 0x80}, frame(ok), frame(big)}, 4},
      {"payload in pieces", {frame(atr), frame(ok), Bytes(fb.begin(), fb.begin() + 100), Bytes(fb.begin() + 100, fb.end())},
       4},
      {"two frames in one piece", {cat({frame(atr), frame(ok)}), frame(big)}, 2},
      {"all in one piece", {cat({frame(atr), frame(ok), frame(big)})}, 1},
      {"empty frames", {{0x00}, {0x00}, {0x00}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReader r(c.pieces);
    FrameReader frames(r);
    std::vector<Bytes> got;
    for (int i = 0; i < 3; ++i) {
      auto f = frames.Next();
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      got.push_back(*f);
    }
    if (c.pieces.size() == 3 && c.pieces[0] == Bytes{0x00}) {
      EXPECT_EQ(got, (std::vector<Bytes>{{}, {}, {}}));
    } else {
      EXPECT_EQ(got, (std::vector<Bytes>{atr, ok, big}));
    }
    // Compared before the closing Next, which reads once more to find the end of the stream.
    EXPECT_EQ(r.reads, c.reads);
    auto end = frames.Next();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Text(), "EOF");
  }
}

}  // namespace
}  // namespace quorvel::smartcard::relay
