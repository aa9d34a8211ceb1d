// Receipt registration end to end, and what of its cost is the service's own.
//
//   registration_bench [receipts [db params]]   (default 1000; without params two rounds: the
//                                               default journal, then "_journal_mode=DELETE")
//
// Per round (the journal's `db.params` as given), three runs of the same number of receipts,
// each measured on its own:
//
//   service        the `api` command (its own process, logging to a file, journal on disk with
//                  the default durability) against the emulator command (`--delay-response
//                  0`, 32 kB NVM); the POS posts GetTXID and RegisterTXID over HTTP on loopback
//                  on one kept-alive connection. The test operator (in this process) unlocks
//                  the drive. Latency: from the GetTXID post to the RegisterTXID answer.
//   emulator alone the drive's part of the same two requests, sent from this process through
//                  the terminal layer to the same emulator process: a transaction with the
//                  fiscal memory information (GetTXID's time check), then a transaction with
//                  the registration and the receipt file by sequence number.
//   journal alone  the journal's part, in a process of its own: a new journal row, the row
//                  read back, the registration answer and the full receipt stored (one
//                  transaction), with bodies and files of the sizes the service stored.
//
// Drive and journal work of a receipt are strictly serial (the handler lock), so together they
// allow at most 1 / (1/drive alone + 1/journal alone) receipts per second: the serial limit,
// printed with the service's share of it. Also printed: the service's start-up to its first
// answer (/FiscalDrive/List) and its resident memory then (idle, plain HTTP).
//
// Figures per run: receipts per second, p50 and p99 latency, CPU time per receipt of the
// measured process (utime + stime of /proc/<pid>/stat) and its peak resident memory (VmHWM of
// /proc/<pid>/status). The service's own CPU per receipt is its CPU less the journal's.
//
// The executable carries the whole command tree: run as `registration_bench quorvel ...` it is
// `quorvel`, which is how the emulator and the service are started (so the benchmark needs no
// other build product). Scratch files live in a fresh directory under $TMPDIR (default
// /var/tmp), on the real disk.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/factory_id.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/cmd/root.h"
#include "quorvel/db/db.h"
#include "quorvel/sender/fakeoperator/fakeoperator.h"
#include "quorvel/terminal/terminal.h"

namespace {

namespace applet0400 = orvane::common::lib::applet::applet0400;
namespace bcd = orvane::common::lib::bcd;
namespace codec = orvane::common::lib::codec;
namespace errors = orvane::common::lib::errors;
namespace sc = orvane::common::lib::smartcard;
namespace terminal = quorvel::terminal;
namespace fakeop = quorvel::sender::fakeoperator;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

using bench_process::CPUSeconds;
using bench_process::Die;
using bench_process::PeakKB;
using bench_process::ReadFile;
using bench_process::RssKB;
using bench_process::SelfExe;
using bench_process::Spawn;
using bench_process::WaitLine;

// Stops a child the way this benchmark always did: SIGTERM and a wait.
void Stop(pid_t pid) { bench_process::Stop(pid, SIGTERM, std::chrono::seconds(30)); }

using orvane::common::lib::testenv::FreePort;

std::string TimeText(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// --- figures ---------------------------------------------------------------------------------

struct Figures {
  std::string Name;
  double PerSecond = 0;
  double P50 = 0, P99 = 0;  // ms
  double CPU = 0;           // ms per receipt
  long PeakKB = 0;
};

Figures Summarise(std::string name, std::vector<double> latencies_ms, double wall_s, double cpu_s, long peak_kb) {
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto at = [&](double q) { return bench_process::Quantile(latencies_ms, q); };
  const double n = static_cast<double>(latencies_ms.size());
  return Figures{std::move(name), n / wall_s, at(0.50), at(0.99), cpu_s * 1000 / n, peak_kb};
}

void Print(const std::vector<Figures>& rows) {
  std::printf("%-36s %11s %9s %9s %15s %13s\n", "", "receipts/s", "p50 ms", "p99 ms", "CPU ms/receipt", "peak RSS MB");
  for (const auto& f : rows) {
    if (f.PerSecond == 0) {  // a process of another row's run: CPU and memory only
      std::printf("%-36s %11s %9s %9s %15.3f %13.1f\n", f.Name.c_str(), "", "", "", f.CPU, static_cast<double>(f.PeakKB) / 1024);
      continue;
    }
    std::printf("%-36s %11.0f %9.2f %9.2f %15.3f %13.1f\n", f.Name.c_str(), f.PerSecond, f.P50, f.P99, f.CPU,
                static_cast<double>(f.PeakKB) / 1024);
  }
}

// --- the journal alone (run in a process of its own) -------------------------------------------

constexpr char kFactory[] = "11223344556677889900aabbccddeeff0011";

// `journal <dir> <receipts> <body> <total block> <answer> <header> <file> <params>` (sizes in
// bytes); prints "<wall s> <cpu s> <peak kB>" and the latencies in ms, one a line.
int JournalAlone(int argc, char** argv) {
  if (argc != 10) Die("journal: bad arguments");
  const std::string dir = argv[2];
  const int n = std::atoi(argv[3]);
  const auto size = [&](int i) { return static_cast<std::size_t>(std::atol(argv[i])); };
  Bytes body(size(4), 0x5A), block(size(5), 0x11), answer(size(6), 0xA3), header(size(7), 0xA5), file(size(8), 0xE1);
  auto opened = quorvel::db::New(dir, argv[9]);
  if (!opened) Die("journal: " + opened.error().Text());
  auto& db = **opened;
  std::vector<double> lat;
  const auto start = Clock::now();
  const auto when = std::chrono::system_clock::now();
  for (int i = 0; i < n; ++i) {
    std::memcpy(body.data(), &i, sizeof i);  // every body another
    const auto t0 = Clock::now();
    auto txid = db.NewReceiptRegisterLog(kFactory, 20, 0, 0, body, block);
    if (!txid) Die("journal: " + txid.error().Text());
    auto row = db.GetReceiptRegisterLog(kFactory, *txid);
    if (!row) Die("journal: " + row.error().Text());
    const std::uint64_t seq = static_cast<std::uint64_t>(i) + 1;
    if (auto s = db.StoreRegistration(kFactory, *txid, answer, "ZZ000000000000", seq, when, 20, 0, 0, header, file);
        !s) {
      Die("journal: " + s.error().Text());
    }
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%f %f %ld\n", wall, CPUSeconds(::getpid()), PeakKB(::getpid()));
  for (double l : lat) std::printf("%f\n", l);
  return 0;
}

// --- the service and the emulator ----------------------------------------------------------------

// A purchase of one item at `price` (hundredths) paid in cash.
std::string Receipt(const std::string& time, std::uint64_t price) {
  return Json{{"Time", time},
              {"Type", 0},
              {"Operation", 0},
              {"ReceivedCash", price},
              {"ReceivedCard", 0},
              {"Items", Json::array({Json{{"Name", "Tea"},
                                          {"Barcode", "4780000000011"},
                                          {"SPIC", "10999001001000000"},
                                          {"Units", 1},
                                          {"Price", price},
                                          {"VATPercent", 12},
                                          {"VAT", price * 12 / 112},
                                          {"Amount", 1000}}})}}
      .dump();
}

// A receipt's 68-byte total block: items hash, cash, card, VAT, packed time, type, operation,
// item count.
Bytes TotalBlock(std::chrono::sys_seconds t, std::uint64_t cash) {
  Bytes b(32, 0x11);
  for (std::uint64_t v : {cash, std::uint64_t{0}, cash * 12 / 112}) {
    const bcd::BCD8 n = bcd::NewBCD8fromLong(v);
    b.insert(b.end(), n.begin(), n.end());
  }
  const bcd::PackedTime p = bcd::PackTimeLocal(t);
  b.insert(b.end(), p.begin(), p.end());
  b.insert(b.end(), {0, 0, 0, 1});
  return b;
}

class Bench {
 public:
  Bench(int receipts, std::string params) : n_(receipts), params_(std::move(params)) {
    dir_ = bench_process::MakeScratch("registration_bench");
    bench_process::Scratch = dir_;
  }
  ~Bench() {
    if (api_ > 0) Stop(api_);
    if (emu_ > 0) Stop(emu_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Run() {
    auto op = fakeop::Operator::New();
    if (!op) Die(op.error().Text());
    auto server = fakeop::Server::Start([&](const fakeop::Received& r) { return (*op)->Handle(r); });
    if (!server) Die(server.error().Text());

    emu_ = Spawn({SelfExe(), "quorvel", "devtool", "fiscal-drive-emulator", "-l", "127.0.0.1:0", "-d", "0ms", "-n", "32"},
                 dir_ + "/emulator.log");
    emulator_ = WaitLine(dir_ + "/emulator.log", "Server is listening on ");
    fid_ = WaitLine(dir_ + "/emulator.log", "FactoryID: ");

    std::ofstream(dir_ + "/api.ini") << "[db]\ndir = " << dir_ << "/db\nparams = " << params_
                                     << "\n[server]\naddress.0 = " << (*server)->Address()
                                     << "\n[sender]\nconnect_timeout = 5\nread_write_timeout = 30\n";
    const int port = FreePort();
    const auto spawned = Clock::now();
    api_ = Spawn({SelfExe(), "quorvel", "api", "-l", "127.0.0.1:" + std::to_string(port), "-o", dir_ + "/quorvel.log",
                  "--use-fiscal-drive-emulator-address", emulator_, dir_ + "/api.ini"},
                 dir_ + "/api.out");
    httplib::Client pos("127.0.0.1", port);
    pos.set_keep_alive(true);
    pos.set_tcp_nodelay(true);  // as a POS should: no Nagle wait on the request body
    pos.set_connection_timeout(5);
    pos.set_read_timeout(60);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto r = pos.Post("/FiscalDrive/List");
      if (r && r->status == 200) break;
      int st = 0;
      if (Clock::now() > deadline || ::waitpid(api_, &st, WNOHANG) == api_) Die("the service did not start:\n" + ReadFile(dir_ + "/quorvel.log"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
    const long idle_kb = RssKB(api_);
    terminal::EmulatorAddress = emulator_;
    terminal::AcceptUnknownJavacard = true;
    id_ = *codec::NewFactoryID2(fid_);
    key_ = (*op)->SharedKey;
    Expect(pos.Post("/FiscalDrive/State/Sync/" + fid_), "unlocking sync");
    next_ = std::time(nullptr) + 1;
    Expect(pos.Post("/FiscalDrive/ZReport/Open/" + fid_, httplib::Params{{"DateTime", TimeText(next_++)}}), "opening");

    std::vector<Figures> rows;
    for (int i = 0; i < 20; ++i) ServiceReceipt(pos);  // warm-up
    Settle();
    rows.push_back(ServiceRun(pos));
    const long emu_peak_service = PeakKB(emu_);
    const auto sizes = StoredSizes();
    Stop(api_);
    api_ = -1;

    rows.push_back(EmulatorRun());
    rows.back().PeakKB = std::max(emu_peak_service, PeakKB(emu_));
    rows.push_back(JournalRun(sizes));
    rows.insert(rows.begin() + 1, Figures{"  its emulator process (same run)", 0, 0, 0, service_emulator_cpu_ * 1000 / n_,
                                          emu_peak_service});

    std::printf("registration of %d receipts: GetTXID + RegisterTXID over HTTP on loopback, emulator -d 0, "
                "db.params \"%s\"\n",
                n_, params_.c_str());
    Print(rows);
    const double own = rows[0].CPU - rows[3].CPU;
    std::printf("service's own CPU per receipt (service less journal): %.3f ms; wall per receipt: service %.2f ms, "
                "emulator alone %.2f ms, journal alone %.2f ms\n",
                own, 1000 / rows[0].PerSecond, 1000 / rows[2].PerSecond, 1000 / rows[3].PerSecond);
    const double limit = 1 / (1 / rows[2].PerSecond + 1 / rows[3].PerSecond);
    std::printf("serial limit 1/(1/drive alone + 1/journal alone): %.0f receipts/s; end to end %.0f receipts/s = "
                "%.0f %% of it\n",
                limit, rows[0].PerSecond, 100 * rows[0].PerSecond / limit);
    std::printf("service start-up to first answer: %.1f ms; resident memory then (idle): %.1f MB\n\n", startup_ms,
                static_cast<double>(idle_kb) / 1024);
  }

 private:
  static void Expect(const httplib::Result& r, const std::string& what) {
    if (!r) Die(what + ": " + httplib::to_string(r.error()));
    if (r->status != 200) Die(what + ": " + std::to_string(r->status) + " " + r->body);
  }

  // One receipt through the service; its sequence number and terminal id are kept for the
  // acknowledgement.
  void ServiceReceipt(httplib::Client& pos) {
    auto t = pos.Post("/FiscalDrive/Receipt/GetTXID/" + fid_, Receipt(TimeText(next_++), price_ += 10), "application/json");
    Expect(t, "GetTXID");
    auto reg = pos.Post("/FiscalDrive/Receipt/RegisterTXID/" + fid_, httplib::Params{{"TXID", t->body.substr(0, t->body.find('\n'))}});
    Expect(reg, "RegisterTXID");
    const Json j = Json::parse(reg->body, nullptr, false);
    Registered(j.value("TerminalID", ""), j.value("ReceiptSeq", std::uint64_t{0}));
  }

  void Registered(const std::string& tid, std::uint64_t seq) {
    if (!tid_) {
      auto t = codec::NewTerminalIDFromString(tid);
      if (!t) Die("terminal id " + tid + ": " + t.error().Text());
      tid_ = *t;
    }
    pending_.push_back(seq);
  }

  // Outside the measured parts: the operator's acknowledgements of the registered receipts, sent
  // to the drive from here, so that the drive's memory never fills.
  void Settle() {
    if (pending_.empty()) return;
    auto r = terminal::Execute(id_, [&](sc::Card& card, std::uint16_t) -> errors::Result<> {
      applet0400::AppletImpl a(card);
      for (std::uint64_t seq : pending_) {
        const bcd::BCD8 n = bcd::NewBCD8fromLong(seq);
        auto frame = TRY(codec::MakeServerAckMessageReceipt0400(key_, *tid_, n, false, false, false));
        TRY(a.Ack(frame));
      }
      return {};
    });
    if (!r) Die("acknowledgement: " + r.error().Text());
    pending_.clear();
  }

  // Runs `one` n_ times in batches, settling between them; the latencies, and the wall time
  // and the CPU time of `pids` over the measured parts only.
  template <typename F>
  std::vector<double> Measure(F one, double& wall, std::vector<pid_t> pids, std::vector<double>& cpu) {
    constexpr int kBatch = 100;
    std::vector<double> lat;
    cpu.assign(pids.size(), 0);
    wall = 0;
    for (int done = 0; done < n_;) {
      std::vector<double> cpu0;
      for (pid_t p : pids) cpu0.push_back(CPUSeconds(p));
      const auto start = Clock::now();
      for (int i = 0; i < kBatch && done < n_; ++i, ++done) {
        const auto t0 = Clock::now();
        one();
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      wall += std::chrono::duration<double>(Clock::now() - start).count();
      for (std::size_t k = 0; k < pids.size(); ++k) cpu[k] += CPUSeconds(pids[k]) - cpu0[k];
      Settle();
    }
    return lat;
  }

  Figures ServiceRun(httplib::Client& pos) {
    double wall = 0;
    std::vector<double> cpu;
    auto lat = Measure([&] { ServiceReceipt(pos); }, wall, {api_, emu_}, cpu);
    service_emulator_cpu_ = cpu[1];
    return Summarise("service (api, with emulator and journal)", lat, wall, cpu[0], PeakKB(api_));
  }

  // Average sizes of what the service stored per receipt.
  std::vector<std::string> StoredSizes() {
    sqlite3* db = nullptr;
    std::vector<std::string> out = {"160", "68", "60", "200", "176"};
    if (sqlite3_open_v2((dir_ + "/db/zorb.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      const char* sql =
          "SELECT CAST(avg(length(r.tlv_receipt_body)) AS INT), CAST(avg(length(r.total_block)) AS INT), "
          "CAST(avg(length(r.fiscal_sign_info)) AS INT), CAST(avg(length(f.header)) AS INT), CAST(avg(length(f.file)) AS INT) "
          "FROM receipt_register_log r JOIN full_receipt f ON f.id = r.id";
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < 5; ++c) out[static_cast<std::size_t>(c)] = std::to_string(sqlite3_column_int(st, c));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  Figures EmulatorRun() {
    double wall = 0;
    std::vector<double> cpu;
    auto lat = Measure(
        [&] {
          const auto t = std::chrono::sys_seconds(std::chrono::seconds(next_++));
          const Bytes block = TotalBlock(t, price_ += 10);
          auto fm = terminal::Execute(id_, [&](sc::Card& card, std::uint16_t) -> errors::Result<> {
            applet0400::AppletImpl a(card);
            TRY(a.GetFiscalMemoryInfo(Bytes{3}));
            return {};
          });
          if (!fm) Die("fiscal memory information: " + fm.error().Text());
          std::string tid;
          std::uint64_t seq = 0;
          auto reg = terminal::Execute(id_, [&](sc::Card& card, std::uint16_t) -> errors::Result<> {
            applet0400::AppletImpl a(card);
            auto sign = a.RegisterReceipt(block);
            if (!sign.Record) return std::move(sign.Record).error();
            seq = sign.Record->ReceiptSeq.value_or(0);
            tid = sign.Record->TerminalID ? sign.Record->TerminalID->String() : "";
            auto file = a.GetReceiptFileBySeq(seq);
            if (!file.Record) return std::move(file.Record).error();
            return {};
          });
          if (!reg) Die("registration: " + reg.error().Text());
          Registered(tid, seq);
        },
        wall, {emu_}, cpu);
    return Summarise("emulator alone (the drive's part)", lat, wall, cpu[0], PeakKB(emu_));
  }

  Figures JournalRun(const std::vector<std::string>& sizes) {
    const std::string dir = dir_ + "/journal-alone";
    const std::string out = dir_ + "/journal-alone.out";
    std::vector<std::string> argv = {SelfExe(), "journal", dir, std::to_string(n_)};
    argv.insert(argv.end(), sizes.begin(), sizes.end());
    argv.push_back(params_);
    const pid_t pid = Spawn(argv, out);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::erase(bench_process::Children, pid);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Die("journal alone failed:\n" + ReadFile(out));
    std::istringstream in(ReadFile(out));
    double wall = 0, cpu = 0;
    long peak = 0;
    in >> wall >> cpu >> peak;
    std::vector<double> lat;
    for (double l; in >> l;) lat.push_back(l);
    if (lat.size() != static_cast<std::size_t>(n_)) Die("journal alone: bad report:\n" + ReadFile(out));
    return Summarise("journal alone (the journal's part)", lat, wall, cpu, peak);
  }

  int n_;
  std::string params_;
  std::string dir_;
  pid_t emu_ = -1, api_ = -1;
  std::string emulator_, fid_;
  std::time_t next_ = 0;
  std::uint64_t price_ = 1000;
  double service_emulator_cpu_ = 0;
  codec::FactoryID id_;
  Bytes key_;
  std::optional<codec::TerminalID> tid_;
  std::vector<std::uint64_t> pending_;
};

}  // namespace

int main(int argc, char** argv) {
  bench_process::ProgramName = "registration_bench";
  if (argc > 1 && std::string_view(argv[1]) == "quorvel") return quorvel::cmd::Execute(argc - 1, argv + 1);
  if (argc > 1 && std::string_view(argv[1]) == "journal") return JournalAlone(argc, argv);
  const int receipts = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (receipts < 1 || argc > 3) Die("usage: registration_bench [receipts [db params]]");
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> rounds =
      argc > 2 ? std::vector<std::string>{argv[2]} : std::vector<std::string>{"", "_journal_mode=DELETE"};
  for (const std::string& params : rounds) Bench(receipts, params).Run();
  return 0;
}
