// `admin tls` run as the real executable, its output checked with the openssl tool.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::cmd::admin::tls {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Never a substring of base64 or of any message.
const std::string kPassword = "Sup3r-Secret!";

std::string MakeTempDir() {
  return ::orvane::common::lib::testenv::ScratchDir("admin_tls");
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
// missing file gives 0, which differs from every mode expected below. lstat reports on a link
// itself and not on its target.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A status of -1 stands for a process that did not exit by itself, for example one killed by a
// signal.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the executable in `dir` with `args` and `input` on standard input.
Result Quorvel(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "") {
  // Plain files carry the three streams, so a large output cannot block the child as a full pipe
  // would. Standard input is then no terminal, which makes ReadPassword leave the echo alone and
  // print no line break. `dir` must be absolute, because the child opens these paths after
  // changing into it.
  const std::string in = dir + "/.stdin", out = dir + "/.stdout", err = dir + "/.stderr";
  WriteFile(in, input);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit, so it does not run the test program's exit handlers or flush
    // its copied buffers a second time. 126 and 127 follow the shell's convention for a command
    // that could not be started.
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int i = open(in.c_str(), O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    // execv wants a null-terminated array of mutable pointers. They point into `args`, which stays
    // alive until the process image is replaced.
    std::vector<char*> argv{const_cast<char*>(ORV_QUORVEL_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ORV_QUORVEL_BIN, argv.data());
    _exit(127);
  }
  int st = 0;
  // Waiting first guarantees that the output files are complete when they are read.
  waitpid(pid, &st, 0);
  Result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  for (const auto& f : {in, out, err}) unlink(f.c_str());
  return r;
}

// The command goes through the shell unquoted, so the paths put into it must hold no blanks or
// special characters. Error output is merged into the result to make failed expectations readable.
std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Applied to both streams, since a key or a password could leak through the log as well as through
// the printed text.
void NoSecrets(const Result& r) {
  for (const auto* s : {&r.out, &r.err}) {
    EXPECT_THAT(*s, Not(HasSubstr("PRIVATE KEY")));
    EXPECT_THAT(*s, Not(HasSubstr(kPassword)));
  }
}

TEST(AdminTlsCommand, GroupsAloneDoNothing) {
  const std::string dir = MakeTempDir();
  // The full names and their aliases are both tried, at the first level and with the tls group
  // below it.
  for (std::vector<std::string> args : {std::vector<std::string>{"admin"}, {"adm"}, {"devtool"}, {"dev"},
                                        {"admin", "tls"}, {"adm", "tls"}}) {
    const Result r = Quorvel(dir, args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(AdminTlsCommand, RootIsMadeOnce) {
  const std::string dir = MakeTempDir();
  Result r = Quorvel(dir, {"admin", "tls", "root", "Test CA", "Quorvel"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  NoSecrets(r);
  const std::string crt = ReadAll(dir + "/tls/root.crt");
  // The printed text is the file's content plus the one line feed that PrintPEM appends.
  EXPECT_EQ(r.out, crt + "\n");
  EXPECT_THAT(r.err, HasSubstr("level=info msg=\"key and certificate files saved in tls\""));
  EXPECT_EQ(Mode(dir + "/tls"), 0755u);
  // Read-only for the owner, for the certificate as well as the key.
  EXPECT_EQ(Mode(dir + "/tls/root.crt"), 0400u);
  EXPECT_EQ(Mode(dir + "/tls/root.key"), 0400u);
  EXPECT_THAT(ReadAll(dir + "/tls/root.key"), HasSubstr("BEGIN RSA PRIVATE KEY"));
  const std::string text = Sh("openssl x509 -noout -text -in " + dir + "/tls/root.crt");
  // The spacing around the equals signs is the openssl tool's own formatting, so this text depends
  // on the tool's output style.
  EXPECT_THAT(text, HasSubstr("Subject: O = Quorvel, CN = Test CA"));
  EXPECT_THAT(text, HasSubstr("CA:TRUE"));
  // Kept to prove below that repeated runs leave the key file byte for byte the same.
  const std::string key = ReadAll(dir + "/tls/root.key");

  // Again, by alias, and with a blank CN: the existence check comes first.
  for (std::vector<std::string> args : {std::vector<std::string>{"adm", "tls", "rt", "Other", "Org"},
                                        {"admin", "tls", "root", " ", "Org"}}) {
    // Status 0 is expected although the log line is at error level: RunRoot treats existing files
    // as a finished state and returns success.
    r = Quorvel(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("level=error msg=\"root certificate and key files already exist\""));
    EXPECT_EQ(ReadAll(dir + "/tls/root.crt"), crt);
    EXPECT_EQ(ReadAll(dir + "/tls/root.key"), key);
  }

  // Another directory, ten years by default or as given.
  r = Quorvel(dir, {"admin", "tls", "root", "--tls-dir", "a/b", "-y", "0", "Zero", "Org"});
  // With `-y 0` the certificate ends at the moment it starts, which shows that the given number is
  // used in place of the default and that zero is accepted.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("key and certificate files saved in a/b"));
  const std::string dates = Sh("openssl x509 -noout -startdate -enddate -in " + dir + "/a/b/root.crt");
  const auto nl = dates.find('\n');
  // "notBefore=" has 10 characters, so the first date fills positions 10 to nl. "notAfter=" has 9
  // and starts at nl + 1, so its date starts at nl + 10. For a date of 24 characters nl is 34, and
  // the two substrings start at 10 and 44 with length 24.
  EXPECT_EQ(dates.substr(10, nl - 10), dates.substr(nl + 10, nl - 10)) << dates;
}

TEST(AdminTlsCommand, RefusedArguments) {
  const std::string dir = MakeTempDir();
  struct Case {
    std::vector<std::string> args;
    std::string out;  // printed error (empty: only the status is checked)
  };
  // An empty directory is refused by all three commands before they look for a root. The entries
  // without a text are stopped by the command line parser, whose wording is not checked: a missing
  // name, an extra one, a missing bundle file and a year count of 256.
  const std::vector<Case> before_root = {
      {{"admin", "tls", "root", " ", "O"}, "CN parameter required"},
      {{"admin", "tls", "root", "CN", "\t"}, "O parameter required"},
      {{"admin", "tls", "root", "--tls-dir", "", "CN", "O"}, "bad directory value"},
      {{"admin", "tls", "server", "--tls-dir", "", "CN", "O"}, "bad directory value"},
      {{"admin", "tls", "client", "--tls-dir", "", "CN", "O", "f"}, "bad directory value"},
      {{"admin", "tls", "root", "CN"}, ""},
      {{"admin", "tls", "root", "CN", "O", "extra"}, ""},
      {{"admin", "tls", "client", "CN", "O"}, ""},
      {{"admin", "tls", "root", "-y", "256", "CN", "O"}, ""},
  };
  for (const auto& c : before_root) {
    const Result r = Quorvel(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    if (!c.out.empty()) {
      // rfind with position 0 can match at the start alone, so this is a prefix test. The text
      // after " (at " is the source location, which is left open.
      EXPECT_EQ(r.out.rfind(c.out + " (at ", 0), 0u) << r.out;
    }
    // Looked at after each case, so a refused command that still wrote a key is caught at the case
    // that did it.
    EXPECT_FALSE(Exists(dir + "/tls/root.key"));
  }
  // Server and client check for the root before the names, so these cases need one to reach the
  // name checks at all.
  ASSERT_EQ(Quorvel(dir, {"admin", "tls", "root", "CA", "O"}).status, 0);
  const std::vector<Case> after_root = {
      {{"admin", "tls", "server", " ", "O"}, "CN parameter required"},
      {{"admin", "tls", "client", "CN", "O", "  "}, "PFXFileName parameter required"},
      {{"admin", "tls", "client", "CN", "", "x.pfx"}, "O parameter required"},
  };
  for (const auto& c : after_root) {
    // The password is supplied although it should stay unread. If a prompt came first, its text
    // would stand at the start of the output and the prefix test would fail.
    const Result r = Quorvel(dir, c.args, kPassword + "\n" + kPassword + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(c.out + " (at ", 0), 0u) << r.out;  // refused before any prompt
    EXPECT_FALSE(Exists(dir + "/tls/server.key"));
  }
}

TEST(AdminTlsCommand, ServerNamesAndPrintedTwice) {
  const std::string dir = MakeTempDir();
  // No root exists yet, so the command logs that and ends with status 0 without writing a server
  // key.
  Result r = Quorvel(dir, {"admin", "tls", "server", "S", "O"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("level=error msg=\"root certificate and key files do not exsit\""));
  EXPECT_FALSE(Exists(dir + "/tls/server.key"));

  ASSERT_EQ(Quorvel(dir, {"admin", "tls", "root", "CA", "O"}).status, 0);
  // The short and long spellings feed the same list, and "beta,gamma" has to arrive as one name,
  // since values are not split at commas.
  r = Quorvel(dir, {"adm", "tls", "srv", "-n", "alpha", "--san-domain", "beta,gamma", "-i", "10.0.0.1", "S", "O"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  NoSecrets(r);
  const std::string crt = ReadAll(dir + "/tls/server.crt");
  // The certificate appears twice: SaveServerCertKey prints it and RunServer prints it again, each
  // time followed by an extra line feed.
  EXPECT_EQ(r.out, crt + "\n" + crt + "\n");
  EXPECT_THAT(r.err, HasSubstr("key and certificate files saved in tls"));
  EXPECT_EQ(Mode(dir + "/tls/server.crt"), 0400u);
  EXPECT_EQ(Mode(dir + "/tls/server.key"), 0400u);
  const std::string text = Sh("openssl x509 -noout -text -in " + dir + "/tls/server.crt");
  EXPECT_THAT(text, HasSubstr("DNS:alpha, DNS:beta,gamma, IP Address:10.0.0.1\n"));
  EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication\n"));
  int st = -1;
  // The exit status tells whether the server certificate chains to the root made above.
  Sh("openssl verify -CAfile " + dir + "/tls/root.crt " + dir + "/tls/server.crt", &st);
  EXPECT_EQ(st, 0);

  // The existing server files win over a new request, and the certificate on disk must stay as it
  // was.
  r = Quorvel(dir, {"admin", "tls", "server", "S", "O"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("level=error msg=\"server certificate and key files already exist\""));
  EXPECT_EQ(ReadAll(dir + "/tls/server.crt"), crt);

  // Defaults: localhost and 127.0.0.1, five years.
  ASSERT_EQ(Quorvel(dir, {"admin", "tls", "root", "--tls-dir", "d", "CA", "O"}).status, 0);
  r = Quorvel(dir, {"admin", "tls", "server", "--tls-dir", "d", "S", "O"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Sh("openssl x509 -noout -text -in " + dir + "/d/server.crt"),
              HasSubstr("DNS:localhost, IP Address:127.0.0.1\n"));
  // -checkend exits with 0 when the certificate is still valid that many seconds from now. Here it
  // is 1824 days, or 157593600 seconds.
  Sh("openssl x509 -noout -checkend " + std::to_string((5 * 365 - 1) * 86400) + " -in " + dir + "/d/server.crt", &st);
  EXPECT_EQ(st, 0);  // still valid in five years less a day
  // 1827 days are five years of 365 days plus two, enough to cover two leap days. By then the
  // certificate must have expired, so the pair of checks brackets the default of five years.
  Sh("openssl x509 -noout -checkend " + std::to_string((5 * 365 + 2) * 86400) + " -in " + dir + "/d/server.crt", &st);
  EXPECT_EQ(st, 1);
}

TEST(AdminTlsCommand, ClientBundleAndPasswordPrompt) {
  const std::string dir = MakeTempDir();
  // The root is looked for before anything else is done with the arguments, so even a complete
  // command ends here with the log line.
  Result r = Quorvel(dir, {"admin", "tls", "client", "C", "O", "c.pfx", "-p", kPassword});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("level=error msg=\"root certificate and key files do not exsit\""));
  ASSERT_EQ(Quorvel(dir, {"admin", "tls", "root", "CA", "O"}).status, 0);

  // The blanks around the file name are there to show that it is trimmed before it is used and
  // logged.
  r = Quorvel(dir, {"adm", "tls", "cl", "C", "O", " c.pfx ", "-p", kPassword});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  NoSecrets(r);
  EXPECT_EQ(r.out.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_THAT(r.err, HasSubstr("level=info msg=\"pfx file saved in c.pfx\""));
  EXPECT_EQ(Mode(dir + "/c.pfx"), 0400u);
  // The bundle goes to a path relative to the working directory, while --tls-dir governs the root
  // files alone.
  EXPECT_FALSE(Exists(dir + "/tls/c.pfx"));
  // The password reaches openssl through a file, which keeps its special characters away from the
  // shell.
  WriteFile(dir + "/pw", kPassword + "\n");
  int st = -1;
  // -legacy lets the tool read older PKCS#12 algorithms. -clcerts with -nokeys leaves the client
  // certificate without the authority's and without the key.
  const std::string pem = Sh("openssl pkcs12 -legacy -nokeys -clcerts -in " + dir + "/c.pfx -passin file:" + dir + "/pw");
  ASSERT_THAT(pem, HasSubstr("subject=O = O, CN = C"));
  // The last character is the line feed added by PrintPEM. Without it the printed PEM must occur
  // unchanged in what the bundle holds.
  EXPECT_THAT(pem, HasSubstr(r.out.substr(0, r.out.size() - 1)));
  Sh("openssl pkcs12 -legacy -noout -in " + dir + "/c.pfx -passin pass:wrong", &st);
  EXPECT_NE(st, 0);

  struct Case {
    std::string input;
    std::string warning;
  };
  // The first entry ends at the end of input, at an immediate line feed, or as blanks that
  // trimming removes; in that third case the x is left unread. With "one\n" the second prompt
  // meets the end of input and yields an empty string, which counts as a mismatch and not as an
  // empty password.
  for (const auto& c : std::vector<Case>{{"", "password is empty"},
                                         {"\n", "password is empty"},
                                         {"   \nx\n", "password is empty"},
                                         {"one\ntwo\n", "passwords do not match"},
                                         {"one\n", "passwords do not match"}}) {
    r = Quorvel(dir, {"admin", "tls", "client", "C", "O", "p.pfx"}, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("level=warning msg=\"" + c.warning + "\""));
    EXPECT_THAT(r.out, HasSubstr("Enter pfx password: "));
    // Both warnings return before anything is generated, so no bundle may appear.
    EXPECT_FALSE(Exists(dir + "/p.pfx"));
  }
  // Entered passwords are trimmed; the two entries must agree.
  r = Quorvel(dir, {"admin", "tls", "client", "C", "O", "p.pfx"}, "  " + kPassword + " \n" + kPassword + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  NoSecrets(r);
  // The two prompts stand on one line because input comes from a file. NoEcho is inactive then and
  // adds no line break after an entry.
  EXPECT_EQ(r.out.rfind("Enter pfx password: Re-Enter pfx password: -----BEGIN CERTIFICATE-----\n", 0), 0u);
  Sh("openssl pkcs12 -legacy -noout -in " + dir + "/p.pfx -passin file:" + dir + "/pw", &st);
  EXPECT_EQ(st, 0);
}

TEST(AdminTlsCommand, FailuresEndWithStatusOne) {
  const std::string dir = MakeTempDir();
  // A key file left behind without its certificate is never overwritten.
  mkdir((dir + "/tls").c_str(), 0755);
  // A key without its certificate does not count as an existing root, so the run goes on to the
  // save and has to fail there.
  WriteFile(dir + "/tls/root.key", "left over");
  Result r = Quorvel(dir, {"admin", "tls", "root", "CA", "O"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("level=error msg=\"failed to save root key and certificate file: "));
  // The returned error prints its chain with the inner cause first and the message added by Failed
  // last, joined by " < ".
  EXPECT_THAT(r.out, HasSubstr("< error writing key file tls/root.key < failed to save root key and certificate file"));
  NoSecrets(r);
  EXPECT_EQ(ReadAll(dir + "/tls/root.key"), "left over");
  EXPECT_FALSE(Exists(dir + "/tls/root.crt"));

  ASSERT_EQ(Quorvel(dir, {"admin", "tls", "root", "--tls-dir", "ok", "CA", "O"}).status, 0);
  // "abc" is not an IP address. The command line accepts it, and the failure comes from generating
  // the certificate, before a file is written.
  r = Quorvel(dir, {"admin", "tls", "server", "--tls-dir", "ok", "-i", "abc", "S", "O"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("level=error msg=\"failed to generate server key and certificate: "));
  EXPECT_FALSE(Exists(dir + "/ok/server.key"));

  // The parent directory does not exist, so the failure comes at the last step, after the bundle
  // was generated. -p avoids the prompt.
  r = Quorvel(dir, {"admin", "tls", "client", "--tls-dir", "ok", "C", "O", "no/such/dir/c.pfx", "-p", kPassword});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("level=error msg=\"failed to save client pfxe file: open no/such/dir/c.pfx: "));
  NoSecrets(r);

  // A regular file in the place of a parent directory makes it impossible to create the TLS
  // directory below it.
  WriteFile(dir + "/file", "x");
  r = Quorvel(dir, {"admin", "tls", "root", "--tls-dir", "file/tls", "CA", "O"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("level=error msg=\"failed to create directory: "));

  mkdir((dir + "/bad").c_str(), 0755);
  // Both files exist, so the check for a root passes and the unreadable content is met when the
  // pair is loaded.
  WriteFile(dir + "/bad/root.key", "junk");
  WriteFile(dir + "/bad/root.crt", "junk");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"admin", "tls", "server", "--tls-dir", "bad", "S", "O"},
        {"admin", "tls", "client", "--tls-dir", "bad", "C", "O", "x.pfx", "-p", kPassword}}) {
    r = Quorvel(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("level=error msg=\"failed to load root key and certificate files: bad pem file bad/root.key"));
  }
}

// --- the prompt on a terminal ---------------------------------------------------------------

// Reads from the terminal's master side until `want` was seen or the child is gone.
bool ReadUntil(int fd, std::string& seen, const std::string& want) {
  // One deadline covers the whole call, so a child that keeps sending small pieces cannot extend
  // it. A steady clock is unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // An empty `want` means read until the child's side closes. `seen` grows across calls and is
  // searched from its start, so a text that has already arrived matches at once.
  while (want.empty() || seen.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    // The end of the child is success when nothing particular was awaited, and a failure when the
    // wanted text is still missing.
    if (n <= 0) return want.empty();  // EIO once the child has closed its side
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(AdminTlsPrompt, PasswordIsNotEchoedOnATerminal) {
  const std::string dir = MakeTempDir();
  ASSERT_EQ(Quorvel(dir, {"admin", "tls", "root", "CA", "O"}).status, 0);
  int master = -1;
  // The child's input, output and error output are all this terminal, so the prompts, the
  // certificate and the log lines arrive mixed in `seen`.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(ORV_QUORVEL_BIN, ORV_QUORVEL_BIN, "admin", "tls", "client", "C", "O", "t.pfx", nullptr);
    _exit(127);
  }
  std::string seen;
  bool ok = ReadUntil(master, seen, "Enter pfx password: ");
  // Written once the prompt has been seen. ReadPassword turns the echo off before it prints the
  // prompt, so these characters cannot be echoed. The added 1 is for the line feed that ends the
  // entry.
  if (ok) ok = write(master, (kPassword + "\n").data(), kPassword.size() + 1) > 0;
  // Echo is on again between the two prompts, so the second password has to wait for the second
  // prompt in the same way.
  if (ok) ok = ReadUntil(master, seen, "Re-Enter pfx password: ");
  if (ok) ok = write(master, (kPassword + "\n").data(), kPassword.size() + 1) > 0;
  if (ok) ok = ReadUntil(master, seen, "pfx file saved in t.pfx");
  // The terminal has its echo back.
  termios t{};
  // Drains the terminal until the child has closed it, so the search for the password covers the
  // complete output.
  if (ok) ok = ReadUntil(master, seen, "");
  // A child stuck at a prompt would make waitpid block for good. The assertion comes after it, so
  // a failed run leaves no process behind.
  if (!ok) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(ok) << seen;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
  EXPECT_THAT(seen, Not(HasSubstr(kPassword)));
  // The terminal turns each line feed into "\r\n". The breaks after the prompts come from NoEcho's
  // destructor, since the Enter itself was not echoed.
  EXPECT_THAT(seen, HasSubstr("Enter pfx password: \r\nRe-Enter pfx password: \r\n-----BEGIN CERTIFICATE-----"));
  // The settings are compared if the master side can still report them after the child has gone;
  // otherwise this check is skipped.
  if (tcgetattr(master, &t) == 0) {
    EXPECT_NE(t.c_lflag & ECHO, 0u);
  }
  close(master);
  // Opening the bundle proves that the password typed on the terminal is the one that protects it.
  WriteFile(dir + "/pw", kPassword + "\n");
  int rc = -1;
  Sh("openssl pkcs12 -legacy -noout -in " + dir + "/t.pfx -passin file:" + dir + "/pw", &rc);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace quorvel::cmd::admin::tls
