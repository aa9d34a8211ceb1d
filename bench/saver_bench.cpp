// The file saver's cost per stored file: one `SaveFilesRequest` (a device file of 512 bytes and
// its JSON document of 2 KiB) stored by `SaveFileHandler::Handle`, each file under a name of its
// own (written, flushed, linked, and now its directory synced before it is answered):
//
//   BM_SaveFile/threads:1   one file at a time (a device sending one file per request);
//   BM_SaveFile/threads:8   8 devices at once, each saving one file at a time into the minute
//                           directory of its own terminal;
//   BM_SaveRequest/M        the M files of one device request saved at once by M threads into
//                           one directory, as the API service's fan-out stores them; an
//                           iteration is one request, an item one file.
//
// The storage tree lives in a fresh directory under $TMPDIR (default /var/tmp), so that the
// figures include the real disk's flushes; the cost per file is the real time per item
// (1 / items_per_second).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/sender/handler/handler.h"

namespace {

namespace bus = orvane::bus::bus;
namespace handler = orvane::sender::handler;

// A storage directory of its own for one benchmark run, removed afterwards.
class Storage {
 public:
  Storage() {
    orvane::common::lib::logger::SetLevel(orvane::common::lib::logger::WarnLevel);
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/var/tmp") + "/saver_bench_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    saver_ = handler::NewSaveFileHandler(dir_ + "/storage");
    const auto minute = std::chrono::system_clock::now();
    saver_->SetClock([minute] { return minute; });
  }
  ~Storage() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const handler::SaveFileHandler& Saver() const { return *saver_; }

 private:
  std::string dir_;
  std::shared_ptr<handler::SaveFileHandler> saver_;
};

std::atomic<long> sequence{0};

// A file of its own for the drive AB0000000000<terminal, two digits>.
bus::SaveFilesRequest Request(int terminal) {
  const long seq = sequence.fetch_add(1);
  bus::SaveFilesRequest r;
  r.TerminalID = "AB0000000000" + std::string(terminal < 10 ? "0" : "") + std::to_string(terminal);
  r.Version = 0x0400;
  r.TypeName = "pr5";
  r.SeqNum = std::to_string(seq);
  r.EncryptedFile.assign(512, static_cast<std::uint8_t>(seq));
  std::string json = "{\"seq\": " + std::to_string(seq) + ", \"pad\": \"" + std::string(2000, 'x') + "\"}";
  r.JsonFile.assign(json.begin(), json.end());
  r.JsonFileSize = static_cast<int>(json.size());
  return r;
}

std::unique_ptr<Storage> shared;

void BM_SaveFile(benchmark::State& state) {
  if (state.thread_index() == 0) shared = std::make_unique<Storage>();
  for (auto _ : state) {
    if (auto saved = shared->Saver().Handle(Request(state.thread_index())); !saved) {
      state.SkipWithError(saved.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_SaveFile)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SaveRequest(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Storage storage;
  std::atomic<bool> failed{false};
  bool done = false;
  // The main thread and the savers meet before and after each request's files.
  std::barrier meet(files + 1);
  std::vector<std::thread> savers;
  for (int i = 0; i < files; ++i) {
    savers.emplace_back([&] {
      for (;;) {
        meet.arrive_and_wait();
        if (done) return;
        if (!storage.Saver().Handle(Request(0))) failed = true;
        meet.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    meet.arrive_and_wait();
    meet.arrive_and_wait();
  }
  done = true;
  meet.arrive_and_wait();
  for (auto& t : savers) t.join();
  if (failed) state.SkipWithError("a save failed");
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_SaveRequest)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
