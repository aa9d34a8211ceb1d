// The steps both operator API services (formats 5/6 and the legacy formats 3/4) take with one
// device request once they have its files: the drive-state request, the fan-out of the files to
// their processors, the check of the processed JSON documents and the store step with the file
// saver. Each service keeps only its own records, answers and texts.
//
// Fan-out (`RunAll`): one thread per job, all started at once, then waited for; each job writes
// only its own result slot, so the results come back in the order of the jobs (the device's
// file order) whatever order the peers answer in, and "the first failure" is always the one of
// the lowest file index. Threads, not a bounded pool: the calls nest (API service -> processor
// -> ...), so a bounded pool could starve itself. The threads are those of `FileTasks` (a thread
// whose job ended takes the next job that comes within a moment, instead of a new thread being
// made for it).
//
// Requests (`Call`): the requester side of bus/reqrep.h with the three failures told apart, so
// each step logs them in its own words: the `Call` fails (`Failure::Send`), the reply's "error"
// header is not empty (`Failure::ErrorReply`, an error record of that text), the reply body does
// not decode (`Failure::Unmarshal`, the decode error).
//
// The cut of a stop (`Cut`): a starter that stops the services under load gives the cut at the
// end of its drain, so that what is stored is what is answered. From then on a request that
// has not begun its store step stores nothing: its waits for the drive state and the
// processors give up at once (`ErrCut`, not logged per call) and its store step is refused; a
// store step begun before the cut runs to its end, its saves never given up. The starter waits
// for those (`WaitStores`) before it ends the process.
//
// Ownership: nothing is kept; whatever a step is given (bus, jobs, callbacks) is borrowed for
// the call. Thread safety: every function may be called from any thread; `RunAll` calls `work`
// concurrently from its threads, so `work` must only read what the jobs share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/bus/reqrep.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/pubsub/tasks.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::bus::fanout {

namespace errors = ::orvane::common::lib::errors;
namespace metrics = ::orvane::common::lib::metrics;
namespace pubsub = ::orvane::bus::pubsub;
namespace bus = ::orvane::bus::bus;

// How a bus request failed.
enum class Failure { Send, ErrorReply, Unmarshal };

// A request's wait or store step refused because the cut was given.
inline const errors::ErrorFactory ErrCut = errors::ErrorMessage("request cut by the stop before anything was stored");

// The cut of a stop (above). Made by the starter and shared with the API services.
// Thread safety: every member may be called from any thread.
class Cut {
 public:
  // Requested when the cut is given: the waits of a request give up at it.
  std::stop_token Token() const { return source_.get_token(); }
  // A request's store step begins: true (counted until `EndStore`) before the cut, false after.
  bool BeginStore();
  void EndStore();
  // Gives the cut: no store step begins any more and the waits of the requests give up.
  void Give();
  bool Given() const;
  // Store steps begun and not ended.
  int Storing() const;
  // Waits until no store step runs, at most `timeout`; true when none runs.
  bool WaitStores(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool given_ = false;
  int storing_ = 0;
  std::stop_source source_;
};

// Told of a failed request before it is returned.
using FailureLog = std::function<void(Failure, const errors::Error&)>;

// The warn lines of one kind of request, a text per failure; each takes (whose request, device
// address, error).
struct FailureTexts {
  std::string_view send;
  std::string_view errorReply;
  std::string_view unmarshal;
};
// Logs `err` at warn level with the text of `f`.
void LogFailure(const FailureTexts& texts, Failure f, std::string_view who, std::string_view client_addr,
                const errors::Error& err);

// `CallRaw` sends `body` (none when empty) to `subject` with "client-tcp-addr" (when not empty)
// and "id", waits at most `timeout` and returns the reply; `Call` sends the BSON of `req` (none
// for `bus::NoBody`) and decodes the reply into `Rep`. Every failure goes through `log` (when
// set) before it is returned, except the cut: with `stop` requested, before the call or while
// it waits, the result is `ErrCut` and nothing is logged.
errors::Result<pubsub::MessagePtr> CallRaw(pubsub::Bus& buz, std::string_view subject, const bus::CallHeaders& headers,
                                           bus::Bytes body, std::chrono::milliseconds timeout, const FailureLog& log,
                                           std::stop_token stop = {});

template <class Rep, class Req>
errors::Result<Rep> Call(pubsub::Bus& buz, std::string_view subject, const bus::CallHeaders& headers, const Req& req,
                         std::chrono::milliseconds timeout, const FailureLog& log, std::stop_token stop = {}) {
  if (stop.stop_requested()) return ErrCut();
  bus::Bytes body;
  if constexpr (!std::is_same_v<Req, bus::NoBody>) body = TRY(bus::Marshal(req));
  auto reply = TRY(CallRaw(buz, subject, headers, std::move(body), timeout, log, std::move(stop)));
  auto rep = bus::Unmarshal<Rep>(reply->GetBody());
  if (!rep && log) log(Failure::Unmarshal, rep.error());
  return rep;
}

// The threads of the per-file work of every request (the process shares one set).
pubsub::Tasks& FileTasks();

// Runs `work(i)` for every i below `n`, each on a thread of `FileTasks`, all at once, and
// returns when every one has ended. Should the system refuse a thread, that i runs on the
// calling thread instead, so every i runs exactly once.
void RunEach(std::size_t n, const std::function<void(std::size_t)>& work);

// Runs `work(job)` for every job, as `RunEach` does, and returns the results in the order of
// `jobs`.
template <class Job, class F>
auto RunAll(std::span<const Job> jobs, F&& work) -> std::vector<std::invoke_result_t<F&, const Job&>> {
  using R = std::invoke_result_t<F&, const Job&>;
  std::vector<std::optional<R>> slots(jobs.size());
  RunEach(jobs.size(), [&](std::size_t i) { slots[i].emplace(work(jobs[i])); });
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The index of the first failed result, if any.
template <class T>
std::optional<std::size_t> FirstFailure(const std::vector<errors::Result<T>>& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) return i;
  }
  return std::nullopt;
}

// The drive-state request: "fm.info.state.<terminal id>" with only "id", no body. Failures
// are logged at warn level as "failed to send fm info state request for %v from %v: %v",
// "error from fm info state request for %v from %v: %v" and "failed to unmarshal fm info
// state response for %v from %v: %v" (terminal id, device address, error); it gives up at
// `stop` (`ErrCut`).
errors::Result<bus::FiscalDriveStateInfo> RequestState(pubsub::Bus& buz, std::string_view id,
                                                       std::string_view terminal_id, std::string_view client_addr,
                                                       std::chrono::milliseconds timeout, std::stop_token stop = {});

// A file of the request that has a processor: its index among the request's files and the
// processor subject.
struct Route {
  std::size_t n = 0;
  std::string subject;
};

// The warn lines of a failed processor request (terminal id, device address, error).
inline constexpr FailureTexts kProcessTexts{
    .send = "failed to send process receipt request for %v from %v: %v",
    .errorReply = "error from process receipt request for %v from %v: %v",
    .unmarshal = "failed to unmarshal process receipt response for %v from %v: %v",
};

// Processing: asks the processor of every route, all at once, with `request(n)` (made on the
// route's thread) as the body, "client-tcp-addr" `client_addr` and "id" `id` as headers and
// `timeout` for each call. Returns one result per route, in the order of `routes`; a failure is
// logged with `kProcessTexts`. At `stop` every call not answered yet gives up (`ErrCut`), and a
// route whose thread starts after it asks nothing.
template <class Rep, class MakeRequest>
std::vector<errors::Result<Rep>> ProcessAll(pubsub::Bus& buz, std::string_view id, std::string_view terminal_id,
                                            std::string_view client_addr, std::span<const Route> routes,
                                            const MakeRequest& request, std::chrono::milliseconds timeout,
                                            std::stop_token stop = {}) {
  const bus::CallHeaders headers{.ClientAddr = std::string(client_addr), .ID = std::string(id)};
  const FailureLog log = [&](Failure f, const errors::Error& err) {
    LogFailure(kProcessTexts, f, terminal_id, client_addr, err);
  };
  return RunAll(routes, [&](const Route& r) -> errors::Result<Rep> {
    if (stop.stop_requested()) return ErrCut();
    return Call<Rep>(buz, r.subject, headers, request(r.n), timeout, log, stop);
  });
}

// Checks a processed JSON document before it is stored; both findings are only logged:
// "json content size mismatch len=%v, size=%v" (warn) and "bad json %v %v" (error, terminal id
// and sequence text).
void CheckJson(std::string_view terminal_id, std::string_view seq_num, std::span<const std::uint8_t> json, int size);

// A processed file to store (a processor reply without `Err`): checks its JSON document
// (`CheckJson`) and makes the file saver's request of it, the device's `encrypted` file beside
// the reply's JSON document. `Rep` is a processor reply record (`FileExt`, `SeqNum`,
// `JsonContent`, `JsonContentSize`).
template <class Rep>
bus::SaveFilesRequest ToStore(std::string_view terminal_id, std::uint16_t applet_version, const bus::Bytes& encrypted,
                              const Rep& rep) {
  CheckJson(terminal_id, rep.SeqNum, rep.JsonContent, rep.JsonContentSize);
  return bus::SaveFilesRequest{
      .TerminalID = std::string(terminal_id),
      .Version = applet_version,
      .TypeName = rep.FileExt,
      .SeqNum = rep.SeqNum,
      .EncryptedFile = encrypted,
      .JsonFile = rep.JsonContent,
      .JsonFileSize = rep.JsonContentSize,
  };
}

// Who asks the file saver, and how its failures are logged (the index is the save's).
struct SaveContext {
  std::string ID;                // "id"
  std::string TerminalID;        // for the logs
  std::string ClientTcpAddress;  // "client-tcp-addr"
  std::function<void(Failure, const bus::SaveFilesRequest&, const errors::Error&)> Log;
};

// Asks the file saver ("sender.file.save") to store every request, one thread per request, all
// at once. The results stand in the order of `saves`.
std::vector<errors::Result<bus::SavedFilePathsResponse>> SaveAll(pubsub::Bus& buz, const SaveContext& ctx,
                                                                 std::span<const bus::SaveFilesRequest> saves,
                                                                 std::chrono::milliseconds timeout);

// How the store step names a file in its warn lines: the API service adds the sequence text
// ("%v-%v"), the legacy API service gives the terminal id only.
enum class SaveLog { TerminalAndSeq, TerminalOnly };

// The store step: `SaveAll` (`ctx.Log` is not used) with every failure logged at warn level by
// its kind ("failed to send save file request for %v from %v: %v", "error from process save file
// for %v from %v: %v", "failed to unmarshal save file response for %v from %v: %v"; the file
// named as `names` says, except in the last, which names the terminal id) and counted in
// `errorCount` with stage "save"; a stored file is logged at debug level as "json file saved:
// %v". Returns the first failure in the order of `saves`, or nothing when every file was stored.
// With a `cut` given, nothing is asked and the result is `ErrCut`; a step begun before the cut
// runs to its end, counted by the cut.
errors::Result<void> Store(pubsub::Bus& buz, const SaveContext& ctx, SaveLog names,
                           std::span<const bus::SaveFilesRequest> saves, std::chrono::milliseconds timeout,
                           metrics::Family& errorCount, Cut* cut = nullptr);

}  // namespace orvane::bus::fanout
