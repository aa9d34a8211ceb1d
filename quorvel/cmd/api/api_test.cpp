// The `api` command: the serial number, and the real executable's start-up, its failures and
// its routes against the real emulator command over loopback.
#include "quorvel/cmd/api/api.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/tlsmanager/testpki_test.h"

// Checks the serial number in-process against fixed digests and the openssl command, then starts
// the built executable as a child process and judges it by exit status, printed text and HTTP
// answers. Child owns the process and the read end of its output pipe; WaitFor collects output
// into one buffer that Output exposes, so a test waits first and searches afterwards. Tests that
// need a serving process wait for a start-up line and try again with new ports if it does not
// come. Files are written to a scratch directory that is also the child's working directory, which
// is why relative names such as "ok.ini" work.
extern char** environ;

namespace quorvel::cmd::api {
namespace {

using Json = nlohmann::json;

std::string TempDir() {
  return ::orvane::common::lib::testenv::ScratchDir("api");
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns and a child or SerialNumber reads it. An existing file
// is truncated, which lets a test give the same path new content.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

using ::orvane::common::lib::testenv::FreePort;

// A child process of the executable with standard output and error on one pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& cwd) {
    int p[2];
    // Close-on-exec keeps both original descriptors out of the child. The copies made on 1 and 2
    // below do not inherit the flag, so they are the child's only write ends and the pipe reports
    // its end once they are closed.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::vector<std::string> all = {ORV_QUORVEL_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings held in `all`, so `all` must be complete before this loop
    // and stay unchanged until the spawn call. The null pointer added next ends the list.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    // The directory changes in the child alone; the test process keeps its own. The change comes
    // before the program is executed, so a relative executable path would be looked up from `cwd`.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // The parent has just closed its copy of the write end. If it stayed open, reads would never
    // see the end of the output and Wait would use up its whole limit.
    fd_ = p[0];
  }
  // The process is killed and reaped before the pipe is closed, so a test that leaves early
  // through a failed assertion leaves no server behind. After a successful Wait there is nothing
  // left to kill.
  ~Child() {
    Kill();
    ::close(fd_);
  }

  // Reads output until `text` appears or the output ends; false after the time limit.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // One deadline covers the whole call, and the remaining time is worked out again before each
    // poll, so a child that keeps printing unrelated lines cannot extend the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The search covers everything collected so far. A text split over two reads is still found,
    // and one that arrived during an earlier call succeeds at once without reading.
    while (out_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // The end of the output gives false too, so a child that exits early fails the wait
      // immediately, not after the full limit. What it printed stays available for the failure
      // message.
      if (n <= 0) return false;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads everything until the process ends and returns its exit status (-1 after the limit).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The one-byte string matters: an empty string would be found at position 0 and nothing would
    // be read. Draining the pipe before waiting also keeps a child with much output from blocking
    // on a full pipe.
    WaitFor(std::string(1, '\0'), limit);  // never printed: reads to the end
    int status = 0;
    // The output may end slightly before the process can be reaped, so this polls up to 100 times
    // with 0.1 s between, about ten seconds on top of `limit`.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the process id may be reused by the system. Clearing it keeps the
        // destructor from signalling an unrelated process.
        pid_ = -1;
        // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137, which
        // cannot be mistaken for the expected status 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(100'000);
    }
    // The id is kept here, so the destructor still kills the process that did not end in time.
    return -1;
  }
  void Kill() {
    // This guard also protects the test run: kill with -1 addresses all processes the user may
    // signal, and with 0 the caller's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Holds only what WaitFor or Wait has read so far. The reference stays valid for the life of the
  // Child, and its content grows with later waits.
  const std::string& Output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

// ---- serial number ----

std::string OpenSSLHMAC(const std::string& key) {
  // printf adds no newline, so exactly the seven bytes of "Quorvel" are hashed. With -r the digest
  // comes first on the line, and the first 64 characters are the 32 bytes in hex. The key stands
  // between single quotes and so must not contain one.
  const std::string cmd = "printf Quorvel | openssl dgst -sha256 -hmac '" + key + "' -r";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  return std::string(buf, n).substr(0, 64);
}

// Known values, written down from an implementation of HMAC-SHA256 outside the crypto library:
// the serial number of a device stays what it was.
TEST(ApiSerialNumber, KnownValues) {
  const std::string dir = TempDir();
  const std::pair<std::string, std::string> rows[] = {
      {"0123456789abcdef0123456789abcdef", "29b3e32916ddfc814716649603840d71ccd35167602d1ae44de6cdaead2a9b73"},
      {"fedcba9876543210fedcba9876543210", "e5adaefeb43aea43044c7002677c8ddc085d5e5defb68882b5d7e3e4da71ce6d"},
  };
  for (const auto& [id, want] : rows) {
    // The newline is written as in a real machine-id file; the expected digests are for the id
    // without it, so these rows also depend on trimming.
    WriteFile(dir + "/machine-id", id + "\n");
    auto sn = SerialNumber({dir + "/machine-id"});
    ASSERT_TRUE(sn.has_value()) << sn.error().Text();
    EXPECT_EQ(*sn, want) << id;
    EXPECT_EQ(*sn, OpenSSLHMAC(id)) << id;
  }
}

TEST(ApiSerialNumber, HMACOfTheMachineID) {
  const std::string dir = TempDir();
  const std::string first = dir + "/dbus-machine-id", second = dir + "/etc-machine-id", missing = dir + "/none";
  // Blanks in front and a newline behind must both be trimmed, and the unreadable first path must
  // be passed over, for the digest to match that of the bare id.
  WriteFile(second, "  0123456789abcdef0123456789abcdef\n");
  auto sn = SerialNumber({missing, second});
  ASSERT_TRUE(sn.has_value()) << sn.error().Text();
  EXPECT_EQ(*sn, OpenSSLHMAC("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(sn->size(), 64u);

  WriteFile(first, "fedcba9876543210fedcba9876543210\n");
  EXPECT_EQ(SerialNumber({first, second}).value(), OpenSSLHMAC("fedcba9876543210fedcba9876543210"));
  // An empty identity is no identity: the next file is used, and none at all is an error.
  WriteFile(first, " \n");
  EXPECT_EQ(SerialNumber({first, second}).value(), OpenSSLHMAC("0123456789abcdef0123456789abcdef"));
  // With no usable file the error comes from the last one tried: here the missing file is listed
  // first, yet the message is about the blank one.
  auto none = SerialNumber({missing, first});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "machine id file " + first + " is empty");
  auto absent = SerialNumber({missing});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Text(), "open " + missing + ": No such file or directory");
}

// ---- the executable ----

TEST(ApiCommand, StartUpFailures) {
  const std::string dir = TempDir();
  WriteFile(dir + "/ok.ini", "[db]\ndir = " + dir + "/db\n");
  WriteFile(dir + "/qr.ini", "[db]\ndir = " + dir + "/db\n[qrcode]\ngenerate = yes\n");
  // A regular file used as a parent directory: creating "afile/db" or "afile/tls" below it fails
  // whatever the user's permissions are.
  WriteFile(dir + "/afile", "x");
  // This socket keeps its port occupied until all cases have run. The port field is left zero, so
  // the system picks the number and getsockname reads it back for the expected "address already in
  // use" message.
  const int busy_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy_fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string free = "127.0.0.1:" + std::to_string(FreePort());

  struct Case {
    std::vector<std::string> args;
    // Each text must occur somewhere in the child's combined output; their order is not checked.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"api"}, {"ConfigFile is required"}},
      {{"api", ""}, {"ConfigFile is undefined"}},
      {{"api", "a.ini", "b.ini"}, {"Error: "}},
      {{"api", dir + "/missing.ini"}, {"failed to load config file:"}},
      {{"api", "ok.ini", "-o", "-", "--smartcard-api", "3"}, {"bad smartcard-api value"}},
      {{"api", "ok.ini", "-o", "-", "--smartcard-api", "2"}, {"SmartCardAPI: 2", "bad remote-terminal-tls-dir value"}},
      {{"api", "ok.ini", "-o", "-", "--smartcard-api", "2", "--remote-terminal-tls-dir", "rt"},
       {"bad remote-terminal-port value"}},
      {{"api", "ok.ini", "-o", dir + "/no/such/dir/q.log", "--smartcard-api", "3"},
       {"failed to append log file:  open " + dir + "/no/such/dir/q.log: No such file or directory",
        "bad smartcard-api value"}},
      {{"api", "ok.ini", "-o", "-", "--db-dir", dir + "/afile/db"}, {"failed to open db: "}},
      {{"api", "qr.ini", "-o", "-"}, {"failed to create qrcode generator: qrcode generator url is empty"}},
      {{"api", "ok.ini", "-o", "-", "--listen", busy},
       {"failed to listen network: listen tcp " + busy + ": bind: address already in use"}},
      {{"api", "ok.ini", "-o", "-", "--listen", free, "--use-tls", "--tls-dir", dir + "/tls"},
       {"rest-api: https://" + free + "/", "failed to get server keypair: "}},
      {{"api", "ok.ini", "-o", "-", "--listen", free, "--use-tls", "--tls-dir", dir + "/afile/tls"},
       {"failed to open tls directory: "}},
  };
  for (const auto& tc : cases) {
    // The label is made of the file and the argument that tells similar cases apart: for "api
    // ok.ini -o - --smartcard-api 3", element 5 is "3" and the trace reads "ok.ini 3". The size
    // checks guard the shorter lists.
    SCOPED_TRACE(tc.args.size() > 1 ? tc.args[1] + " " + (tc.args.size() > 5 ? tc.args[5] : "") : "no argument");
    Child c(tc.args, dir);
    EXPECT_EQ(c.Wait(), 1) << c.Output();
    for (const auto& w : tc.want) EXPECT_NE(c.Output().find(w), std::string::npos) << w << "\n" << c.Output();
  }
  ::close(busy_fd);

  // The log file is appended to (two runs, two sets of lines), created with mode 0664 less the
  // process's umask.
  for (int run = 0; run < 2; ++run) {
    // The bad smartcard-api value makes the run end by itself, but only after logging has been set
    // up and the version lines written, so a complete start and failure lands in the file.
    Child c({"api", "ok.ini", "-o", "q.log", "--smartcard-api", "3"}, dir);
    EXPECT_EQ(c.Wait(), 1);
  }
  std::ifstream in(dir + "/q.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t versions = 0;
  // Counts occurrences by restarting one character after the last hit. Two are expected, one for
  // each run; truncating the file on opening would leave one.
  for (std::size_t p = 0; (p = log.find("Version: 10.2.5", p)) != std::string::npos; ++p) ++versions;
  EXPECT_EQ(versions, 2u) << log;
  EXPECT_NE(log.find("bad smartcard-api value"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/q.log").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. The child
  // inherited the same mask: with 022, 0664 becomes 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0664u & ~mask);
}

// Addresses given as options replace the INI file's, in option order.
TEST(ApiCommand, ServerAddressOptionsWinOverTheINIFile) {
  const std::string dir = TempDir();
  WriteFile(dir + "/api.ini", "[db]\ndir = db\n[server]\naddress.0 = ini-a:1\naddress.1 = ini-b:2\n");
  bool seen = false;
  // A port reported free can be taken by another process before the child binds it, so a failed
  // start is repeated with a new port, up to five times.
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
    Child api({"api", "api.ini", "-o", "-", "--listen", listen, "--server-address", "opt-b:2", "--server-address",
               "opt-a:1"},
              dir);
    seen = api.WaitFor("rest-api: http://" + listen + "/");
    if (seen) {
      // The closing quote followed by "time=" shows that the heading is a log record of its own
      // and that the addresses follow in separate records.
      EXPECT_NE(api.Output().find("Registered server addresses: \"\ntime=") , std::string::npos) << api.Output();
      const auto first = api.Output().find("     0: opt-b:2");
      const auto second = api.Output().find("     1: opt-a:1");
      EXPECT_NE(first, std::string::npos) << api.Output();
      EXPECT_NE(second, std::string::npos);
      // "opt-b" is given before "opt-a", so alphabetical sorting would fail this check.
      EXPECT_LT(first, second);
      EXPECT_EQ(api.Output().find("ini-a"), std::string::npos);
    }
  }
  EXPECT_TRUE(seen);
}

// The real executable against the real emulator: start-up lines, basic auth from the option
// and the INI file, and the drive routes.
TEST(ApiCommand, ServesTheEmulatedDrive) {
  const std::string dir = TempDir();
  WriteFile(dir + "/api.ini",
            "[server]\naddress.0 = 10.0.0.1:13447\naddress.2 = 10.0.0.3:13447\n"
            "[qrcode]\ngenerate = YES\n"  // not exactly "yes": off, so the missing URL is no error
            "[api]\nbasic_login = till\nbasic_password = drawer\n");
  int emu_port = 0, api_port = 0;
  // Locals are destroyed in reverse order, so the service is stopped before the emulator it talks
  // to.
  std::unique_ptr<Child> emu, api;
  for (int attempt = 0; attempt < 5 && !api; ++attempt) {
    emu_port = FreePort();
    emu = std::make_unique<Child>(std::vector<std::string>{"devtool", "fde", "-l", "127.0.0.1:" + std::to_string(emu_port),
                                                           "-d", "0ms"},
                                  dir);
    if (!emu->WaitFor("Server is listening on")) continue;
    api_port = FreePort();
    auto a = std::make_unique<Child>(
        std::vector<std::string>{"api", "api.ini", "-o", "-", "-e", "5", "--listen", "127.0.0.1:" + std::to_string(api_port),
                                 "--db-dir", dir + "/db", "--use-fiscal-drive-emulator-address",
                                 "127.0.0.1:" + std::to_string(emu_port), "--basic-auth", "pos:pw"},
        dir);
    // Ownership moves to `api` only once the swagger line has been seen. Otherwise `a` is
    // destroyed at the end of the pass, which kills the failed service, and the loop goes on.
    if (a->WaitFor("swagger: http://127.0.0.1:" + std::to_string(api_port) + "/swagger/index.html")) api = std::move(a);
  }
  ASSERT_TRUE(api) << "the service did not start";
  const std::string& out = api->Output();
  // The INI file numbers its addresses 0 and 2; the service lists them as 0 and 1, so a gap is
  // closed up and does not end the list.
  for (const char* line : {"Version: 10.2.5", "Commit: ", "use fiscal drive emulator address: 127.0.0.1:",
                                  "accept unknown javacard mode", "SmartCardAPI: 0", "Registered server addresses: ",
                                  "     0: 10.0.0.1:13447", "     1: 10.0.0.3:13447", "using basic auth",
                                  "rest-api: http://127.0.0.1:"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // A host without a usable machine id is accepted, since a missing serial number does not stop
  // start-up.
  EXPECT_TRUE(out.find("SN: ") != std::string::npos || out.find("failed to get serial number") != std::string::npos);
  EXPECT_EQ(out.find("basic auth is not set"), std::string::npos);
  EXPECT_EQ(out.find("beyond this host"), std::string::npos) << "loopback only: no warning";

  httplib::Client c("127.0.0.1", api_port);
  c.set_read_timeout(60);
  EXPECT_EQ(c.Post("/FiscalDrive/List", "", "application/json")->status, 401);
  // The pair from the INI file is tried here and the pair from --basic-auth further down; both
  // must work, so the option adds a login and does not replace the configured one.
  c.set_basic_auth("till", "drawer");
  auto list = c.Post("/FiscalDrive/List", "", "application/json");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  const Json drives = Json::parse(list->body);
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0]["AppletVersion"], "0401");
  const std::string id = drives[0]["FactoryID"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(drives[0]["ReaderName"], "127.0.0.1:" + std::to_string(emu_port));

  c.set_basic_auth("pos", "pw");
  // Tags limits the answer to the fields asked for, so the whole body can be compared, including
  // its field order and final newline. The later request without Tags is checked field by field.
  auto info = c.Post("/FiscalDrive/Info/" + id, httplib::Params{{"Tags", "01,03,05,07"}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body, "{\"AppletVersion\":\"0401\",\"TerminalID\":\"ZZ000000000000\",\"Locked\":true,\"Mode\":1}\n");
  auto memory = c.Post("/FiscalDrive/FiscalMemory/Info/" + id, httplib::Params{{"Tags", "03"}});
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->body, "{\"LastOperationTime\":\"2025-03-05 09:00:52\"}\n");
  auto full = c.Post("/FiscalDrive/FiscalMemory/Info/" + id, httplib::Params{});
  ASSERT_TRUE(full);
  const Json fm = Json::parse(full->body);
  EXPECT_EQ(fm["ZReportsCount"], 1);
  EXPECT_FALSE(fm.contains("FirstUnacknowledgedReceiptTime"));
  auto zr = c.Post("/FiscalDrive/ZReport/Info/" + id, httplib::Params{{"Index", "0"}});
  ASSERT_TRUE(zr);
  const Json z = Json::parse(zr->body);
  EXPECT_EQ(z["TerminalID"], "ZZ000000000000");
  EXPECT_FALSE(z.contains("CloseTime")) << "the current report is open";
  auto idx = c.Post("/FiscalDrive/ZReport/UnackowledgedIndexes/" + id, httplib::Params{});
  ASSERT_TRUE(idx);
  // No entries must give an empty JSON array, not null.
  EXPECT_EQ(idx->body, "[]\n");
  auto missing = c.Post("/FiscalDrive/Receipt/Info/" + id, httplib::Params{{"Index", "0"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(Json::parse(missing->body)["Reason"], "9020 - NOT_FOUND");
}

TEST(ApiCommand, WarnsWhenServingBeyondThisHostOpenly) {
  const std::string dir = TempDir();
  WriteFile(dir + "/api.ini", "[db]\ndir = " + dir + "/db\n");
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    const int port = FreePort();
    Child api({"api", "api.ini", "-o", "-", "--listen", "0.0.0.0:" + std::to_string(port)}, dir);
    // Only output read up to this text is searched below, so the other two messages must have been
    // printed by then.
    seen = api.WaitFor("without TLS or basic auth");
    if (seen) {
      EXPECT_NE(api.Output().find("basic auth is not set"), std::string::npos);
      EXPECT_NE(api.Output().find("the service listens on 0.0.0.0:" + std::to_string(port) + " beyond this host"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(seen);
}

// curl (an independent TLS client) against the executable serving HTTPS: the service proves
// itself with server.crt and lets in only clients whose certificate root.crt has issued.
TEST(ApiCommand, ServesHTTPSToClientsOfItsOwnAuthorityOnly) {
  const auto& pki = ::quorvel::tlsmanager::testing::TestPKI();
  const std::string dir = TempDir();
  WriteFile(dir + "/api.ini", "[db]\ndir = " + dir + "/db\n");
  // Writes the certificate and key side by side and returns the curl options naming them. The
  // leading blank lets the result be appended directly to other options.
  const auto identity = [&](const std::string& name, const auto& id) {
    WriteFile(dir + "/" + name + ".crt", id.Cert);
    WriteFile(dir + "/" + name + ".key", id.Key);
    return " --cert " + dir + "/" + name + ".crt --key " + dir + "/" + name + ".key";
  };
  const std::string ours = identity("ours", pki.Client);
  const std::string foreign = identity("foreign", pki.Foreign);

  int api_port = 0;
  std::unique_ptr<Child> emu, api;
  for (int attempt = 0; attempt < 5 && !api; ++attempt) {
    const int emu_port = FreePort();
    emu = std::make_unique<Child>(std::vector<std::string>{"devtool", "fde", "-l", "127.0.0.1:" + std::to_string(emu_port), "-d", "0ms"},
                                  dir);
    if (!emu->WaitFor("Server is listening on")) continue;
    api_port = FreePort();
    auto a = std::make_unique<Child>(
        std::vector<std::string>{"api", "api.ini", "-o", "-", "--listen", "127.0.0.1:" + std::to_string(api_port), "--use-tls",
                                 "--tls-dir", pki.TLSDir, "--use-fiscal-drive-emulator-address",
                                 "127.0.0.1:" + std::to_string(emu_port)},
        dir);
    if (a->WaitFor("swagger: https://127.0.0.1:" + std::to_string(api_port) + "/swagger/index.html")) api = std::move(a);
  }
  ASSERT_TRUE(api) << "the service did not start";
  EXPECT_NE(api->Output().find("rest-api: https://127.0.0.1:"), std::string::npos) << api->Output();
  EXPECT_EQ(api->Output().find("basic auth is not set"), std::string::npos) << "TLS is the protection";

  // curl's exit status and what it printed (the answer's body, then its HTTP status).
  const auto curl = [&](const std::string& args, const std::string& scheme = "https") {
    // curl itself turns the escaped \n into a newline, so the status stands alone after the last
    // newline even though the JSON body ends with one: "[...]\n\n200" splits at the final newline.
    const std::string cmd = "curl -s -m 30 -X POST -w '\\n%{http_code}' " + args + " " + scheme + "://127.0.0.1:" +
                            std::to_string(api_port) + "/FiscalDrive/List 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const int status = ::pclose(f);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  };
  const std::string root = " --cacert " + pki.TLSDir + "/root.crt";

  const auto [ok, answer] = curl(root + ours);
  ASSERT_EQ(ok, 0) << answer;
  ASSERT_EQ(answer.substr(answer.rfind('\n') + 1), "200") << answer;
  const Json drives = Json::parse(answer.substr(0, answer.rfind('\n')));
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0]["AppletVersion"], "0401");

  struct Refused {
    const char* what;
    std::string args;
    std::string scheme;
  };
  for (const Refused& c : std::vector<Refused>{
           {"no client certificate", root, "https"},
           {"a client certificate of another authority", root + foreign, "https"},
           {"a server certificate checked against another authority", " --cacert " + pki.OtherTLSDir + "/root.crt" + ours,
            "https"},
           {"plain HTTP", "", "http"},
       }) {
    const auto [status, out] = curl(c.args, c.scheme);
    // A refusal may show as a failed handshake, with a non-zero curl status, or as an HTTP answer
    // other than 200. With no output at all, rfind gives npos, adding 1 wraps to 0, and the empty
    // string compared is not "200".
    EXPECT_TRUE(status != 0 || out.substr(out.rfind('\n') + 1) != "200") << c.what << ": " << out;
    EXPECT_EQ(out.find("AppletVersion"), std::string::npos) << c.what;
  }
  // Refused clients leave the service serving.
  EXPECT_EQ(curl(root + ours).first, 0);
}

}  // namespace
}  // namespace quorvel::cmd::api
