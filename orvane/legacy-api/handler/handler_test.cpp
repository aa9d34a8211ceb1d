/*
 * Tests the legacy handler end to end against doubles of its peers on an in-process bus. Peers
 * plays the state service, the processors and the file saver; each test sets the drive state,
 * sends a message through Handle and checks the reply together with what the peers recorded. The
 * bytes of a test file steer its processor double, so one request can mix successes, delays and
 * failures. Wrong headers or fields seen by the doubles are collected as problems, which several
 * tests check at their end. Metric counters are shared by the process, so tests compare
 * differences.
 */
#include "orvane/legacy-api/handler/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvane/api/handler/routing.h"
#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/test-server/service/key_service.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::legacy_api::handler {
namespace {

using namespace std::chrono_literals;
namespace bus = ::orvane::bus::bus;
namespace service = ::orvane::test_server::service;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace api = ::orvane::api::handler;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTID = "UZ123456789012";
constexpr const char* kAddr = "10.1.2.3:40000";

// What a processor double does with a file, by the file's first data byte.
enum Action : std::uint8_t { kOK = 0, kErrorHeader = 1, kOwnErr = 2, kBadJSON = 3, kNoAck = 4, kBadBody = 5 };

// A file whose first byte tells the processor double what to do and whose second byte how many
// milliseconds to wait first.
bus::LegacyFile File(std::uint8_t type, Action a = kOK, std::uint8_t delay_ms = 0, std::uint8_t tag = 0) {
  // The third byte is a tag that comes back as the sequence number, which lets a test tell its
  // files apart in the stores and error texts. ProcessMsg refuses data shorter than three bytes.
  return bus::LegacyFile{.Type = type, .Data = {static_cast<std::uint8_t>(a), delay_ms, tag, 0xAB}};
}

bus::LegacyMessage Request(std::uint8_t version, std::vector<bus::LegacyFile> files) {
  bus::LegacyMessage m;
  m.Version = version;
  m.TerminalID = kTID;
  m.LocalTime = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // ProcessMsg expects this sender in each processor request, while the handler's own reply must
  // carry 0.
  m.SenderID = 77;
  m.Files = std::move(files);
  return m;
}

// The acknowledgement a processor double makes: type 1 and the file's data.
bus::LegacyFile AckOf(const bus::LegacyFile& f) { return bus::LegacyFile{.Type = 1, .Data = f.Data}; }

// The peers of the handler on an in-process bus: the state service, the version-0 processors
// (and, when asked, one for the full-receipt subjects) and the file saver, each answering as
// the real service does, errors included.
class Peers {
 public:
  // Starts from the test server's drive record, then fixes the applet version and clears the
  // policy. The full-receipt subjects get no subscriber here, so a test that needs one calls
  // Processor itself.
  Peers() : buz_(service::NewLocalBus()) {
    state_ = *service::FmStateHandler().HandleStateInfo(kTID);
    state_.AppletVersion = 0x0300;
    state_.Policy.clear();
    (void)buz_->Subscribe("fm.info.state.*", [this](const pubsub::MessagePtr& m) { StateMsg(m); });
    for (const char* s : {"receipt.encrypted.short.0", "zreport.encrypted.0"}) Processor(s);
    (void)buz_->Subscribe("sender.file.save", [this](const pubsub::MessagePtr& m) { SaveMsg(m); });
  }
  // The subscriptions hold a pointer to this object, and the mutex and records are destroyed
  // before the bus because they are declared after it. Waiting here lets running callbacks finish
  // while those members still exist.
  ~Peers() { buz_->Wait(5s); }

  void Processor(const std::string& subject) {
    (void)buz_->Subscribe(subject, [this, subject](const pubsub::MessagePtr& m) { ProcessMsg(subject, m); });
  }

  // Each call makes a new handler with its own key service on the shared bus. The cut stays null,
  // so these requests are never cut.
  LegacyMessageRequestHandler Handler(std::string addr = kAddr) {
    return LegacyMessageRequestHandler{.buz = buz_,
                                       .clientTcpAddress = std::move(addr),
                                       .fks = std::make_shared<service::KeyService>(),
                                       .messageProcessDeadline = 5s};
  }

  // Leaving out the policy clears the one set before. The public key and the error texts are not
  // touched.
  void SetState(int state, std::uint16_t applet, std::map<std::string, int> policy = {}) {
    std::lock_guard l(mu_);
    state_.State = state;
    state_.AppletVersion = applet;
    state_.Policy = std::move(policy);
  }
  void SetPublicKey(std::string pk) {
    std::lock_guard l(mu_);
    state_.PublicKey = std::move(pk);
  }
  // An empty text makes the state service answer normally again.
  void SetStateError(std::string e) {
    std::lock_guard l(mu_);
    stateError_ = std::move(e);
  }
  void SetSaveError(std::string e) {
    std::lock_guard l(mu_);
    saveError_ = std::move(e);
  }

  // Returns a copy taken under the lock. The entries stand in the order the saves arrived, which
  // can differ from the file order, so tests sort them.
  std::vector<bus::SaveFilesRequest> Saved() const {
    std::lock_guard l(mu_);
    return saved_;
  }
  std::vector<std::string> Processed() const {
    std::lock_guard l(mu_);
    return processed_;
  }
  std::vector<std::string> IPStats() const {
    std::lock_guard l(mu_);
    return ipStats_;
  }
  std::vector<std::string> Problems() const {
    std::lock_guard l(mu_);
    return problems_;
  }
  // Reports are recorded only from this call on, so it has to come before the request under test.
  void WatchIPStats() {
    (void)buz_->Subscribe("ip.stats", [this](const pubsub::MessagePtr& m) {
      std::lock_guard l(mu_);
      ipStats_.push_back(m->GetHeader("ip-addr") + "|" + m->GetHeader("terminal-id") + "|" +
                         m->GetHeader("closed-by") + "|" + m->GetHeader("error"));
    });
  }

  // Public so that tests can wait for one-way messages before they read what was recorded.
  std::shared_ptr<service::localBus> buz_;

 private:
  // Takes the lock itself, and the mutex is not recursive, so a caller must not hold it already.
  void Problem(std::string p) {
    std::lock_guard l(mu_);
    problems_.push_back(std::move(p));
  }

  // The checks run before the lock is taken, because Problem locks the same mutex.
  void StateMsg(const pubsub::MessagePtr& m) {
    if (m->GetHeader("id") != "req-1") Problem("state request without id");
    // Looks at the list of values, so a header that is present but empty counts as a problem too.
    if (!m->GetHeaders("client-tcp-addr").empty()) Problem("state request with client-tcp-addr");
    if (m->GetSubject() != std::string("fm.info.state.") + kTID) Problem("state subject " + m->GetSubject());
    auto reply = buz_->Message("");
    std::lock_guard l(mu_);
    if (!stateError_.empty()) {
      reply->AddHeader("error", stateError_);
    } else {
      reply->SetBody(*bus::Marshal(state_));
    }
    (void)m->Respond(reply);
  }

  // Checks the request, waits as long as the file asks, records the call and then answers as the
  // file's first byte demands. The error-header and bad-body cases respond at once and return; the
  // others alter the prepared response, which is sent at the end.
  void ProcessMsg(const std::string& subject, const pubsub::MessagePtr& m) {
    auto reply = buz_->Message("");
    auto req = bus::Unmarshal<bus::ProcessLegacyFileRequest>(m->GetBody());
    // The code below reads data bytes 0 to 2 without further checks.
    if (!req || !req->File || req->File->Data.size() < 3) {
      reply->AddHeader("error", "bad request");
      (void)m->Respond(reply);
      return;
    }
    if (m->GetHeader("id") != "req-1") Problem("process request without id");
    if (req->TerminalID != kTID || req->SenderID != 77 || req->DHkey.size() != 64 || req->Seed.size() != 32 ||
        req->CardPublicKey.size() != 64 || req->KeyType != 9) {
      Problem("process request fields");
    }
    const auto& f = *req->File;
    // Sleeps without the lock; holding it would make the processors wait for one another and spoil
    // the tests in which later files answer first.
    std::this_thread::sleep_for(std::chrono::milliseconds(f.Data[1]));
    {
      std::lock_guard l(mu_);
      processed_.push_back(subject + "#" + std::to_string(f.Data[2]) + "@" + m->GetHeader("client-tcp-addr") + "/v" +
                           std::to_string(req->ProtoVersion) + "/a" + std::to_string(req->AppletVersion));
    }
    bus::ProcessLegacyFileResponse res{.FileExt = f.Type == 3 ? "esz" : "esr",
                                       .SeqNum = std::to_string(f.Data[2]),
                                       .JsonContent = {},
                                       .JsonContentSize = 0,
                                       .AckFile = AckOf(f),
                                       .Err = ""};
    const std::string json = R"({"seq":)" + std::to_string(f.Data[2]) + "}";
    res.JsonContent.assign(json.begin(), json.end());
    res.JsonContentSize = static_cast<int>(json.size());
    switch (f.Data[0]) {
      case kErrorHeader:
        // The tag in the text shows which file's failure the handler returned.
        reply->AddHeader("error", "processor down " + std::to_string(f.Data[2]));
        (void)m->Respond(reply);
        return;
      case kOwnErr:
        // Keeps an acknowledgement next to the error, so the handler must pass that
        // acknowledgement on and skip the store.
        res.Err = "bad signature";
        res.AckFile = bus::LegacyFile{.Type = 255, .Data = Bytes{'/', 't'}};
        break;
      case kBadJSON:
        // Two bytes of invalid JSON with a matching size: the file must still be stored, with the
        // fault only logged.
        res.JsonContent = Bytes{'{', 'x'};
        res.JsonContentSize = 2;
        break;
      case kNoAck:
        // The response still decodes, which separates this case from the undecodable body below.
        res.AckFile.reset();
        break;
      case kBadBody:
        reply->SetBody(Bytes{1, 2, 3});
        (void)m->Respond(reply);
        return;
      default:
        break;
    }
    reply->SetBody(*bus::Marshal(res));
    (void)m->Respond(reply);
  }

  void SaveMsg(const pubsub::MessagePtr& m) {
    auto reply = buz_->Message("");
    auto req = bus::Unmarshal<bus::SaveFilesRequest>(m->GetBody());
    std::lock_guard l(mu_);
    // Writes to problems_ directly because the lock is already held; calling Problem here would
    // lock the mutex a second time.
    if (m->GetHeader("client-tcp-addr") != kAddr || m->GetHeader("id") != "req-1") problems_.push_back("save headers");
    if (!req) {
      reply->AddHeader("error", req.error().Text());
    } else if (!saveError_.empty()) {
      // Nothing is added to saved_ on this path, so Saved stays empty when the saver fails.
      reply->AddHeader("error", saveError_);
    } else {
      saved_.push_back(*req);
      reply->SetBody(*bus::Marshal(bus::SavedFilePathsResponse{.JsonFilePath = "/s/" + req->SeqNum + ".json",
                                                               .EncryptedFilePath = "/s/" + req->SeqNum}));
    }
    (void)m->Respond(reply);
  }

  // Guards the members below, which bus callbacks and the test thread both use. It is mutable so
  // that the const getters can lock it.
  mutable std::mutex mu_;
  bus::FiscalDriveStateInfo state_;
  std::string stateError_, saveError_;
  std::vector<bus::SaveFilesRequest> saved_;
  std::vector<std::string> processed_, ipStats_, problems_;
};

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs each drive state in both formats: a refusal must be a reply with a server message in format
// 4 and an error in format 3, while an accepted message gives a reply in both.
TEST(LegacyHandlerState, RefusalsAsRepliesForFormat4AndErrorsForFormat3) {
  struct Row {
    const char* name;
    int state;
    std::uint16_t applet;
    bool with_files;
    std::uint8_t type4;    // server message type of the format-4 reply; 0: accepted
    std::string text4;     // its text
    std::string error3;    // the format-3 error; "": accepted
  };
  const std::string unknown(kUnknownStateText);
  const std::string tid = kTID;
  // The rows pin the limits: -1 is unknown although its lock bits are set, 4|1 gives reason 1, and
  // 6 has both bits and gives reason 2. Applets 0x0206 and 0x0400 fall just outside the accepted
  // range, yet pass when the message has no files.
  const std::vector<Row> rows = {
      {"unknown", -1, 0x0300, true, 3, unknown, "will not accept files due to unknown state of " + tid},
      {"unknown-empty", -1, 0x0300, false, 3, unknown, "will not accept files due to unknown state of " + tid},
      {"locked-4", 4 | 1, 0x0300, true, 2, tid + " is locked, reason code: 1", tid + " is locked, reason code: 1"},
      {"locked-2", 2 | 1, 0x0300, true, 2, tid + " is locked, reason code: 2", tid + " is locked, reason code: 2"},
      {"locked-6", 6, 0x0300, true, 2, tid + " is locked, reason code: 2", tid + " is locked, reason code: 2"},
      {"applet-0206", 1, 0x0206, true, 127, unknown, "applet version 0206 mismatch in DB for terminal id " + tid},
      {"applet-0207", 1, 0x0207, true, 0, "", ""},
      {"applet-03ff", 1, 0x03FF, true, 0, "", ""},
      {"applet-0400", 1, 0x0400, true, 127, unknown, "applet version 0400 mismatch in DB for terminal id " + tid},
      {"applet-0100", 1, 0x0107, true, 127, unknown, "applet version 0107 mismatch in DB for terminal id " + tid},
      {"applet-0400-empty", 1, 0x0400, false, 0, "", ""},
      {"applet-0206-empty", 1, 0x0206, false, 0, "", ""},
  };
  Peers peers;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peers.SetState(row.state, row.applet);
    std::vector<bus::LegacyFile> files;
    if (row.with_files) files = {File(2, kOK, 0, 1)};
    for (std::uint8_t version : {4, 3}) {
      SCOPED_TRACE(version);
      // Rounded down to milliseconds like the reply's own time; an unrounded value could be later
      // than a reply made in the same millisecond.
      const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
      auto got = peers.Handler().Handle("req-1", Request(version, files));
      const bool accepted = row.type4 == 0;
      if (version == 3 && !accepted) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), row.error3);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Version, version);
      EXPECT_EQ(got->TerminalID, kTID);
      EXPECT_EQ(got->SenderID, 0);
      EXPECT_GE(got->LocalTime, before);
      EXPECT_EQ(got->ServerMessageType, row.type4);
      EXPECT_EQ(Text(got->ServerMessageContent), row.text4);
      if (accepted) {
        ASSERT_EQ(got->Files.size(), files.size());
        if (!files.empty()) {
          EXPECT_EQ(got->Files[0], AckOf(files[0]));
        }
      } else {
        EXPECT_TRUE(got->Files.empty());
      }
    }
  }
  // Pins the length of the text sent to devices, so an accidental edit is noticed.
  EXPECT_EQ(unknown.size(), 69u);
  // The streamed message is evaluated only when the check fails, so the first element is not read
  // from an empty list.
  EXPECT_TRUE(peers.Problems().empty()) << peers.Problems()[0];
}

// Walks through the failures in the order Handle meets them: state service, missing public key,
// missing key service, unusable key and finally a bus without a state service. Each step must undo
// the fault set by the one before, or the earlier failure would hide the later one.
TEST(LegacyHandlerState, FailuresOfStateAndKeys) {
  Peers peers;
  peers.SetState(1, 0x0300);
  peers.SetStateError("fm state store down");
  auto got = peers.Handler().Handle("req-1", Request(4, {File(2)}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "fm state store down");

  peers.SetStateError("");
  peers.SetPublicKey("");
  got = peers.Handler().Handle("req-1", Request(4, {File(2)}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), std::string("public key for terminal id ") + kTID + " not found in db");
  // Without files the key is not needed.
  EXPECT_TRUE(peers.Handler().Handle("req-1", Request(4, {})).has_value());

  auto keyless = peers.Handler();
  keyless.fks = nullptr;
  // Restores a valid key, because the empty key is tested before the missing key service.
  peers.SetPublicKey(service::FmStateHandler().HandleStateInfo(kTID)->PublicKey);
  EXPECT_EQ(keyless.Handle("req-1", Request(4, {File(2)})).error().Text(),
            std::string("no key service for terminal id ") + kTID);

  // Not empty, so it passes the first key test and has to fail while the file context is built.
  peers.SetPublicKey("zz");
  EXPECT_FALSE(peers.Handler().Handle("req-1", Request(3, {File(2)})).has_value());

  // No state service at all.
  auto lone = service::NewLocalBus();
  LegacyMessageRequestHandler h{.buz = lone, .clientTcpAddress = kAddr,
                                .fks = std::make_shared<service::KeyService>(), .messageProcessDeadline = 1s};
  // Created before the call so that it catches the warning logged during it.
  logtest::Lines logs;
  EXPECT_FALSE(h.Handle("req-1", Request(4, {File(2)})).has_value());
  const auto warns = logs.Get("warning");
  ASSERT_FALSE(warns.empty());
  // Compares only the start of the line, since the text of the bus error follows.
  EXPECT_EQ(warns[0].rfind(std::string("failed to send fm info state request for ") + kTID + " from " + kAddr, 0), 0u)
      << warns[0];
  EXPECT_TRUE(peers.Saved().empty());
}

// Sends the same file type under different applet groups and checks the acknowledgement, the
// subject counter, the address report and the processor that was called.
TEST(LegacyHandlerRouting, ByAppletVersionGroup) {
  Peers peers;
  peers.WatchIPStats();
  // Subscribed from the start, so under applet 0x0250 the type 10 file is turned away for want of
  // a route and not for want of a subscriber.
  peers.Processor("receipt.encrypted.full.ext.0");
  auto& subjects = api::RequestSubjectCount();
  // Other tests in the process raise these counters as well, so the checks below use the
  // difference from here.
  const double na = subjects.Value({"n/a"});
  const double ext = subjects.Value({"receipt.encrypted.full.ext.0"});

  // 0x0250: type 10 has no processor in the 0x0200 group; the other file still goes on.
  peers.SetState(1, 0x0250);
  auto got = peers.Handler().Handle("req-1", Request(4, {File(10, kOK, 0, 1), File(3, kOK, 0, 2)}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Files.size(), 2u);
  EXPECT_EQ(got->Files[0], (bus::LegacyFile{.Type = 255, .Data = Bytes(16, 0)}));
  EXPECT_EQ(got->Files[1], AckOf(File(3, kOK, 0, 2)));
  EXPECT_EQ(subjects.Value({"n/a"}), na + 1);
  // The report is sent one way and the reply does not wait for it, so the bus must settle before
  // the reports are read.
  peers.buz_->Wait(5s);
  EXPECT_EQ(peers.IPStats(), std::vector<std::string>{std::string("10.1.2.3|") + kTID +
                                                      "|bad-file-type-version|bad file type 0/2: " + kAddr + " " +
                                                      kTID + " t:10"});
  // 592 is 0x0250 in decimal. The type 10 file does not appear, as it reached no processor.
  EXPECT_EQ(peers.Processed(), std::vector<std::string>{std::string("zreport.encrypted.0#2@") + kAddr + "/v4/a592"});

  // Without ":" in the device address nothing goes to "ip.stats"; an empty one is fine too.
  for (const char* addr : {"", "local"}) {
    // The applet is still 0x0250, so the file again has no processor. Nothing is stored either,
    // which keeps SaveMsg from reporting the different address.
    EXPECT_TRUE(peers.Handler(addr).Handle("req-1", Request(3, {File(10)})).has_value());
  }
  peers.buz_->Wait(5s);
  EXPECT_EQ(peers.IPStats().size(), 1u);

  // 0x0310: type 10 goes to the extended full-receipt processor.
  peers.SetState(1, 0x0310);
  got = peers.Handler().Handle("req-1", Request(3, {File(10, kOK, 0, 3)}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Files[0], AckOf(File(10, kOK, 0, 3)));
  EXPECT_EQ(subjects.Value({"receipt.encrypted.full.ext.0"}), ext + 1);
  // 784 is 0x0310 in decimal.
  EXPECT_EQ(peers.Processed().back(), std::string("receipt.encrypted.full.ext.0#3@") + kAddr + "/v3/a784");

  // A full receipt has no subscriber in this system: the whole request fails.
  got = peers.Handler().Handle("req-1", Request(4, {File(1), File(2)}));
  ASSERT_FALSE(got.has_value());
  // The type 1 file has a route but no subscriber, which is a failure of the request, unlike a
  // type without a route.
  EXPECT_TRUE(service::IsSubjectError(got.error(), service::ErrNoHandler)) << got.error().Text();
  EXPECT_TRUE(peers.Problems().empty()) << peers.Problems()[0];
}

// Checks the lookup alone, which knows groups and types but does not apply the accepted applet
// range.
TEST(LegacyHandlerRouting, Table) {
  struct Row {
    std::uint16_t applet;
    std::uint8_t type;
    const char* subject;  // "" none
  };
  for (const Row& r : std::vector<Row>{{0x0207, 1, "receipt.encrypted.full.0"},
                                       {0x02ff, 2, "receipt.encrypted.short.0"},
                                       {0x0300, 3, "zreport.encrypted.0"},
                                       {0x0399, 10, "receipt.encrypted.full.ext.0"},
                                       {0x0250, 10, ""},
                                       {0x0300, 4, ""},
                                       {0x0400, 1, ""},
                                       {0x0100, 1, ""}}) {
    // A missing route becomes an empty string, so one comparison serves both kinds of row.
    auto s = LookupSubject(r.applet, r.type);
    // The cast prints the type as a number, since a uint8_t would be streamed as a character.
    EXPECT_EQ(s.value_or(""), r.subject) << r.applet << "/" << int(r.type);
  }
}

// Sends a good short receipt, a report of another type and a short receipt with a processor error,
// to show that the policy touches short receipts only.
TEST(LegacyHandlerPolicy, ShortReceiptRefusedByPolicy) {
  Peers peers;
  struct Row {
    std::map<std::string, int> policy;
    bool refused;
  };
  // Near misses are included: the right key with the value 0, and the value 1 under another key,
  // must not refuse anything.
  for (const auto& row : std::vector<Row>{{{{"1", 1}}, true}, {{{"1", 0}}, false}, {{{"2", 1}}, false}, {{}, false}}) {
    peers.SetState(1, 0x0300, row.policy);
    const auto files = std::vector<bus::LegacyFile>{File(2, kOK, 0, 1), File(3, kOK, 0, 2), File(2, kOwnErr, 0, 3)};
    auto got = peers.Handler().Handle("req-1", Request(4, files));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const bus::LegacyFile violation{.Type = 32, .Data = Bytes{'p', 'o', 'l', 'i', 'c', 'y', ' ', 'v', 'i', 'o', 'l',
                                                              'a', 't', 'i', 'o', 'n'}};
    EXPECT_EQ(got->Files[0], row.refused ? violation : AckOf(files[0]));
    EXPECT_EQ(got->Files[1], AckOf(files[1]));
    // The policy answer takes the place even of the acknowledgement that came with a processor
    // error.
    EXPECT_EQ(got->Files[2], row.refused ? violation : (bus::LegacyFile{.Type = 255, .Data = Bytes{'/', 't'}}));
  }
  // The refused short receipts are stored all the same; the one with a processor error never.
  std::vector<std::string> seqs;
  for (const auto& s : peers.Saved()) seqs.push_back(s.SeqNum);
  std::sort(seqs.begin(), seqs.end());
  // Four policies with two stored files each give eight saves; tag 3 is absent because its
  // processor reported an error.
  EXPECT_EQ(seqs, (std::vector<std::string>{"1", "1", "1", "1", "2", "2", "2", "2"}));
}

TEST(LegacyHandlerProcess, AcknowledgementsInFileOrderAndStores) {
  Peers peers;
  peers.SetState(1, 0x0300);
  std::vector<bus::LegacyFile> files;
  // The fixed seed repeats the same delays in each run. File 0 waits 96 to 103 ms and file 11
  // waits 8 to 15 ms; the ranges of neighbouring files do not overlap, so the waits shorten
  // strictly from file to file.
  std::mt19937 rng(7);
  for (std::uint8_t i = 0; i < 12; ++i) {
    // Later files answer first, each after a random wait.
    const auto delay = static_cast<std::uint8_t>((12 - i) * 8 + rng() % 8);
    // Even indexes are short receipts and odd ones type 3, so file 5, the one with bad JSON, is of
    // type 3.
    files.push_back(File(i % 2 == 0 ? 2 : 3, i == 5 ? kBadJSON : kOK, delay, i));
  }
  logtest::Lines logs;
  auto got = peers.Handler().Handle("req-1", Request(4, files));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Files.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(got->Files[i], AckOf(files[i])) << i;

  // Every file stored, the one with invalid JSON included, each with the device's data.
  auto saved = peers.Saved();
  ASSERT_EQ(saved.size(), files.size());
  // Sorts by number, because as text "10" would come before "2".
  std::sort(saved.begin(), saved.end(), [](auto& a, auto& b) { return std::stoi(a.SeqNum) < std::stoi(b.SeqNum); });
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(saved[i].TerminalID, kTID);
    // This is the drive's applet version and not the message format, which is 4 here.
    EXPECT_EQ(saved[i].Version, 0x0300);
    EXPECT_EQ(saved[i].TypeName, files[i].Type == 3 ? "esz" : "esr");
    EXPECT_EQ(saved[i].EncryptedFile, files[i].Data);
    EXPECT_EQ(saved[i].JsonFileSize, static_cast<int>(saved[i].JsonFile.size()));
  }
  EXPECT_EQ(Text(saved[5].JsonFile), "{x");
  // Comparing the whole list also proves that no other file logged an error.
  EXPECT_EQ(logs.Get("error"), std::vector<std::string>{std::string("bad json ") + kTID + " 5"});
  EXPECT_TRUE(peers.Problems().empty()) << peers.Problems()[0];
}

// A failure after dispatch must be an error in both formats, with no refusal reply for format 4
// and nothing stored.
TEST(LegacyHandlerProcess, AFailedProcessorOrStoreFailsTheRequest) {
  struct Row {
    const char* name;
    std::vector<bus::LegacyFile> files;
    std::string save_error;
    std::string want;  // prefix of the error text
  };
  const std::vector<Row> rows = {
      // The failure of the lowest index wins, though it answers last.
      {"error-header", {File(2, kOK, 0, 1), File(3, kErrorHeader, 60, 2), File(2, kErrorHeader, 0, 3)}, "",
       "processor down 2"},
      {"undecodable", {File(2, kBadBody, 0, 1), File(3, kOK, 0, 2)}, "", ""},
      {"no-ack", {File(2, kOK, 0, 1), File(3, kNoAck, 0, 2)}, "", "process receipt response for"},
      {"save", {File(2, kOK, 0, 1), File(3, kOK, 0, 2)}, "disk full", "disk full"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // New peers for each row, so the saved list and the error texts start empty.
    Peers peers;
    peers.SetState(1, 0x0300);
    peers.SetSaveError(row.save_error);
    const double process = api::RequestProcessErrorCount().Value({"process"});
    const double save = api::RequestProcessErrorCount().Value({"save"});
    for (std::uint8_t version : {3, 4}) {
      auto got = peers.Handler().Handle("req-1", Request(version, row.files));
      ASSERT_FALSE(got.has_value());
      // Tests for a prefix. The empty text of the undecodable row matches anything, so that row
      // only requires a failure.
      EXPECT_EQ(got.error().Text().rfind(row.want, 0), 0u) << got.error().Text();
    }
    EXPECT_TRUE(peers.Saved().empty());
    if (row.save_error.empty()) {
      // Two requests fail with at least one processor error each; the error-header row counts two
      // per request, hence no exact number.
      EXPECT_GE(api::RequestProcessErrorCount().Value({"process"}), process + 2);
    } else {
      // Two files fail to store in each of the two requests, which makes four.
      EXPECT_EQ(api::RequestProcessErrorCount().Value({"save"}), save + 4);
    }
  }
}

TEST(LegacyHandlerMetrics, CountsFilesAppletAndState) {
  Peers peers;
  auto& files = api::RequestFilesCount();
  auto& applet = api::RequestAppletVersionCount();
  auto& state = api::FMStateCount();
  const double f0 = files.Value({"receipt"}), a0 = applet.Value({"0310", "4"}), a1 = applet.Value({"0310", "3"});
  const double u0 = state.Value({"unknown"}), l0 = state.Value({"locked"});
  peers.SetState(1, 0x0310);
  ASSERT_TRUE(peers.Handler().Handle("req-1", Request(4, {File(2), File(3)})).has_value());
  // A message without files still counts its applet version but adds nothing to the file count.
  ASSERT_TRUE(peers.Handler().Handle("req-1", Request(3, {})).has_value());
  peers.SetState(-1, 0x0310);
  (void)peers.Handler().Handle("req-1", Request(4, {File(2)}));
  peers.SetState(4, 0x0310);
  (void)peers.Handler().Handle("req-1", Request(3, {File(2)}));
  // Only the first request adds files: the second has none, and the unknown and locked drives are
  // refused before the count.
  EXPECT_EQ(files.Value({"receipt"}), f0 + 2);
  // The refused format 4 request has the same applet version but does not reach this counter, so
  // the rise is one and not two.
  EXPECT_EQ(applet.Value({"0310", "4"}), a0 + 1);
  EXPECT_EQ(applet.Value({"0310", "3"}), a1 + 1);
  EXPECT_EQ(state.Value({"unknown"}), u0 + 1);
  EXPECT_EQ(state.Value({"locked"}), l0 + 1);
}

}  // namespace
}  // namespace orvane::legacy_api::handler
