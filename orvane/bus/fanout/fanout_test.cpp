#include "orvane/bus/fanout/fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::bus::fanout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace service = ::orvane::test_server::service;
namespace logtest = ::orvane::common::lib::logger::logtest;

// Every request of a fan-out is delivered at once (each peer waits until all have arrived: a
// fan-out that asked them one after another would never get past the first), and the results
// come back in the order of the requests whatever order the peers answer in; "the first
// failure" is the one of the lowest position, though it came last.
TEST(BusFanoutCallAll, AllAtOnceResultsInRequestOrder) {
  auto buz = service::NewLocalBus();
  const std::vector<int> jobs = {5, 1, 4, 2, 3};
  std::atomic<int> started{0};
  (void)buz->Subscribe("job", [&](const pubsub::MessagePtr& m) {
    const auto req = *bus::Unmarshal<bus::SaveFilesRequest>(m->GetBody());
    const int j = std::stoi(req.SeqNum);
    ++started;
    for (int i = 0; started < static_cast<int>(jobs.size()) && i < 5000; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(j * 5));
    auto r = buz->Message("");
    if (j % 2 == 0) {
      r->AddHeader("error", "job " + std::to_string(j) + " failed");
    } else {
      r->SetBody(*bus::Marshal(bus::SavedFilePathsResponse{.JsonFilePath = std::to_string(j * 10), .EncryptedFilePath = ""}));
    }
    (void)m->Respond(r);
  });
  std::vector<Ask> asks;
  for (int j : jobs) asks.push_back(Ask{.subject = "job", .body = bus::Marshal(bus::SaveFilesRequest{.SeqNum = std::to_string(j)})});
  asks.push_back(Ask{.subject = "job", .body = errors::Result<bus::Bytes>(std::unexpected(errors::Errorf("no body")))});
  std::vector<std::size_t> logged;
  auto out = CallAllOf<bus::SavedFilePathsResponse>(*buz, bus::CallHeaders{.ClientAddr = "", .ID = "1"}, std::move(asks),
                                                    10s, [&](std::size_t i, Failure f, const errors::Error&) {
                                                      EXPECT_EQ(f, Failure::ErrorReply);
                                                      logged.push_back(i);
                                                    });
  EXPECT_EQ(started.load(), 5);
  ASSERT_EQ(out.size(), jobs.size() + 1);
  EXPECT_EQ(out[0]->JsonFilePath, "50");
  EXPECT_EQ(out[1]->JsonFilePath, "10");
  EXPECT_EQ(out[2].error().Text(), "job 4 failed");
  EXPECT_EQ(out[3].error().Text(), "job 2 failed");
  EXPECT_EQ(out[4]->JsonFilePath, "30");
  EXPECT_EQ(out[5].error().Text(), "no body");  // not sent, not logged
  EXPECT_EQ(logged, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(FirstFailure(out), std::optional<std::size_t>(2));
  EXPECT_EQ(FirstFailure(std::vector<errors::Result<int>>{1, 2}), std::nullopt);
  EXPECT_TRUE(CallAll(*buz, bus::CallHeaders{}, {}, 1s, {}).empty());
  ASSERT_TRUE(buz->Wait(5s));
}

TEST(BusFanoutCall, FailuresToldApart) {
  auto buz = service::NewLocalBus();
  (void)buz->Subscribe("state.err", [&](const pubsub::MessagePtr& m) {
    auto r = buz->Message("");
    r->AddHeader("error", "store down");
    (void)m->Respond(r);
  });
  (void)buz->Subscribe("state.junk", [&](const pubsub::MessagePtr& m) {
    auto r = buz->Message("");
    r->SetBody({1, 2, 3});
    (void)m->Respond(r);
  });
  struct Row {
    const char* subject;
    Failure want;
    std::string text;
  };
  for (const auto& row : std::vector<Row>{{"state.none", Failure::Send, ""},
                                          {"state.err", Failure::ErrorReply, "store down"},
                                          {"state.junk", Failure::Unmarshal, ""}}) {
    std::vector<Failure> seen;
    auto got = Call<bus::FiscalDriveStateInfo>(*buz, row.subject, bus::CallHeaders{.ClientAddr = "", .ID = "1"},
                                               bus::NoBody{}, 1s,
                                               [&](Failure f, const errors::Error&) { seen.push_back(f); });
    ASSERT_FALSE(got.has_value()) << row.subject;
    EXPECT_EQ(seen, std::vector<Failure>{row.want}) << row.subject;
    if (!row.text.empty()) {
      EXPECT_EQ(got.error().Text(), row.text);
    }
  }
  buz->Wait(5s);
}

TEST(BusFanoutSaveAll, EveryStoreInOrderWithHeaders) {
  auto buz = service::NewLocalBus();
  std::mutex mu;
  std::vector<std::string> headers;
  (void)buz->Subscribe("sender.file.save", [&](const pubsub::MessagePtr& m) {
    auto req = *bus::Unmarshal<bus::SaveFilesRequest>(m->GetBody());
    {
      std::lock_guard l(mu);
      headers.push_back(m->GetHeader("client-tcp-addr") + "|" + m->GetHeader("id"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40 - 10 * std::stoi(req.SeqNum)));
    auto r = buz->Message("");
    if (req.SeqNum == "2") {
      r->AddHeader("error", "disk full");
    } else {
      r->SetBody(*bus::Marshal(bus::SavedFilePathsResponse{.JsonFilePath = req.SeqNum + ".json", .EncryptedFilePath = ""}));
    }
    (void)m->Respond(r);
  });
  std::vector<bus::SaveFilesRequest> saves(4);
  for (int i = 0; i < 4; ++i) saves[i].SeqNum = std::to_string(i);
  std::atomic<int> logged{0};
  const SaveContext ctx{.ID = "id-7", .TerminalID = "T", .ClientTcpAddress = "1.2.3.4:5",
                        .Log = [&](Failure f, const bus::SaveFilesRequest& s, const errors::Error&) {
                          EXPECT_EQ(f, Failure::ErrorReply);
                          EXPECT_EQ(s.SeqNum, "2");
                          ++logged;
                        }};
  auto out = SaveAll(*buz, ctx, saves, 5s);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]->JsonFilePath, "0.json");
  EXPECT_EQ(out[1]->JsonFilePath, "1.json");
  EXPECT_EQ(out[2].error().Text(), "disk full");
  EXPECT_EQ(out[3]->JsonFilePath, "3.json");
  EXPECT_EQ(logged.load(), 1);
  EXPECT_EQ(headers, std::vector<std::string>(4, "1.2.3.4:5|id-7"));
  buz->Wait(5s);
}

// The file saver of the store-step tests: "0" and "3" are stored, "1" answers an error, "2"
// answers a body that is no BSON document.
void ServeSaves(service::localBus& buz) {
  (void)buz.Subscribe("sender.file.save", [&buz](const pubsub::MessagePtr& m) {
    auto req = *bus::Unmarshal<bus::SaveFilesRequest>(m->GetBody());
    auto r = buz.Message("");
    if (req.SeqNum == "1") {
      r->AddHeader("error", "disk full");
    } else if (req.SeqNum == "2") {
      r->SetBody({1, 2, 3});
    } else {
      r->SetBody(*bus::Marshal(bus::SavedFilePathsResponse{.JsonFilePath = req.SeqNum + ".json", .EncryptedFilePath = ""}));
    }
    (void)m->Respond(r);
  });
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

TEST(BusFanoutStore, LogsCountsAndFirstFailure) {
  struct Row {
    SaveLog names;
    std::string errorReplyLine;  // the warn line of "1"
  };
  for (const Row& row : {Row{SaveLog::TerminalAndSeq, "error from process save file for T-1 from 1.2.3.4:5: disk full"},
                         Row{SaveLog::TerminalOnly, "error from process save file for T from 1.2.3.4:5: disk full"}}) {
    auto buz = service::NewLocalBus();
    ServeSaves(*buz);
    metrics::Registry registry;
    metrics::Family& errors = **registry.Counter("request_process_error_count", "Request process error count", {"stage"});
    std::vector<bus::SaveFilesRequest> saves(4);
    for (int i = 0; i < 4; ++i) saves[i].SeqNum = std::to_string(i);
    logtest::Lines logs;
    const SaveContext ctx{.ID = "id-7", .TerminalID = "T", .ClientTcpAddress = "1.2.3.4:5", .Log = {}};
    auto stored = Store(*buz, ctx, row.names, saves, 5s, errors);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().Text(), "disk full");  // the first in file order
    EXPECT_EQ(errors.Value({"save"}), 2);
    EXPECT_EQ(logs.Get("debug"), (std::vector<std::string>{"json file saved: 0.json", "json file saved: 3.json"}));
    auto warns = logs.Get("warning");
    std::sort(warns.begin(), warns.end());
    ASSERT_EQ(warns.size(), 2u);
    // Warn lines print an error record in its detailed form: its text, then where it was made.
    EXPECT_TRUE(StartsWith(warns[0], row.errorReplyLine + " (at ")) << warns[0];
    // The decode failure names the terminal id alone, whichever naming the step has.
    EXPECT_TRUE(StartsWith(warns[1], "failed to unmarshal save file response for T from 1.2.3.4:5: ")) << warns[1];
    ASSERT_TRUE(buz->Wait(5s));
  }
}

TEST(BusFanoutStore, NothingToStore) {
  auto buz = service::NewLocalBus();
  metrics::Registry registry;
  metrics::Family& errors = **registry.Counter("request_process_error_count", "Request process error count", {"stage"});
  const SaveContext ctx{.ID = "id", .TerminalID = "T", .ClientTcpAddress = "", .Log = {}};
  EXPECT_TRUE(Store(*buz, ctx, SaveLog::TerminalOnly, {}, 1s, errors).has_value());
  EXPECT_EQ(errors.Value({"save"}), 0);
}

TEST(BusFanoutProcessAll, RequestsOnTheirThreadsResultsInRouteOrder) {
  auto buz = service::NewLocalBus();
  std::mutex mu;
  std::vector<std::string> seen;
  (void)buz->Subscribe("proc.ok", [&](const pubsub::MessagePtr& m) {
    auto req = *bus::Unmarshal<bus::SaveFilesRequest>(m->GetBody());
    {
      std::lock_guard l(mu);
      seen.push_back(req.SeqNum + "|" + m->GetHeader("client-tcp-addr") + "|" + m->GetHeader("id"));
    }
    auto r = buz->Message("");
    r->SetBody(*bus::Marshal(bus::SavedFilePathsResponse{.JsonFilePath = "p" + req.SeqNum, .EncryptedFilePath = ""}));
    (void)m->Respond(r);
  });
  const std::vector<Route> routes{{.n = 2, .subject = "proc.ok"}, {.n = 0, .subject = "proc.none"},
                                  {.n = 5, .subject = "proc.ok"}};
  logtest::Lines logs;
  auto out = ProcessAll<bus::SavedFilePathsResponse>(
      *buz, "id-9", "T", "1.2.3.4:5", std::span<const Route>(routes),
      [](std::size_t n) { return bus::SaveFilesRequest{.SeqNum = std::to_string(n)}; }, 5s);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->JsonFilePath, "p2");
  EXPECT_FALSE(out[1].has_value());
  EXPECT_EQ(out[2]->JsonFilePath, "p5");
  const auto warns = logs.Get("warning");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(StartsWith(warns[0], "failed to send process receipt request for T from 1.2.3.4:5: ")) << warns[0];
  ASSERT_TRUE(buz->Wait(5s));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"2|1.2.3.4:5|id-9", "5|1.2.3.4:5|id-9"}));
}

TEST(BusFanoutToStore, ChecksJsonAndCarriesTheFile) {
  struct Row {
    std::string json;
    int size;
    std::vector<std::string> warns;
    std::vector<std::string> errors;
  };
  const std::vector<Row> rows{
      {R"({"a":1})", 7, {}, {}},
      {R"({"a":1})", 9, {"json content size mismatch len=7, size=9"}, {}},
      {R"({"a":)", 5, {}, {"bad json T 12"}},
      {"", -1, {"json content size mismatch len=0, size=-1"}, {"bad json T 12"}},
  };
  for (const Row& row : rows) {
    const bus::ProcessFileResponse rep{.FileExt = "rcpt",
                                       .SeqNum = "12",
                                       .JsonContent = bus::Bytes(row.json.begin(), row.json.end()),
                                       .JsonContentSize = row.size,
                                       .AckFile = std::nullopt,
                                       .Err = ""};
    logtest::Lines logs;
    const auto save = ToStore("T", 0x0400, bus::Bytes{9, 8}, rep);
    EXPECT_EQ(logs.Get("warning"), row.warns) << row.json;
    EXPECT_EQ(logs.Get("error"), row.errors) << row.json;
    EXPECT_EQ(save, (bus::SaveFilesRequest{.TerminalID = "T",
                                           .Version = 0x0400,
                                           .TypeName = "rcpt",
                                           .SeqNum = "12",
                                           .EncryptedFile = {9, 8},
                                           .JsonFile = rep.JsonContent,
                                           .JsonFileSize = row.size}));
  }
}

// A gate the test opens once: the handlers of a fixture wait at it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int reached = 0;  // handlers that came to it
  void Pass() {
    std::unique_lock l(mu);
    ++reached;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool WaitReached(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return reached >= n; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// A file saver on a bus of its own whose answers wait at `gate`, and what a store step needs.
// The bus is the last member: it is gone before the gate and the count its handler uses.
struct GatedSaver {
  Gate gate;
  std::atomic<int> saved{0};
  metrics::Registry registry;
  metrics::Family& errors = **registry.Counter("request_process_error_count", "Request process error count", {"stage"});
  const SaveContext ctx{.ID = "id", .TerminalID = "T", .ClientTcpAddress = "", .Log = {}};
  std::shared_ptr<service::localBus> buz = service::NewLocalBus();

  GatedSaver() {
    (void)buz->Subscribe("sender.file.save", [this](const pubsub::MessagePtr& m) {
      gate.Pass();
      ++saved;
      auto r = buz->Message("");
      r->SetBody(*bus::Marshal(bus::SavedFilePathsResponse{.JsonFilePath = "p", .EncryptedFilePath = ""}));
      (void)m->Respond(r);
    });
  }
};

// The cut of a stop against a store step: one begun before it runs to its end (its saves are
// never given up, though the cut comes while they are being written) and is waited for; one
// that would begin after it asks the file saver nothing.
TEST(BusFanoutCut, AStoreBegunFinishesAndNoneBeginsAfterTheCut) {
  GatedSaver s;
  auto& buz = s.buz;
  auto& saver = s.gate;
  auto& saved = s.saved;
  metrics::Family& errors = s.errors;
  const SaveContext& ctx = s.ctx;
  const std::vector<bus::SaveFilesRequest> saves(3);
  Cut cut;

  errors::Result<void> first = errors::Errorf("not run");
  std::thread storing([&] { first = Store(*buz, ctx, SaveLog::TerminalOnly, saves, 30s, errors, &cut); });
  ASSERT_TRUE(saver.WaitReached(3));
  EXPECT_EQ(cut.Storing(), 1);
  cut.Give();
  EXPECT_FALSE(cut.WaitStores(50ms));  // the store begun is not given up
  saver.Open();
  storing.join();
  EXPECT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(saved.load(), 3);
  EXPECT_TRUE(cut.WaitStores(0ms));

  auto late = Store(*buz, ctx, SaveLog::TerminalOnly, saves, 30s, errors, &cut);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(errors::Is(late.error(), ErrCut));
  EXPECT_EQ(saved.load(), 3);
  EXPECT_EQ(cut.Storing(), 0);
  EXPECT_EQ(errors.Value({"save"}), 0);
  ASSERT_TRUE(buz->Wait(5s));
}

// With a bound on the store steps at once, the next waits for its turn, and one still waiting
// when the cut comes is refused with nothing asked; the ones storing finish.
TEST(BusFanoutCut, AStoreWaitingForItsTurnIsRefusedAtTheCut) {
  GatedSaver s;
  auto& buz = s.buz;
  auto& saver = s.gate;
  auto& saved = s.saved;
  metrics::Family& errors = s.errors;
  const SaveContext& ctx = s.ctx;
  const std::vector<bus::SaveFilesRequest> saves(2);
  Cut cut(1);
  errors::Result<void> first = errors::Errorf("not run"), second = errors::Errorf("not run");
  std::thread storing([&] { first = Store(*buz, ctx, SaveLog::TerminalOnly, saves, 30s, errors, &cut); });
  ASSERT_TRUE(saver.WaitReached(2));
  std::thread waiting([&] { second = Store(*buz, ctx, SaveLog::TerminalOnly, saves, 30s, errors, &cut); });
  std::this_thread::sleep_for(50ms);  // the second step waits for its turn (were it not, its saves would reach the gate)
  cut.Give();
  waiting.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::Is(second.error(), ErrCut));
  saver.Open();
  storing.join();
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(saved.load(), 2);
  EXPECT_TRUE(cut.WaitStores(0ms));
  ASSERT_TRUE(buz->Wait(5s));
}

// The waits of a request give up at the cut, long before their deadline, and tell it
// (`ErrCut`) without a warn line per call; a wait that would begin after it asks nothing.
TEST(BusFanoutCut, WaitsForTheProcessorsAndTheStateGiveUp) {
  auto buz = service::NewLocalBus();
  Gate processor;
  (void)buz->Subscribe("proc.slow", [&](const pubsub::MessagePtr&) { processor.Pass(); });  // answers nothing
  std::atomic<int> asked{0};
  (void)buz->Subscribe("fm.info.state.*", [&](const pubsub::MessagePtr&) { ++asked; });
  const std::vector<Route> routes{{.n = 0, .subject = "proc.slow"}, {.n = 1, .subject = "proc.slow"}};
  const auto make = [](std::size_t n) { return bus::SaveFilesRequest{.SeqNum = std::to_string(n)}; };
  Cut cut;
  logtest::Lines logs;

  std::vector<errors::Result<bus::SavedFilePathsResponse>> out;
  Clock::time_point given;
  std::thread waiting([&] {
    out = ProcessAll<bus::SavedFilePathsResponse>(*buz, "id", "T", "1.2.3.4:5", std::span<const Route>(routes), make,
                                                  30s, cut.Token());
  });
  ASSERT_TRUE(processor.WaitReached(2));
  given = Clock::now();
  cut.Give();
  waiting.join();
  EXPECT_LT(Clock::now() - given, 10s);  // not the 30 s deadline
  ASSERT_EQ(out.size(), 2u);
  for (const auto& r : out) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrCut)) << r.error().Text();
  }
  EXPECT_TRUE(logs.Get("warning").empty());

  auto state = RequestState(*buz, "id", "T", "", 30s, cut.Token());
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(errors::Is(state.error(), ErrCut));
  auto again = ProcessAll<bus::SavedFilePathsResponse>(*buz, "id", "T", "", std::span<const Route>(routes), make, 30s,
                                                       cut.Token());
  EXPECT_FALSE(again[0].has_value());
  EXPECT_FALSE(again[1].has_value());
  EXPECT_EQ(asked.load(), 0);
  processor.Open();
  ASSERT_TRUE(buz->Wait(5s));
}

}  // namespace
}  // namespace orvane::bus::fanout
