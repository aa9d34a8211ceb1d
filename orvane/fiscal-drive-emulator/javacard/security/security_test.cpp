/*
 * Checks the digest, random and key objects through their factory functions, including ranges that
 * are too short or lie outside the array. Guard bytes around the output show that nothing is
 * written beyond the requested range. Expected values are written as hex text and converted by
 * Hex.
 */
#include "orvane/fiscal-drive-emulator/javacard/security/security.h"

#include <gtest/gtest.h>

namespace orvane::fiscal_drive_emulator::javacard::security {
namespace {

Bytes Hex(std::string_view h) {
  Bytes b;
  // Reads two digits at a time; a last unpaired digit is ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// SHA-256 of "abc" (FIPS 180-4 example).
const Bytes kAbcDigest = Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

TEST(SecurityDigest, PiecewiseInputAndShortOutput) {
  auto md = NewSHA256();
  const Bytes in{'x', 'a', 'b', 'c', 'y'};
  // Adds "a", then nothing, and DoFinal adds "bc", so the message is "abc" without the x and y
  // around it.
  md->Update(in, 1, 1);
  md->Update(in, 2, 0);
  Bytes out(32);
  EXPECT_EQ(md->DoFinal(in, 2, 2, out, 0), 32);
  EXPECT_EQ(out, kAbcDigest);
  // The pending input is emptied by DoFinal: the next digest starts afresh.
  Bytes small(12, 0xEE);
  EXPECT_EQ(md->DoFinal(in, 1, 3, small, 2), 32);  // 10 bytes of room
  EXPECT_EQ(Bytes(small.begin() + 2, small.end()), Bytes(kAbcDigest.begin(), kAbcDigest.begin() + 10));
  EXPECT_EQ(small[0], 0xEE);
  // Without the Reset, these five bytes would come before "abc" and change the digest.
  md->Update(in, 0, 5);
  md->Reset();
  md->DoFinal(in, 1, 3, out, 0);
  EXPECT_EQ(out, kAbcDigest);
  EXPECT_THROW(md->Update(in, 3, 3), lang::Failure);
  // Offset 33 is past the end of the 32-byte output; 32 would be accepted with no room to write.
  EXPECT_THROW(md->DoFinal(in, 0, 1, out, 33), lang::Failure);
}

TEST(SecurityRandom, FillsOnlyTheRangeAndRefusesOutside) {
  for (std::uint8_t alg : {ALG_PSEUDO_RANDOM, ALG_SECURE_RANDOM}) {
    auto rd = NewRandomData(alg);
    Bytes b(64, 0);
    // Fills bytes 8 to 55, leaving 8 zero bytes on each side as guards.
    rd->GenerateData(b, 8, 48);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), Bytes(8, 0));
    EXPECT_EQ(Bytes(b.begin() + 56, b.end()), Bytes(8, 0));
    EXPECT_NE(Bytes(b.begin() + 8, b.begin() + 56), Bytes(48, 0));
    // 60 + 5 = 65 exceeds the 64 bytes by one.
    EXPECT_THROW(rd->GenerateData(b, 60, 5), lang::Failure);
    EXPECT_THROW(rd->GenerateData(b, -1, 1), lang::Failure);
  }
}

TEST(SecurityAESKey, SetGetClearWithShortRanges) {
  auto k = NewAESKey(16);
  const Bytes src = Hex("000102030405060708090a0b0c0d0e0f1011");
  k->SetKey(src, 2);  // 16 bytes from offset 2
  Bytes out(20, 0xAA);
  EXPECT_EQ(k->GetKey(out, 0), 16);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(src.begin() + 2, src.end()));
  Bytes small(5, 0);
  EXPECT_EQ(k->GetKey(small, 1), 16);  // only 4 bytes fit
  // The byte before offset 1 stays 0, followed by the first four key bytes, 02 to 05.
  EXPECT_EQ(small, Hex("0002030405"));
  k->SetKey(Bytes{0xFF, 0xFE}, 0);  // fewer bytes than the key: only those change
  k->GetKey(out, 0);
  // The third byte is still 04 from the first SetKey.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Hex("fffe04"));
  k->ClearKey();
  EXPECT_EQ(k->GetKey(out, 0), 16);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(16, 0));
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::javacard::security
