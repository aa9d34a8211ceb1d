// Runs the real executable and checks what the command tree prints and returns.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvane/common/lib/testenv/paths.h"

namespace quorvel::cmd {
namespace {

// The result of one finished run: the exit status and both output streams in full.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs the executable through the shell and collects its output. Standard output comes through the
// pipe, while standard error goes to a temporary file read after the process ends, so a full
// second pipe can't block the run. The shell splits args, so "help adm fd" arrives as three words.
RunResult RunQuorvel(const std::string& args) {
  // Tests run in parallel processes: every run gets a file of its own.
  std::string err_file = ::testing::TempDir() + "/root_test_stderr_XXXXXX";
  // mkstemp replaces the X characters inside the string itself, so err_file must be writable. Only
  // the name is needed, as the shell opens the file again for its redirection.
  close(mkstemp(err_file.data()));
  const std::string cmd = std::string(ORV_QUORVEL_BIN) + " " + args + " 2>" + err_file;
  RunResult r{};
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // Waits for the process to end, so the error file is complete before it is read below.
  const int st = pclose(p);
  // An end other than a normal exit gives -1, which lies outside 0 to 255 and so can't match an
  // expected status.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (FILE* f = fopen(err_file.c_str(), "r")) {
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) r.err.append(buf.data(), n);
    fclose(f);
  }
  unlink(err_file.c_str());
  return r;
}

// Holds the root's minimum of zero subcommands: a bare call is neither an error nor a request for
// help.
TEST(CommandTree, NoArgumentsPrintsNothing) {
  const auto r = RunQuorvel("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(CommandTree, VersionLogsTwoInfoLines) {
  const auto r = RunQuorvel("version");
  EXPECT_EQ(r.status, 0);
  // The version number is pinned here and in the "version extra" row below; both must change with
  // buildtime::AppVersion. Only the label of the commit line is checked, so any commit passes.
  EXPECT_NE(r.err.find("level=info msg=\"Version: 10.2.5\"\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("level=info msg=\"Commit: "), std::string::npos) << r.err;
}

TEST(CommandTree, UnknownCommandsFail) {
  for (const char* args : {"completion", "nosuch"}) {
    const auto r = RunQuorvel(args);
    EXPECT_EQ(r.status, 1) << args;
    // Equality, not a search: one more line on standard output fails the test.
    EXPECT_EQ(r.out, std::string("unknown command \"") + args + "\" for \"quorvel\"\n");
    // rfind from position 0 can match only at offset 0, so the text must open standard error.
    EXPECT_EQ(r.err.rfind("Error: unknown command", 0), 0u) << r.err;
  }
}

// The position of each name in `text`, which must list them in the order given.
void ExpectInOrder(const std::string& text, std::initializer_list<const char*> names) {
  std::size_t at = 0;
  for (const char* name : names) {
    // The newline and two blanks tie the name to the start of a listing line, so the same word
    // inside a description doesn't count.
    const std::size_t p = text.find(std::string("\n  ") + name, at);
    ASSERT_NE(p, std::string::npos) << name << " not listed after offset " << at << ":\n" << text;
    // Stepping past the matched newline forces the next name onto a later line.
    at = p + 1;
  }
}

// The parser's help command beside -h and --help, and the tools that take any arguments.
TEST(CommandTree, CommandsAndExitCodes) {
  struct Case {
    std::string args;
    int status;
    std::string out;  // a text standard output holds ("" for none)
    std::string err;  // a text standard error holds ("" for none)
  } cases[] = {
      {"--help", 0, "Usage: quorvel [OPTIONS] [SUBCOMMAND]", ""},
      {"help", 0, "Usage: quorvel [OPTIONS] [SUBCOMMAND]", ""},
      {"help admin", 0, "Usage: quorvel admin [OPTIONS] [...] [SUBCOMMAND]", ""},
      {"help adm fd", 0, "Usage: quorvel admin fiscal-drive [OPTIONS] [...] [SUBCOMMAND]", ""},
      {"help dev fde", 0, "Run Fiscal Drive Emulator Server\nUsage: quorvel devtool fiscal-drive-emulator", ""},
      {"help api", 0, "Usage: quorvel api [OPTIONS] ConfigFile", ""},
      {"help nosuch", 1, "unknown command \"nosuch\" for \"quorvel\"\n", "Error: unknown command \"nosuch\""},
      {"help admin tls nosuch", 1, "unknown command \"nosuch\" for \"quorvel admin tls\"\n", "Error: unknown"},
      {"version extra", 0, "", "msg=\"Version: 10.2.5\""},
      {"version a b c", 0, "", "msg=\"Commit: "},
      {"version --nosuch", 1, "", "Error: The following argument was not expected: --nosuch"},
      {"admin fiscal-drive list extra", 0, "", ""},
      {"devtool fdc extra -l 256.0.0.1:1", 0, "", "failed to tcp listen"},
      {"devtool fde extra -l 256.0.0.1:1", 1, "listen tcp 256.0.0.1:1", ""},
      // The developer tools take any arguments and ignore them.
      {"devtool alp extra -i /dev/null -o -", 0, "", ""},
      {"devtool apdu-log-parser a b -i /dev/null", 0, "", ""},
      {"devtool qr extra --config /dev/null -t ZZ000000000000 -r 1 -c 20240101000000 -s 1", 1, "",
       "qrcode generator url is empty"},
      {"devtool receipt gen extra -o /dev/null", 0, "", ""},
      {"devtool tlv parse extra --hex 0101ff", 0, "Tag: 01, Len:       1, Value: ff\n", ""},
      {"devtool tlv parse a b --oid-list --hex 0101ff", 0, "01 = ff\n", ""},
      {"devtool tlv size extra -s 128", 0, "8001\n", ""},
      {"devtool tlv size --nosuch", 1, "", "Error: The following argument was not expected: --nosuch"},
      {"api", 1, "", "Error: ConfigFile is required"},
      {"admin tls root onlyone", 1, "", "Error: O is required"},
  };
  for (const auto& c : cases) {
    const auto r = RunQuorvel(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
    // An empty expectation skips the check and doesn't demand an empty stream: the "api" row
    // passes whatever standard output holds.
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << ":\n" << r.out;
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ":\n" << r.err;
    }
    // A status of 0 must also come without an "Error:" text. The "devtool fdc" row meets this
    // although it logs "failed to tcp listen".
    if (c.status == 0) {
      EXPECT_EQ(r.err.find("Error:"), std::string::npos) << c.args << ":\n" << r.err;
    }
  }
}

// Every group of commands takes any arguments and does nothing: with stray words (as alone) it
// prints nothing and ends with status 0. An unknown option is refused.
TEST(CommandTree, GroupsTakeAnyArgumentsAndDoNothing) {
  // The lines mix full names with aliases, so "adm fd a b" also checks that an alias reaches the
  // same kind of group.
  for (const char* line : {"admin stray", "admin fiscal-drive stray", "adm fd a b", "admin tls stray", "devtool stray",
                           "devtool receipt stray", "devtool tlv a b"}) {
    const auto r = RunQuorvel(line);
    EXPECT_EQ(r.status, 0) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, "") << line;
  }
  // Accepting any words doesn't extend to options, which are still checked against the declared
  // ones.
  const auto opt = RunQuorvel("admin --nosuch");
  EXPECT_EQ(opt.status, 1);
  EXPECT_NE(opt.err.find("Error: The following argument was not expected: --nosuch"), std::string::npos) << opt.err;
}

TEST(CommandTree, HelpListsChildCommandsAlphabetically) {
  for (const char* args : {"help", "-h"}) {
    const auto r = RunQuorvel(args);
    EXPECT_EQ(r.status, 0);
    ExpectInOrder(r.out, {"admin, adm", "api", "devtool, dev", "help", "version"});
  }
  // Each entry is expected with its alias, so renaming either one fails here.
  const auto tls = RunQuorvel("help admin tls");
  ExpectInOrder(tls.out, {"client, cl", "root, rt", "server, srv"});
}

}  // namespace
}  // namespace quorvel::cmd
