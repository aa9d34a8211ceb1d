#include "quorvel/smartcard/relay/frame.h"

#include <gtest/gtest.h>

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
  }
}

}  // namespace
}  // namespace quorvel::smartcard::relay
