// The fiscal drive emulator under load: receipts registered through the card relay over
// loopback, with no response delay (`--delay-response 0`), by our own relay client and applet
// client against the emulator's server running on a task of this process.
//
//   BM_RegisterReceipt             one connection, one registration per iteration (the command
//                                  alone: 68-byte total block in, container A3 out)
//   BM_RegisterReceiptTransaction  the service's road of one receipt: connect and read the ATR,
//                                  SELECT, version probe, registration, receipt file by sequence
//                                  number, deselect, close
//
// Counters: receipts per second (wall time), and the CPU time per registration of the
// emulator's serving task ("emulator_cpu_us") and of the whole process, client included
// ("process_cpu_us"). The emulator's command log goes to /dev/null. Receipts are acknowledged
// and Z-reports rolled over outside the timed part.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>

#include <thread>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"
#include "quorvel/cmd/devtool/fiscal_drive_emulator/fiscal_drive_emulator.h"
#include "quorvel/terminal/relay_client.h"

namespace {

namespace fde = quorvel::cmd::devtool::fiscal_drive_emulator;
namespace t = orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace client = orvane::common::lib::applet::applet0400;
namespace codec = orvane::common::lib::codec;
namespace logger = orvane::common::lib::logger;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

double CPUSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The emulator with 32 kB of NVM and no response delay, served on its own task.
class Emulator {
 public:
  Emulator() {
    logger::Log().SetOutput(std::make_shared<logger::FdWriter>(::open("/dev/null", O_WRONLY | O_CLOEXEC), true));
    fde::Options o;
    o.NVMSize = 32;
    o.DelayResponse = 0ns;
    dev_ = *fde::NewEmulator(o);
    server_ = *fde::Server::Listen("127.0.0.1:0");
    task_ = std::thread([this] { server_->Serve(*dev_, fde::RelayOptions{}); });
    pthread_getcpuclockid(task_.native_handle(), &taskClock_);
  }
  ~Emulator() {
    server_->Stop();
    task_.join();
  }
  const std::string& Address() const { return server_->Address(); }
  double TaskCPU() const { return CPUSeconds(taskClock_); }

 private:
  std::unique_ptr<orvane::fiscal_drive_emulator::device::Device> dev_;
  std::unique_ptr<fde::Server> server_;
  std::thread task_;
  clockid_t taskClock_{};
};

// The operator's and the POS's side of one drive: unlocks it, keeps a Z-report open, numbers
// receipt times, acknowledges what was registered.
class Operator {
 public:
  explicit Operator(client::AppletImpl& drive) : drive_(&drive) {
    auto info = *drive.GetInfo(Bytes{3, 4});
    tid_ = *info.TerminalID;
    Sync(info.SyncChallenge, false);
    (void)drive.OpenZReport(Tick());
  }
  void Use(client::AppletImpl& drive) { drive_ = &drive; }
  std::chrono::sys_seconds Tick() { return now_ += 1s; }
  Bytes Block() { return t::Block{.time = Tick(), .cash = 1000, .card = 250, .vat = 134, .items = 3}.Bytes_(); }
  void Registered() { pending_.push_back(++seq_); }

  // Outside the timed part: acknowledges the receipts and, now and then, closes the Z-report,
  // acknowledges it, compacts the Z-report area and opens the next.
  void Settle() {
    for (std::uint64_t s : pending_) {
      (void)drive_->Ack(*codec::MakeServerAckMessageReceipt0400(key_, tid_, t::Number(s), false, false, false));
    }
    pending_.clear();
    if (seq_ - opened_ < 5000) return;
    const auto closed = Tick();
    (void)drive_->CloseZReport(closed);
    (void)drive_->Ack(*codec::MakeServerAckMessageZReport0400(key_, tid_, t::Packed(closed), false, false));
    Sync(drive_->GetInfo(Bytes{4})->SyncChallenge, true);
    (void)drive_->OpenZReport(Tick());
    opened_ = seq_;
  }

 private:
  void Sync(const Bytes& challenge, bool shrink) {
    (void)drive_->Sync(*codec::MakeServerSyncState0400(key_, tid_, challenge, true, false, shrink, true, false, false,
                                                        false, std::chrono::system_clock::time_point(now_)));
  }

  client::AppletImpl* drive_;
  const Bytes key_ = t::OperatorSharedKey();
  codec::TerminalID tid_;
  std::chrono::sys_seconds now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<std::uint64_t> pending_;
  std::uint64_t seq_ = 0, opened_ = 0;
};

constexpr int kBatch = 100;

void Report(benchmark::State& state, double task0, double process0, const Emulator& e) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["receipts_per_second"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["emulator_cpu_us"] = (e.TaskCPU() - task0) / n * 1e6;
  state.counters["process_cpu_us"] = (CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) / n * 1e6;
}

void BM_RegisterReceipt(benchmark::State& state) {
  Emulator e;
  auto card = *quorvel::terminal::RemoteReader(e.Address()).Connect(1, 3);
  (void)card->Transmit(t::SelectCommand());
  client::AppletImpl drive(*card);
  Operator op(drive);
  double task = 0, process = 0;
  const double task0 = e.TaskCPU(), process0 = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
  int inBatch = 0;
  for (auto _ : state) {
    auto answer = drive.RegisterReceipt(op.Block());
    if (!answer.Record) {
      state.SkipWithError(answer.Record.error().Text().c_str());
      break;
    }
    op.Registered();
    if (++inBatch == kBatch) {
      state.PauseTiming();
      const double t0 = e.TaskCPU(), p0 = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
      op.Settle();
      task += e.TaskCPU() - t0, process += CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
      inBatch = 0;
      state.ResumeTiming();
    }
  }
  Report(state, task0 + task, process0 + process, e);
  (void)card->Disconnect();
}

void BM_RegisterReceiptTransaction(benchmark::State& state) {
  Emulator e;
  std::optional<Operator> op;
  double task = 0, process = 0;
  const double task0 = e.TaskCPU(), process0 = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
  int inBatch = 0;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto card = *quorvel::terminal::RemoteReader(e.Address()).Connect(1, 3);
    (void)card->Transmit(t::SelectCommand());
    client::AppletImpl drive(*card);
    if (!op) {
      state.PauseTiming();
      op.emplace(drive);
      state.ResumeTiming();
    }
    op->Use(drive);
    (void)drive.GetVersion();
    auto answer = drive.RegisterReceipt(op->Block());
    auto file = drive.GetReceiptFileBySeq(++seq);
    if (!answer.Record || !file.Record) {
      state.SkipWithError((!answer.Record ? answer.Record.error() : file.Record.error()).Text().c_str());
      break;
    }
    op->Registered();
    if (++inBatch == kBatch) {
      state.PauseTiming();
      const double t0 = e.TaskCPU(), p0 = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
      op->Settle();
      task += e.TaskCPU() - t0, process += CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
      inBatch = 0;
      state.ResumeTiming();
    }
    (void)card->Transmit(Bytes{0x00, 0xA4, 0x04, 0x00, 0x00});
    (void)card->Disconnect();
  }
  Report(state, task0 + task, process0 + process, e);
}

}  // namespace

BENCHMARK(BM_RegisterReceipt)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegisterReceiptTransaction)->UseRealTime()->Unit(benchmark::kMicrosecond);
