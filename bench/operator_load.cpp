// The operator side under concurrent devices: throughput, latency, CPU, memory and threads of
// `quorvel devtool test-server`, next to the in-process cost of the same files' processing.
//
//   operator_load [--seconds S] [--n 1,4,16,64] [--m 1,10,32] [--leak-seconds L] [--files F]
//
// Before any timing, F files of each kind (default 96) are made on the emulated drive in this
// process and framed into format-6 requests of M files of one kind, as the device's sync client
// frames them (quorvel/sender/load: full receipts v20, receipt files v2, Z-reports v2). Then:
//
//   pipeline alone   per kind, in this process, on one thread: what the operator must do for
//                    one file whatever carries it: the key derivation of its request (shared by
//                    the request's M files) and the file's processor (decrypt, verify, decode,
//                    validate, JSON, acknowledgement). No bus, no BSON, no network.
//   signature alone  per kind: the drive signature check inside the processor, alone.
//   disk alone       the file saver's writes of one file (its directory, the JSON document
//                    and the device file, with the sizes the processor gave), into a scratch
//                    tree, overwriting names written before (as under the load, which sends
//                    the same files again and again).
//
//   load             the test server (this executable as `quorvel devtool test-server` on
//                    loopback, its storage in a scratch directory) under N concurrent devices,
//                    each sending one request per connection, for S seconds (default 2) per
//                    (N, M), the prepared requests taken in turn (kinds alternate). Every answer
//                    is checked (one Status 0 acknowledgement per file, with the file's number);
//                    any other answer fails the run and is printed with its request.
//                    Per (N, M): files/s, requests/s, p50 and p99 latency, the server's CPU time
//                    per file (utime + stime), its peak resident memory (VmHWM, reset before
//                    each row) and its peak thread count (sampled every 2 ms).
//   overhead         at each (N, M): the server's CPU per file less pipeline alone and disk
//                    alone, as a share of pipeline alone (goal at N = 16: at most 25 %).
//   leak             N = 16, M = 10 for L seconds (default 60; 0 skips it): resident memory
//                    sampled every second must level off after the warm-up (the first quarter),
//                    growing at most 5 % + 4 MB beyond its warm-up peak, and the thread count
//                    must return to its idle level within 5 s of the load's end.
//
// At the end the server is stopped with SIGINT (its drain, bounded wait) and the storage tree
// checked: every distinct file sent is stored, nothing lies under storage/errors. Exit status 1
// on any failed answer or check (goals missed are printed, not failed).
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>

#include "bench/bench_process.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_file.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/common/lib/zreport/zreport0400/zreport_file.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/full-receipt20/handler/handler.h"
#include "orvane/short-receipt/handler/handler.h"
#include "orvane/zreport/handler/handler.h"
#include "orvane/processor/frame/handler.h"
#include "orvane/test-server/service/key_service.h"
#include "quorvel/cmd/root.h"
#include "quorvel/sender/load/load.h"

namespace {

namespace load = quorvel::sender::load;
namespace bp = bench_process;
namespace bus = orvane::bus::bus;
namespace tlv = orvane::common::lib::tlv;
namespace codec = orvane::common::lib::codec;
namespace gost = orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace crypter0300 = orvane::common::lib::crypter::crypter0300;
namespace shortreceipt0400 = orvane::common::lib::shortreceipt::shortreceipt0400;
namespace zreport0400 = orvane::common::lib::zreport::zreport0400;
namespace frame = orvane::processor::frame;
namespace testkeys = orvane::common::lib::testkeys;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// ---- options ----------------------------------------------------------------------------------

struct Options {
  double Seconds = 2;
  std::vector<int> N = {1, 4, 16, 64};
  std::vector<int> M = {1, 10, 32};
  double LeakSeconds = 60;
  int Files = 96;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) bp::Die("usage: operator_load [--seconds S] [--n 1,4,16,64] [--m 1,10,32] [--leak-seconds L] [--files F]");
    const std::string v = argv[++i];
    if (a == "--seconds") o.Seconds = std::atof(v.c_str());
    else if (a == "--n") o.N = bp::List(v, 1);
    else if (a == "--m") o.M = bp::List(v, 1);
    else if (a == "--leak-seconds") o.LeakSeconds = std::atof(v.c_str());
    else if (a == "--files") o.Files = std::atoi(v.c_str());
    else bp::Die("unknown option " + a);
  }
  if (o.Seconds <= 0 || o.LeakSeconds < 0 || o.Files < 1) bp::Die("bad option value");
  for (int m : o.M) {
    if (m > o.Files) bp::Die("--files must be at least every --m");
  }
  return o;
}

double ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Quiet() {
  namespace logger = orvane::common::lib::logger;
  logger::Log().SetOutput(std::make_shared<logger::FdWriter>(::open("/dev/null", O_WRONLY | O_CLOEXEC), true));
}

// ---- in process ---------------------------------------------------------------------------------

// CPU ms per file of the in-process parts, by kind.
struct Alone {
  double Pipeline[3] = {-1, -1, -1};
  double Signature[3] = {-1, -1, -1};
  double KeyPerRequest = 0;  // the key derivation of one request, ms
  double Disk = 0;           // the saver's writes of one file, ms
  std::size_t Written[3][2] = {};  // sizes of the JSON document and the device file, by kind
};

std::string DrivePublicKeyHex() {
  static constexpr char hex[] = "0123456789abcdef";
  std::string pub;
  for (auto b : testkeys::DrivePublicKey) pub += {hex[b >> 4], hex[b & 15]};
  return pub;
}

// The processor of a kind, called in process as its service calls it.
std::function<bus::ProcessFileResponse(const frame::ProcessReceiptHandler&, const bus::ProcessFileRequest&)> Processor(
    load::Kind k) {
  switch (k) {
    case load::Kind::FullReceipt: return orvane::full_receipt20::handler::HandlePurchaseReceipt;
    case load::Kind::ReceiptFile: return orvane::short_receipt::handler::HandleReceipt2;
    case load::Kind::ZReport: return orvane::zreport::handler::HandleZReport2;
  }
  return nullptr;
}

// The drive signature check of one file alone, repeated `times`; false when it fails.
bool SignatureChecks(load::Kind k, const load::SentFile& f, std::span<const std::uint8_t> dhkey, int times) {
  const auto tvs = tlv::Decode(f.File.Header);
  if (!tvs || tvs->empty()) return false;
  tlv::UTags unknown;
  const auto curve = gost::NewCurveFromParams(gost::TestParamSet());
  if (!curve) return false;
  auto pub = codec::ToPublicKey(Bytes(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end()), *curve);
  if (!pub) return false;
  const crypter0300::UzdstSignatureVerifier v(*pub);
  const auto key = dhkey.first(16);
  if (k == load::Kind::ZReport) {
    const auto file = zreport0400::UnmarshalTLV(tvs->front().TVs, tvs->front().Tag, unknown);
    if (!file) return false;
    for (int i = 0; i < times; ++i) {
      if (!file->DecryptVerify(key, v)) return false;
    }
    return true;
  }
  const auto file = shortreceipt0400::UnmarshalTLV(tvs->front().TVs, tvs->front().Tag, unknown);
  if (!file) return false;
  for (int i = 0; i < times; ++i) {
    if (!file->DecryptVerify(key, v)) return false;
  }
  return true;
}

// The file saver's work for one file: its minute directory and the two files, 0655.
void SaverWrites(const std::string& dir, const std::string& name, std::size_t json, std::size_t file) {
  std::filesystem::create_directories(dir);
  const std::string payload(std::max(json, file), 'x');
  for (const auto& [path, size] : {std::pair{dir + "/" + name + ".json", json}, std::pair{dir + "/" + name, file}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0655);
    if (fd < 0 || ::write(fd, payload.data(), size) != static_cast<ssize_t>(size)) bp::Die("cannot write " + path);
    ::close(fd);
  }
}

Alone MeasureAlone(const load::Files& files, const std::string& scratch) {
  Alone a;
  orvane::test_server::service::KeyService ks;
  const std::string pub = DrivePublicKeyHex();
  constexpr int kKeys = 50;
  double t0 = ThreadCPU();
  orvane::common::lib::secret::DHKey keys;
  for (int i = 0; i < kKeys; ++i) {
    auto k = ks.GenerateDHKey(pub, "0000");
    if (!k) bp::Die("key derivation: " + k.error().Text());
    keys = *k;
  }
  a.KeyPerRequest = (ThreadCPU() - t0) * 1000 / kKeys;

  const auto h = frame::NewProcessReceiptHandler("127.0.0.1:40000", nullptr);
  for (int k = 0; k < 3; ++k) {
    const auto& pool = files.Of[k];
    auto process = Processor(load::kKinds[k]);
    {
      std::vector<bus::ProcessFileRequest> reqs;
      for (const auto& f : pool) reqs.push_back(load::ProcessorRequest(files.TerminalID, f, keys.DHkey, keys.Seed));
      constexpr int kRounds = 3;
      t0 = ThreadCPU();
      for (int r = 0; r < kRounds; ++r) {
        for (const auto& q : reqs) {
          const auto resp = process(h, q);
          if (!resp.Err.empty() || !resp.AckFile || resp.AckFile->Status != 0) {
            bp::Die("pipeline alone refused a " + load::String(load::kKinds[k]) + ": " + resp.Err);
          }
          a.Written[k][0] = resp.JsonContent.size();
          a.Written[k][1] = q.File->TlvEncodedFile.size();
        }
      }
      a.Pipeline[k] = (ThreadCPU() - t0) * 1000 / static_cast<double>(kRounds * reqs.size());
    }
    constexpr int kChecks = 3;
    t0 = ThreadCPU();
    for (const auto& f : pool) {
      if (!SignatureChecks(load::kKinds[k], f, keys.DHkey, kChecks)) bp::Die("signature alone refused a " + load::String(load::kKinds[k]));
    }
    a.Signature[k] = (ThreadCPU() - t0) * 1000 / static_cast<double>(kChecks * pool.size());
  }

  // Disk: the kinds' average sizes.
  std::size_t json = 0, file = 0;
  for (const auto& w : a.Written) {
    json += w[0] / 3;
    file += w[1] / 3;
  }
  // The load sends its prepared files again and again, so the saver mostly overwrites a name
  // of the same minute (O_TRUNC of a file with data: ext4 then writes it back on close): the
  // names are written once unmeasured, then overwritten measured.
  constexpr int kWrites = 300;
  const auto writeAll = [&] {
    for (int i = 0; i < kWrites; ++i) {
      SaverWrites(scratch + "/disk-alone/2026/01/01/00/" + std::to_string(i / 100) + "/AB000000000001",
                  "AB000000000001-0400-" + std::to_string(1000000 + i) + ".pr5", json, file);
    }
  };
  writeAll();
  const double w0 = ThreadCPU();
  writeAll();
  a.Disk = (ThreadCPU() - w0) * 1000 / kWrites;
  std::error_code ec;
  std::filesystem::remove_all(scratch + "/disk-alone", ec);
  return a;
}

// ---- the test server ------------------------------------------------------------------------------

using Server = bp::TestServer;

Server StartServer(const std::string& dir) {
  return bp::StartTestServer({bp::SelfExe(), "quorvel"}, dir + "/storage", dir + "/test-server.log");
}

// The peak of the server's thread count while it runs.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : pid_(pid), t_([this] {
    while (!stop_.load()) {
      peak_ = std::max(peak_.load(), bp::Threads(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  long Stop() {
    stop_ = true;
    t_.join();
    return peak_.load();
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread t_;
};

struct Row {
  int N = 0, M = 0;
  load::Outcome Out;
  double CPUPerFile = 0;  // ms
  long PeakKB = 0, PeakThreads = 0;
};

bool failed = false;

void Report(const load::Outcome& o) {
  if (o.Failed == 0) return;
  failed = true;
  std::printf("  FAILED answers: %ld; the first:\n", o.Failed);
  for (const auto& f : o.Failures) std::printf("    %s\n", f.c_str());
}

Row RunRow(const Server& s, int n, int m, double seconds, const std::vector<load::Prepared>& reqs) {
  Row r{n, m};
  if (!bp::ResetPeak(s.Pid)) std::printf("  (peak memory not reset: clear_refs refused)\n");
  ThreadSampler threads(s.Pid);
  const double cpu0 = bp::CPUSeconds(s.Pid);
  r.Out = load::Drive(s.Address, n, std::chrono::milliseconds(static_cast<long>(seconds * 1000)), reqs);
  const double cpu = bp::CPUSeconds(s.Pid) - cpu0;
  r.PeakThreads = threads.Stop();
  r.PeakKB = bp::PeakKB(s.Pid);
  r.CPUPerFile = r.Out.Files > 0 ? cpu * 1000 / static_cast<double>(r.Out.Files) : 0;
  return r;
}

// Pipeline alone per file for the files of a run: the kinds weighted alike (the requests
// alternate kinds), plus the key derivation of the request shared by its M files.
double PipelinePerFile(const Alone& a, int m) {
  return (a.Pipeline[0] + a.Pipeline[1] + a.Pipeline[2]) / 3 + a.KeyPerRequest / m;
}

}  // namespace

int main(int argc, char** argv) {
  bp::ProgramName = "operator_load";
  if (argc > 1 && std::string_view(argv[1]) == "quorvel") return quorvel::cmd::Execute(argc - 1, argv + 1);
  const Options o = Parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  Quiet();
  const std::string dir = bp::MakeScratch("operator_load");
  bp::Scratch = dir;

  // ---- preparation (not timed) ----
  auto files = load::MakeFiles(o.Files);
  if (!files) bp::Die("making the drive's files: " + files.error().Text());
  std::map<int, std::vector<load::Prepared>> requests;
  std::vector<int> ms = o.M;
  if (o.LeakSeconds > 0 && o.Files >= 10) ms.push_back(10);
  for (int m : ms) {
    if (requests.contains(m)) continue;
    auto r = load::MakeRequests(*files, m, std::max(1, std::min(8, o.Files / m)));
    if (!r) bp::Die(r.error().Text());
    requests[m] = std::move(*r);
  }

  const Alone alone = MeasureAlone(*files, dir);
  std::printf("operator load: %d files of each kind (full receipt v20, receipt file v2, Z-report v2) from emulated "
              "drives of one terminal id; %.1f s per row\n",
              o.Files, o.Seconds);
  std::printf("in process, one thread, CPU ms per file:\n");
  std::printf("  %-18s %14s %15s\n", "", "pipeline alone", "signature alone");
  for (int k = 0; k < 3; ++k) {
    std::printf("  %-18s %14.3f %15.3f\n", load::String(load::kKinds[k]).c_str(), alone.Pipeline[k], alone.Signature[k]);
  }
  std::printf("  key derivation per request %.3f ms; the file saver's disk writes per file (disk alone) %.3f ms\n\n",
              alone.KeyPerRequest, alone.Disk);

  // ---- the test server under load ----
  Server s = StartServer(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idleThreads = bp::Threads(s.Pid);
  const long idleKB = bp::RssKB(s.Pid);
  std::printf("test server %s: idle %ld threads, %.1f MB resident\n", s.Address.c_str(), idleThreads,
              static_cast<double>(idleKB) / 1024);
  std::map<int, std::size_t> taken;  // by M: requests[M][0, taken) were sent
  const auto note = [&](int m, const load::Outcome& out) { taken[m] = std::max(taken[m], out.Taken); };
  {
    const auto warm = load::Drive(s.Address, 4, std::chrono::milliseconds(1000), requests.at(o.M.front()));
    note(o.M.front(), warm);
    Report(warm);
  }

  std::printf("%4s %4s %9s %9s %8s %8s %12s %11s %12s %13s %9s\n", "N", "M", "files/s", "req/s", "p50 ms", "p99 ms",
              "CPU ms/file", "peak RSS MB", "peak threads", "overhead/file", "share");
  std::vector<Row> rows;
  for (int n : o.N) {
    for (int m : o.M) {
      Row r = RunRow(s, n, m, o.Seconds, requests.at(m));
      note(m, r.Out);
      auto lat = r.Out.LatenciesMs;
      std::sort(lat.begin(), lat.end());
      const double p50 = lat.empty() ? 0 : bp::Quantile(lat, 0.50), p99 = lat.empty() ? 0 : bp::Quantile(lat, 0.99);
      const double pipe = PipelinePerFile(alone, m);
      const double over = r.CPUPerFile - pipe - alone.Disk;
      std::printf("%4d %4d %9.0f %9.0f %8.2f %8.2f %12.3f %11.1f %12ld %10.3f ms %8.0f%%\n", n, m,
                  static_cast<double>(r.Out.Files) / r.Out.Seconds, static_cast<double>(r.Out.Requests) / r.Out.Seconds, p50,
                  p99, r.CPUPerFile, static_cast<double>(r.PeakKB) / 1024, r.PeakThreads, over, 100 * over / pipe);
      Report(r.Out);
      rows.push_back(std::move(r));
    }
  }
  std::printf("overhead/file = server CPU per file - pipeline alone (kinds alike, + key derivation / M) - disk "
              "alone; share = overhead / pipeline alone\n");
  for (const Row& r : rows) {
    if (r.N != 16) continue;
    const double pipe = PipelinePerFile(alone, r.M);
    const double share = 100 * (r.CPUPerFile - pipe - alone.Disk) / pipe;
    std::printf("goal N=16 M=%d: gateway, bus, BSON and saver overhead %.0f%% of the pipeline (at most 25%%): %s\n", r.M,
                share, share <= 25 ? "met" : "MISSED");
  }

  // ---- leak check ----
  if (o.LeakSeconds > 0 && requests.contains(10)) {
    // From idle: the threads of the rows above end first (a waiting thread lingers 1 s).
    const auto idleBy = Clock::now() + std::chrono::seconds(5);
    while (bp::Threads(s.Pid) > idleThreads && Clock::now() < idleBy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("\nleak run: N=16, M=10, %.0f s, from %ld threads\n", o.LeakSeconds, bp::Threads(s.Pid));
    std::vector<long> rss;
    std::atomic<bool> done{false};
    long peakThreads = 0;
    std::thread sampler([&] {
      while (!done.load()) {
        rss.push_back(bp::RssKB(s.Pid));
        peakThreads = std::max(peakThreads, bp::Threads(s.Pid));
        for (int i = 0; i < 100 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto out = load::Drive(s.Address, 16, std::chrono::milliseconds(static_cast<long>(o.LeakSeconds * 1000)),
                                 requests.at(10));
    done = true;
    sampler.join();
    note(10, out);
    Report(out);
    // Thread count back to idle?
    const auto until = Clock::now() + std::chrono::seconds(5);
    long after = bp::Threads(s.Pid);
    while (after > idleThreads && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      after = bp::Threads(s.Pid);
    }
    const std::size_t warm = std::max<std::size_t>(1, rss.size() / 4);
    const long warmPeak = *std::max_element(rss.begin(), rss.begin() + static_cast<long>(std::min(warm, rss.size())));
    const long laterPeak = rss.size() > warm ? *std::max_element(rss.begin() + static_cast<long>(warm), rss.end()) : warmPeak;
    const long allowed = warmPeak + warmPeak / 20 + 4096;
    std::printf("  %ld files, %.0f files/s; RSS MB by second:", out.Files, static_cast<double>(out.Files) / out.Seconds);
    for (std::size_t i = 0; i < rss.size(); i += std::max<std::size_t>(1, rss.size() / 12)) {
      std::printf(" %.1f", static_cast<double>(rss[i]) / 1024);
    }
    std::printf(" (last %.1f)\n", rss.empty() ? 0.0 : static_cast<double>(rss.back()) / 1024);
    std::printf("  memory: warm-up peak %.1f MB, peak after %.1f MB (allowed %.1f): %s\n",
                static_cast<double>(warmPeak) / 1024, static_cast<double>(laterPeak) / 1024,
                static_cast<double>(allowed) / 1024, laterPeak <= allowed ? "levels off, met" : "GROWS, missed");
    std::printf("  threads: idle %ld, peak under load %ld, 5 s after the load %ld: %s\n", idleThreads, peakThreads, after,
                after <= idleThreads ? "back to idle, met" : "NOT back to idle, missed");
  }

  // ---- stop and check the storage tree ----
  const int st = bp::Stop(s.Pid, SIGINT, std::chrono::seconds(10));
  std::printf("\ntest server stopped with SIGINT: %s\n",
              st == -1 ? "had to be killed after 10 s" : (WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st)) : "by signal").c_str());
  std::vector<load::Prepared> sent;
  for (const auto& [m, list] : requests) {
    const std::size_t n = std::min(taken[m], list.size());
    sent.insert(sent.end(), list.begin(), list.begin() + static_cast<long>(n));
  }
  const auto problems = load::CheckStored(s.Storage, sent);
  if (!problems.empty()) {
    failed = true;
    std::printf("storage tree: %zu problems; the first:\n", problems.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(10, problems.size()); ++i) std::printf("  %s\n", problems[i].c_str());
  } else {
    std::printf("storage tree: every distinct file sent stored, nothing under errors\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (failed) {
    std::printf("operator_load: FAILED\n");
    return 1;
  }
  return 0;
}
