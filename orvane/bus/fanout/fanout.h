// The steps both operator API services (formats 5/6 and the legacy formats 3/4) take with one
// device request once they have its files: the drive-state request, the fan-out of the files to
// their processors, the check of the processed JSON documents and the store step with the file
// saver. Each service keeps only its own records, answers and texts.
//
// Fan-out (`CallAll`): every request of a step is delivered at once (`Message::Ask`), then the
// replies are taken in the order of the requests, each within its deadline; so the results
// come back in the order of the requests (the device's file order) whatever order the peers
// answer in, and "the first failure" is always the one of the lowest file index. The calling
// thread waits for them all: a request's files cost it no thread of their own, however many
// requests come at once.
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
// Ownership: nothing is kept; whatever a step is given (bus, requests, callbacks) is borrowed
// for the call. Thread safety: every function may be called from any thread.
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
#include <utility>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/bus/reqrep.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::bus::fanout {

namespace errors = ::orvane::common::lib::errors;
namespace metrics = ::orvane::common::lib::metrics;
namespace pubsub = ::orvane::bus::pubsub;
namespace bus = ::orvane::bus::bus;

// How a bus request failed (bus/reqrep.h).
using Failure = bus::Failure;

// A request's wait or store step refused because the cut was given.
inline const errors::ErrorFactory ErrCut = errors::ErrorMessage("request cut by the stop before anything was stored");

// The cut of a stop (above). Made by the starter and shared with the API services. With a
// bound, at most that many store steps run at once and the next wait for their turn (blocked,
// refused when the cut comes meanwhile), so the cut never has more stores to wait for.
// Thread safety: every member may be called from any thread.
class Cut {
 public:
  // `storing`: the most store steps at once; 0 for no bound.
  explicit Cut(int storing = 0) : bound_(storing) {}
  // Requested when the cut is given: the waits of a request give up at it.
  std::stop_token Token() const { return source_.get_token(); }
  // A request's store step begins (after its turn came): true (counted until `EndStore`) before
  // the cut, false after.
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
  const int bound_;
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

// One request of a fan-out: its subject and body (none when empty), or the failure to make the
// body (the request is then not sent, and fails with it, unlogged).
struct Ask {
  std::string subject;
  errors::Result<bus::Bytes> body;
};

// Told of the failure of request `i` of a fan-out before it is returned.
using FailureAt = std::function<void(std::size_t, Failure, const errors::Error&)>;

// Delivers every request of `asks` at once with `headers`, then takes their replies in order,
// each waited for at most `timeout` from its delivery, and returns them in the order of `asks`,
// told apart as `CallRaw` does (failures through `log`, when set). At `stop` every reply not
// taken yet is given up (`ErrCut`, not logged), and nothing more is delivered.
std::vector<errors::Result<pubsub::MessagePtr>> CallAll(pubsub::Bus& buz, const bus::CallHeaders& headers,
                                                        std::vector<Ask> asks, std::chrono::milliseconds timeout,
                                                        const FailureAt& log, std::stop_token stop = {});

// `CallAll` with each reply decoded into `Rep` (a decode failure through `log` as
// `Failure::Unmarshal`).
template <class Rep>
std::vector<errors::Result<Rep>> CallAllOf(pubsub::Bus& buz, const bus::CallHeaders& headers, std::vector<Ask> asks,
                                           std::chrono::milliseconds timeout, const FailureAt& log,
                                           std::stop_token stop = {}) {
  auto replies = CallAll(buz, headers, std::move(asks), timeout, log, std::move(stop));
  std::vector<errors::Result<Rep>> out;
  out.reserve(replies.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!replies[i]) {
      out.push_back(std::unexpected(replies[i].error()));
      continue;
    }
    auto rep = bus::Unmarshal<Rep>((*replies[i])->GetBody());
    if (!rep && log) log(i, Failure::Unmarshal, rep.error());
    out.push_back(std::move(rep));
  }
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

// Processing: asks the processor of every route, all at once (`CallAll`), with `request(n)` as
// the body, "client-tcp-addr" `client_addr` and "id" `id` as headers and `timeout` for each
// call. Returns one result per route, in the order of `routes`; a failure is logged with
// `kProcessTexts`. At `stop` every reply not taken yet is given up (`ErrCut`), and nothing more
// is asked.
template <class Rep, class MakeRequest>
std::vector<errors::Result<Rep>> ProcessAll(pubsub::Bus& buz, std::string_view id, std::string_view terminal_id,
                                            std::string_view client_addr, std::span<const Route> routes,
                                            const MakeRequest& request, std::chrono::milliseconds timeout,
                                            std::stop_token stop = {}) {
  const bus::CallHeaders headers{.ClientAddr = std::string(client_addr), .ID = std::string(id)};
  std::vector<Ask> asks;
  asks.reserve(routes.size());
  for (const Route& r : routes) asks.push_back(Ask{.subject = r.subject, .body = bus::Marshal(request(r.n))});
  return CallAllOf<Rep>(
      buz, headers, std::move(asks), timeout,
      [&](std::size_t, Failure f, const errors::Error& err) { LogFailure(kProcessTexts, f, terminal_id, client_addr, err); },
      std::move(stop));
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

// Asks the file saver ("sender.file.save") to store every request, all at once (`CallAll`). The
// results stand in the order of `saves`.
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
