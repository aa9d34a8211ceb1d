/*
 * Tests the hash against published digests read from a vector file, against libgcrypt on random
 * messages, and against itself when the input arrives in pieces. Sum yields digests in the reverse
 * of the published byte order, so most comparisons pass through Reversed first. The S-boxes for
 * the vectors are read from the same source, which also confirms the built-in CryptoPro table.
 */
#include "orvane/common/lib/crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "orvane/common/lib/crypto/uzdst/testing/gcrypt_oracle.h"
#include "orvane/common/lib/crypto/uzdst/testing/vectors.h"

namespace orvane::common::lib::crypto::uzdst::digest::uzdst11062009a2 {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace t = ::orvane::common::lib::crypto::uzdst::testing;

Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// Hashes the message in one write on a fresh object, and checks on the way that Write reports the
// full length, including zero.
Bytes HashOf(const Sbox& sbox, const Bytes& msg) {
  Hash h = New(sbox);
  EXPECT_EQ(h.Write(msg), msg.size());
  return h.Sum();
}

// Long inputs are stored as a unit and a count: msg 61 with repeat 3 gives the bytes 61 61 61.
// Without a repeat field the unit is taken once.
Bytes Message(const t::VectorRecord& r) {
  const Bytes unit = t::Unhex(r.Get("msg"));
  const int repeat = r.Has("repeat") ? std::stoi(r.Get("repeat")) : 1;
  Bytes msg;
  for (int i = 0; i < repeat; ++i) msg.insert(msg.end(), unit.begin(), unit.end());
  return msg;
}

// Reads the fields row0 to row7, each holding 16 hexadecimal values separated by white space, into
// a table indexed by row and then nibble.
Sbox SboxFromFile(const std::string& group) {
  const auto recs = t::VectorGroup(group);
  EXPECT_EQ(recs.size(), 1u);
  Sbox s{};
  for (int row = 0; row < 8; ++row) {
    // at() throws when the group is empty, since the EXPECT above records a failure without
    // stopping.
    std::istringstream in(recs.at(0).Get("row" + std::to_string(row)));
    for (int i = 0; i < 16; ++i) {
      std::string v;
      in >> v;
      s[row][i] = static_cast<std::uint8_t>(std::stoi(v, nullptr, 16));
    }
  }
  return s;
}

TEST(Uzdst11062009a2Vectors, EmptyMessageIsPublishedValueReversed) {
  EXPECT_EQ(t::Hex(HashOf(SboxCryptoPro, {})), "c056d64c2383c44a58139c9b560111ac133e43fb840f838714840ca33c5f1e98");
}

TEST(Uzdst11062009a2Vectors, CryptoProVectorsAreReversedPublishedDigests) {
  // Compares the table itself first, so that a mistyped entry shows up here and not merely as
  // wrong digests.
  EXPECT_EQ(SboxFromFile("sbox id-GostR3411-94-CryptoProParamSet"), SboxCryptoPro);
  const auto recs = t::VectorGroup("gostr3411-94 sbox=id-GostR3411-94-CryptoProParamSet");
  ASSERT_EQ(recs.size(), 12u);  // includes 31, 32 and 33 bytes
  for (const auto& r : recs) {
    const Bytes msg = Message(r);
    EXPECT_EQ(t::Hex(Reversed(HashOf(SboxCryptoPro, msg))), r.Get("digest")) << msg.size() << " bytes";
  }
}

TEST(Uzdst11062009a2Vectors, StandardExamplesWithTheTestSbox) {
  const Sbox test = SboxFromFile("sbox id-GostR3411-94-TestParamSet");
  const auto recs = t::VectorGroup("gostr3411-94 sbox=id-GostR3411-94-TestParamSet");
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    const Bytes sum = HashOf(test, Message(r));
    EXPECT_EQ(t::Hex(Reversed(sum)), r.Get("digest"));
    // The rfc_printed field has the same byte order as Sum, so no reversal is applied here.
    EXPECT_EQ(t::Hex(sum), r.Get("rfc_printed"));
  }
}

TEST(Uzdst11062009a2Stream, SumKeepsStateAndWritingContinues) {
  Bytes msg(100);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const Bytes whole = HashOf(SboxCryptoPro, msg);

  Hash h = New(SboxCryptoPro);
  // 33 bytes are one whole block and one pending byte, so Sum has to pad a partial block without
  // disturbing the pending data.
  h.Write(std::span(msg).first(33));
  const Bytes first = h.Sum();
  EXPECT_EQ(h.Sum(), first);  // Sum twice
  EXPECT_EQ(first, HashOf(SboxCryptoPro, Bytes(msg.begin(), msg.begin() + 33)));
  // Of these 67 bytes, 31 complete the pending block, 32 form a block of their own and 4 remain
  // pending.
  h.Write(std::span(msg).subspan(33));  // Write after Sum continues the message
  EXPECT_EQ(h.Sum(), whole);

  // Sum appends to its argument.
  const Bytes prefix = {1, 2, 3};
  Bytes appended = h.Sum(prefix);
  EXPECT_EQ(Bytes(appended.begin(), appended.begin() + 3), prefix);
  EXPECT_EQ(Bytes(appended.begin() + 3, appended.end()), whole);

  // Every split of the data into two writes gives the same digest; Reset starts afresh.
  for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
    // Needed on each pass because the object still holds the previous message. Cuts 0 and 100 make
    // one of the writes empty.
    h.Reset();
    h.Write(std::span(msg).first(cut));
    h.Write(std::span(msg).subspan(cut));
    ASSERT_EQ(h.Sum(), whole) << cut;
  }
}

TEST(Uzdst11062009a2Oracle, RandomMessagesAgreeWithLibgcrypt) {
  std::mt19937_64 rng(11);
  // Lengths go up one at a time to 70, covering the edges at 32 and 64 bytes, then in steps of 13
  // up to 291.
  for (std::size_t len = 0; len <= 300; len += (len < 70 ? 1 : 13)) {
    Bytes msg(len);
    for (auto& c : msg) c = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(Reversed(HashOf(SboxCryptoPro, msg)), t::GcryptHash(msg)) << len;
  }
  // 65536 bytes are exactly 2048 blocks, so nothing is left pending when the digest is taken.
  Bytes big(1 << 16);
  for (auto& c : big) c = static_cast<std::uint8_t>(rng());
  EXPECT_EQ(Reversed(HashOf(SboxCryptoPro, big)), t::GcryptHash(big));
}

}  // namespace
}  // namespace orvane::common::lib::crypto::uzdst::digest::uzdst11062009a2
