#include "orvane/sender/handler/handler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <sstream>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/osfile/osfiletest/env.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace orvane::sender::handler {
namespace {

namespace bus = ::orvane::bus::bus;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace osfiletest = ::orvane::common::lib::osfile::osfiletest;
namespace testenv = ::orvane::common::lib::testenv;

std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  setenv("TZ", "Asia/Tashkent", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::vector<std::uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bus::SaveFilesRequest Request(std::string seq = "12", std::string json = "{\"a\": 1}") {
  bus::SaveFilesRequest r;
  r.TerminalID = "AB000000000001";
  r.Version = 0x0400;
  r.TypeName = "ef4";
  r.SeqNum = std::move(seq);
  r.EncryptedFile = B(std::string("\x01\x02\x00\xff", 4));
  r.JsonFile = B(json);
  r.JsonFileSize = static_cast<int>(json.size());
  return r;
}

// The names in `dir` (hidden ones included), sorted; none when it is missing.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The process's file size limit while in scope (writes beyond it fail with EFBIG, for root too).
struct FileSizeLimit {
  rlimit old{};
  void (*old_handler)(int);
  explicit FileSizeLimit(rlim_t bytes) : old_handler(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim = old;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
};

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

TEST(SenderHandler, StoresBothFilesUnderDateTimeAndTerminal) {
  testenv::TempDir tmp;
  const Umask um(022);
  const std::string storage = tmp.Path() + "/storage";
  SaveFileHandler h(storage);
  h.SetClock([] { return LocalTime(2024, 3, 3, 9, 5, 59); });
  const double before = SavedReceiptTypeCount().Value({"ef4"});

  auto r = h.Handle(Request());
  ASSERT_TRUE(r) << r.error().Text();
  const std::string dir = storage + "/2024/03/03/09/05/AB000000000001";
  EXPECT_EQ(r->JsonFilePath, dir + "/AB000000000001-0400-0000000000000012.ef4.json");
  EXPECT_EQ(r->EncryptedFilePath, dir + "/AB000000000001-0400-0000000000000012.ef4");
  EXPECT_EQ(Read(r->JsonFilePath), "{\"a\": 1}");
  EXPECT_EQ(Read(r->EncryptedFilePath), std::string("\x01\x02\x00\xff", 4));
  EXPECT_EQ(Mode(r->JsonFilePath), 0655u);
  EXPECT_EQ(Mode(r->EncryptedFilePath), 0655u);
  for (std::string d = dir; d.size() > storage.size() - 1; d = d.substr(0, d.rfind('/'))) {
    EXPECT_EQ(Mode(d), 0755u) << d;
  }

  // A long sequence text is used whole; the same device file under the same names in the same
  // minute is a resend: the stored pair stays as it is, its document included.
  auto longer = h.Handle(Request("12345678901234567890"));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->EncryptedFilePath, dir + "/AB000000000001-0400-12345678901234567890.ef4");
  auto again = h.Handle(Request("12", "[2]"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->JsonFilePath, r->JsonFilePath);
  EXPECT_EQ(again->EncryptedFilePath, r->EncryptedFilePath);
  EXPECT_EQ(Read(r->JsonFilePath), "{\"a\": 1}");
  EXPECT_EQ(Names(dir).size(), 4u);
  EXPECT_EQ(SavedReceiptTypeCount().Value({"ef4"}), before + 3);
}

// A claimed length that differs and a document that is not JSON are only logged; both files
// are stored and counted.
TEST(SenderHandler, SizeMismatchAndBadJsonAreOnlyLogged) {
  testenv::TempDir tmp;
  SaveFileHandler h(tmp.Path());
  h.SetClock([] { return LocalTime(2024, 3, 3, 9, 5, 0); });
  const double before = SavedReceiptTypeCount().Value({"zr1"});
  logtest::Lines lines;
  auto req = Request("7", "{not json");
  req.TypeName = "zr1";
  req.JsonFileSize = 99;
  auto r = h.Handle(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Read(r->JsonFilePath), "{not json");
  EXPECT_EQ(Read(r->EncryptedFilePath), std::string("\x01\x02\x00\xff", 4));
  EXPECT_EQ(lines.Get("warning"), std::vector<std::string>{"json content size mismatch len=9, size=99"});
  EXPECT_EQ(lines.Get("error"),
            std::vector<std::string>{"bad json AB000000000001 7: " + r->JsonFilePath})
      << lines.Text();
  EXPECT_EQ(SavedReceiptTypeCount().Value({"zr1"}), before + 1);
}

// Storing failures with fixtures that fail for root as well: a plain file where a directory must
// go, a device file that cannot be written, a link planted at the terminal's directory.
TEST(SenderHandler, StoringFailuresAreFileSystemErrors) {
  testenv::TempDir tmp;
  const std::string storage = tmp.Path() + "/st";
  SaveFileHandler h(storage);
  h.SetClock([] { return LocalTime(2024, 3, 3, 9, 5, 0); });
  const std::string minute = storage + "/2024/03/03/09/05";
  ASSERT_EQ(::system(("mkdir -p " + minute).c_str()), 0);
  const double before = SavedReceiptTypeCount().Value({"ef4"});

  {  // a file where the terminal's directory must go
    std::ofstream(minute + "/AB000000000001") << "x";
    logtest::Lines lines;
    auto r = h.Handle(Request());
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrFileSystem));
    EXPECT_EQ(r.error().Text(), "file system error");
    const auto errs = lines.Get("error");
    ASSERT_EQ(errs.size(), 1u) << lines.Text();
    EXPECT_TRUE(errs[0].starts_with("failed to create tmp dir " + minute + "/AB000000000001: mkdir ")) << errs[0];
    ASSERT_EQ(lines.Get("warning").size(), 1u);
    EXPECT_TRUE(lines.Get("warning")[0].starts_with("failed to save file of AB000000000001-12: "));
    ASSERT_EQ(::unlink((minute + "/AB000000000001").c_str()), 0);
  }
  {  // a device file that cannot be written (beyond the file size limit): nothing is stored
    const std::string dir = minute + "/AB000000000001";
    auto big = Request();
    big.EncryptedFile.assign(64 * 1024, 0x5a);
    FileSizeLimit limit(4096);
    logtest::Lines lines;
    auto r = h.Handle(big);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrFileSystem));
    EXPECT_EQ(r.error().Text(), "file system error");
    const auto errs = lines.Get("error");
    ASSERT_EQ(errs.size(), 1u) << lines.Text();
    EXPECT_TRUE(errs[0].starts_with("failed to save file " + dir + "/AB000000000001-0400-0000000000000012.ef4: write "))
        << errs[0];
    EXPECT_EQ(Names(dir), std::vector<std::string>{}) << "no file, no hidden name left";
    ASSERT_EQ(::system(("rm -rf " + dir).c_str()), 0);
  }
  {  // a link at the terminal's directory is not followed
    const std::string outside = tmp.Path() + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (minute + "/AB000000000001").c_str()), 0);
    auto r = h.Handle(Request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "file system error");
    EXPECT_FALSE(Exists(outside + "/AB000000000001-0400-0000000000000012.ef4.json"));
  }
  EXPECT_EQ(SavedReceiptTypeCount().Value({"ef4"}), before);
}

// What the names of a pair may hold already, and where the pair goes: the same device file is a
// resend (a missing document is added, a stored one kept as it is); anything else at the device
// file's name, or a different document without its device file, sends the pair to the next
// name, with a warning naming both. Nothing planted changes and no hidden name stays.
TEST(SenderHandler, TakenNamesTable) {
  const std::string stem = "AB000000000001-0400-0000000000000012";
  const std::string json = "{\"a\": 1}";
  const std::string file("\x01\x02\x00\xff", 4);
  // What is planted at a name: nothing, this request's bytes, other bytes, a directory, a
  // link to a file of this request's bytes.
  enum Plant { kNone, kOurs, kOther, kDir, kLink };
  struct Case {
    const char* what;
    Plant file1, json1, file2, json2;
    int slot;          // 1: the plain name, n: "-n"
    bool fresh;        // the device file was linked by this request
    bool json_kept;    // the stored document was kept (not this request's)
  } cases[] = {
      {"free", kNone, kNone, kNone, kNone, 1, true, false},
      {"resend", kOurs, kOurs, kNone, kNone, 1, false, false},
      {"resend without its document", kOurs, kNone, kNone, kNone, 1, false, false},
      {"resend with another document", kOurs, kOther, kNone, kNone, 1, false, true},
      {"another device file", kOther, kOther, kNone, kNone, 2, true, false},
      {"this document without its device file", kNone, kOurs, kNone, kNone, 1, true, false},
      {"another document without its device file", kNone, kOther, kNone, kNone, 2, true, false},
      {"a directory", kDir, kNone, kNone, kNone, 2, true, false},
      {"a link to the same bytes", kLink, kNone, kNone, kNone, 2, true, false},
      {"resend of the second", kOther, kOther, kOurs, kOurs, 2, false, false},
      {"two taken", kOther, kOther, kOther, kNone, 3, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testenv::TempDir tmp;
    SaveFileHandler h(tmp.Path());
    h.SetClock([] { return LocalTime(2024, 3, 3, 9, 5, 0); });
    const std::string dir = tmp.Path() + "/2024/03/03/09/05/AB000000000001";
    ASSERT_EQ(::system(("mkdir -p " + dir).c_str()), 0);
    std::ofstream(tmp.Path() + "/same") << file;
    int planted = 0;
    auto plant = [&](Plant p, const std::string& name, const std::string& ours) {
      const std::string path = dir + "/" + name;
      if (p == kNone) return;
      ++planted;
      if (p == kOurs) std::ofstream(path) << ours;
      if (p == kOther) std::ofstream(path) << "other";
      if (p == kDir) {
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
      }
      if (p == kLink) {
        EXPECT_EQ(::symlink((tmp.Path() + "/same").c_str(), path.c_str()), 0);
      }
    };
    plant(c.file1, stem + ".ef4", file);
    plant(c.json1, stem + ".ef4.json", json);
    plant(c.file2, stem + "-2.ef4", file);
    plant(c.json2, stem + "-2.ef4.json", json);
    const auto before = Names(dir);

    logtest::Lines lines;
    auto r = h.Handle(Request());
    ASSERT_TRUE(r) << r.error().Text();
    const std::string name = dir + "/" + stem + (c.slot == 1 ? "" : "-" + std::to_string(c.slot)) + ".ef4";
    EXPECT_EQ(r->EncryptedFilePath, name);
    EXPECT_EQ(r->JsonFilePath, name + ".json");
    EXPECT_EQ(Read(r->EncryptedFilePath), file);
    EXPECT_EQ(Read(r->JsonFilePath), c.json_kept ? "other" : json);
    // The planted entries are as they were.
    EXPECT_EQ(std::filesystem::is_directory(dir + "/" + stem + ".ef4"), c.file1 == kDir);
    EXPECT_EQ(std::filesystem::is_symlink(dir + "/" + stem + ".ef4"), c.file1 == kLink);
    const std::string file1 = Read(dir + "/" + stem + ".ef4"), json1 = Read(dir + "/" + stem + ".ef4.json");
    EXPECT_EQ(file1 == "other", c.file1 == kOther);
    EXPECT_EQ(json1 == "other", c.json1 == kOther);
    // Only the pair's missing names were added.
    const auto after = Names(dir);
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    std::vector<std::string> want;
    const std::string base = name.substr(dir.size() + 1);
    if (std::find(before.begin(), before.end(), base) == before.end()) want.push_back(base);
    if (std::find(before.begin(), before.end(), base + ".json") == before.end()) want.push_back(base + ".json");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(added, want);
    EXPECT_EQ(after.size(), before.size() + want.size()) << "a hidden name stayed";
    EXPECT_EQ(c.fresh, std::find(want.begin(), want.end(), base) != want.end());
    EXPECT_EQ(static_cast<int>(before.size()), planted);

    const auto warns = lines.Get("warning");
    if (c.fresh && c.slot > 1) {
      const std::string want_warn =
          "name " + dir + "/" + stem + ".ef4 is taken by a different file: stored " + name + " beside it";
      EXPECT_EQ(warns, std::vector<std::string>{want_warn});
    } else {
      EXPECT_EQ(warns, std::vector<std::string>{}) << lines.Text();
    }
  }
}

// Two plain receipts of one kind from one drive within one second share their sequence text
// (the receipt time): both are stored with their documents, the later beside the earlier. Each
// sent again is stored once, and nothing is written for it.
TEST(SenderHandler, TwoPlainReceiptsOfOneSecond) {
  testenv::TempDir tmp;
  SaveFileHandler h(tmp.Path());
  auto at = LocalTime(2024, 3, 3, 9, 5, 59);
  h.SetClock([&at] { return at; });
  const double before = SavedReceiptTypeCount().Value({"ar4"});
  auto advance = [](std::string_view device, std::string_view doc) {
    bus::SaveFilesRequest r;
    r.TerminalID = "AB000000000001";
    r.Version = 0x0300;
    r.TypeName = "ar4";
    r.SeqNum = "2024030354090559";
    r.EncryptedFile = B(device);
    r.JsonFile = B(doc);
    r.JsonFileSize = static_cast<int>(doc.size());
    return r;
  };
  const auto v10 = advance("version 10 advance", "{\"Version\": \"10\"}");
  const auto v1 = advance("version 1 advance", "{\"Version\": \"1\"}");
  const std::string dir = tmp.Path() + "/2024/03/03/09/05/AB000000000001/";
  const std::string stem = dir + "AB000000000001-0300-2024030354090559";

  logtest::Lines lines;
  auto first = h.Handle(v10);
  at += std::chrono::milliseconds(200);
  auto second = h.Handle(v1);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(first->EncryptedFilePath, stem + ".ar4");
  EXPECT_EQ(first->JsonFilePath, stem + ".ar4.json");
  EXPECT_EQ(second->EncryptedFilePath, stem + "-2.ar4");
  EXPECT_EQ(second->JsonFilePath, stem + "-2.ar4.json");
  EXPECT_EQ(Read(stem + ".ar4"), "version 10 advance");
  EXPECT_EQ(Read(stem + ".ar4.json"), "{\"Version\": \"10\"}");
  EXPECT_EQ(Read(stem + "-2.ar4"), "version 1 advance");
  EXPECT_EQ(Read(stem + "-2.ar4.json"), "{\"Version\": \"1\"}");
  const std::string want_warn =
      "name " + stem + ".ar4 is taken by a different file: stored " + stem + "-2.ar4 beside it";
  EXPECT_EQ(lines.Get("warning"), std::vector<std::string>{want_warn});

  // Resends write nothing: they are answered even where no file could be written now.
  FileSizeLimit no_writes(1);
  for (const auto* req : {&v1, &v10, &v1}) {
    auto again = h.Handle(*req);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->EncryptedFilePath, req == &v10 ? first->EncryptedFilePath : second->EncryptedFilePath);
    EXPECT_EQ(again->JsonFilePath, req == &v10 ? first->JsonFilePath : second->JsonFilePath);
  }
  EXPECT_EQ(Names(dir).size(), 4u);
  EXPECT_EQ(lines.Get("warning").size(), 1u) << lines.Text();
  EXPECT_EQ(SavedReceiptTypeCount().Value({"ar4"}), before + 5);
}

// Saves of one name from many threads at once: four different device files, each sent by four
// threads, end as four pairs; every answer names the pair holding its own bytes.
TEST(SenderHandler, OneNameFromManyThreads) {
  for (int round = 0; round < 3; ++round) {
    testenv::TempDir tmp;
    SaveFileHandler h(tmp.Path());
    h.SetClock([] { return LocalTime(2024, 3, 3, 9, 5, 0); });
    constexpr int kThreads = 16, kFiles = 4;
    std::vector<errors::Result<bus::SavedFilePathsResponse>> got(kThreads, errors::Errorf("not run"));
    std::latch start(kThreads);
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([&, i] {
        auto req = Request("12", "{\"file\": " + std::to_string(i % kFiles) + "}");
        req.EncryptedFile = B("device file " + std::to_string(i % kFiles));
        start.arrive_and_wait();
        got[i] = h.Handle(req);
      });
    }
    for (auto& t : ts) t.join();
    std::set<std::string> paths;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(got[i]) << got[i].error().Text();
      EXPECT_EQ(Read(got[i]->EncryptedFilePath), "device file " + std::to_string(i % kFiles));
      EXPECT_EQ(Read(got[i]->JsonFilePath), "{\"file\": " + std::to_string(i % kFiles) + "}");
      EXPECT_EQ(got[i]->JsonFilePath, got[i]->EncryptedFilePath + ".json");
      EXPECT_EQ(got[i]->EncryptedFilePath, got[i % kFiles]->EncryptedFilePath);
      paths.insert(got[i]->EncryptedFilePath);
    }
    const std::string stem = tmp.Path() + "/2024/03/03/09/05/AB000000000001/AB000000000001-0400-0000000000000012";
    EXPECT_EQ(paths, (std::set<std::string>{stem + ".ef4", stem + "-2.ef4", stem + "-3.ef4", stem + "-4.ef4"}));
    EXPECT_EQ(Names(tmp.Path() + "/2024/03/03/09/05/AB000000000001").size(), 2u * kFiles);
  }
}


// The hidden names in `dir`.
std::vector<std::string> Hidden(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : Names(dir)) {
    if (n.starts_with(".tmp-")) out.push_back(n);
  }
  return out;
}

// Durable before answered: both files are flushed before they get their names, and the
// directory is synced after its names were linked and the hidden ones removed, as the last
// call of the save; every directory made has its parent synced. A second file into the same
// directory, and a resend, cost one directory sync each.
TEST(SenderHandler, DurableBeforeAnswered) {
  testenv::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.Path()).string();
  const std::string storage = root + "/storage";
  const std::string dir = storage + "/2024/03/03/09/05/AB000000000001";
  osfiletest::RecordingEnv env;
  SaveFileHandler h(storage, env);
  h.SetClock([] { return LocalTime(2024, 3, 3, 9, 5, 0); });

  auto r = h.Handle(Request());
  ASSERT_TRUE(r) << r.error().Text();
  auto synced = env.Paths("syncdir");
  std::vector<std::string> want = {"/", root, storage, storage + "/2024", storage + "/2024/03",
                                   storage + "/2024/03/03", storage + "/2024/03/03/09", storage + "/2024/03/03/09/05",
                                   dir};
  for (auto slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
    want.push_back(root.substr(0, slash));  // the storage directory's path down from the root
  }
  std::sort(synced.begin(), synced.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(synced, want);
  const auto calls = env.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (osfiletest::RecordingEnv::Call{"syncdir", dir})) << "the directory is synced last";
  std::vector<std::string> order;
  for (const auto& c : calls) {
    if (c.Path.starts_with(dir + "/") && c.Op != "open" && c.Op != "write") order.push_back(c.Op);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"datasync", "datasync", "link", "link", "unlink", "unlink"}));

  env.Clear();
  ASSERT_TRUE(h.Handle(Request("13")));
  EXPECT_EQ(env.Paths("syncdir"), std::vector<std::string>{dir});
  env.Clear();
  ASSERT_TRUE(h.Handle(Request("13")));  // a resend: nothing written, the directory synced
  EXPECT_EQ(env.Paths("syncdir"), std::vector<std::string>{dir});
  EXPECT_EQ(env.Paths("open"), std::vector<std::string>{});
  EXPECT_EQ(Hidden(dir), std::vector<std::string>{});
}

// Every way a save can fail, and a name taken, leaves no hidden file; the answer is "file
// system error" and what stays is what was linked before the failure.
TEST(SenderHandler, NoHiddenFileOnAnyPath) {
  static const std::string stem = "AB000000000001-0400-0000000000000012";
  struct Case {
    const char* what;
    std::function<void(osfiletest::RecordingEnv&, SaveFileHandler&, const std::string& dir)> arrange;
    bool ok;
    std::vector<std::string> names;  // besides the first request's pair
  } cases[] = {
      {"hidden file not made", [](auto& env, auto&, auto&) { env.FailNth("open", 1, ENOSPC); }, false, {}},
      {"document not written", [](auto& env, auto&, auto&) { env.FailNth("write", 1, ENOSPC); }, false, {}},
      {"device file not written", [](auto& env, auto&, auto&) { env.FailNth("write", 2, ENOSPC); }, false, {}},
      {"document not flushed", [](auto& env, auto&, auto&) { env.FailNth("datasync", 1, EIO); }, false, {}},
      {"device file not flushed", [](auto& env, auto&, auto&) { env.FailNth("datasync", 2, EIO); }, false, {}},
      {"document not linked", [](auto& env, auto&, auto&) { env.FailNth("link", 1, EIO); }, false, {}},
      {"device file not linked", [](auto& env, auto&, auto&) { env.FailNth("link", 2, EIO); }, false,
       {stem + ".ef4.json"}},
      {"directory not synced", [](auto& env, auto&, auto&) { env.FailNth("syncdir", 1, EIO); }, false,
       {stem + ".ef4", stem + ".ef4.json"}},
      {"name taken by another file",
       [](auto&, auto&, const std::string& dir) { std::ofstream(dir + "/" + stem + ".ef4") << "other"; }, true,
       {stem + "-2.ef4", stem + "-2.ef4.json", stem + ".ef4"}},
      {"stopped", [](auto&, SaveFileHandler& h, auto&) { h.Stop(); }, false, {}},
      {"stopped while writing",
       [](osfiletest::RecordingEnv& env, SaveFileHandler& h, auto&) {
         env.BeforeNth("datasync", 2, [&h] { h.Stop(); });
       },
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testenv::TempDir tmp;
    osfiletest::RecordingEnv env;
    SaveFileHandler h(tmp.Path(), env);
    h.SetClock([] { return LocalTime(2024, 3, 3, 9, 5, 0); });
    const std::string dir = tmp.Path() + "/2024/03/03/09/05/AB000000000001";
    ASSERT_TRUE(h.Handle(Request("1")));  // the directories exist and are known durable
    c.arrange(env, h, dir);
    auto r = h.Handle(Request());
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (!r) {
      EXPECT_EQ(r.error().Text(), "file system error");
    }
    std::vector<std::string> want = {"AB000000000001-0400-0000000000000001.ef4",
                                     "AB000000000001-0400-0000000000000001.ef4.json"};
    want.insert(want.end(), c.names.begin(), c.names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(dir), want);
  }
}

// Hidden files of ended processes are swept from the saver's minute directories, the newest
// first and only as far as the bound reaches; a running process's, and anything outside the
// saver's layout, stay.
TEST(SenderHandler, SweepsHiddenFilesOfEndedProcesses) {
  testenv::TempDir tmp;
  const std::string storage = tmp.Path() + "/storage";
  SaveFileHandler h(storage);
  EXPECT_EQ(h.SweepHidden(), 0) << "no tree yet";
  osfiletest::ChildProcess running;
  ASSERT_GT(running.Pid(), 0);
  const pid_t ended = osfiletest::EndedPid();
  const std::string older = storage + "/2024/03/03/09/05/AB000000000001";
  const std::string newer = storage + "/2024/03/03/09/06/AB000000000001";
  const std::string errors_dir = storage + "/errors/2024/03/03/09/05";
  ASSERT_EQ(::system(("mkdir -p " + older + " " + newer + " " + errors_dir).c_str()), 0);
  const auto hidden = [](pid_t pid, int n) { return ".tmp-" + std::to_string(pid) + "-" + std::to_string(n); };
  for (const auto& path : {older + "/" + hidden(ended, 1), older + "/" + hidden(running.Pid(), 1),
                           newer + "/" + hidden(ended, 2), errors_dir + "/" + hidden(ended, 3)}) {
    std::ofstream(path) << "x";
  }

  logtest::Lines lines;
  EXPECT_EQ(h.SweepHidden(6), 1);  // storage/2024, 03, 03, 09, 06, its terminal
  EXPECT_EQ(Hidden(newer), std::vector<std::string>{});
  EXPECT_EQ(Hidden(older).size(), 2u);
  EXPECT_EQ(lines.Get("info"),
            (std::vector<std::string>{"swept 1 hidden files of ended processes from " + newer,
                                      "hidden files swept from the newest 6 directories of " + storage + " only"}));
  EXPECT_EQ(h.SweepHidden(), 1);
  EXPECT_EQ(Hidden(older), std::vector<std::string>{hidden(running.Pid(), 1)});
  EXPECT_EQ(Hidden(errors_dir), std::vector<std::string>{hidden(ended, 3)});
  EXPECT_EQ(lines.Get("warning"), std::vector<std::string>{}) << lines.Text();
}

}  // namespace
}  // namespace orvane::sender::handler
