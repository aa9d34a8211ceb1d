#include "orvane/sender/handler/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace orvane::sender::handler {
namespace {

namespace bus = ::orvane::bus::bus;
namespace logtest = ::orvane::common::lib::logger::logtest;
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

  // A long sequence text is used whole; the same names in the same minute are overwritten.
  auto longer = h.Handle(Request("12345678901234567890"));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->EncryptedFilePath, dir + "/AB000000000001-0400-12345678901234567890.ef4");
  auto again = h.Handle(Request("12", "[2]"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->JsonFilePath, r->JsonFilePath);
  EXPECT_EQ(Read(r->JsonFilePath), "[2]");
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
// go, a directory where the device file must go (the JSON document stays), a link planted
// at the terminal's directory.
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
  {  // a directory where the device file must go: the JSON document is stored and kept
    const std::string dir = minute + "/AB000000000001";
    ASSERT_EQ(::system(("mkdir -p " + dir + "/AB000000000001-0400-0000000000000012.ef4").c_str()), 0);
    logtest::Lines lines;
    auto r = h.Handle(Request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "file system error");
    EXPECT_EQ(Read(dir + "/AB000000000001-0400-0000000000000012.ef4.json"), "{\"a\": 1}");
    const auto errs = lines.Get("error");
    ASSERT_EQ(errs.size(), 1u) << lines.Text();
    EXPECT_TRUE(errs[0].starts_with("failed to save file " + dir + "/AB000000000001-0400-0000000000000012.ef4: open "))
        << errs[0];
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

}  // namespace
}  // namespace orvane::sender::handler
