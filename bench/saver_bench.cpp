// The file saver's cost per stored file: one `SaveFilesRequest` (a device file of 512 bytes and
// its JSON document of 2 KiB) stored by `SaveFileHandler::Handle` into the minute directory of
// one drive, as the API service's fan-out stores a request's files: from 1 thread (one file at a
// time) and from 8 and 32 threads at once (a request's files landing together). Every file has
// a name of its own, so each is written, synced and linked. The storage tree lives in a fresh
// directory under $TMPDIR (default /var/tmp), so that the figures include the real disk's
// flushes; the cost per file is the real time per item.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

std::unique_ptr<Storage> storage;
std::atomic<long> sequence{0};

bus::SaveFilesRequest Request(long seq) {
  bus::SaveFilesRequest r;
  r.TerminalID = "AB000000000001";
  r.Version = 0x0400;
  r.TypeName = "pr5";
  r.SeqNum = std::to_string(seq);
  r.EncryptedFile.assign(512, static_cast<std::uint8_t>(seq));
  std::string json = "{\"seq\": " + std::to_string(seq) + ", \"pad\": \"" + std::string(2000, 'x') + "\"}";
  r.JsonFile.assign(json.begin(), json.end());
  r.JsonFileSize = static_cast<int>(json.size());
  return r;
}

void BM_SaveFile(benchmark::State& state) {
  if (state.thread_index() == 0) {
    orvane::common::lib::logger::SetLevel(orvane::common::lib::logger::WarnLevel);
    storage = std::make_unique<Storage>();
  }
  for (auto _ : state) {
    const auto req = Request(sequence.fetch_add(1));
    if (auto saved = storage->Saver().Handle(req); !saved) {
      state.SkipWithError(saved.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) storage.reset();
}
BENCHMARK(BM_SaveFile)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
