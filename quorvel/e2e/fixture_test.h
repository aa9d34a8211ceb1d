// Helpers of the end-to-end tests: child processes of the real executable (the emulator, the
// operator's test server, the `api` service, scripts) with their output collected, a POS-side HTTP client, scratch
// directories, free loopback ports, receipts with rising times and a look into the
// journal file.
//
// Thread safety: a `Process` collects its output on a thread of its own; its accessors may be
// called from any thread. The other helpers belong to one thread.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::e2e {

using Json = nlohmann::json;

// Scratch directories, removed at the end, and loopback ports that were free a moment ago.
using ::orvane::common::lib::testenv::FreePort;
using ::orvane::common::lib::testenv::TempDir;

// "YYYY-MM-DD hh:mm:ss" of `t` in local time.
inline std::string TimeText(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A child process; standard output and error are collected together. The destructor ends a
// child still running (SIGTERM, then SIGKILL after 10 s) and reaps it.
class Process {
 public:
  // `env` entries ("NAME=value") are added to this process's environment; `dir` is the
  // working directory (empty: this one's).
  explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string dir = "") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> args, vars;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      for (auto& v : envs) vars.push_back(v.data());
      vars.push_back(nullptr);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        std::lock_guard l(mu_);
        if (n <= 0) {
          eof_ = true;
          cv_.notify_all();
          break;
        }
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  ~Process() {
    if (Running()) {
      Signal(SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (Running()) Signal(SIGKILL);
    }
    Wait();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // Whether the child has not ended yet (reaps it when it has).
  bool Running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      return false;
    }
    return true;
  }
  // Waits for the end of the child and of its output; the wait status.
  int Wait() {
    if (pid_ > 0 && !status_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
    }
    if (reader_.joinable()) reader_.join();
    return status_.value_or(-1);
  }
  // Waits until the output holds `text`; the output from `text` to the line end ("" when the
  // output ends first or `limit` passes).
  std::string WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    std::size_t at = std::string::npos;
    cv_.wait_for(l, limit, [&] { return (at = out_.find(text)) != std::string::npos || eof_; });
    if (at == std::string::npos) return {};
    const std::size_t end = out_.find('\n', at);
    return out_.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string Output() {
    std::lock_guard l(mu_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

// The text of a log line's message after `prefix`, without the closing quote.
inline std::string AfterInLine(const std::string& line, const std::string& prefix) {
  std::string rest = line.substr(std::min(line.size(), prefix.size()));
  while (!rest.empty() && (rest.back() == '"' || rest.back() == '\r' || rest.back() == ' ')) rest.pop_back();
  return rest;
}

// `quorvel devtool fiscal-drive-emulator` on a free loopback port, answering without delay.
class Emulator {
 public:
  explicit Emulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ORV_QUORVEL_BIN, "devtool", "fiscal-drive-emulator", "-l", "127.0.0.1:0", "-d", "0ms"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.emplace(argv);
    address_ = AfterInLine(proc_->WaitFor("Server is listening on "), "Server is listening on ");
    factory_id_ = AfterInLine(proc_->WaitFor("FactoryID: "), "FactoryID: ");
    EXPECT_FALSE(address_.empty() || factory_id_.empty()) << proc_->Output();
  }
  const std::string& Address() const { return address_; }
  const std::string& FactoryID() const { return factory_id_; }
  Process& Proc() { return *proc_; }

 private:
  std::optional<Process> proc_;
  std::string address_;
  std::string factory_id_;
};

struct Answer;

// `quorvel devtool test-server`: the device port on a free loopback port, the page on a port
// that was free a moment ago, the storage tree in `storage`.
class TestServer {
 public:
  explicit TestServer(const std::string& storage, std::vector<std::string> extra = {}) : page_port_(FreePort()) {
    std::vector<std::string> argv = {ORV_QUORVEL_BIN, "devtool", "test-server",      "-l", "127.0.0.1:0",
                                     "--api",         "127.0.0.1:" + std::to_string(page_port_), "-s", storage};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.emplace(argv);
    const std::string prefix = "test-server is listening on tcp address: ";
    address_ = AfterInLine(proc_->WaitFor(prefix), prefix);
    const bool page = !proc_->WaitFor("api: http://").empty();
    EXPECT_FALSE(address_.empty() || !page) << proc_->Output();
  }
  // The device port, "127.0.0.1:41234".
  const std::string& Address() const { return address_; }
  int PagePort() const { return page_port_; }
  Process& Proc() { return *proc_; }
  // A GET on the page port; redirects are not followed.
  Answer Page(const std::string& target) const;

 private:
  int page_port_;
  std::optional<Process> proc_;
  std::string address_;
};

// One HTTP answer.
struct Answer {
  int Status = 0;  // 0: no answer (connection refused, cut or timed out)
  std::string Body;
  std::string Error;  // why there is no answer
  Json JSON() const { return Json::parse(Body, nullptr, false); }
};

inline Answer TestServer::Page(const std::string& target) const {
  httplib::Client c("127.0.0.1", page_port_);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  Answer a;
  auto r = c.Get(target);
  if (!r) {
    a.Error = httplib::to_string(r.error());
    return a;
  }
  a.Status = r->status;
  a.Body = r->body;
  return a;
}

// A POS-side client of a service at 127.0.0.1:port; one connection per request.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  int Port() const { return port_; }

  Answer Post(const std::string& path, const std::string& body, const std::string& type,
              const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    Setup(c);
    return Decode(c.Post(path, headers, body, type));
  }
  Answer Form(const std::string& path, const httplib::Params& form = {}, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    Setup(c);
    return Decode(c.Post(path, headers, form));
  }
  Answer JSONBody(const std::string& path, const Json& body) { return Post(path, body.dump(), "application/json"); }

 private:
  static void Setup(httplib::Client& c) {
    c.set_connection_timeout(5);
    c.set_read_timeout(60);
    c.set_write_timeout(60);
  }
  static Answer Decode(const httplib::Result& r) {
    Answer a;
    if (!r) {
      a.Error = httplib::to_string(r.error());
      return a;
    }
    a.Status = r->status;
    a.Body = r->body;
    return a;
  }
  int port_;
};

// The `api` command against an emulator address, with a configuration written into `dir`: the
// journal in dir/db, the operator at `operator_address` (none when empty). Started on a fresh
// free port by `Start`; `Kill` ends it with a signal.
class Service {
 public:
  Service(std::string dir, std::string emulator, std::string operator_address, std::vector<std::string> extra = {})
      : dir_(std::move(dir)), emulator_(std::move(emulator)), extra_(std::move(extra)) {
    std::ofstream ini(dir_ + "/api.ini");
    ini << "[db]\ndir = " << dir_ << "/db\n";
    if (!operator_address.empty()) ini << "[server]\naddress.0 = " << operator_address << "\n";
    ini << "[sender]\nconnect_timeout = 5\nread_write_timeout = 10\n";
  }
  // Runs the service with `words` put before its command (a launcher such as nsenter).
  void RunThrough(std::vector<std::string> words) { launcher_ = std::move(words); }
  // Starts the service; false (with the output reported) when it does not come up.
  bool Start() {
    port_ = FreePort();
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {ORV_QUORVEL_BIN, "api", "-l", "127.0.0.1:" + std::to_string(port_), "-o", "-"});
    if (!emulator_.empty()) {
      argv.push_back("--use-fiscal-drive-emulator-address");
      argv.push_back(emulator_);
    }
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    argv.push_back(dir_ + "/api.ini");
    proc_.emplace(argv);
    if (proc_->WaitFor("rest-api: ").empty()) {
      ADD_FAILURE() << "the service did not start: " << proc_->Output();
      return false;
    }
    return true;
  }
  // Ends the service with `sig` and reaps it; its wait status.
  int Kill(int sig) {
    proc_->Signal(sig);
    const int st = proc_->Wait();
    return st;
  }
  int Port() const { return port_; }
  Client POS() const { return Client(port_); }
  Process& Proc() { return *proc_; }
  std::string DBPath() const { return dir_ + "/db/zorb.db"; }

 private:
  std::string dir_;
  std::string emulator_;
  std::vector<std::string> extra_;
  std::vector<std::string> launcher_;
  int port_ = 0;
  std::optional<Process> proc_;
};

// Waits for the wall clock's next second (the drive refuses an operation timed in the same
// second as the one before).
inline void NextSecond() {
  const std::time_t now = ::orvane::common::lib::testenv::Now();
  while (::orvane::common::lib::testenv::Now() <= now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The content of a file ("" when it cannot be read).
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The regular files below `dir` (none when it does not exist).
inline std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

// The files of the test server's storage tree, its errors/ left out: file name -> path.
inline std::map<std::string, std::filesystem::path> StoredFiles(const std::filesystem::path& storage) {
  std::map<std::string, std::filesystem::path> out;
  for (const auto& p : FilesBelow(storage)) {
    if (std::filesystem::relative(p, storage).begin()->string() == "errors") continue;
    out[p.filename().string()] = p;
  }
  return out;
}

// Receipt times that rise by one second a receipt, starting after `from`.
class ReceiptClock {
 public:
  explicit ReceiptClock(std::time_t from) : next_(from + 1) {}
  std::string Next() { return TimeText(next_++); }

 private:
  std::time_t next_;
};

// A purchase of one item at `price` (in hundredths) paid in cash.
inline Json Receipt(const std::string& time, std::uint64_t price, const std::string& name = "Tea") {
  return Json{{"Time", time},
              {"Type", 0},
              {"Operation", 0},
              {"ReceivedCash", price},
              {"ReceivedCard", 0},
              {"Items", Json::array({Json{{"Name", name},
                                          {"SPIC", "10999001001000000"},
                                          {"Units", 1},
                                          {"Price", price},
                                          {"VATPercent", 12},
                                          {"VAT", price * 12 / 112},
                                          {"Amount", 1000}}})}};
}

// Unlocks the drive through the operator (the drive takes the operator's time) and opens a
// Z-report one second later; returns the opening time.
inline std::time_t UnlockAndOpen(Client& pos, const std::string& fid) {
  auto unlock = pos.Form("/FiscalDrive/State/Sync/" + fid);
  EXPECT_EQ(unlock.Status, 200) << unlock.Body << unlock.Error;
  const std::time_t opened = ::orvane::common::lib::testenv::Now() + 1;
  auto open = pos.Form("/FiscalDrive/ZReport/Open/" + fid, {{"DateTime", TimeText(opened)}});
  EXPECT_EQ(open.Status, 200) << open.Body << open.Error;
  return opened;
}

// What the POS got back for one registered receipt.
struct Registered {
  std::uint64_t TXID = 0;
  std::uint64_t ReceiptSeq = 0;
  std::string TerminalID;
  std::string FiscalSign;
  std::string DateTime;
};

// GetTXID and RegisterTXID of one receipt; nullopt when either is not answered 200 (`txid`
// keeps the journal's TXID when GetTXID was answered).
inline std::optional<Registered> Register(Client& pos, const std::string& fid, const Json& receipt,
                                          std::uint64_t* txid = nullptr) {
  auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, receipt);
  if (t.Status != 200) return std::nullopt;
  Registered r;
  r.TXID = t.JSON().get<std::uint64_t>();
  if (txid != nullptr) *txid = r.TXID;
  auto reg = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", std::to_string(r.TXID)}});
  if (reg.Status != 200) return std::nullopt;
  const Json j = reg.JSON();
  r.ReceiptSeq = j.value("ReceiptSeq", std::uint64_t{0});
  r.TerminalID = j.value("TerminalID", "");
  r.FiscalSign = j.value("FiscalSign", "");
  r.DateTime = j.value("DateTime", "");
  return r;
}

// A look into the journal file (read and write, so that it may roll back a hot journal the
// way the service does; the tests only read).
class Journal {
 public:
  explicit Journal(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Journal() { sqlite3_close(db_); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The rows of a query whose columns are read as text (NULL as "").
  std::vector<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& args = {}) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* t = sqlite3_column_text(st, c);
        row.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace quorvel::e2e
