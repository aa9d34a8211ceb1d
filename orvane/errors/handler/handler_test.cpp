#include "orvane/errors/handler/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/osfile/osfile.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace orvane::errors::handler {
namespace {

namespace logtest = ::orvane::common::lib::logger::logtest;
namespace osfile = ::orvane::common::lib::osfile;
namespace testenv = ::orvane::common::lib::testenv;

std::span<const std::uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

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

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

TEST(ErrorsHandler, StoresReportReadOnlyWithoutWorldWritableDirs) {
  testenv::TempDir tmp;
  const std::string dir = tmp.Path() + "/storage/errors";
  const Umask um(0);  // the modes as given
  logtest::Lines lines;
  const auto h = NewSaveErrorHandler(dir);
  const std::string body = "file = 7\nkind = ef4\n\ngoroutine 1 [running]:\n\x01\xff";
  ASSERT_TRUE(h.Handle("2024/03/03/09/05/x-error.txt", "10.0.0.5:40112", {"bad tag", "bad sign"}, B(body)));
  const std::string path = dir + "/2024/03/03/09/05/x-error.txt";
  EXPECT_EQ(Read(path), "CLIENT-TCP-ADDRESS: 10.0.0.5:40112\nERROR: bad tag\nERROR: bad sign\n\n\n" + body);
  EXPECT_EQ(Mode(path), 0444u);
  for (const char* d : {"/..", "", "/2024", "/2024/03", "/2024/03/03", "/2024/03/03/09", "/2024/03/03/09/05"}) {
    EXPECT_EQ(Mode(dir + d), 0755u) << d;
  }
  EXPECT_TRUE(lines.Has("trace: create dir " + dir + "/2024/03/03/09/05")) << lines.Text();
  EXPECT_TRUE(lines.Has("trace: create file " + path));

  ASSERT_TRUE(h.Handle("./y-error.txt", "", {}, B("body")));
  EXPECT_EQ(Read(dir + "/y-error.txt"), "CLIENT-TCP-ADDRESS: \n\n\nbody");
}

// A link planted at the report's name or in its directories is not followed; a path that
// leaves the directory is refused even when the caller's checks let it through.
TEST(ErrorsHandler, NeverWritesOutsideItsDirectory) {
  testenv::TempDir tmp;
  const std::string dir = tmp.Path() + "/errors";
  const std::string outside = tmp.Path() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  std::ofstream(outside + "/victim") << "keep";
  const auto h = NewSaveErrorHandler(dir);
  ASSERT_TRUE(h.Handle("a/first.txt", "", {}, B("x")));
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (dir + "/a/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/a/sub").c_str()), 0);

  for (const char* p : {"a/link.txt", "a/sub/x.txt", "../outside/y.txt", "/abs.txt", ".", ""}) {
    auto r = h.Handle(p, "", {"e"}, B("evil"));
    EXPECT_FALSE(r) << p;
  }
  std::shared_ptr<const osfile::PathError> pe;
  auto r = h.Handle("a/link.txt", "", {}, B("evil"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(errors::As(r.error(), pe)) << r.error().Text();
  EXPECT_EQ(pe->Errno(), EEXIST);  // the link is an entry of that name: neither followed nor replaced
  r = h.Handle("a/sub/x.txt", "", {}, B("evil"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(errors::As(r.error(), pe)) << r.error().Text();
  EXPECT_TRUE(pe->Errno() == ELOOP || pe->Errno() == ENOTDIR) << pe->Errno();
  EXPECT_EQ(Read(outside + "/victim"), "keep");
  struct stat st {};
  EXPECT_NE(::stat((outside + "/x.txt").c_str(), &st), 0);
  EXPECT_NE(::stat((outside + "/y.txt").c_str(), &st), 0);
  EXPECT_NE(::stat((tmp.Path() + "/abs.txt").c_str(), &st), 0);
}

// A report never replaces one already stored, whatever the process's rights (the read-only mode
// alone does not stop root): the second fails with EEXIST and the first stays byte for byte.
TEST(ErrorsHandler, NeverReplacesAReport) {
  testenv::TempDir tmp;
  const std::string dir = tmp.Path() + "/errors";
  const auto h = NewSaveErrorHandler(dir);
  ASSERT_TRUE(h.Handle("2024/03/03/09/05/x-error.txt", "10.0.0.5:1", {"first"}, B("one")));
  const std::string path = dir + "/2024/03/03/09/05/x-error.txt";
  const std::string first = Read(path);
  // Even a writable file of that name stays (as it would for a process that may override modes).
  for (mode_t mode : {0444, 0644}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto r = h.Handle("2024/03/03/09/05/x-error.txt", "10.0.0.6:2", {"second"}, B("two"));
    ASSERT_FALSE(r);
    std::shared_ptr<const osfile::PathError> pe;
    ASSERT_TRUE(errors::As(r.error(), pe)) << r.error().Text();
    EXPECT_EQ(pe->Errno(), EEXIST);
    EXPECT_EQ(pe->Path(), path);
    EXPECT_EQ(Read(path), first);
  }
  EXPECT_EQ(first, "CLIENT-TCP-ADDRESS: 10.0.0.5:1\nERROR: first\n\n\none");
}

}  // namespace
}  // namespace orvane::errors::handler
