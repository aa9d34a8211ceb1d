// Runs the real executable and checks what the command tree prints and returns.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::cmd {
namespace {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult RunQuorvel(const std::string& args) {
  // Tests run in parallel processes: every run gets a file of its own.
  std::string err_file = ::testing::TempDir() + "/root_test_stderr_XXXXXX";
  close(mkstemp(err_file.data()));
  const std::string cmd = std::string(ORV_QUORVEL_BIN) + " " + args + " 2>" + err_file;
  RunResult r{};
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (FILE* f = fopen(err_file.c_str(), "r")) {
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) r.err.append(buf.data(), n);
    fclose(f);
  }
  unlink(err_file.c_str());
  return r;
}

TEST(CommandTree, NoArgumentsPrintsNothing) {
  const auto r = RunQuorvel("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(CommandTree, VersionLogsTwoInfoLines) {
  const auto r = RunQuorvel("version");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("level=info msg=\"Version: 10.2.5\"\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("level=info msg=\"Commit: "), std::string::npos) << r.err;
}

TEST(CommandTree, UnknownCommandsFail) {
  for (const char* args : {"completion", "nosuch"}) {
    const auto r = RunQuorvel(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, std::string("unknown command \"") + args + "\" for \"quorvel\"\n");
    EXPECT_EQ(r.err.rfind("Error: unknown command", 0), 0u) << r.err;
  }
}

TEST(CommandTree, HelpListsCommands) {
  const auto r = RunQuorvel("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("version"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::cmd
