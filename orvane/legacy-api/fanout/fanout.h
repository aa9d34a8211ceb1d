// The steps the two operator API services (formats 5/6 and the legacy formats 3/4) share when
// they serve one device request: the drive-state request, the per-file fan-out, the store step
// with the file saver and the "ip.stats" report of a file without processor.
//
// Fan-out (`RunAll`): one thread per job, all started at once, then waited for; each job writes
// only its own result slot, so the results come back in the order of the jobs (the device's
// file order) whatever order the peers answer in, and "the first failure" is always the one of
// the lowest file index.
//
// Requests (`Call`): the requester side of bus/reqrep.h with the three failures told apart, so
// each service logs them in its own words: the `Call` fails (`Failure::Send`), the reply's
// "error" header is not empty (`Failure::ErrorReply`, an error record of that text), the reply
// body does not decode (`Failure::Unmarshal`, the decode error).
//
// Ownership: nothing is kept; the bus is borrowed for the call. Thread safety: every function
// may be called from any thread; `RunAll` calls `work` concurrently from its threads, so
// `work` must only read what the jobs share.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/bus/reqrep.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::legacy_api::fanout {

namespace errors = ::orvane::common::lib::errors;
namespace pubsub = ::orvane::bus::pubsub;
namespace bus = ::orvane::bus::bus;

// How a bus request failed.
enum class Failure { Send, ErrorReply, Unmarshal };

// Told of a failed request before it is returned.
using FailureLog = std::function<void(Failure, const errors::Error&)>;

// Sends `body` to `subject` with "client-tcp-addr" (when not empty) and "id", waits at most
// `timeout` and decodes the reply into `Rep`. Every failure goes through `log` first.
errors::Result<pubsub::MessagePtr> CallRaw(pubsub::Bus& buz, std::string_view subject, const bus::CallHeaders& headers,
                                           bus::Bytes body, std::chrono::milliseconds timeout, const FailureLog& log);

template <class Rep, class Req>
errors::Result<Rep> Call(pubsub::Bus& buz, std::string_view subject, const bus::CallHeaders& headers, const Req& req,
                         std::chrono::milliseconds timeout, const FailureLog& log) {
  bus::Bytes body;
  if constexpr (!std::is_same_v<Req, bus::NoBody>) body = TRY(bus::Marshal(req));
  auto reply = TRY(CallRaw(buz, subject, headers, std::move(body), timeout, log));
  auto rep = bus::Unmarshal<Rep>(reply->GetBody());
  if (!rep && log) log(Failure::Unmarshal, rep.error());
  return rep;
}

// Runs `work(job)` for every job, each on a thread of its own, all at once, and waits for all.
// Returns the results in the order of `jobs`. Should the system refuse a thread, that job runs
// on the calling thread instead, so every job runs exactly once.
template <class Job, class F>
auto RunAll(std::span<const Job> jobs, F&& work) -> std::vector<std::invoke_result_t<F&, const Job&>> {
  using R = std::invoke_result_t<F&, const Job&>;
  std::vector<std::optional<R>> slots(jobs.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      try {
        threads.emplace_back([&slots, &work, &jobs, i] { slots[i].emplace(work(jobs[i])); });
      } catch (const std::system_error&) {
        slots[i].emplace(work(jobs[i]));
      }
    }
  }  // every thread joined here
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
// state response for %v from %v: %v" (terminal id, device address, error).
errors::Result<bus::FiscalDriveStateInfo> RequestState(pubsub::Bus& buz, std::string_view id,
                                                       std::string_view terminal_id, std::string_view client_addr,
                                                       std::chrono::milliseconds timeout);

// Who asks the file saver, and how its failures are logged (the index is the save's).
struct SaveContext {
  std::string ID;                // "id"
  std::string TerminalID;        // for the logs
  std::string ClientTcpAddress;  // "client-tcp-addr"
  std::function<void(Failure, const bus::SaveFilesRequest&, const errors::Error&)> Log;
};

// The store step: asks the file saver ("sender.file.save") to store every request, one thread
// per request, all at once. The results stand in the order of `saves`.
std::vector<errors::Result<bus::SavedFilePathsResponse>> SaveAll(pubsub::Bus& buz, const SaveContext& ctx,
                                                                 std::span<const bus::SaveFilesRequest> saves,
                                                                 std::chrono::milliseconds timeout);

// Reports a file without processor: when `client_addr` holds a ":", publishes one-way on
// "ip.stats" an empty message with "ip-addr" (the address up to its first ":"), "terminal-id",
// "closed-by" and "error". A failed publish is ignored.
void PublishIPStats(pubsub::Bus& buz, std::string_view client_addr, std::string_view terminal_id,
                    std::string_view closed_by, std::string_view error_text);

}  // namespace orvane::legacy_api::fanout
