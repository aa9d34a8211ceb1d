// What the API services (formats 5 and 6, and the legacy formats 3 and 4) do alike with the
// files of one device request once the drive is accepted: ask every routed file's processor,
// each on a thread of its own and all at once; publish "ip.stats" for a file without processor;
// check the processed JSON documents; and have the file saver store every processed file, again
// one thread per file. Generic over the processor's request and reply records.
//
// Threads, not a bounded pool: the calls nest (API service -> processor -> ...), so a bounded pool
// could starve itself. The threads are those of `pubsub::Tasks` (a thread whose work ended takes
// the next work that comes within a moment, instead of a new thread being made for it). Every
// phase waits for all of its work before it returns, so its results are complete and read by the
// caller alone; each work writes only its own result slot.
//
// Lifetime: whatever a phase is given (bus, request, callbacks) must outlive the call; nothing is
// kept afterwards. Thread safety: the functions hold no state; the bus must allow use from many
// threads (every Bus does).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
#include "orvane/bus/pubsub/tasks.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::api::dispatch {

namespace bus = ::orvane::bus::bus;
namespace pubsub = ::orvane::bus::pubsub;
namespace errors = ::orvane::common::lib::errors;
namespace metrics = ::orvane::common::lib::metrics;

// The threads of the per-file work of every request (the process shares one set).
pubsub::Tasks& FileTasks();

// Runs `work(i)` for every i below `n`, each on a thread of its own, all at once, and returns
// when every one has ended: one result per i, in index order. A thread the system refuses gives
// its index the error "failed to start task: %v"; the other indices still run.
template <class R>
std::vector<errors::Result<R>> InParallel(std::size_t n, const std::function<errors::Result<R>(std::size_t)>& work) {
  std::vector<errors::Result<R>> results(n, errors::Error("not run"));
  // Shared with the work, which counts itself done after writing its slot (the last one wakes
  // this thread; the latch outlives this call while a thread still holds it).
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  auto latch = std::make_shared<Latch>();
  latch->left = n;
  const auto done = [](Latch& l) {
    std::lock_guard held(l.mu);
    if (--l.left == 0) l.cv.notify_all();
  };
  for (std::size_t i = 0; i < n; ++i) {
    auto started = FileTasks().Go([&results, &work, i, latch, done] {
      results[i] = work(i);
      done(*latch);
    });
    if (!started) {
      results[i] = errors::Errorf("failed to start task: %v", started.error().Text());
      done(*latch);
    }
  }
  std::unique_lock held(latch->mu);
  latch->cv.wait(held, [&] { return latch->left == 0; });
  return results;
}

// The step at which a bus request failed.
enum class Step {
  Call,    // the request could not be made or delivered, or no reply came in time
  Reply,   // the reply's first "error" value is not empty (the error has that text)
  Decode,  // the reply body does not decode into the reply record
};
struct CallFailure {
  Step step;
  errors::Error err;
};

// The requester's side of a request and reply (headers: "client-tcp-addr" when not empty, then
// "id"; no body for `bus::NoBody`), with the failing step told apart for the caller's log lines.
template <class Rep, class Req>
std::expected<Rep, CallFailure> Request(pubsub::Bus& buz, std::string_view subject, const bus::CallHeaders& headers,
                                        const Req& req, std::chrono::milliseconds timeout) {
  auto msg = buz.Message(subject);
  if (!headers.ClientAddr.empty()) msg->AddHeader("client-tcp-addr", headers.ClientAddr);
  msg->AddHeader("id", headers.ID);
  if constexpr (!std::is_same_v<Req, bus::NoBody>) {
    auto body = bus::Marshal(req);
    if (!body) return std::unexpected(CallFailure{Step::Call, body.error()});
    msg->SetBody(std::move(*body));
  }
  auto reply = msg->Call(timeout);
  if (!reply) return std::unexpected(CallFailure{Step::Call, reply.error()});
  if (const std::string failure = (*reply)->GetHeader("error"); !failure.empty()) {
    return std::unexpected(CallFailure{Step::Reply, errors::Error(failure)});
  }
  auto rep = bus::Unmarshal<Rep>((*reply)->GetBody());
  if (!rep) return std::unexpected(CallFailure{Step::Decode, rep.error()});
  return std::move(*rep);
}

// Whose request a phase serves: the terminal id text and the device connection's address.
struct Device {
  std::string TerminalID;
  std::string Address;
};

// A file of the request that has a processor: its index among the request's files and the
// processor subject.
struct Route {
  std::size_t n = 0;
  std::string subject;
};

// Processing: asks the processor of every routed file, all at once, with `request(n)` as the
// body, the device address and `id` as headers and `timeout` for each call. Returns one result
// per route, in the order of `routes`. A failure is logged at warn level by its step:
//   "failed to send process receipt request for %v from %v: %v"
//   "error from process receipt request for %v from %v: %v"
//   "failed to unmarshal process receipt response for %v from %v: %v"
// (terminal id, address, error).
template <class Rep, class Req>
std::vector<errors::Result<Rep>> Process(pubsub::Bus& buz, const Device& device, std::string_view id,
                                         std::chrono::milliseconds timeout, const std::vector<Route>& routes,
                                         const std::function<Req(std::size_t n)>& request) {
  namespace logger = ::orvane::common::lib::logger;
  const bus::CallHeaders headers{.ClientAddr = device.Address, .ID = std::string(id)};
  return InParallel<Rep>(routes.size(), [&](std::size_t r) -> errors::Result<Rep> {
    const Route& route = routes[r];
    auto rep = Request<Rep>(buz, route.subject, headers, request(route.n), timeout);
    if (rep) return std::move(*rep);
    switch (rep.error().step) {
      case Step::Call:
        logger::Warnf("failed to send process receipt request for %v from %v: %v", device.TerminalID, device.Address,
                      rep.error().err);
        break;
      case Step::Reply:
        logger::Warnf("error from process receipt request for %v from %v: %v", device.TerminalID, device.Address,
                      rep.error().err);
        break;
      case Step::Decode:
        logger::Warnf("failed to unmarshal process receipt response for %v from %v: %v", device.TerminalID,
                      device.Address, rep.error().err);
        break;
    }
    return rep.error().err;
  });
}

// A file without processor: when `address` holds a ":", publishes one-way on "ip.stats" an empty
// message with "ip-addr" (the address up to its first ":"), "terminal-id", "closed-by"
// "bad-file-type-version" and "error" = `text`; a publish failure is ignored. Nothing is
// published for an address without ":".
void PublishUnrouted(pubsub::Bus& buz, const Device& device, std::string_view text);

// Checks a processed JSON document before it is stored; both findings are only logged:
// "json content size mismatch len=%v, size=%v" (warn) and "bad json %v %v" (error, terminal id
// and sequence text).
void CheckJson(std::string_view terminalID, std::string_view seqNum, std::span<const std::uint8_t> json, int size);

// How the store phase names a file in its warn lines: the API service adds the sequence text
// ("%v-%v"), the legacy API service gives the terminal id only.
enum class SaveLog { TerminalAndSeq, TerminalOnly };

// Storing: one "sender.file.save" request per entry of `files`, all at once, each with the
// device address and `id` as headers and `timeout`. A failure adds 1 to `errorCount` with stage
// "save" and is logged at warn level by its step ("failed to send save file request for ...",
// "error from process save file for ...", "failed to unmarshal save file response for %v from
// %v: %v"); a success is logged at debug level as "json file saved: %v". Returns the first
// failure in the order of `files`, or nothing when every file was stored.
errors::Result<void> SaveAll(pubsub::Bus& buz, const Device& device, std::string_view id,
                             std::chrono::milliseconds timeout, const std::vector<bus::SaveFilesRequest>& files,
                             SaveLog names, metrics::Family& errorCount);

}  // namespace orvane::api::dispatch
