#include "orvane/composition/wiring/wiring.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/pubsub/interrupt.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/gw/app/device_test.h"

namespace orvane::composition::wiring {
namespace {

using namespace std::chrono_literals;
namespace devicetest = ::orvane::gw::app::devicetest;
using devicetest::ReadToEnd;
namespace testenv = ::orvane::common::lib::testenv;
namespace pubsub = ::orvane::bus::pubsub;
namespace bus = ::orvane::bus::bus;
namespace logger = ::orvane::common::lib::logger;
using Bytes = std::vector<std::uint8_t>;

Settings Defaults(const testenv::TempDir& dir) {
  Settings s;
  s.Listener = netio::Listener::Listen("127.0.0.1:0").value();
  s.Bind = "127.0.0.1:0";
  s.Storage = dir.Path() + "/storage";
  return s;
}

// Waits until `f` holds, at most 10 s.
template <class F>
bool Eventually(F f) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    if (f()) return true;
  }
  return f();
}

// The files under `dir`, recursively.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().string());
  }
  return out;
}

// The twenty services in the table's order, each processor on the subjects of its row (and
// nothing on a subject outside the table), and a device answered through the gateway, the API
// service and the state stub.
TEST(TestServerWiring, StartsTheServicesInTableOrderAndAnswersADevice) {
  testenv::TempDir dir;
  auto op = Operator::Start(Defaults(dir)).value();

  EXPECT_EQ(op->Started(), (std::vector<std::string>{
                               "gw",             "api",            "legacy-api",     "fm",
                               "sender",         "zreport0",       "zreport1",       "zreport2",
                               "short-receipt0", "short-receipt1", "short-receipt2", "full-receipt4",
                               "full-receipt5",  "full-receipt6",  "full-receipt7",  "full-receipt8",
                               "full-receipt9",  "full-receipt10", "full-receipt20", "errors",
                           }));

  std::map<std::string, std::vector<std::string>> subjects = {
      {"zreport0", {"zreport.encrypted.0"}},
      {"zreport1", {"zreport.encrypted.1"}},
      {"zreport2", {"zreport.encrypted.2"}},
      {"short-receipt0", {"receipt.encrypted.short.0"}},
      {"short-receipt1", {"receipt.encrypted.short.1"}},
      {"short-receipt2", {"receipt.encrypted.short.2"}},
      {"full-receipt4",
       {"receipt.encrypted.full.1", "receipt.plain.advance.1", "receipt.plain.credit.1", "receipt.plain.lost.1"}},
      {"full-receipt20",
       {"receipt.encrypted.purchase.20", "receipt.encrypted.advance.20", "receipt.encrypted.credit.20"}},
      // The API services, the state stub and the file saver.
      {"api", {"message6.request", "message5.request"}},
      {"legacy-api", {"message4.request", "message3.request"}},
      {"fm", {"fm.info.state.UZ000000000001"}},
      {"sender", {"sender.file.save"}},
  };
  for (int k = 5; k <= 10; ++k) {
    const std::string K = std::to_string(k);
    subjects["full-receipt" + K] = {"receipt.encrypted.full." + K, "receipt.plain.advance." + K,
                                    "receipt.plain.credit." + K, "receipt.plain.lost." + K};
  }
  // Each answers there (the processors, having no request they can decode, with an "error"
  // header): it is subscribed there.
  for (const auto& [service, list] : subjects) {
    for (const std::string& subject : list) {
      SCOPED_TRACE(service + " on " + subject);
      auto m = op->Bus()->Message(subject);
      m->SetBody({0x05, 0x00, 0x00, 0x00, 0x01});
      auto reply = m->Call(10s);
      ASSERT_TRUE(reply.has_value()) << reply.error().Text();
      if (service.find("receipt") != std::string::npos || service.starts_with("zreport")) {
        EXPECT_NE((*reply)->GetHeader("error"), "");
      }
    }
  }
  for (const char* none : {"receipt.encrypted.full.0", "receipt.encrypted.full.ext.0", "receipt.encrypted.full.20",
                           "zreport.encrypted.3"}) {
    auto reply = op->Bus()->Message(none)->Call(10s);
    ASSERT_FALSE(reply.has_value()) << none;
    EXPECT_TRUE(service::IsSubjectError(reply.error(), service::ErrNoHandler)) << reply.error().Text();
  }

  // A file of a type no processor takes: the gateway, the API service and the state stub
  // answer it as "no processor" (acknowledgement status 3) in a handled response.
  auto reply = devicetest::Exchange(op->Addr(), devicetest::Request6({0x63}));
  ASSERT_TRUE(reply.Frame.has_value()) << reply.Raw.size();
  ASSERT_TRUE(reply.Frame->StatusInfo.has_value());
  EXPECT_EQ(reply.Frame->StatusInfo->StatusCode, 0);
  ASSERT_EQ(reply.Frame->AckFiles.size(), 1u);
  EXPECT_EQ(reply.Frame->AckFiles[0].Status, 3);
  op->Stop();
  op->Stop();
}

// A device that connected before the services were up waits in the listen queue and is served
// once they are: the gateway takes no connection before every bus service has subscribed.
TEST(TestServerWiring, ADeviceWaitingBeforeTheStartIsServed) {
  testenv::TempDir dir;
  Settings s = Defaults(dir);
  const Bytes request = devicetest::Request6({0x63});
  const int early = netio::DialTCP(s.Listener->Addr(), 5s).value();
  ASSERT_EQ(::send(early, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  auto op = Operator::Start(s).value();
  const auto answer = devicetest::DecodeResponse(ReadToEnd(early));
  ::close(early);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->StatusInfo.has_value());
  EXPECT_EQ(answer->StatusInfo->StatusCode, 0);
  ASSERT_EQ(answer->AckFiles.size(), 1u);
  EXPECT_EQ(answer->AckFiles[0].Status, 3);
  op->Stop();
}

// The stop in order: after the listener is closed (and whatever interrupts the process) the
// services still serve the connection taken, which is answered as usual; a device not taken is
// refused; then the services end.
TEST(TestServerWiring, StoppingAnswersTheConnectionsTakenWithTheServicesStillServing) {
  testenv::TempDir dir;
  auto op = Operator::Start(Defaults(dir)).value();
  const Bytes request = devicetest::Request6({0x63, 0x64});
  const int taken = netio::DialTCP(op->Addr(), 5s).value();
  ASSERT_EQ(::send(taken, request.data(), request.size() - 1, MSG_NOSIGNAL), static_cast<ssize_t>(request.size() - 1));
  ASSERT_TRUE(Eventually([&] { return op->Gateway().Running() == 1; }));

  op->StopAccepting();
  pubsub::Interrupts().Notify();  // as a SIGINT: the services wait for the Operator, not for it
  std::optional<bool> drained;
  std::thread drain([&] { drained = op->Drain(60s); });
  EXPECT_FALSE(netio::DialTCP(op->Addr(), 1s).has_value());

  ASSERT_EQ(::send(taken, &request.back(), 1, MSG_NOSIGNAL), 1);
  const auto answer = devicetest::DecodeResponse(ReadToEnd(taken));
  ::close(taken);
  drain.join();
  EXPECT_EQ(drained, std::optional<bool>(true));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->StatusInfo.has_value());
  EXPECT_EQ(answer->StatusInfo->StatusCode, 0);
  ASSERT_EQ(answer->AckFiles.size(), 2u);
  EXPECT_EQ(answer->AckFiles[0].Status, 3);
  EXPECT_EQ(answer->AckFiles[1].Status, 3);
  op->Stop();
}

// A device still sending when the drain's bound comes near is cut off before anything of its
// request reaches the services: it is answered 101, and the drain ends within its bound.
TEST(TestServerWiring, ADeviceStillSendingIsCutOffBeforeTheBound) {
  testenv::TempDir dir;
  Settings s = Defaults(dir);
  auto op = Operator::Start(s).value();
  const Bytes request = devicetest::Request6({0x63});
  const int slow = netio::DialTCP(op->Addr(), 5s).value();
  ASSERT_EQ(::send(slow, request.data(), 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(Eventually([&] { return op->Gateway().Running() == 1; }));
  op->StopAccepting();
  const auto start = std::chrono::steady_clock::now();
  (void)op->Drain(2s);  // the reads are cut 400 ms before its end
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the bound, and room for a loaded machine
  EXPECT_TRUE(op->Gateway().Wait(10s));
  const auto answer = devicetest::DecodeResponse(ReadToEnd(slow));
  ::close(slow);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->StatusInfo.has_value());
  EXPECT_EQ(answer->StatusInfo->StatusCode, 101);
  op->Stop();
  EXPECT_TRUE(FilesUnder(s.Storage).empty());
}

// A processor put in place of the real one on the subject of files of type 1 (version 1): it
// answers each file accepted, with a JSON document, once the test lets it; until then it holds
// the fan-out of the request.
class HeldProcessor {
 public:
  explicit HeldProcessor(const std::shared_ptr<service::localBus>& bus) {
    (void)bus->Subscribe("receipt.encrypted.full.1", [this, weak = std::weak_ptr(bus)](const pubsub::MessagePtr& m) {
      int n = 0;
      {
        std::unique_lock l(mu_);
        n = ++asked_;
        cv_.notify_all();
        cv_.wait(l, [&] { return released_; });
      }
      auto b = weak.lock();
      if (!b) return;
      const std::string json = "{}";
      bus::ProcessFileResponse rep{.FileExt = "pr5",
                                   .SeqNum = std::to_string(1000 + n),
                                   .JsonContent = Bytes(json.begin(), json.end()),
                                   .JsonContentSize = 2,
                                   .AckFile = bus::AckFile{.Status = 0, .Header = {1}, .Body = {2}, .Tag = {}},
                                   .Err = ""};
      auto reply = b->Message("");
      reply->SetBody(bus::Marshal(rep).value());
      (void)m->Respond(reply);
    });
  }
  // Waits until `n` files are held, at most 10 s.
  bool WaitAsked(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return asked_ >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;
  bool released_ = false;
};

// The files under `dir` whose names begin with "." (a save's hidden file left behind).
std::vector<std::string> Hidden(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& f : FilesUnder(dir)) {
    if (std::filesystem::path(f).filename().string().starts_with(".")) out.push_back(f);
  }
  return out;
}

// A stop that comes while a request's fan-out runs (no drain first): every service stays
// subscribed until the request has ended, so it is answered as usual with all its files
// stored; nothing is refused for want of a subscriber.
TEST(TestServerWiring, AStopDuringAFanOutLetsTheRequestEndWithEveryServiceSubscribed) {
  testenv::TempDir dir;
  Settings s = Defaults(dir);
  auto op = Operator::Start(s).value();
  HeldProcessor processor(op->Bus());
  logger::logtest::Lines logs(logger::InfoLevel);
  std::optional<devicetest::Reply> reply;
  std::thread device([&] { reply = devicetest::Exchange(op->Addr(), devicetest::Request6({1, 1, 1})); });
  ASSERT_TRUE(processor.WaitAsked(3));

  std::thread stopping([&] { op->Stop(); });
  ASSERT_TRUE(Eventually([&] { return s.Listener->Closed(); }));
  std::this_thread::sleep_for(200ms);  // what a stop that ends the services at once has done by now
  processor.Release();
  device.join();
  stopping.join();

  ASSERT_TRUE(reply && reply->Frame) << (reply ? reply->Raw.size() : 0);
  ASSERT_TRUE(reply->Frame->StatusInfo.has_value());
  EXPECT_EQ(reply->Frame->StatusInfo->StatusCode, 0);
  EXPECT_EQ(reply->Frame->AckFiles.size(), 3u);
  EXPECT_EQ(FilesUnder(s.Storage).size(), 6u);  // each file and its document
  EXPECT_EQ(logs.Text().find("no handler for subject"), std::string::npos) << logs.Text();
}

// The cut at the end of a drain: a request whose processors still work is answered at once as
// failed, with nothing stored; the drain tells that work is left behind; the writing services
// end alone, and the processors' late answers reach nothing freed. The full stop afterwards
// leaves nothing stored and no hidden file.
TEST(TestServerWiring, TheCutAnswersARequestNotStoringWithNothingStored) {
  testenv::TempDir dir;
  Settings s = Defaults(dir);
  auto op = Operator::Start(s).value();
  HeldProcessor processor(op->Bus());
  std::optional<devicetest::Reply> reply;
  std::thread device([&] { reply = devicetest::Exchange(op->Addr(), devicetest::Request6({1, 1})); });
  ASSERT_TRUE(processor.WaitAsked(2));

  op->StopAccepting();
  const auto start = std::chrono::steady_clock::now();
  const bool drained = op->Drain(1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the bound, and room for a loaded machine
  EXPECT_FALSE(drained);  // the processors still hold their files
  device.join();
  ASSERT_TRUE(reply && reply->Frame) << (reply ? reply->Raw.size() : 0);
  ASSERT_TRUE(reply->Frame->StatusInfo.has_value());
  EXPECT_EQ(reply->Frame->StatusInfo->StatusCode, 2);
  EXPECT_TRUE(reply->Frame->AckFiles.empty());
  EXPECT_TRUE(op->RequestCut().Given());
  EXPECT_EQ(op->RequestCut().Storing(), 0);

  op->StopWriters();
  processor.Release();
  op->Stop();
  EXPECT_TRUE(FilesUnder(s.Storage).empty());
  EXPECT_TRUE(Hidden(s.Storage).empty());
}

TEST(TestServerWiring, RefusesMissingSettings) {
  struct Case {
    const char* name;
    bool listener;
    std::string bind, storage, text;
  } cases[] = {
      {"no listen text", true, "", "s", "bad listen value"},
      {"no storage", true, "127.0.0.1:0", "", "bad storage_dir value"},
      {"no listener", false, "127.0.0.1:0", "s", "no device listener"},
  };
  for (const auto& c : cases) {
    Settings s;
    if (c.listener) s.Listener = netio::Listener::Listen("127.0.0.1:0").value();
    s.Bind = c.bind;
    s.Storage = c.storage;
    auto r = Operator::Start(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace orvane::composition::wiring
