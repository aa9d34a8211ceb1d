/*
 * Runs the request handler against an in-process bus on which doubles play its peers: they answer
 * the drive state, process files and take stores, and record what they got. A test sets the drive
 * state or the processors' behaviour, calls Handle, and compares the response with those records,
 * the subjects made on the bus, the metric counters and the log lines. Bus handlers can run side
 * by side on other threads, so the records are kept under a mutex, and effects that Handle does
 * not wait for are polled. Counters are compared as differences from a value read before the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "orvane/api/handler/fm_state.h"
#include "orvane/api/handler/handler.h"
#include "orvane/api/handler/routing.h"
#include "orvane/bus/bus/reqrep.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/sender/app/app.h"
#include "orvane/sender/handler/handler.h"
#include "orvane/test-server/service/key_service.h"
#include "orvane/test-server/service/local_bus.h"
#include "orvane/test-server/service/running_test.h"

namespace orvane::api::handler {
namespace {

using namespace std::chrono_literals;
namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;
namespace service = ::orvane::test_server::service;
namespace testenv = ::orvane::common::lib::testenv;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace testkeys = ::orvane::common::lib::testkeys;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTid = "AB000000000001";
// The port matters: without a colon in the address no "ip.stats" message is made for an unrouted
// file.
constexpr const char* kAddr = "10.0.0.5:40000";

// Two lower-case digits per byte, high half first: "f1" gives "6631". The sequence numbers and the
// expected file names below are built from it.
std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The bus of one test: the in-process bus, recording the subject of every message made on it in
// the order made (the handler makes a message exactly when it calls or publishes).
class RecordingBus : public pubsub::Bus {
 public:
  // An empty subject marks a reply, which is left out so that the record holds only calls and
  // publishes. The lock is released before the inner bus is entered.
  pubsub::MessagePtr Message(std::string_view subject) override {
    if (!subject.empty()) {
      std::lock_guard l(mu_);
      made_.emplace_back(subject);
    }
    return inner_->Message(subject);
  }
  errors::Result<pubsub::SubscriptionPtr> QueueSubscribe(std::string_view s, std::string_view q,
                                                         pubsub::Handler h) override {
    return inner_->QueueSubscribe(s, q, std::move(h));
  }
  errors::Result<pubsub::SubscriptionPtr> Subscribe(std::string_view s, pubsub::Handler h) override {
    return inner_->Subscribe(s, std::move(h));
  }
  // Returns a copy taken under the lock, so a caller can walk it while other threads still add
  // subjects.
  std::vector<std::string> Made() const {
    std::lock_guard l(mu_);
    return made_;
  }
  // Counts in the copy from Made and takes no lock of its own; locking mu_ here as well would lock
  // a non-recursive mutex twice.
  std::size_t Count(std::string_view prefix) const {
    const auto m = Made();
    return std::count_if(m.begin(), m.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  }

 private:
  std::shared_ptr<pubsub::Bus> inner_ = service::NewLocalBus();
  // Guards made_ only; mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> made_;
};

// What a processor double does with one request: answer a response, answer an "error", answer a
// body that is no response, or stay silent.
struct ErrorReply {
  // Sent as the text of the reply's "error" header, with no body set.
  std::string text;
};
struct Garbage {};
// No reply goes out at all, so the caller waits until its deadline ends the call.
struct Silent {};
using Reply = std::variant<bus::ProcessFileResponse, ErrorReply, Garbage, Silent>;

// A processor's answer for an accepted file, as the processors make it: the acknowledgement
// names the file (its header as tag), the JSON document its index.
bus::ProcessFileResponse Accepted(const bus::ProcessFileRequest& r) {
  // For a file with header "f1" the document is {"file":"6631"} and the sequence number 6631. The
  // size given below is the document's true length, which one test spoils on purpose. The request
  // must hold a file, since r.File is dereferenced unchecked.
  const std::string json = "{\"file\":\"" + Hex(r.File->Header) + "\"}";
  return bus::ProcessFileResponse{
      .FileExt = "ef" + std::to_string(static_cast<int>(r.File->Type)),
      .SeqNum = Hex(r.File->Header),
      .JsonContent = B(json),
      .JsonContentSize = static_cast<int>(json.size()),
      .AckFile = bus::AckFile{.Status = 0, .Header = B("ack"), .Body = B("body"), .Tag = r.File->Header},
  };
}

// A known drive of applet 0x0400 with the emulated drive's key.
bus::FiscalDriveStateInfo Known() {
  // State 1 is neither negative nor has lock bit 2 or 4, and the applet and key pass the later
  // checks, so a request reaches the processors unless a test changes a field. With applet 0x0400
  // an accepted receipt also drops a pending lock change.
  return bus::FiscalDriveStateInfo{
      .State = 1, .PublicKey = Hex(testkeys::DrivePublicKey), .KeyType = 9, .ServerKeyID = "0000",
      .AppletVersion = 0x0400, .Policy = {}};
}

// The peers of the API service on the bus: the state service, one double per processor subject
// of the routing table and the file saver, each recording what it got.
struct Operator {
  std::shared_ptr<RecordingBus> b = std::make_shared<RecordingBus>();
  bus::FiscalDriveStateInfo state = Known();
  // Called from several bus threads at once, so a replacement that touches shared data has to
  // guard it itself.
  std::function<Reply(const bus::ProcessFileRequest&)> process = [](const bus::ProcessFileRequest& r) -> Reply {
    return Accepted(r);
  };
  bool saveFails = false;

  // Guards the records below. Each double writes its record before it answers, so an answered call
  // is on record by the time Handle returns.
  std::mutex mu;
  std::vector<bus::ProcessFileRequest> processed;
  std::vector<std::pair<std::string, std::string>> processHeaders;  // client-tcp-addr, id
  std::vector<bus::SaveFilesRequest> stored;
  std::vector<std::string> stateHeaders;  // "id" of the state requests
  std::vector<pubsub::SubscriptionPtr> subs;

  Operator() {
    Sub("fm.info.state.*", [this](const pubsub::MessagePtr& m) {
      {
        std::lock_guard l(mu);
        stateHeaders.push_back(m->GetHeader("id"));
      }
      // The state is read when the request arrives, so a test may change it after the doubles have
      // been set up.
      bus::Answer<bus::NoBody, bus::FiscalDriveStateInfo>(
          *b, m, [this](const bus::NoBody&) -> errors::Result<bus::FiscalDriveStateInfo> { return state; });
    });
    // Walks the handler's own routing table, so each subject the handler can pick has a double,
    // and a new route gets one without a change here.
    for (const auto& [type, versions] : RoutingTable()) {
      for (const auto& [version, subject] : versions) Sub(subject, [this](const pubsub::MessagePtr& m) { Processor(m); });
    }
    Sub("sender.file.save", [this](const pubsub::MessagePtr& m) {
      bus::Answer<bus::SaveFilesRequest, bus::SavedFilePathsResponse>(
          *b, m, [this](const bus::SaveFilesRequest& r) -> errors::Result<bus::SavedFilePathsResponse> {
            // Refuses before recording, so a failed save leaves the stored list as it was.
            if (saveFails) return errors::Errorf("file system error");
            std::lock_guard l(mu);
            stored.push_back(r);
            return bus::SavedFilePathsResponse{.JsonFilePath = r.SeqNum + ".json", .EncryptedFilePath = r.SeqNum};
          });
    });
  }
  // The handlers capture this object, while the bus is shared and may outlive it, so they have to
  // be taken off here. The results are ignored because some tests have already removed a
  // subscription themselves.
  ~Operator() {
    for (auto& s : subs) (void)s->Unsubscribe();
  }

  // A fatal assertion needs a function that returns void, which is why the constructor subscribes
  // through this one. A failure leaves only Sub, and the test goes on without that subscription.
  void Sub(const std::string& subject, pubsub::Handler h) {
    auto s = b->Subscribe(subject, std::move(h));
    ASSERT_TRUE(s);
    subs.push_back(*s);
  }

  // The processor frame: a body that does not decode is answered with the "error" header.
  void Processor(const pubsub::MessagePtr& m) {
    // Made with an empty subject, so the reply does not show up among the recorded subjects.
    auto reply = b->Message("");
    auto req = bus::Unmarshal<bus::ProcessFileRequest>(m->GetBody());
    if (!req) {
      reply->AddHeader("error", req.error().Text());
      (void)m->Respond(reply);
      return;
    }
    {
      std::lock_guard l(mu);
      processed.push_back(*req);
      processHeaders.emplace_back(m->GetHeader("client-tcp-addr"), m->GetHeader("id"));
    }
    // Runs outside the lock: the processors of one request must be able to overlap, and the test
    // with 64 processors waiting on one latch would hang if they held it.
    const Reply r = process(*req);
    if (std::holds_alternative<Silent>(r)) return;
    if (const auto* e = std::get_if<ErrorReply>(&r)) reply->AddHeader("error", e->text);
    if (std::holds_alternative<Garbage>(r)) reply->SetBody(B("not bson"));
    // An error reply or garbage never gets here with a response, so the body is set at most once.
    if (const auto* p = std::get_if<bus::ProcessFileResponse>(&r)) reply->SetBody(*bus::Marshal(*p));
    (void)m->Respond(reply);
  }

  // Leaves fmStateHandler out; tests that watch the pending lock change set it on the returned
  // handler. The default deadline is wide so that a slow machine does not turn an answered call
  // into a timeout.
  MessageRequestHandler Handler(std::string addr = kAddr, std::chrono::milliseconds deadline = 10s) {
    return MessageRequestHandler{.buz = b,
                                 .clientTcpAddress = std::move(addr),
                                 .fks = std::make_shared<service::KeyService>(),
                                 .messageProcessDeadline = deadline};
  }
};

// The tag serves as the header, which comes back as acknowledgement tag and sequence number, and
// as the encoded file that is stored, so a file can be recognised at each stage.
bus::File F(bus::FileType type, std::uint8_t version, std::string_view tag) {
  return bus::File{.Type = type, .Version = version, .Header = B(tag), .Body = B("data"), .TlvEncodedFile = B(tag)};
}

// The version is that of the request; the applet version comes from the drive state instead.
bus::Request Req(std::vector<bus::File> files, std::uint8_t version = 6) {
  return bus::Request{.Version = version, .TerminalID = kTid, .SenderInfo = bus::SenderInfo{.Name = "q", .SN = "1"},
                      .Files = std::move(files)};
}

// Widened to int so that a mismatch prints as numbers, not characters. A refused request gives an
// empty list.
std::vector<int> Statuses(const bus::Response& r) {
  std::vector<int> s;
  for (const auto& a : r.AckFiles) s.push_back(a.Status);
  return s;
}

using bus::FileType;

// One row per line of the answer table, the lone query and sync-state answers included.
TEST(HandlerHandle, AnswerTable) {
  // An empty acks list stands both for a refusal and for a request without files. processed is the
  // number of processor calls expected and, when code is 0, also the number of stores.
  struct Row {
    const char* what;
    int state;
    std::uint16_t applet;
    bool key;
    std::vector<bus::File> files;
    int code;
    int reason;
    std::string notice;
    std::vector<int> acks;
    std::size_t processed;
  };
  const std::string tid = kTid;
  const Bytes challenge(8, 7);
  // States 3 and 5 are state 1 with lock bit 2 or 4 added. The lock bits refuse only applets below
  // 0x0400, and the age check only those below 0x0300. The locked 0x0200 drive with a lone sync
  // state would fail both, and its code 0 shows that such a request is answered before them.
  const Row rows[] = {
      {"handled, acknowledgements in request order", 1, 0x0400, true,
       {F(FileType::FullReceipt, 20, "a"), F(FileType::ZReport, 1, "b"), F(FileType::ShortReceipt, 2, "c")}, 0, 0, "",
       {0, 0, 0}, 3},
      {"no files", 1, 0x0400, true, {}, 0, 0, "", {}, 0},
      {"negative state", -1, 0x0400, true, {F(FileType::FullReceipt, 20, "a")}, 2, 0, "", {}, 0},
      {"no key", 1, 0x0400, false, {F(FileType::FullReceipt, 20, "a")}, 2, 0,
       "public key for terminal id " + tid + " not found in db", {}, 0},
      {"older drive locked, bit 2", 3, 0x0300, true, {F(FileType::FullReceipt, 5, "a")}, 10, 1,
       tid + " is locked, reason code: 2", {}, 0},
      {"older drive locked, bit 4", 5, 0x0300, true, {F(FileType::FullReceipt, 5, "a")}, 10, 1,
       tid + " is locked, reason code: 1", {}, 0},
      {"applet 0x0400 not refused for its lock bits", 2, 0x0400, true, {F(FileType::FullReceipt, 20, "a")}, 0, 0, "",
       {0}, 1},
      {"too old", 1, 0x0200, true, {F(FileType::FullReceipt, 5, "a")}, 11, 0,
       "data processor does not process for " + tid + " with applet version 0200", {}, 0},
      {"lone query of an unknown drive", -1, 0x0300, true, {F(FileType::FiscalSignQuery, 1, "")}, 0, 0, "", {2}, 0},
      {"lone query of a locked older drive", 3, 0x0300, true, {F(FileType::FiscalSignQuery, 1, "")}, 0, 0, "", {2},
       0},
      {"lone sync state of a locked older drive", 3, 0x0200, true,
       {bus::File{.Type = FileType::SyncState, .Version = 1, .Header = challenge}}, 0, 0, "", {0}, 0},
      {"lone sync state without key", 1, 0x0400, false,
       {bus::File{.Type = FileType::SyncState, .Version = 1, .Header = challenge}}, 11, 0, "", {}, 0},
      {"a query among two files has no processor", 1, 0x0400, true,
       {F(FileType::FullReceipt, 20, "a"), F(FileType::FiscalSignQuery, 1, "")}, 0, 0, "", {0, 3}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh set of doubles per row, so the counts below start from zero.
    Operator op;
    op.state.State = row.state;
    op.state.AppletVersion = row.applet;
    if (!row.key) op.state.PublicKey.clear();
    const auto got = op.Handler().Handle("req-1", Req(row.files));
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->StatusInfo);
    EXPECT_EQ(got->StatusInfo->StatusCode, row.code);
    EXPECT_EQ(got->StatusInfo->ReasonCode, row.reason);
    EXPECT_EQ(got->StatusInfo->Notice, row.notice);
    EXPECT_EQ(Statuses(*got), row.acks);
    EXPECT_EQ(op.processed.size(), row.processed);
    // A refusal must store nothing; the lone query and sync-state rows end with code 0 but have no
    // processed file, so they expect no store either.
    EXPECT_EQ(op.stored.size(), row.code == 0 ? row.processed : 0);
    // A handled request carries each processor's own acknowledgement in its file's slot.
    for (std::size_t i = 0; i < got->AckFiles.size() && row.processed > 0; ++i) {
      // A slot with status 3 was never filled by a processor and has no tag to compare.
      if (got->AckFiles[i].Status == 0) {
        EXPECT_EQ(got->AckFiles[i].Tag, row.files[i].Header);
      }
    }
    // The state is asked exactly once in each row, under the request's id, even when the request
    // is refused or is a lone query.
    EXPECT_EQ(op.stateHeaders, std::vector<std::string>{"req-1"});
  }
}

// The processors get the request's identity, keys and file, with the device address and the
// request id; the real file saver stores each processed file and its JSON document.
TEST(HandlerHandle, ProcessedFilesReachTheRealFileSaver) {
  testenv::TempDir dir;
  Operator op;
  for (auto& s : op.subs) {
    // The recording saver has to go before the real one starts, or both would get each save
    // request.
    if (s->GetSubject() == "sender.file.save") (void)s->Unsubscribe();
  }
  sender::app::App saver;
  saver.Buz = op.b;
  saver.UseTasks = true;
  saver.SaveFileHandler = sender::handler::NewSaveFileHandler(dir.Path());
  // Locals are destroyed in reverse order, so the running saver goes before the bus doubles and
  // the directory it writes to.
  service::testing::Running<sender::app::App> run(saver);

  const auto req = Req({F(FileType::FullReceipt, 20, "f1"), F(FileType::AdvanceReceipt, 7, "f2")}, 6);
  const auto got = op.Handler().Handle("req-7", req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->StatusInfo->StatusCode, 0);
  ASSERT_EQ(Statuses(*got), (std::vector<int>{0, 0}));

  // Derived by the same kind of service from the drive key and server key id that Known returns,
  // so this checks that the handler passes the keys on, not how they are derived.
  const auto keys = service::KeyService().GenerateDHKey(Hex(testkeys::DrivePublicKey), "0000");
  ASSERT_TRUE(keys);
  ASSERT_EQ(op.processed.size(), 2u);
  // The two calls may be recorded in either order, so only values common to both files are checked
  // here.
  for (const auto& p : op.processed) {
    EXPECT_EQ(p.TerminalID, kTid);
    EXPECT_EQ(p.SenderInfo, req.SenderInfo);
    EXPECT_EQ(p.ProtoVersion, 6);
    EXPECT_EQ(p.AppletVersion, 0x0400);
    EXPECT_EQ(p.DHkey, keys->DHkey);
    EXPECT_EQ(p.Seed, keys->Seed);
    // The state carries the key as hex text, while the processors get its raw bytes.
    EXPECT_EQ(p.CardPublicKey, Bytes(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end()));
    EXPECT_EQ(p.KeyType, 9);
  }
  for (const auto& h : op.processHeaders) EXPECT_EQ(h, std::make_pair(std::string(kAddr), std::string("req-7")));

  int stored = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path())) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    std::ifstream in(e.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    // The extension follows the file type through Accepted: the full receipt is type 1 and gives
    // "ef1", the advance receipt type 4 and gives "ef4".
    for (const auto& [tag, ext] : {std::pair{"f1", "ef1"}, std::pair{"f2", "ef4"}}) {
      // The name joins terminal, applet version and the sequence number padded to 16 digits: for
      // "f1" it is AB000000000001-0400-0000000000006631.ef1, and the document adds ".json".
      const std::string stem = std::string(kTid) + "-0400-000000000000" + Hex(B(tag)) + "." + ext;
      if (name == stem) {
        EXPECT_EQ(content, tag);
        ++stored;
      }
      if (name == stem + ".json") {
        EXPECT_EQ(content, "{\"file\":\"" + Hex(B(tag)) + "\"}");
        ++stored;
      }
    }
  }
  // Two files with one document each. The loop checks only names it finds, so this count is what
  // catches a missing file.
  EXPECT_EQ(stored, 4);
}

// A file without processor: Status 3 and one "ip.stats" when the address has a port.
TEST(HandlerHandle, UnroutedFilePublishesIpStats) {
  for (const std::string addr : {"10.0.0.5:40000", "10.0.0.5"}) {
    SCOPED_TRACE(addr);
    Operator op;
    std::mutex mu;
    std::vector<pubsub::MessagePtr> stats;
    op.Sub("ip.stats", [&](const pubsub::MessagePtr& m) {
      std::lock_guard l(mu);
      stats.push_back(m);
    });
    const double na = RequestSubjectCount().Value({"n/a"});
    // Version 4 of the full receipt has no entry in the routing table, unlike version 20 used
    // elsewhere.
    const auto got = op.Handler(addr).Handle("x", Req({F(FileType::FullReceipt, 4, "a")}));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->StatusInfo->StatusCode, 0);
    ASSERT_EQ(got->AckFiles.size(), 1u);
    // Compares the whole acknowledgement, so header, body and tag must have stayed empty.
    EXPECT_EQ(got->AckFiles[0], bus::AckFile{.Status = 3});
    EXPECT_EQ(RequestSubjectCount().Value({"n/a"}), na + 1);
    const bool published = addr.find(':') != std::string::npos;
    // The subject is recorded when the message is made, before Handle returns, so no waiting is
    // needed here; its delivery, checked further down, may come later.
    EXPECT_EQ(op.b->Count("ip.stats"), published ? 1u : 0u);
    if (!published) continue;
    for (int i = 0; i < 5000; ++i) {
      std::lock_guard l(mu);
      if (!stats.empty()) break;
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard l(mu);
    ASSERT_EQ(stats.size(), 1u);
    // The port is cut off in this header, while the error text below keeps the full address.
    EXPECT_EQ(stats[0]->GetHeader("ip-addr"), "10.0.0.5");
    EXPECT_EQ(stats[0]->GetHeader("closed-by"), "bad-file-type-version");
    EXPECT_EQ(stats[0]->GetHeader("terminal-id"), kTid);
    // The closing "t:1, v:4" is the file description that Handle gives to the fan-out.
    EXPECT_EQ(stats[0]->GetHeader("error"), "bad file type 0/1: 10.0.0.5:40000 AB000000000001 t:1, v:4");
  }
}

// The drive's policy on short receipts: {"1": 1} rejects (and still stores), {"1": 2} does not.
TEST(HandlerHandle, ShortReceiptPolicy) {
  for (int value : {1, 2}) {
    SCOPED_TRACE(value);
    Operator op;
    // Only the value 1 under key "1" rejects, so the round with 2 shows that the key alone is not
    // enough.
    op.state.Policy = {{"1", value}};
    const auto got = op.Handler().Handle("x", Req({F(FileType::ShortReceipt, 1, "s"), F(FileType::FullReceipt, 20, "f")}));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->StatusInfo->StatusCode, 0);
    ASSERT_EQ(got->AckFiles.size(), 2u);
    bus::AckFile want{.Status = 0, .Header = B("ack"), .Body = B("body"), .Tag = B("s")};
    // Only status and header are replaced; body and tag must still be those the processor sent.
    if (value == 1) want.Status = 1, want.Header = B("rejected by policy");
    EXPECT_EQ(got->AckFiles[0], want);
    EXPECT_EQ(got->AckFiles[1].Status, 0) << "the policy is for short receipts only";
    // Both files are stored in either round, because a file is queued for the store before the
    // policy changes its acknowledgement.
    EXPECT_EQ(op.stored.size(), 2u);
  }
}

// A JSON document of the wrong length or not JSON at all is logged and still stored.
TEST(HandlerHandle, JsonFindingsAreLoggedAndStored) {
  Operator op;
  op.process = [](const bus::ProcessFileRequest& r) -> Reply {
    auto a = Accepted(r);
    // Nine bytes of text against a stated size of 3 give the "len=9, size=3" warning, and the
    // broken syntax gives the error line as well.
    a.JsonContent = B("{not json");
    a.JsonContentSize = 3;
    return a;
  };
  logtest::Lines lines(common::lib::logger::WarnLevel);
  const auto got = op.Handler().Handle("x", Req({F(FileType::FullReceipt, 20, "f")}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->StatusInfo->StatusCode, 0);
  ASSERT_EQ(op.stored.size(), 1u);
  EXPECT_EQ(op.stored[0].JsonFile, B("{not json"));
  EXPECT_EQ(op.stored[0].JsonFileSize, 3);
  EXPECT_TRUE(lines.Has("warning: json content size mismatch len=9, size=3")) << lines.Text();
  // The 66 is the file's sequence number, the hex of its header "f".
  EXPECT_TRUE(lines.Has("error: bad json AB000000000001 66")) << lines.Text();
}

// Failed processor calls fail the whole request: nothing stored, no acknowledgements, the pending
// lock change kept. An `Err` in a normal answer fails only its own file's store.
TEST(HandlerHandle, ProcessorFailures) {
  struct Case {
    const char* what;
    std::function<Reply(const bus::ProcessFileRequest&)> second;  // the second file's processor
    int code;
    std::vector<int> acks;
    std::size_t stored;
    // How far the "process" counter should rise: by one for a failed call, not at all for an `Err`
    // inside a normal answer.
    double processErrors;
  } cases[] = {
      {"times out", [](const bus::ProcessFileRequest&) -> Reply { return Silent{}; }, 2, {}, 0, 1},
      {"answers an error", [](const bus::ProcessFileRequest&) -> Reply { return ErrorReply{"decrypt failed"}; }, 2, {},
       0, 1},
      {"answers no record", [](const bus::ProcessFileRequest&) -> Reply { return Garbage{}; }, 2, {}, 0, 1},
      {"answers without acknowledgement",
       [](const bus::ProcessFileRequest& r) -> Reply {
         auto a = Accepted(r);
         a.AckFile.reset();
         return a;
       },
       2, {}, 0, 1},
      {"reports Err",
       [](const bus::ProcessFileRequest& r) -> Reply {
         auto a = Accepted(r);
         a.Err = "bad receipt";
         a.AckFile->Status = 7;
         return a;
       },
       0, {0, 7, 0}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Operator op;
    // The real lock table, wired to the bus as a subscriber, so setting and dropping a change both
    // travel as messages.
    auto table = std::make_shared<FMStateHandler>(op.b);
    op.Sub("fm.state.set.lock.*", [table](const pubsub::MessagePtr& m) { table->SetLockMsg(m); });
    op.Sub("fm.state.unset.*", [table](const pubsub::MessagePtr& m) { table->UnsetMsg(m); });
    ASSERT_TRUE(op.b->Message(std::string("fm.state.set.lock.") + kTid)->Send());
    // Delivery runs on its own, so the test waits up to about five seconds for the change to show
    // in the table before it goes on.
    for (int i = 0; table->States().empty() && i < 5000; ++i) std::this_thread::sleep_for(1ms);
    op.process = [&c](const bus::ProcessFileRequest& r) -> Reply {
      // Only the middle file misbehaves; the good answers before and after it show whether they
      // are dropped along with it.
      return r.File->Header == B("f2") ? c.second(r) : Reply(Accepted(r));
    };
    const double before = RequestProcessErrorCount().Value({"process"});
    // Long enough for the answering processors on a loaded machine; the silent one waits it out.
    auto h = op.Handler(kAddr, 2s);
    h.fmStateHandler = table;
    const auto got = h.Handle("x", Req({F(FileType::FullReceipt, 20, "f1"), F(FileType::FullReceipt, 20, "f2"),
                                        F(FileType::FullReceipt, 20, "f3")}));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->StatusInfo->StatusCode, c.code);
    EXPECT_EQ(Statuses(*got), c.acks);
    EXPECT_EQ(op.stored.size(), c.stored);
    EXPECT_EQ(RequestProcessErrorCount().Value({"process"}), before + c.processErrors);
    // In the `Err` case the other two receipts are accepted, which is enough to drop the change;
    // the message is made once per request, not per file.
    EXPECT_EQ(op.b->Count("fm.state.unset."), c.code == 0 ? 1u : 0u);
  }
}

// Slots follow the request's file order whatever order the processors answer in; and the calls
// really run side by side: 64 processors wait on one latch that opens only once all were called.
TEST(HandlerHandle, FilesAreProcessedSideBySide) {
  {
    Operator op;
    // A fixed seed gives the same delays in each run.
    std::mt19937 rnd(7);
    std::vector<int> delay(16);
    // File 0 waits 48 to 50 ms and file 15 only 3 to 5. The step of 3 is larger than the random
    // part of at most 2, so each file is due before the one ahead of it, the reverse of the
    // request order.
    for (std::size_t i = 0; i < delay.size(); ++i) delay[i] = static_cast<int>(delay.size() - i) * 3 + rnd() % 3;
    op.process = [&](const bus::ProcessFileRequest& r) -> Reply {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay[r.File->Header[0]]));
      return Accepted(r);
    };
    std::vector<bus::File> files;
    for (std::size_t i = 0; i < delay.size(); ++i) {
      files.push_back(F(FileType::FullReceipt, 20, ""));
      // The header holds the index as one raw byte; the processor above reads it to pick the
      // delay, and it comes back as the tag.
      files.back().Header = Bytes{static_cast<std::uint8_t>(i)};
    }
    const auto got = op.Handler().Handle("x", Req(files));
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->AckFiles.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(got->AckFiles[i].Tag, files[i].Header) << i;
  }
  {
    constexpr int kFiles = 64;
    Operator op;
    std::latch all(kFiles);
    op.process = [&](const bus::ProcessFileRequest& r) -> Reply {
      // Blocks until the 64th processor arrives. If fewer calls ran at a time the latch would
      // never open, and the waiting calls would run into the deadline.
      all.arrive_and_wait();
      return Accepted(r);
    };
    std::vector<bus::File> files;
    for (int i = 0; i < kFiles; ++i) files.push_back(F(FileType::ZReport, 2, "z" + std::to_string(i)));
    // The long deadline leaves time to start 64 calls on a loaded machine.
    const auto got = op.Handler(kAddr, 60s).Handle("x", Req(files));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->StatusInfo->StatusCode, 0);
    EXPECT_EQ(Statuses(*got), std::vector<int>(kFiles, 0));
    EXPECT_EQ(op.stored.size(), static_cast<std::size_t>(kFiles));
  }
}

// A pending lock change goes with an accepted receipt of an applet 0x0400 drive, after the stores
// succeeded, and stays when a store fails.
TEST(HandlerHandle, PendingLockDroppedAfterTheStores) {
  for (bool saveFails : {false, true}) {
    SCOPED_TRACE(saveFails);
    Operator op;
    op.saveFails = saveFails;
    auto table = std::make_shared<FMStateHandler>(op.b);
    op.Sub("fm.state.set.lock.*", [table](const pubsub::MessagePtr& m) { table->SetLockMsg(m); });
    op.Sub("fm.state.unset.*", [table](const pubsub::MessagePtr& m) { table->UnsetMsg(m); });
    ASSERT_TRUE(op.b->Message(std::string("fm.state.set.lock.") + kTid)->Send());
    for (int i = 0; table->States().empty() && i < 5000; ++i) std::this_thread::sleep_for(1ms);
    // Makes sure that a change is really pending, or the later check for an empty table would
    // prove nothing.
    ASSERT_EQ(table->States().size(), 1u);
    const double saveErrors = RequestProcessErrorCount().Value({"save"});

    auto h = op.Handler();
    h.fmStateHandler = table;
    const auto got = h.Handle("x", Req({F(FileType::FullReceipt, 20, "f")}));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->StatusInfo->StatusCode, saveFails ? 2 : 0);
    // A failed store counts under "save", apart from the "process" label of failed processor
    // calls.
    EXPECT_EQ(RequestProcessErrorCount().Value({"save"}), saveErrors + (saveFails ? 1 : 0));
    const auto made = op.b->Made();
    const auto unset = std::find(made.begin(), made.end(), std::string("fm.state.unset.") + kTid);
    if (saveFails) {
      EXPECT_EQ(unset, made.end());
      // The table can be read at once, since no unset message was made that could still be under
      // way.
      EXPECT_EQ(table->States().size(), 1u);
      continue;
    }
    ASSERT_NE(unset, made.end());
    // Searches only the subjects made before the unset message: the end of that range would mean
    // that no save came first.
    EXPECT_NE(std::find(made.begin(), unset, "sender.file.save"), unset) << "the change goes after the stores";
    // The unset message reaches the table through the bus, possibly after Handle has returned,
    // hence the wait.
    for (int i = 0; !table->States().empty() && i < 5000; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(table->States().empty());
  }
  // Neither a rejected file nor an older applet drops it.
  for (const auto& [applet, status] : {std::pair<std::uint16_t, int>{0x0400, 5}, {0x0300, 0}}) {
    Operator op;
    op.state.AppletVersion = applet;
    op.process = [status](const bus::ProcessFileRequest& r) -> Reply {
      auto a = Accepted(r);
      a.AckFile->Status = static_cast<std::uint8_t>(status);
      return a;
    };
    auto h = op.Handler();
    h.fmStateHandler = std::make_shared<FMStateHandler>(op.b);
    const auto got = h.Handle("x", Req({F(FileType::FullReceipt, 5, "f")}));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->StatusInfo->StatusCode, 0);
    // No change is pending in this table; it is enough that the handler makes no unset message.
    EXPECT_EQ(op.b->Count("fm.state.unset."), 0u);
  }
}

// No drive state, or no key derivation: `Handle` fails, with the state failure's log line.
TEST(HandlerHandle, FailsWithoutStateOrKeys) {
  {
    Operator op;
    for (auto& s : op.subs) {
      // With its only subscriber gone, the state request has nobody to answer it.
      if (s->GetSubject() == "fm.info.state.*") (void)s->Unsubscribe();
    }
    logtest::Lines lines(common::lib::logger::WarnLevel);
    const auto got = op.Handler().Handle("x", Req({F(FileType::FullReceipt, 20, "f")}));
    ASSERT_FALSE(got);
    // The bus's own error text reaches the caller of Handle unchanged, as an error and not as a
    // status.
    EXPECT_EQ(got.error().Text(), "no handler for subject: fm.info.state.AB000000000001");
    ASSERT_EQ(lines.Get("warning").size(), 1u) << lines.Text();
    EXPECT_TRUE(lines.Get("warning")[0].starts_with("failed to send fm info state request for AB000000000001 from " +
                                                    std::string(kAddr)))
        << lines.Text();
  }
  {
    Operator op;
    // Not empty, so it passes the check for a missing key, but no hex either, so the key
    // derivation fails and Handle returns an error instead of status 2.
    op.state.PublicKey = "zz";
    const auto got = op.Handler().Handle("x", Req({F(FileType::FullReceipt, 20, "f")}));
    ASSERT_FALSE(got);
    // The keys are derived before the fan-out, so no processor may have been called.
    EXPECT_TRUE(op.processed.empty());
  }
}

}  // namespace
}  // namespace orvane::api::handler
