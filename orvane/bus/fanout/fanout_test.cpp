#include "orvane/bus/fanout/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/test-server/service/local_bus.h"

namespace orvane::bus::fanout {
namespace {

using namespace std::chrono_literals;
namespace service = ::orvane::test_server::service;

TEST(BusFanoutRunAll, AllAtOnceResultsInJobOrder) {
  // Every job waits until all have started: a fan-out that ran them one after another would
  // never get past the first.
  const std::vector<int> jobs = {5, 1, 4, 2, 3};
  std::atomic<int> started{0};
  auto out = RunAll(std::span<const int>(jobs), [&](const int& j) -> errors::Result<int> {
    ++started;
    for (int i = 0; started < static_cast<int>(jobs.size()) && i < 5000; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(j * 5));
    if (j % 2 == 0) return errors::Errorf("job %v failed", j);
    return j * 10;
  });
  EXPECT_EQ(started.load(), 5);
  ASSERT_EQ(out.size(), jobs.size());
  EXPECT_EQ(*out[0], 50);
  EXPECT_EQ(*out[1], 10);
  EXPECT_EQ(out[2].error().Text(), "job 4 failed");
  EXPECT_EQ(out[3].error().Text(), "job 2 failed");
  EXPECT_EQ(*out[4], 30);
  // The first failure is the one of the lowest position, though it ended last.
  EXPECT_EQ(FirstFailure(out), std::optional<std::size_t>(2));
  EXPECT_EQ(FirstFailure(std::vector<errors::Result<int>>{1, 2}), std::nullopt);
  EXPECT_TRUE(RunAll(std::span<const int>(), [](const int& j) { return j; }).empty());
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

}  // namespace
}  // namespace orvane::bus::fanout
