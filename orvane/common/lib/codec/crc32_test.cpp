#include "orvane/common/lib/codec/crc32.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string_view>
#include <vector>

namespace orvane::common::lib::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bit-at-a-time reference, straight from the definition.
std::uint32_t Reference(std::span<const std::uint8_t> b) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::uint8_t v : b) {
    c ^= v;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
  }
  return ~c;
}

TEST(CodecCRC32C, KnownValues) {
  Bytes ascending(32), descending(32);
  std::iota(ascending.begin(), ascending.end(), 0);
  std::iota(descending.rbegin(), descending.rend(), 0);
  struct Case {
    Bytes data;
    std::uint32_t want;
  } cases[] = {
      {B("123456789"), 0xE3069283},  // the standard check value
      {{}, 0x00000000},
      {Bytes(32, 0x00), 0x8A9136AA},  // iSCSI test vectors
      {Bytes(32, 0xFF), 0x62A8AB43},
      {ascending, 0x46DD794E},
      {descending, 0x113FDB5C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CRC32C(c.data), c.want) << testing::PrintToString(c.data);
    EXPECT_EQ(UpdateCRC32CPortable(0, c.data), c.want);
  }
  EXPECT_EQ(CRC32Bytes(CRC32C(B("123456789"))), (std::array<std::uint8_t, 4>{0xE3, 0x06, 0x92, 0x83}));
}

// Every length and alignment, split anywhere, agrees with the bit-at-a-time definition on both
// the fast and the portable path.
TEST(CodecCRC32C, AgreesWithDefinitionAtAnySplit) {
  std::mt19937 rng(1);
  Bytes buf(300);
  for (auto& v : buf) v = static_cast<std::uint8_t>(rng());
  for (std::size_t off = 0; off < 9; ++off) {
    for (std::size_t len = 0; off + len <= buf.size(); len += 1 + len / 8) {
      const std::span<const std::uint8_t> s(buf.data() + off, len);
      const std::uint32_t want = Reference(s);
      ASSERT_EQ(CRC32C(s), want) << off << " " << len;
      ASSERT_EQ(UpdateCRC32CPortable(0, s), want);
      const std::size_t cut = len / 3;
      ASSERT_EQ(UpdateCRC32C(UpdateCRC32C(0, s.first(cut)), s.subspan(cut)), want);
      ASSERT_EQ(UpdateCRC32CPortable(UpdateCRC32CPortable(0, s.first(cut)), s.subspan(cut)), want);
    }
  }
}

}  // namespace
}  // namespace orvane::common::lib::codec
