/*
 * Checks the key service against a separate OpenSSL computation and against the emulated drive,
 * then its refusals, fixed answers and logging, and last the drive state. The helpers turn keys
 * into the hex text the service takes, list an error's context messages, and compute the expected
 * digest. Each test builds its own objects from the default test keys, so the tests share no state
 * and can run in any order.
 */
#include "orvane/test-server/service/key_service.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/testkeys/openssl_curve_test.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"

namespace orvane::test_server::service {
namespace {

namespace testkeys = ::orvane::common::lib::testkeys;
namespace emu = ::orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace codec = ::orvane::common::lib::codec;
using Bytes = std::vector<std::uint8_t>;

std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The context messages of an error's call log, newest last.
std::vector<std::string> Contexts(const errors::Error& e) {
  std::vector<std::string> out;
  // Calls logged without a message are skipped, so the last entry is the newest context that was
  // really given.
  for (const auto& l : e->CallLog)
    if (!l.Message.empty()) out.push_back(l.Message);
  return out;
}

Bytes Sha(const Bytes& b) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(b.data(), b.size(), out.data());
  return out;
}

// The operator's derivation pairs with the emulated drive: the point equals OpenSSL's, the seed
// is its digest, and a sync frame under it unlocks the emulated drive.
TEST(ServiceKeyService, PairsWithEmulatedDrive) {
  KeyService ks;
  auto k = ks.GenerateDHKey(Hex(testkeys::DrivePublicKey), "0000");
  ASSERT_TRUE(k) << k.error().Text();
  testkeys::OpenSSLCurve oracle;
  EXPECT_EQ(k->DHkey, oracle.Mul(testkeys::OperatorPrivateKey, testkeys::DrivePublicKey));
  EXPECT_EQ(k->Seed, Sha(k->DHkey));
  auto again = ks.GenerateDHKey(Hex(testkeys::DrivePublicKey), "other id");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->DHkey, k->DHkey);
  EXPECT_EQ(again->Seed, k->Seed);

  emu::EmulatedDrive d;
  // The frame takes the drive's own terminal id, challenge and clock, so the drive has to exist
  // before the frame is made.
  auto frame = codec::MakeServerSyncState0400(k->DHkey, d.TID(), d.FM().SyncChallenge, true, false, false, true, false,
                                              false, false, emu::Clock::time_point(d.now));
  ASSERT_TRUE(frame);
  // 0x9000 is the smart-card status word for success.
  EXPECT_EQ(d.SW(emu::Cmd(0x11, 0, 0, *frame)), 0x9000);
}

// Shared points whose coordinates begin with zero bytes keep 32 bytes per coordinate.
TEST(ServiceKeyService, LeadingZeroCoordinateKeepsItsWidth) {
  KeyService ks;
  testkeys::OpenSSLCurve oracle;
  bool found = false;
  // Tries scalars ending in 5a 01, 5a 02 and so on up to 5a fe, and stops at the first hit. The
  // bound matters for the type too: with `<= 255` the one-byte counter would wrap to 0, and a
  // search without a hit would not end.
  for (std::uint8_t i = 1; i < 255 && !found; ++i) {
    Bytes scalar(32, 0);
    scalar[31] = i;
    scalar[30] = 0x5a;
    const Bytes drive = oracle.Mul(scalar);
    const Bytes want = oracle.Mul(testkeys::OperatorPrivateKey, drive);
    // Byte 0 opens X and byte 32 opens Y. A candidate with neither of them zero says nothing about
    // padding; with one, a dropped zero would leave 63 bytes and fail the comparison.
    if (want[0] != 0 && want[32] != 0) continue;
    found = true;
    auto got = ks.GenerateDHKey(Hex(drive), "0000");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->DHkey, want);
  }
  // Without this check the test would pass having compared nothing.
  EXPECT_TRUE(found) << "no point with a leading zero byte among the candidates";
}

TEST(ServiceKeyService, BadDriveKeys) {
  KeyService ks;
  const std::string good = Hex(testkeys::DrivePublicKey);
  // An empty `reason` means that just the context is checked. `good` has 128 digits: cutting one
  // leaves an odd 127, while cutting two gives 63 bytes and adding "00" gives 65, both valid hex
  // that gets past decoding and fails on length.
  struct Case {
    std::string key;
    std::string context, reason;
  } cases[] = {
      {good.substr(1), "failed to decode public key", "odd length hex string"},
      {good.substr(0, 126) + "zz", "failed to decode public key", ""},
      {"", "failed to generate dh key", "Invalid public key length"},
      {good.substr(0, 126), "failed to generate dh key", "Invalid public key length"},
      {good + "00", "failed to generate dh key", "Invalid public key length"},
  };
  for (const auto& c : cases) {
    auto r = ks.GenerateDHKey(c.key, "0000");
    ASSERT_FALSE(r) << c.key;
    const auto ctx = Contexts(r.error());
    ASSERT_FALSE(ctx.empty());
    // The newest context is the one `GenerateDHKey` adds, which tells a decoding failure from a
    // derivation failure.
    EXPECT_EQ(ctx.back(), c.context) << c.key;
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error().Text(), c.reason);
    }
  }
}

TEST(ServiceKeyService, FixedAnswersAndTraceLine) {
  KeyService ks;
  EXPECT_EQ(*ks.GenerateNewKey(), "0000");
  EXPECT_EQ(*ks.ListKeyIDs(), std::vector<std::string>{"0000"});
  EXPECT_TRUE(ks.GetPublicKey("0000")->empty());
  EXPECT_TRUE(ks.VerifyAllKeys()->empty());
  EXPECT_TRUE(*ks.VerifyKey("x"));

  ::orvane::common::lib::logger::logtest::Lines lines;
  // Runs once `lines` exists, so that the trace of this derivation is captured.
  ASSERT_TRUE(ks.GenerateSecretKey("0000", testkeys::DrivePublicKey));
  const auto traces = lines.Get("trace");
  // An assertion that ends the test, because the next check indexes the first entry.
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_TRUE(traces[0].starts_with("server public key: ")) << traces[0];
  const std::string text = lines.Text();
  EXPECT_EQ(text.find(Hex(testkeys::OperatorPrivateKey)), std::string::npos) << "private key logged";
}

TEST(ServiceFmStateHandler, SameFixedStateForEveryTerminal) {
  FmStateHandler h;
  for (std::string_view tid : {"AB000000000001", "", "ZZ999999999999"}) {
    auto s = h.HandleStateInfo(tid);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->State, 1);
    EXPECT_EQ(s->KeyType, 9);
    EXPECT_EQ(s->ServerKeyID, "0000");
    EXPECT_EQ(s->AppletVersion, 0x0400);
    EXPECT_TRUE(s->Policy.empty());
    EXPECT_EQ(s->PublicKey, Hex(testkeys::DrivePublicKey));
    EXPECT_EQ(s->PublicKey.size(), 128u);
  }
  h.HandleStateFlush("AB000000000001");
  // The state's key is what the key service pairs with.
  KeyService ks;
  // The handler's hex text goes in unchanged, which ties its digit order to what `GenerateDHKey`
  // decodes.
  EXPECT_TRUE(ks.GenerateDHKey(h.HandleStateInfo("x")->PublicKey, "0000"));
}

}  // namespace
}  // namespace orvane::test_server::service
