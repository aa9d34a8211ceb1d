/*
 * Builds acknowledgement and sync-state frames, then opens them again to compare the plaintext
 * with what went in. Open deciphers the record and recomputes its digest, so a test that calls it
 * checks cipher, key use and hashing together before it looks at single fields. The 0400 tests
 * find those fields through the offsets in ack_layout.h, while the older frames are read as two
 * 8-byte halves. Refused input never gets as far as Open: there the whole error text is compared.
 */
#include "orvane/common/lib/codec/ack_frame.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "orvane/common/lib/bcd/packed_time.h"

namespace orvane::common::lib::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Opens a frame the way the card does: AES-128-ECB decryption of the record under the first 16
// key bytes, then the check of SHA-256(key || record) against the digest behind it.
Bytes Open(const Bytes& key, const Bytes& frame, std::size_t record_size) {
  EXPECT_EQ(frame.size(), record_size + 32);
  Bytes plain(record_size);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // The record is a whole number of 16-byte blocks and carries no padding. With padding left on,
  // OpenSSL would hold back the last block and try to strip padding bytes from it.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_DecryptUpdate(c, plain.data(), &n, frame.data(), static_cast<int>(record_size));
  EVP_DecryptFinal_ex(c, plain.data() + n, &fin);
  EVP_CIPHER_CTX_free(c);
  // The digest covers the whole shared key, not just the 16 bytes used for AES, and the plaintext
  // rather than the ciphertext.
  Bytes hashed = key;
  hashed.insert(hashed.end(), plain.begin(), plain.end());
  Bytes digest(32);
  unsigned int dn = 0;
  EVP_Digest(hashed.data(), hashed.size(), digest.data(), &dn, EVP_sha256(), nullptr);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), frame.begin() + record_size)) << "digest does not check";
  return plain;
}

Bytes Key() {
  // 64 distinct bytes, a0 to df. Being longer than the 16 AES bytes, the key exposes a builder
  // that hashes only the cipher part or enciphers under the wrong part.
  Bytes k(64);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}

Bytes Settings(const Bytes& record) { return Bytes(record.begin() + ACK_SETTINGS, record.begin() + ACK_SETTINGS + 8); }

const TerminalID kTid = *NewTerminalIDFromString("UZ123456789012");
const Bytes kSubject = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(CodecAckFrame, ReceiptAcknowledgementOpensAndChecks) {
  // The builder reads the clock itself here, so its stamp is bracketed by two readings. If the
  // packed time moves on during the call, the stamp may match either one.
  const auto before = bcd::PackTime(Clock::now());
  const auto frame = MakeServerAckMessageReceipt0400(Key(), kTid, kSubject, false, false, false);
  const auto after = bcd::PackTime(Clock::now());
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), kAckFrameSize);
  const Bytes rec = Open(Key(), *frame, kAckRecordSize);
  EXPECT_TRUE(std::equal(kTid.Bytes().begin(), kTid.Bytes().end(), rec.begin() + ACK_TERMINAL_ID));
  EXPECT_EQ(Bytes(rec.begin() + ACK_SUBJECT_ID, rec.begin() + ACK_SUBJECT_ID + 8), kSubject);
  EXPECT_EQ(Settings(rec), Bytes(8, 0));
  const Bytes time(rec.begin() + ACK_TIME, rec.end());
  EXPECT_TRUE(time == Bytes(before.begin(), before.end()) || time == Bytes(after.begin(), after.end()));
}

TEST(CodecAckFrame, SettingBytesOfEveryKind) {
  // One fixed time goes to every builder in the table, so a single packed value can be compared
  // with all the records.
  const auto t = Clock::now();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> want;
    errors::Result<Bytes> frame;
  };
  const Bytes k = Key();
  // The sync flags are positional: change_lock_state, lock, shrink, update time, POS unlock, fix,
  // maintenance. The setting bytes have another order, so the last flag lands in byte 2 and update
  // time in byte 7. "receipt keep lock", "zreport" and "sync none" pass lock as true without
  // change_lock_state, and byte 6 must still be 0.
  const Case cases[] = {
      {"receipt keep lock", {0, 0, 0, 0, 0, 0, 0, 0}, MakeServerAckMessageReceipt0400(k, kTid, kSubject, false, true, false, t)},
      {"receipt unlock fix", {0, 0, 0, 0, 0, FIX_CODE, UNLOCK_CODE, 0}, MakeServerAckMessageReceipt0400(k, kTid, kSubject, true, false, true, t)},
      {"receipt lock", {0, 0, 0, 0, 0, 0, LOCK_CODE, 0}, MakeServerAckMessageReceipt0400(k, kTid, kSubject, true, true, false, t)},
      {"zreport", {1, 0, 0, 0, 0, 0, 0, 0}, MakeServerAckMessageZReport0400(k, kTid, kSubject, false, true, t)},
      {"zreport lock", {1, 0, 0, 0, 0, 0, LOCK_CODE, 0}, MakeServerAckMessageZReport0400(k, kTid, kSubject, true, true, t)},
      {"sync none", {0, 0, 0, 0, 0, 0, 0, 0}, MakeServerSyncState0400(k, kTid, kSubject, false, true, false, false, false, false, false, t)},
      {"sync all",
       {0, 0, MAINTENANCE_CODE, POS_UNLOCK_CODE, SHRINK_CODE, FIX_CODE, LOCK_CODE, UPDATE_TIME_CODE},
       MakeServerSyncState0400(k, kTid, kSubject, true, true, true, true, true, true, true, t)},
      {"sync unlock shrink", {0, 0, 0, 0, SHRINK_CODE, 0, UNLOCK_CODE, 0}, MakeServerSyncState0400(k, kTid, kSubject, true, false, true, false, false, false, false, t)},
      {"sync maintenance", {0, 0, MAINTENANCE_CODE, 0, 0, 0, 0, 0}, MakeServerSyncState0400(k, kTid, kSubject, false, false, false, false, false, false, true, t)},
      {"sync pos unlock time", {0, 0, 0, POS_UNLOCK_CODE, 0, 0, 0, UPDATE_TIME_CODE}, MakeServerSyncState0400(k, kTid, kSubject, false, false, false, true, true, false, false, t)},
  };
  const auto packed = bcd::PackTime(t);
  for (const auto& c : cases) {
    ASSERT_TRUE(c.frame.has_value()) << c.name;
    const Bytes rec = Open(k, *c.frame, kAckRecordSize);
    EXPECT_EQ(Settings(rec), c.want) << c.name;
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), rec.begin() + ACK_TIME)) << c.name;
  }
  // The guard codes are distinct and non-zero.
  for (std::uint8_t code : {MAINTENANCE_CODE, POS_UNLOCK_CODE, SHRINK_CODE, LOCK_CODE}) EXPECT_NE(code, 0);
  // Both codes share setting byte 6, so equal values would make locking and unlocking the same
  // request.
  EXPECT_NE(LOCK_CODE, UNLOCK_CODE);
}

TEST(CodecAckFrame, OlderFramesAndTheReversedZReportVariant) {
  const Bytes k = Key();
  const auto plain = MakeServerAckMessage(k, kTid, kSubject);
  ASSERT_TRUE(plain.has_value());
  // The older record is a single AES block, so the frame is 16 + 32 = 48 bytes.
  const Bytes rec = Open(k, *plain, 16);
  EXPECT_TRUE(std::equal(kTid.Bytes().begin(), kTid.Bytes().end(), rec.begin()));
  EXPECT_EQ(Bytes(rec.begin() + 8, rec.end()), kSubject);

  const auto z = MakeServerAckMessageForZReport(k, kTid, kSubject);
  ASSERT_TRUE(z.has_value());
  // Open hashes the bytes exactly as deciphered, so its digest check passes only if the builder
  // reversed the plaintext before hashing as well as before enciphering.
  const Bytes zrec = Open(k, *z, 16);
  EXPECT_EQ(zrec.front(), kSubject.back());  // the subject's last byte first
  EXPECT_EQ(zrec.back(), 'U');               // the terminal id's first letter last
  EXPECT_EQ(Bytes(zrec.rbegin(), zrec.rend()), rec);
}

TEST(CodecAckFrame, BadInputIsRefusedWithoutShowingTheKey) {
  const Bytes k = Key();
  // One byte below the 16-byte minimum.
  const Bytes short_key(15, 0x77);
  struct Case {
    errors::Result<Bytes> r;
    const char* text;
  };
  // Each case spoils one argument and leaves the others valid, so the text shows which check
  // refused it. The subject is tried both too short and too long, since its size must be exactly
  // 8. Comparing the entire message also proves that no key bytes are added to it.
  const Case cases[] = {
      {MakeServerAckMessage(short_key, kTid, kSubject), "bad shared key size 15, it should be at least 16"},
      {MakeServerAckMessageReceipt0400(short_key, kTid, kSubject, false, false, false), "bad shared key size 15, it should be at least 16"},
      {MakeServerAckMessageZReport0400(k, TerminalID(), kSubject, false, false), "bad terminal id value size 0, it should be 8"},
      {MakeServerSyncState0400(k, kTid, Bytes(7, 1), false, false, false, false, false, false, false), "bad subject size 7, it should be 8"},
      {MakeServerAckMessageForZReport(k, kTid, Bytes(16, 1)), "bad subject size 16, it should be 8"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r.has_value()) << c.text;
    EXPECT_EQ(c.r.error().Text(), c.text);
  }
  // Exactly 16 key bytes are enough.
  EXPECT_TRUE(MakeServerAckMessage(Bytes(16, 1), kTid, kSubject).has_value());
}

}  // namespace
}  // namespace orvane::common::lib::codec
