/*
 * Drives the App end to end: a request goes over a local bus to "sender.file.save", a real
 * SaveFileHandler stores the pair in a temporary directory, and the tests compare the reply with
 * what is on disk. Service holds the wiring for three tests; the last one wires its own App
 * because it needs a RecordingEnv to pause a save halfway. The App is wired completely before
 * Running starts it, and Running is declared after what it uses, so it ends first. The clock is
 * pinned, which makes the expected directory a constant.
 */
#include "orvane/sender/app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/common/lib/osfile/osfiletest/env.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/test-server/service/local_bus.h"
#include "orvane/test-server/service/running_test.h"

namespace orvane::sender::app {
namespace {

using namespace std::chrono_literals;
namespace bus = ::orvane::bus::bus;
namespace testenv = ::orvane::common::lib::testenv;
namespace fs = std::filesystem;

std::chrono::system_clock::time_point At0905() {
  // The handler turns the time into directory names with localtime_r, so mktime here and the
  // handler must share one zone; otherwise 09:05 would land in another hour's directory.
  setenv("TZ", "Asia/Tashkent", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from 0, so 2 is March and the path gets "03".
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Every entry below `root` (links not followed): relative path, kind and size.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // symlink_status describes a link itself, so a planted link shows up as a link and not as its
    // target.
    const auto st = e.symlink_status();
    std::string line = fs::relative(e.path(), root).string() + " " + std::to_string(static_cast<int>(st.type()));
    if (st.type() == fs::file_type::regular) line += " " + std::to_string(e.file_size());
    out.insert(line);
  }
  return out;
}

using Running = test_server::service::testing::Running<App>;

bus::SaveFilesRequest Request(std::string tid, std::string seq, std::string type) {
  // These 12 bytes and the 3 of the device file are the sizes the last test expects in its
  // listing.
  const std::string json = "{\"ok\": true}";
  return bus::SaveFilesRequest{.TerminalID = std::move(tid),
                               .Version = 0x0400,
                               .TypeName = std::move(type),
                               .SeqNum = std::move(seq),
                               .EncryptedFile = {1, 2, 3},
                               .JsonFile = {json.begin(), json.end()},
                               .JsonFileSize = static_cast<int>(json.size())};
}

struct Service {
  testenv::TempDir tmp;
  // Built from `tmp`, so it must stay declared after it.
  std::string storage = tmp.Path() + "/storage";
  std::shared_ptr<test_server::service::localBus> b = test_server::service::NewLocalBus();
  App a;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> saved;  // what SavedHandler saw

  Service() {
    a.Buz = b;
    a.UseTasks = true;
    a.SaveFileHandler = handler::NewSaveFileHandler(storage);
    a.SaveFileHandler->SetClock(At0905);
    a.SavedHandler = [this](const std::string& path, const std::vector<std::uint8_t>& json) {
      // The handler runs on the service's side while the test reads `saved`, so both take `mu`.
      std::lock_guard g(mu);
      saved.emplace_back(path, std::string(json.begin(), json.end()));
    };
  }
  // The reply's "error" header and, without one, the decoded paths.
  std::pair<std::string, bus::SavedFilePathsResponse> Save(std::vector<std::uint8_t> body) {
    auto r = b->Message("sender.file.save")->AddHeader("id", "req-1").SetBody(std::move(body)).Call(10s);
    // The "call: " and "decode: " prefixes keep transport and decoding failures apart from the
    // service's own error text, so a lost reply cannot pass for an expected refusal.
    if (!r) return {"call: " + r.error().Text(), {}};
    if (auto e = (*r)->GetHeader("error"); !e.empty()) return {e, {}};
    auto paths = bus::Unmarshal<bus::SavedFilePathsResponse>((*r)->GetBody());
    if (!paths) return {"decode: " + paths.error().Text(), {}};
    return {"", *paths};
  }
  std::pair<std::string, bus::SavedFilePathsResponse> Save(const bus::SaveFilesRequest& req) {
    return Save(*bus::Marshal(req));
  }
};

TEST(SenderApp, SavesOverTheBusAndCallsSavedHandlerFirst) {
  Service s;
  Running run(s.a);
  // The metric belongs to the whole process and other tests add to it, so the check is relative to
  // this starting value.
  const double timed = common::lib::metrics::MethodDuration().Value({"sender_file_save"});
  auto [err, paths] = s.Save(Request("AB000000000001", "12", "ef4"));
  ASSERT_EQ(err, "");
  // The duration is recorded after the reply: wait for it, bounded.
  for (int i = 0; common::lib::metrics::MethodDuration().Value({"sender_file_save"}) < timed + 1 && i < 1000; ++i) {
    // At most 1000 rounds of 5 ms, about 5 seconds, before the comparison below fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(common::lib::metrics::MethodDuration().Value({"sender_file_save"}), timed + 1);
  const std::string dir = s.storage + "/2024/03/03/09/05/AB000000000001/";
  EXPECT_EQ(paths.JsonFilePath, dir + "AB000000000001-0400-0000000000000012.ef4.json");
  EXPECT_EQ(paths.EncryptedFilePath, dir + "AB000000000001-0400-0000000000000012.ef4");
  std::lock_guard g(s.mu);
  ASSERT_EQ(s.saved.size(), 1u) << "called before the reply went out";
  EXPECT_EQ(s.saved[0].first, paths.EncryptedFilePath);
  EXPECT_EQ(s.saved[0].second, "{\"ok\": true}");
}

// Requests whose names would leave their directory, and bodies that are no request: each is
// answered with an error and the storage tree is the same afterwards.
TEST(SenderApp, HostileRequestsWriteNothing) {
  Service s;
  Running run(s.a);
  ASSERT_EQ(s.Save(Request("AB000000000001", "1", "ef4")).first, "");  // the tree exists
  // Taken from the temporary directory, one level above the storage, so a file that climbed out of
  // the storage would show too.
  const auto before = Tree(s.tmp.Path());
  struct Case {
    const char* what;
    bus::SaveFilesRequest req;
  } cases[] = {
      {"climbing terminal id", Request("../../x", "1", "ef4")},
      {"terminal id with a slash", Request("AB0000/0000001", "1", "ef4")},
      {"lower-case terminal id", Request("ab000000000001", "1", "ef4")},
      {"climbing sequence", Request("AB000000000001", "a/../../b", "ef4")},
      {"sequence with a backslash", Request("AB000000000001", "a\\b", "ef4")},
      {"sequence with a line feed", Request("AB000000000001", "1\n2", "ef4")},
      {"type ..", Request("AB000000000001", "1", "..")},
      {"type with NUL", Request("AB000000000001", "1", std::string("ef4\0/x", 6))},
      {"type with a slash", Request("AB000000000001", "1", "x/../../../y")},
  };
  // These names fail the terminal id or name part check in save2tmp, which comes before a
  // directory is made.
  for (const auto& c : cases) EXPECT_EQ(s.Save(c.req).first, "file system error") << c.what;
  // Neither body decodes to a request, so the error must differ from the handler's storing error.
  for (const auto& body : {std::vector<std::uint8_t>{1, 2, 3}, std::vector<std::uint8_t>{}}) {
    const auto [err, paths] = s.Save(body);
    EXPECT_FALSE(err.empty());
    EXPECT_NE(err, "file system error");
  }
  EXPECT_EQ(Tree(s.tmp.Path()), before);
  std::lock_guard g(s.mu);
  // The one entry comes from the valid save at the top; refused requests must not reach
  // SavedHandler.
  EXPECT_EQ(s.saved.size(), 1u);
}

TEST(SenderApp, FiftyParallelSavesIntoOneMinute) {
  Service s;
  Running run(s.a);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 50; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, i] {
      if (s.Save(Request("AB000000000001", std::to_string(i), "ef4")).first.empty()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 50);
  // Sequences 0 to 49 are distinct, so 50 pairs make 100 entries; a hidden file left behind would
  // raise the count.
  EXPECT_EQ(Tree(s.storage + "/2024/03/03/09/05/AB000000000001").size(), 100u);
}


// The hidden names anywhere below `root`.
std::vector<std::string> HiddenBelow(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path().string());
  }
  return out;
}

// At its start the service sweeps what an ended process left; at its stop a save caught
// writing is finished, without a hidden file, before `Run` returns, and one that comes later
// writes nothing.
TEST(SenderApp, SweepsAtStartAndStopsWithoutHiddenFiles) {
  namespace osfiletest = ::orvane::common::lib::osfile::osfiletest;
  testenv::TempDir tmp;
  const std::string storage = tmp.Path() + "/storage";
  const std::string dir = storage + "/2024/03/03/09/05/AB000000000001";
  ASSERT_TRUE(fs::create_directories(dir));
  // The name carries the id of an ended process, and `dir` follows the year-to-terminal layout
  // that SweepHidden walks; both are needed for the file to be swept.
  const std::string left = dir + "/.tmp-" + std::to_string(osfiletest::EndedPid()) + "-7";
  std::ofstream(left) << "left by a process that ended";

  auto b = test_server::service::NewLocalBus();
  osfiletest::RecordingEnv env;
  std::latch writing(1), go_on(1);
  // The first datasync is the document's flush: both hidden files are written by then and neither
  // is linked, so the save is held at its midpoint.
  env.BeforeNth("datasync", 1, [&] {
    writing.count_down();
    go_on.wait();
  });
  App a;
  a.Buz = b;
  a.UseTasks = true;
  // Made directly, since NewSaveFileHandler takes no `env`; `env` is declared before `a` and so
  // outlives the handler.
  a.SaveFileHandler = std::make_shared<handler::SaveFileHandler>(storage, env);
  a.SaveFileHandler->SetClock(At0905);
  auto save = [&b] {
    auto r = b->Message("sender.file.save")->SetBody(*bus::Marshal(Request("AB000000000001", "12", "ef4"))).Call(10s);
    return r ? (*r)->GetHeader("error") : "call: " + r.error().Text();
  };

  auto run = std::make_unique<Running>(a);
  EXPECT_FALSE(fs::exists(left)) << "swept at the start";
  // launch::async forces a thread of its own; a deferred call would not start until get(), and
  // writing.wait() would hang.
  auto answer = std::async(std::launch::async, save);
  writing.wait();
  auto stopped = std::async(std::launch::async, [&run] { run.reset(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "Run returned while a save ran";
  go_on.count_down();
  // save2tmp looks at the stop flag again after the flushes, so the empty error below also shows
  // that the handler's Stop was not called while the save was held.
  stopped.get();
  // The save taken before the stop ends as usual: its request may already be storing others.
  EXPECT_EQ(answer.get(), "");
  EXPECT_EQ(HiddenBelow(storage), std::vector<std::string>{});
  // Each entry ends in file type and size: 1 is a regular file, 3 and 12 are the bytes of the
  // device file and the document.
  EXPECT_EQ(Tree(dir), (std::set<std::string>{"AB000000000001-0400-0000000000000012.ef4 1 3",
                                               "AB000000000001-0400-0000000000000012.ef4.json 1 12"}));
  // Forgets the calls of the first save, so an "open" recorded from here on belongs to the late
  // one.
  env.Clear();
  // Calls the handler directly because the service has ended; the stop flag makes save2tmp fail
  // before it makes directories or opens a file.
  EXPECT_EQ(a.SaveFileHandler->Handle(Request("AB000000000001", "13", "ef4")).error().Text(), "file system error");
  EXPECT_EQ(env.Paths("open"), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::sender::app
