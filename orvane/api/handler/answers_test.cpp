/*
 * Tests the answers to sign queries and state syncs against an emulated drive and a test key
 * service. For queries, the drive registers a receipt and its own sign is sent back whole, altered
 * or cut short. For syncs, the returned frame is decrypted and its settings bytes compared, and in
 * the last test the drive itself takes the frames. A counter in the key service shows whether a
 * request was refused before or after the key derivation, and captured log lines show what was
 * reported.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "orvane/api/handler/fm_state.h"
#include "orvane/api/handler/handler.h"
#include "orvane/common/lib/codec/ack_layout.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/test-server/service/key_service.h"
#include "orvane/test-server/service/local_bus.h"
#include "orvane/common/lib/testenv/zone.h"

namespace orvane::api::handler {
namespace {

using namespace std::chrono_literals;
namespace bus = ::orvane::bus::bus;
namespace codec = ::orvane::common::lib::codec;
namespace secret = ::orvane::common::lib::secret;
namespace errors = ::orvane::common::lib::errors;
namespace service = ::orvane::test_server::service;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace emu = ::orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace testkeys = ::orvane::common::lib::testkeys;
using Bytes = std::vector<std::uint8_t>;

// The process's zone pinned while in scope: packed times are wall clocks of the local zone.
using PinnedZone = ::orvane::common::lib::testenv::PinnedZone;

// Gives two lower-case digits per byte, high half first (0x0a becomes "0a"), so the result can be
// compared with the handler's "%x" log text.
std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The test key service, counting its derivations.
class CountingKeys : public secret::KeyService {
 public:
  // Tests compare this with an expected count: 0 means that the request was refused before any key
  // was asked for.
  std::atomic<int> calls{0};
  errors::Result<secret::DHKey> GenerateDHKey(std::string_view pk, std::string_view id) override {
    // Counted before the inner call, so a derivation that fails counts too; the cases with an
    // empty or non-hex key expect 1.
    ++calls;
    return inner_.GenerateDHKey(pk, id);
  }
  errors::Result<std::string> GenerateNewKey() override { return inner_.GenerateNewKey(); }
  errors::Result<std::vector<std::uint8_t>> GenerateSecretKey(std::string_view id,
                                                              std::span<const std::uint8_t> pk) override {
    return inner_.GenerateSecretKey(id, pk);
  }
  errors::Result<std::vector<std::uint8_t>> GetPublicKey(std::string_view id) override { return inner_.GetPublicKey(id); }
  errors::Result<std::vector<std::string>> ListKeyIDs() override { return inner_.ListKeyIDs(); }
  errors::Result<std::vector<secret::VerifyResult>> VerifyAllKeys() override { return inner_.VerifyAllKeys(); }
  errors::Result<bool> VerifyKey(std::string_view id) override { return inner_.VerifyKey(id); }

 private:
  service::KeyService inner_;
};

// A key service whose shared key is too short for a frame.
class ShortKeys : public CountingKeys {
 public:
  // Replaces the counting override without calling it, so `calls` stays 0 for this service.
  errors::Result<secret::DHKey> GenerateDHKey(std::string_view, std::string_view) override {
    // The shared key has 15 bytes, one less than an AES-128 key needs. The derivation itself
    // succeeds, which leaves the refusal to the handler's own length check.
    return secret::DHKey{Bytes(15, 1), Bytes(32, 2)};
  }
};

const std::string kDriveKey = Hex(testkeys::DrivePublicKey);
constexpr const char* kAddr = "10.0.0.5:40000";

// The two handler methods tested here read the terminal id and the first file's header; version
// and type only make the request complete.
bus::Request OneFile(const std::string& tid, bus::FileType type, Bytes header) {
  bus::Request r;
  r.Version = 6;
  r.TerminalID = tid;
  r.Files.push_back(bus::File{.Type = type, .Version = 0, .Header = std::move(header)});
  return r;
}

// Without `ack` the list stays empty, which differs from a list with one default entry. Responses
// are compared as a whole, so an unexpected acknowledgement fails the test.
bus::Response Want(std::uint8_t statusCode, std::optional<bus::AckFile> ack) {
  bus::Response r;
  r.StatusInfo = bus::StatusInfo{.StatusCode = statusCode};
  if (ack) r.AckFiles.push_back(*ack);
  return r;
}
const bus::Response kConfirmed = Want(0, bus::AckFile{});
// The request itself was handled (status code 0), but its file was not confirmed (acknowledgement
// status 2).
const bus::Response kUnconfirmed = Want(0, bus::AckFile{.Status = 2});
const bus::Response kKeyFailed = Want(11, std::nullopt);

// Opens a frame as the drive does (AES-128-ECB under the first 16 key bytes, digest of the
// whole key and the record checked) and returns the 32-byte record.
Bytes OpenFrame(const Bytes& key, const Bytes& frame) {
  EXPECT_EQ(frame.size(), codec::kAckFrameSize);
  // EXPECT does not stop the function, and the copies below would read past a short frame. The
  // empty result makes the caller's size assertion fail instead.
  if (frame.size() != codec::kAckFrameSize) return {};
  Bytes plain(codec::kAckRecordSize);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // The record is whole cipher blocks without padding. With padding left on, OpenSSL would hold
  // back the last block and try to check padding bytes that are not there.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_DecryptUpdate(c, plain.data(), &n, frame.data(), static_cast<int>(codec::kAckRecordSize));
  EVP_DecryptFinal_ex(c, plain.data() + n, &fin);
  EVP_CIPHER_CTX_free(c);
  // The bytes after the record must be the SHA-256 of the key followed by the decrypted record, so
  // a wrong key or a changed record shows up here.
  EXPECT_EQ(Bytes(frame.begin() + codec::kAckRecordSize, frame.end()), emu::Sha256(emu::Cat({key, plain})))
      << "digest does not check";
  return plain;
}

// Cuts the settings field out of a decrypted record, which must have its full size; callers check
// that first.
Bytes Settings(const Bytes& record) {
  return Bytes(record.begin() + codec::ACK_SETTINGS, record.begin() + codec::ACK_SETTINGS + codec::kAckFieldSize);
}

// Made anew for each case, so the derivation counter starts at 0. The fixture keeps its own
// pointer to the service because the test reads the counter after the handler has used it.
struct Fixture {
  std::shared_ptr<CountingKeys> keys = std::make_shared<CountingKeys>();
  MessageRequestHandler h{.fks = keys};
};

// A receipt registered on the emulated drive, confirmed by its sequence number, time and sign,
// in a zone other than UTC.
TEST(HandlerQuery, AnswersByTheDrivesOwnSign) {
  PinnedZone zone("Asia/Tashkent");
  emu::EmulatedDrive d;
  // 0x9000 is the smart card status word for success; the drive has to be unlocked and opened
  // before it registers sales.
  ASSERT_EQ(d.Unlock(), 0x9000);
  ASSERT_EQ(d.Open(), 0x9000);
  ASSERT_EQ(emu::SWOf(d.Sale()), 0x9000);  // a first receipt, so the one asked about is number 2
  const emu::Block block{.time = d.Tick(), .cash = 12345, .vat = 1323};
  const auto reg = d.drive->RegisterReceipt(block.Bytes_());
  ASSERT_TRUE(reg.Record) << reg.Record.error().Text();
  ASSERT_EQ(reg.Record->ReceiptSeq, 2u);
  // The query must carry the time the drive signed, so the recorded time is first shown to pack to
  // the same bytes as the one sent.
  ASSERT_EQ(emu::Packed(*reg.Record->Time), emu::Packed(block.time));
  const Bytes sign = reg.Record->FiscalSign;
  ASSERT_EQ(sign.size(), 6u);
  // 8 bytes of number, 8 of packed time and 6 of sign make the 22 bytes that the handler reads.
  const Bytes header = emu::Cat({emu::Number(2), emu::Packed(block.time), sign});
  const std::string tid = d.TID().String();

  Bytes flipped = header;
  // Byte 19 is the fourth byte of the sign. It lies outside the bytes of the computed sign that
  // the log line shows (first, second and last), so the whole sign must have been compared to
  // notice the change.
  flipped[16 + 3] ^= 0x01;
  Bytes badSeq = header;
  // The high half of 0xA0 is 10, which is no decimal digit, so the number fails to decode.
  badSeq[0] = 0xA0;
  Bytes badTime = header;
  badTime[8 + 2] = 0x13;  // month 13
  struct Case {
    const char* name;
    std::string tid;
    Bytes header;
    std::string key;
    bus::Response want;
    // Expected calls to the key service: 0 for a header refused by its form, 1 once the header
    // decodes, whatever the outcome after that.
    int derivations;
  } cases[] = {
      {"confirmed", tid, header, kDriveKey, kConfirmed, 1},
      {"bytes after the sign are ignored", tid, emu::Cat({header, Bytes(10, 0xEE)}), kDriveKey, kConfirmed, 1},
      {"one bit of the sign flipped", tid, flipped, kDriveKey, kUnconfirmed, 1},
      {"another receipt number", tid, emu::Cat({emu::Number(1), emu::Packed(block.time), sign}), kDriveKey, kUnconfirmed, 1},
      {"another terminal id", "AB000000000001", header, kDriveKey, kUnconfirmed, 1},
      {"empty header", tid, {}, kDriveKey, kUnconfirmed, 0},
      {"16-byte header", tid, Bytes(header.begin(), header.begin() + 16), kDriveKey, kUnconfirmed, 0},
      {"21-byte header", tid, Bytes(header.begin(), header.begin() + 21), kDriveKey, kUnconfirmed, 0},
      {"non-decimal receipt number", tid, badSeq, kDriveKey, kUnconfirmed, 0},
      {"time that does not unpack", tid, badTime, kDriveKey, kUnconfirmed, 0},
      {"drive state without key", tid, header, "", kKeyFailed, 1},
      {"key that is not hex", tid, header, "zz", kKeyFailed, 1},
      {"terminal id that does not parse", "AB12", header, kDriveKey, kUnconfirmed, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    logtest::Lines lines;
    const auto got = f.h.processQuery(OneFile(c.tid, bus::FileType::FiscalSignQuery, c.header), c.key, "0000", kAddr);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(f.keys->calls.load(), c.derivations) << c.name;
    // The expected warning is chosen by the start of the case's name, so renaming a case, or
    // adding one that begins with "another", changes what is checked.
    const bool mismatch = std::string_view(c.name).starts_with("one bit") ||
                          std::string_view(c.name).starts_with("another");
    EXPECT_EQ(lines.Get("warning").size(), mismatch ? 1u : 0u) << c.name << ": " << lines.Text();
  }

  // The mismatch line: the received sign, and of the computed one only its edges.
  Fixture f;
  logtest::Lines lines;
  ASSERT_EQ(f.h.processQuery(OneFile(tid, bus::FileType::FiscalSignQuery, flipped), kDriveKey, "0000", kAddr), kUnconfirmed);
  const auto warns = lines.Get("warning");
  ASSERT_EQ(warns.size(), 1u);
  // The received sign appears in full, the computed one as two bytes, dots and its last byte. The
  // line ends with the terminal id and the receipt number 2, without leading zeros.
  EXPECT_EQ(warns[0], std::string(kAddr) + ": fiscal signs did not match, got " + Hex(Bytes(flipped.begin() + 16, flipped.end())) +
                          " but calculated " + Hex(Bytes(sign.begin(), sign.begin() + 2)) + "......" + Hex(Bytes{sign[5]}) +
                          " for " + tid + "-2");
  // The received sign is printed in full but differs by one bit, so a match here could only come
  // from the computed sign.
  EXPECT_EQ(lines.Text().find(Hex(sign)), std::string::npos) << "the computed sign in full";
}

// Requests request handling never passes here (no file, no key service) get answers, not crashes.
TEST(HandlerQuery, RequestWithoutFile) {
  Fixture f;
  bus::Request none;
  none.TerminalID = "AB123456789012";
  EXPECT_EQ(f.h.processQuery(none, kDriveKey, "0000", kAddr), kUnconfirmed);
  EXPECT_EQ(f.h.processSyncState(none, kDriveKey, "0000", 1, 0x0400, kAddr), kUnconfirmed);
  // Both refusals come before the derivation, so the key service was not asked.
  EXPECT_EQ(f.keys->calls.load(), 0);
  // A handler made without key service answers as for a failed derivation.
  MessageRequestHandler bare;
  // The 8-byte header passes the challenge check, so the request gets as far as the absent key
  // service.
  EXPECT_EQ(bare.processSyncState(OneFile("AB123456789012", bus::FileType::SyncState, Bytes(8, 1)), kDriveKey, "0000", 1,
                                  0x0400, kAddr),
            kKeyFailed);
  EXPECT_EQ(bare.processQuery(OneFile("AB123456789012", bus::FileType::FiscalSignQuery, Bytes(22, 0x11)), kDriveKey,
                              "0000", kAddr),
            kUnconfirmed);  // 0x11 is no packed time: refused before any key is asked for
}

TEST(HandlerSyncState, SettingsByStateAndVersion) {
  // The key with which the frames are opened; it has to equal the one the handler derives from the
  // drive's public key and server key "0000".
  const Bytes key = emu::OperatorSharedKey();
  const Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string tid = "UZ123456789012";
  using codec::FIX_CODE, codec::LOCK_CODE, codec::UNLOCK_CODE, codec::UPDATE_TIME_CODE, codec::POS_UNLOCK_CODE;
  struct Case {
    const char* name;
    int state;
    std::uint16_t applet;
    SyncStateHandler hook;
    // The eight settings bytes in order. As the cases show, byte 3 holds the POS unlock, 4 the
    // shrink, 5 the fix, 6 the lock or unlock and 7 the time update; 0 means that nothing is asked
    // for.
    Bytes settings;
  } cases[] = {
      {"state 1: unlock", 1, 0x0400, nullptr, {0, 0, 0, 0, 0, FIX_CODE, UNLOCK_CODE, UPDATE_TIME_CODE}},
      {"state 3: lock", 3, 0x0400, nullptr, {0, 0, 0, 0, 0, FIX_CODE, LOCK_CODE, UPDATE_TIME_CODE}},
      {"state 5: lock", 5, 0x0400, nullptr, {0, 0, 0, 0, 0, FIX_CODE, LOCK_CODE, UPDATE_TIME_CODE}},
      {"state 0: no lock change", 0, 0x0400, nullptr, {0, 0, 0, 0, 0, FIX_CODE, 0, UPDATE_TIME_CODE}},
      {"state -1: no lock change", -1, 0x0400, nullptr, {0, 0, 0, 0, 0, FIX_CODE, 0, UPDATE_TIME_CODE}},
      {"state 6: not registered", 6, 0x0400, nullptr, {0, 0, 0, 0, 0, FIX_CODE, 0, UPDATE_TIME_CODE}},
      {"applet 0401: no fix", 1, 0x0401, nullptr, {0, 0, 0, 0, 0, 0, UNLOCK_CODE, UPDATE_TIME_CODE}},
      {"applet 0300: no fix", 3, 0x0300, nullptr, {0, 0, 0, 0, 0, 0, LOCK_CODE, UPDATE_TIME_CODE}},
      {"hook sets the POS unlock", 1, 0x0400,
       [](SyncStateInfo i) {
         i.POSUnlock = true;
         return i;
       },
       {0, 0, 0, POS_UNLOCK_CODE, 0, FIX_CODE, UNLOCK_CODE, UPDATE_TIME_CODE}},
      {"hook clears the time update", 1, 0x0400,
       [](SyncStateInfo i) {
         i.UpdateTime = false;
         return i;
       },
       {0, 0, 0, 0, 0, FIX_CODE, UNLOCK_CODE, 0}},
      {"hook returns its own record", 0, 0x0401,
       [](SyncStateInfo) {
         // State 0 and applet 0401 would by themselves give neither a lock change nor a fix, so
         // both codes expected below must come from this record. The time update, on by default in
         // the handler, is gone because the record does not set it.
         return SyncStateInfo{.TerminalID = "ignored", .ChangeLockState = true, .Lock = true, .DoFix = true,
                              .ShringZReports = true};
       },
       {0, 0, 0, 0, codec::SHRINK_CODE, FIX_CODE, LOCK_CODE, 0}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A null hook leaves the handler's own settings in place.
    f.h.syncStateHandler = c.hook;
    const auto got = f.h.processSyncState(OneFile(tid, bus::FileType::SyncState, challenge), kDriveKey, "0000", c.state,
                                          c.applet, kAddr);
    // Has to stop the test, since the next line dereferences the status.
    ASSERT_TRUE(got.StatusInfo) << c.name;
    EXPECT_EQ(got.StatusInfo->StatusCode, 0) << c.name;
    ASSERT_EQ(got.AckFiles.size(), 1u) << c.name;
    const bus::AckFile& ack = got.AckFiles[0];
    EXPECT_EQ(ack.Status, 0) << c.name;
    EXPECT_TRUE(ack.Header.empty() && ack.Tag.empty()) << c.name;
    const Bytes rec = OpenFrame(key, ack.Body);
    ASSERT_EQ(rec.size(), codec::kAckRecordSize) << c.name;
    // The two letters are stored as ASCII and the twelve digits as two per byte. For the hook that
    // returns the id "ignored" this also shows that the request's id is used.
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 8), (Bytes{'U', 'Z', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12})) << c.name;
    // The frame repeats the challenge from the request's header, which ties it to this one
    // request.
    EXPECT_EQ(Bytes(rec.begin() + codec::ACK_SUBJECT_ID, rec.begin() + codec::ACK_SUBJECT_ID + 8), challenge) << c.name;
    EXPECT_EQ(Settings(rec), c.settings) << c.name;
  }
}

TEST(HandlerSyncState, WhatTheHookIsGivenAndUnusableRequests) {
  std::vector<SyncStateInfo> given;
  const SyncStateHandler hook = [&](SyncStateInfo i) {
    // Keeps a copy and returns the settings unchanged, so recording does not alter the answer.
    given.push_back(i);
    return i;
  };
  const std::string tid = "UZ123456789012";
  {
    Fixture f;
    f.h.syncStateHandler = hook;
    (void)f.h.processSyncState(OneFile(tid, bus::FileType::SyncState, Bytes(8, 7)), kDriveKey, "0000", 5, 0x0400, kAddr);
    ASSERT_EQ(given.size(), 1u);
    // State 5 has bit 0 set (registered) and bit 2 set (lock), and applet 0x0400 asks for the fix.
    // The address is handed over with its port.
    EXPECT_EQ(given[0], (SyncStateInfo{.TerminalID = tid, .IP = kAddr, .UpdateTime = true, .ChangeLockState = true,
                                       .Lock = true, .POSUnlock = false, .DoFix = true, .ShringZReports = false}));
  }
  struct Case {
    const char* name;
    std::string tid;
    Bytes header;
    // Held by base pointer so that a case can bring ShortKeys; the virtual call picks its
    // derivation.
    std::shared_ptr<CountingKeys> keys;
    std::string key;
    bus::Response want;
  } cases[] = {
      {"7-byte header", tid, Bytes(7, 1), std::make_shared<CountingKeys>(), kDriveKey, kUnconfirmed},
      {"9-byte header", tid, Bytes(9, 1), std::make_shared<CountingKeys>(), kDriveKey, kUnconfirmed},
      {"empty header", tid, {}, std::make_shared<CountingKeys>(), kDriveKey, kUnconfirmed},
      {"drive state without key", tid, Bytes(8, 1), std::make_shared<CountingKeys>(), "", kKeyFailed},
      {"shared key too short for a frame", tid, Bytes(8, 1), std::make_shared<ShortKeys>(), kDriveKey, kKeyFailed},
      {"terminal id that does not parse", "uz123456789012", Bytes(8, 1), std::make_shared<CountingKeys>(), kDriveKey,
       kUnconfirmed},
  };
  for (const auto& c : cases) {
    // The hook writes to one vector shared by all cases, so the record of an earlier call has to
    // be removed.
    given.clear();
    MessageRequestHandler h{.fks = c.keys, .syncStateHandler = hook};
    logtest::Lines lines;
    EXPECT_EQ(h.processSyncState(OneFile(c.tid, bus::FileType::SyncState, c.header), c.key, "0000", 3, 0x0400, kAddr), c.want)
        << c.name;
    // Calling the hook can use up a pending change, as the lock table below does, so it must not
    // run for a request that gets no frame.
    EXPECT_TRUE(given.empty()) << c.name << ": the hook was called";
    // Such requests are answered without a warning or error line, unlike a sign mismatch in a
    // query.
    EXPECT_EQ(lines.Get("warning").size() + lines.Get("error").size(), 0u) << c.name;
  }
}

// Frames made here are taken by the emulated drive: an unlock for a registered drive, then a
// lock the lock table had pending, then an unlock once the table's unset came back.
TEST(HandlerSyncState, EmulatedDriveTakesTheFrames) {
  emu::EmulatedDrive d;
  // The drive starts locked, so the first unlock below is a visible change.
  ASSERT_TRUE(d.FM().Locked);
  const std::string tid = d.TID().String();
  Fixture f;
  // Asks the handler for a frame and hands it to the drive as command 0x11. The challenge is read
  // from the drive on each call, because a frame made for another one is refused.
  const auto sync = [&](int state) -> std::uint16_t {
    const auto got = f.h.processSyncState(OneFile(tid, bus::FileType::SyncState, d.FM().SyncChallenge), kDriveKey, "0000",
                                          state, 0x0400, kAddr);
    EXPECT_EQ(got.StatusInfo->StatusCode, 0);
    // 0 is not the success word, so the assertion of the caller fails instead of an absent entry
    // being read.
    if (got.AckFiles.size() != 1) return 0;
    return d.SW(emu::Cmd(0x11, 0, 0, got.AckFiles[0].Body));
  };
  ASSERT_EQ(sync(1), 0x9000);
  EXPECT_FALSE(d.FM().Locked);
  ASSERT_EQ(sync(3), 0x9000);
  EXPECT_TRUE(d.FM().Locked);
  ASSERT_EQ(sync(1), 0x9000);
  EXPECT_FALSE(d.FM().Locked);

  // The lock table as the hook: its pending lock wins over the state's unlock, once.
  auto b = service::NewLocalBus();
  auto table = std::make_shared<FMStateHandler>(b);
  // The subscriptions capture a plain pointer that does not keep the table alive, so the table
  // must outlive their deliveries.
  ASSERT_TRUE(b->Subscribe("fm.state.set.lock.*", [t = table.get()](const pubsub::MessagePtr& m) { t->SetLockMsg(m); }));
  ASSERT_TRUE(b->Subscribe("fm.state.unset.*", [t = table.get()](const pubsub::MessagePtr& m) { t->UnsetMsg(m); }));
  ASSERT_TRUE(b->Message("fm.state.set.lock." + tid)->Send());
  // The lock message has to reach the table before the next sync asks the hook, or state 1 would
  // simply unlock.
  ASSERT_TRUE(b->Wait(10s));
  f.h.syncStateHandler = SyncStateHook(table);
  // State 1 alone asks for an unlock; the drive ends up locked because the hook replaced that
  // setting.
  ASSERT_EQ(sync(1), 0x9000);
  EXPECT_TRUE(d.FM().Locked);
  // The tasks are waited for before the bus, so that a message they send is delivered too before
  // the table is read.
  ASSERT_TRUE(pubsub::ServiceTasks().Wait(10s));
  ASSERT_TRUE(b->Wait(10s));
  EXPECT_TRUE(table->States().empty());
  // The hook is still installed, but the table is empty now, so the unlock of state 1 goes
  // through.
  ASSERT_EQ(sync(1), 0x9000);
  EXPECT_FALSE(d.FM().Locked);

  // A frame for another challenge is refused.
  const auto stale = f.h.processSyncState(OneFile(tid, bus::FileType::SyncState, Bytes(8, 0)), kDriveKey, "0000", 1, 0x0400,
                                          kAddr);
  // The handler cannot tell that the challenge is stale: eight zero bytes have the right length,
  // so it makes a frame as usual and the refusal comes from the drive.
  ASSERT_EQ(stale.AckFiles.size(), 1u);
  EXPECT_NE(d.SW(emu::Cmd(0x11, 0, 0, stale.AckFiles[0].Body)), 0x9000);
}

}  // namespace
}  // namespace orvane::api::handler
