#include "orvane/common/lib/osfile/osfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/osfile/osfiletest/env.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace orvane::common::lib::osfile {
namespace {

std::span<const std::uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int ErrnoOf(const errors::Error& err) {
  std::shared_ptr<const PathError> pe;
  return errors::As(err, pe) ? pe->Errno() : 0;
}

TEST(OsfilePath, CleanJoinBaseWithin) {
  struct {
    const char* in;
    const char* out;
  } clean[] = {
      {"", "."},         {"a/b", "a/b"},       {"a//b/./c/", "a/b/c"}, {"a/../b", "b"},
      {"../a", "../a"},  {"a/../..", ".."},    {"/../a", "/a"},        {"/", "/"},
      {"./a/b", "a/b"},  {"a/b/../../..", ".."}, {"//a", "/a"},        {"a..b/c", "a..b/c"},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(JoinPath({"storage", "2024", "", "AB"}), "storage/2024/AB");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"errors", "./x/../y.txt"}), "errors/y.txt");

  struct {
    const char* in;
    const char* out;
  } base[] = {
      {"keys/holder.akey", "holder.akey"}, {"holder.akey", "holder.akey"}, {"/usr/bin/quorvel/", "quorvel"},
      {"a//", "a"},                        {"", "."},                      {"///", "/"},
      {"/", "/"},                          {"a/b/../c", "c"},
  };
  for (const auto& c : base) EXPECT_EQ(BaseName(c.in), c.out) << c.in;

  struct {
    const char* base;
    const char* path;
    bool within;
  } within[] = {
      {"storage", "storage/a", true},       {"storage", "storage", true},
      {"storage", "storage2/a", false},     {"storage", "storage/../x", false},
      {"storage/", "./storage/a/./b", true}, {".", "a/b", true},
      {".", "../a", false},                 {".", "..", false},
      {".", "/a", false},                   {"/", "/etc", true},
      {"/srv/st", "/srv/st/a", true},       {"/srv/st", "/srv/stx", false},
  };
  for (const auto& c : within) EXPECT_EQ(IsWithin(c.base, c.path), c.within) << c.base << " " << c.path;
}

TEST(OsfileWrite, MakesLevelsAndWritesWithModes) {
  testenv::TempDir tmp;
  const mode_t old = ::umask(022);
  const std::string base = tmp.Path() + "/store";
  auto d = MakeDirs(base, "2024/03/03", 0777);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Path(), base + "/2024/03/03");
  ASSERT_TRUE(WriteFileAt(*d, "a.txt", B("first"), 0655));
  ASSERT_TRUE(WriteFileAt(*d, "a.txt", B("2"), 0600));  // truncated; keeps its mode
  ::umask(old);
  EXPECT_EQ(Read(base + "/2024/03/03/a.txt"), "2");
  struct stat st {};
  ASSERT_EQ(::stat((base + "/2024/03/03/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0655u & ~022u);
  for (const char* dir : {"", "/2024", "/2024/03", "/2024/03/03"}) {
    ASSERT_EQ(::stat((base + dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  // Again and from many threads at once: existing levels are no failure.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      auto again = MakeDirs(base, "2024/03/04/" + std::to_string(i % 2), 0755);
      if (again && WriteFileAt(*again, "f" + std::to_string(i), B("x"), 0644)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16);
}

// Links planted below the base are never followed, at a directory level or at the file's
// name; nothing appears outside the base.
TEST(OsfileWrite, RefusesLinksAndBadNames) {
  testenv::TempDir tmp;
  const std::string base = tmp.Path() + "/store";
  const std::string outside = tmp.Path() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirs(base, "a", 0755));
  ASSERT_EQ(::symlink(outside.c_str(), (base + "/a/link").c_str()), 0);
  std::ofstream(outside + "/victim") << "keep";
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (base + "/a/file-link").c_str()), 0);
  std::ofstream(base + "/a/plain") << "x";

  auto through = MakeDirs(base, "a/link/deeper", 0755);
  ASSERT_FALSE(through);
  const int e = ErrnoOf(through.error());
  EXPECT_TRUE(e == ELOOP || e == ENOTDIR) << through.error().Text();
  auto plain = MakeDirs(base, "a/plain/deeper", 0755);
  ASSERT_FALSE(plain);
  EXPECT_EQ(ErrnoOf(plain.error()), ENOTDIR);
  EXPECT_EQ(plain.error().Text(), "mkdir " + base + "/a/plain: " + std::strerror(ENOTDIR));

  auto a = MakeDirs(base, "a", 0755);
  ASSERT_TRUE(a);
  auto w = WriteFileAt(*a, "file-link", B("evil"), 0644);
  ASSERT_FALSE(w);
  EXPECT_EQ(ErrnoOf(w.error()), ELOOP);
  EXPECT_EQ(Read(outside + "/victim"), "keep");
  struct stat st {};
  EXPECT_NE(::stat((outside + "/deeper").c_str(), &st), 0);

  for (const char* rel : {"../x", "a/../../x", "/abs", "./a"}) {
    auto r = MakeDirs(base, rel, 0755);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(ErrnoOf(r.error()), EINVAL) << rel;
  }
  for (const char* name : {"", ".", "..", "a/b"}) {
    auto r = WriteFileAt(*a, name, B("x"), 0644);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(ErrnoOf(r.error()), EINVAL) << name;
  }
  EXPECT_NE(::stat((tmp.Path() + "/x").c_str(), &st), 0);
}

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A new file gets its final names only where nothing is, in whatever form; its hidden name goes
// with it.
TEST(OsfileNewFile, LinksWithoutReplacing) {
  testenv::TempDir tmp;
  const mode_t old = ::umask(022);
  auto d = MakeDirs(tmp.Path(), "d", 0755);
  ASSERT_TRUE(d) << d.error().Text();
  std::ofstream(tmp.Path() + "/d/taken") << "keep";
  ASSERT_EQ(::mkdir((tmp.Path() + "/d/dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("nowhere", (tmp.Path() + "/d/dangling").c_str()), 0);
  {
    auto f = NewFile::Write(*d, B("new bytes"), 0655);
    ::umask(old);
    ASSERT_TRUE(f) << f.error().Text();
    const auto during = Names(tmp.Path() + "/d");
    ASSERT_EQ(during.size(), 4u);
    EXPECT_TRUE(during[0].starts_with(".tmp-")) << during[0];
    for (const char* name : {"taken", "dir", "dangling"}) {
      auto r = f->LinkAs(name);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(ErrnoOf(r.error()), EEXIST) << name;
      EXPECT_EQ(r.error().Text(), "link " + tmp.Path() + "/d/" + name + ": " + std::strerror(EEXIST));
    }
    ASSERT_TRUE(f->LinkAs("a"));
    ASSERT_TRUE(f->LinkAs("b"));
    EXPECT_FALSE(f->LinkAs("a"));
    for (const char* name : {"", ".", "..", "x/y"}) {
      auto r = f->LinkAs(name);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(ErrnoOf(r.error()), EINVAL) << name;
    }
  }
  EXPECT_EQ(Names(tmp.Path() + "/d"), (std::vector<std::string>{"a", "b", "dangling", "dir", "taken"}));
  EXPECT_EQ(Read(tmp.Path() + "/d/a"), "new bytes");
  EXPECT_EQ(Read(tmp.Path() + "/d/taken"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.Path() + "/d/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0655u & ~022u);

  // Many at once into one directory: each keeps its own bytes, one wins each contested name.
  std::vector<std::thread> ts;
  std::atomic<int> won{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      const std::string text = "writer " + std::to_string(i);
      auto f = NewFile::Write(*d, B(text), 0644);
      if (f && f->LinkAs("own" + std::to_string(i)) && f->LinkAs("contested")) ++won;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won.load(), 1);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(Read(tmp.Path() + "/d/own" + std::to_string(i)), "writer " + std::to_string(i));
  }
  EXPECT_EQ(Names(tmp.Path() + "/d").size(), 5u + 16u + 1u);  // no hidden name left
}

TEST(OsfileCompare, WhatANameHolds) {
  testenv::TempDir tmp;
  const std::string dir = tmp.Path() + "/d";
  auto d = MakeDirs(tmp.Path(), "d", 0755);
  ASSERT_TRUE(d);
  std::ofstream(dir + "/same") << "bytes";
  std::ofstream(dir + "/other") << "bytez";
  std::ofstream(dir + "/longer") << "bytes and more";
  std::ofstream(dir + "/empty");
  ASSERT_EQ(::mkdir((dir + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("same", (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  const std::string big(200 * 1024, 'x');
  std::ofstream(dir + "/big") << big;
  std::string big_other = big;
  big_other.back() = 'y';
  struct {
    const char* name;
    std::string data;
    Holds want;
  } cases[] = {
      {"missing", "bytes", Holds::Nothing}, {"same", "bytes", Holds::Same},
      {"other", "bytes", Holds::Different}, {"longer", "bytes", Holds::Different},
      {"same", "byte", Holds::Different},   {"empty", "", Holds::Same},
      {"empty", "x", Holds::Different},     {"dir", "", Holds::Different},
      {"link", "bytes", Holds::Different},  {"fifo", "", Holds::Different},
      {"big", big, Holds::Same},            {"big", big_other, Holds::Different},
  };
  for (const auto& c : cases) {
    auto h = CompareAt(*d, c.name, B(c.data));
    ASSERT_TRUE(h) << c.name << ": " << h.error().Text();
    EXPECT_EQ(*h, c.want) << c.name << " " << c.data.size();
  }
  auto bad = CompareAt(*d, "../same", B("bytes"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrnoOf(bad.error()), EINVAL);
}

// Whole files by path: what is written is read back, a rewrite truncates and keeps the mode,
// and failures name the call, the path and the system's text.
TEST(OsfileWholeFile, WriteReadAndFailures) {
  testenv::TempDir tmp;
  const std::string path = tmp.Path() + "/whole.bin";
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (const std::string& content : {std::string(), std::string("x"), big, std::string("short")}) {
    ASSERT_TRUE(WriteFile(path, B(content), 0600));
    auto got = ReadFile(path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, content);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFile(path, B("again"), 0600));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string missing = tmp.Path() + "/none/f";
  struct {
    errors::Error err;
    std::string text;
    int errnum;
  } fails[] = {
      {ReadFile(missing).error(), "open " + missing + ": " + std::strerror(ENOENT), ENOENT},
      {ReadFile(tmp.Path()).error(), "read " + tmp.Path() + ": " + std::strerror(EISDIR), EISDIR},
      {WriteFile(missing, B("x"), 0600).error(), "open " + missing + ": " + std::strerror(ENOENT), ENOENT},
      {WriteFile(tmp.Path(), B("x"), 0600).error(), "open " + tmp.Path() + ": " + std::strerror(EISDIR), EISDIR},
  };
  for (const auto& f : fails) {
    EXPECT_EQ(f.err.Text(), f.text);
    EXPECT_EQ(ErrnoOf(f.err), f.errnum) << f.text;
  }
}

TEST(OsfileWholeFile, WriteAllThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, 'p');  // more than a pipe holds: written in parts
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(WriteAll(fds[1], B(data)), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
  EXPECT_EQ(WriteAll(-1, B("x")), EBADF);
  EXPECT_EQ(WriteAll(-1, B("")), 0);  // nothing to write: no call
}


// Callers that need one directory synced while its fsync runs share the next fsync: the one
// running may have begun before their entries were made, so it does not count for them.
TEST(OsfileDirSyncs, WaitersShareTheNextSync) {
  testenv::TempDir tmp;
  osfiletest::RecordingEnv env;
  DirSyncs syncs(env);
  auto d = MakeDirs(tmp.Path(), "d", 0755);
  ASSERT_TRUE(d);
  std::latch entered(1), release(1);
  env.BeforeNth("syncdir", 1, [&] {
    entered.count_down();
    release.wait();
  });
  constexpr int kThreads = 8;
  std::vector<errors::Result<void>> got(kThreads);
  std::vector<std::thread> ts;
  ts.emplace_back([&] { got[0] = syncs.Sync(*d); });
  entered.wait();
  for (int i = 1; i < kThreads; ++i) ts.emplace_back([&, i] { got[i] = syncs.Sync(*d); });
  while (syncs.Waiting() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release.count_down();
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_TRUE(g) << g.error().Text();
  const std::string canon = std::filesystem::canonical(tmp.Path() + "/d").string();
  EXPECT_EQ(env.Paths("syncdir"), std::vector<std::string>(2, canon));
  EXPECT_EQ(syncs.Waiting(), 0);

  // A failed fsync fails its callers, with the directory named; the next one is tried afresh.
  env.FailNth("syncdir", 1, EIO);
  auto failed = syncs.Sync(*d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "sync " + d->Path() + ": " + std::strerror(EIO));
  EXPECT_TRUE(syncs.Sync(*d));
}

// Writers announced beforehand are waited for: the files landing together cost one fsync,
// which starts as soon as the last writer has come or gone; a writer that never comes holds
// the sync for the hold only.
TEST(OsfileDirSyncs, AnnouncedWritersShareOneSync) {
  testenv::TempDir tmp;
  osfiletest::RecordingEnv env;
  auto d = MakeDirs(tmp.Path(), "d", 0755);
  ASSERT_TRUE(d);
  {
    DirSyncs syncs(env, std::chrono::hours(1));
    constexpr int kWriters = 8;
    std::vector<DirSyncs::Stake> stakes;
    for (int i = 0; i < kWriters + 1; ++i) {
      auto s = syncs.Expect(*d);
      ASSERT_TRUE(s) << s.error().Text();
      stakes.push_back(std::move(*s));
    }
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < kWriters; ++i) {
      ts.emplace_back([&, i] {
        if (syncs.Sync(*d, &stakes[static_cast<std::size_t>(i)])) ++ok;
      });
    }
    while (syncs.Waiting() < kWriters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(env.Paths("syncdir").size(), 0u) << "a writer is still on its way";
    stakes.pop_back();  // the last writer goes without a sync
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), kWriters);
    EXPECT_EQ(env.Paths("syncdir").size(), 1u);
  }
  env.Clear();
  {
    DirSyncs syncs(env, std::chrono::milliseconds(50));
    auto late = syncs.Expect(*d);
    ASSERT_TRUE(late);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(syncs.Sync(*d));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(env.Paths("syncdir").size(), 1u);
  }
}

// The directories above `path` ("/a/b" -> "/", "/a").
std::vector<std::string> Above(const std::string& path) {
  std::vector<std::string> out;
  for (auto slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    out.push_back(path.substr(0, slash));
  }
  out.insert(out.begin(), "/");
  return out;
}

// With `durable`, the parent of every directory made is synced, and the parent of every
// directory found that is not known durable (the base's path down from the root included); a
// directory once synced in its parent is not synced again.
TEST(OsfileDirSyncs, MakeDirsSyncsTheParentsOfNewDirectories) {
  testenv::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.Path()).string();
  osfiletest::RecordingEnv env;
  auto want = Above(root);
  want.insert(want.end(), {root, root + "/store", root + "/store/a"});
  std::sort(want.begin(), want.end());
  const auto synced = [&env] {
    auto s = env.Paths("syncdir");
    std::sort(s.begin(), s.end());
    env.Clear();
    return s;
  };
  {
    DirSyncs syncs(env);
    auto d = MakeDirs(root + "/store", "a/b", 0755, &syncs);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(synced(), want);
    ASSERT_TRUE(MakeDirs(root + "/store", "a/b", 0755, &syncs));
    EXPECT_EQ(synced(), std::vector<std::string>{});
    EXPECT_EQ(env.Paths("mkdir"), std::vector<std::string>{}) << "no mkdir for a level that exists";
    ASSERT_TRUE(MakeDirs(root + "/store", "a/c", 0755, &syncs));
    EXPECT_EQ(synced(), std::vector<std::string>{root + "/store/a"});
  }
  {  // what another process made: synced once
    DirSyncs syncs(env);
    ASSERT_TRUE(MakeDirs(root + "/store", "a/b", 0755, &syncs));
    EXPECT_EQ(synced(), want);
    ASSERT_TRUE(MakeDirs(root + "/store", "a/b", 0755, &syncs));
    EXPECT_EQ(synced(), std::vector<std::string>{});
  }
  {  // a failed sync of a directory made fails the call
    DirSyncs syncs(env);
    ASSERT_TRUE(MakeDirs(root + "/store", "a", 0755, &syncs));
    env.FailNth("syncdir", 1, EIO);
    auto d = MakeDirs(root + "/store", "x", 0755, &syncs);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "sync " + root + "/store: " + std::strerror(EIO));
  }
  {  // a failed sync of a level found is passed over, and tried again by the next call
    DirSyncs syncs(env);
    env.Clear();
    env.FailNth("syncdir", 1, EIO);
    ASSERT_TRUE(MakeDirs(root + "/store", "a", 0755, &syncs));
    const auto first = env.Paths("syncdir");
    ASSERT_FALSE(first.empty());
    env.Clear();
    ASSERT_TRUE(MakeDirs(root + "/store", "a", 0755, &syncs));
    const auto again = env.Paths("syncdir");
    EXPECT_NE(std::find(again.begin(), again.end(), first.front()), again.end()) << first.front();
  }
  // Without `durable` nothing is synced.
  env.Clear();
  ASSERT_TRUE(MakeDirs(root + "/plain", "a/b", 0755));
  EXPECT_EQ(env.Paths("syncdir"), std::vector<std::string>{});
}

// A flush that failed fails again without a second sync (which could report success for pages
// the kernel dropped), and the file gets no name.
TEST(OsfileNewFile, AFailedFlushStaysFailed) {
  testenv::TempDir tmp;
  auto d = MakeDirs(tmp.Path(), "d", 0755);
  ASSERT_TRUE(d) << d.error().Text();
  osfiletest::RecordingEnv env;
  auto f = NewFile::Write(*d, B("bytes"), 0644, env);
  ASSERT_TRUE(f) << f.error().Text();
  env.FailNth("datasync", 1, EIO);
  auto first = f->Flush();
  ASSERT_FALSE(first);
  EXPECT_EQ(ErrnoOf(first.error()), EIO);
  auto again = f->Flush();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), first.error().Text());
  auto linked = f->LinkAs("name");
  ASSERT_FALSE(linked);
  EXPECT_EQ(ErrnoOf(linked.error()), EIO);
  EXPECT_EQ(env.Paths("datasync").size(), 1u);
  EXPECT_EQ(env.Paths("link"), std::vector<std::string>{});
}

// Hidden files of ended processes go; those of running processes (this one's own included),
// other names and anything but a regular file stay.
TEST(OsfileNewFile, StaleHiddenFilesAreRemoved) {
  testenv::TempDir tmp;
  auto d = MakeDirs(tmp.Path(), "d", 0755);
  ASSERT_TRUE(d);
  const std::string dir = tmp.Path() + "/d/";
  osfiletest::ChildProcess running;
  ASSERT_GT(running.Pid(), 0);
  const pid_t ended = osfiletest::EndedPid();
  const auto hidden = [](pid_t pid, std::string n) { return ".tmp-" + std::to_string(pid) + "-" + n; };
  for (const std::string& name : {hidden(ended, "1"), hidden(running.Pid(), "1"), hidden(::getpid(), "999999999"),
                                  std::string(".tmp-abc"), hidden(ended, "01"), std::string("plain")}) {
    std::ofstream(dir + name) << "x";
  }
  ASSERT_EQ(::mkdir((dir + hidden(ended, "2")).c_str(), 0755), 0);
  ASSERT_EQ(::symlink("plain", (dir + hidden(ended, "3")).c_str()), 0);
  auto own = NewFile::Write(*d, B("held"), 0644);
  ASSERT_TRUE(own) << own.error().Text();
  const auto before = Names(tmp.Path() + "/d");

  auto removed = RemoveStaleNewFiles(*d);
  ASSERT_TRUE(removed) << removed.error().Text();
  std::vector<std::string> want = {hidden(ended, "1"), hidden(::getpid(), "999999999")};
  std::sort(removed->begin(), removed->end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*removed, want);
  auto after = Names(tmp.Path() + "/d");
  EXPECT_EQ(after.size(), before.size() - 2);

  // Once the running process has ended, its file goes too.
  running.End();
  removed = RemoveStaleNewFiles(*d);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::vector<std::string>{hidden(running.Pid(), "1")});
}

}  // namespace
}  // namespace orvane::common::lib::osfile
