/*
 * Sends requests over the bus, one or many at a time, and sorts their failures into send, error
 * reply and decode, each with its own log text. A fan-out first delivers everything through
 * Deliver and then collects through Take, so the peers work side by side while one thread waits.
 * Store builds on this: it takes a turn from the Cut, lets SaveAll send the files, then logs and
 * counts what failed. The Cut's flag and count change under one mutex, which makes a store step
 * either counted before the cut or refused.
 */
#include "orvane/bus/fanout/fanout.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "orvane/bus/bus/subjects.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::bus::fanout {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;

namespace {

constexpr FailureTexts kStateTexts{
    .send = "failed to send fm info state request for %v from %v: %v",
    .errorReply = "error from fm info state request for %v from %v: %v",
    .unmarshal = "failed to unmarshal fm info state response for %v from %v: %v",
};

constexpr FailureTexts kSaveTexts{
    .send = "failed to send save file request for %v from %v: %v",
    .errorReply = "error from process save file for %v from %v: %v",
    .unmarshal = "failed to unmarshal save file response for %v from %v: %v",
};

}  // namespace

// The three texts get the same arguments in the same order, so a new FailureTexts needs its
// placeholders as owner, device address, error.
void LogFailure(const FailureTexts& texts, Failure f, std::string_view who, std::string_view client_addr,
                const errors::Error& err) {
  switch (f) {
    case Failure::Send:
      logger::Warnf(texts.send, who, client_addr, err);
      break;
    case Failure::ErrorReply:
      logger::Warnf(texts.errorReply, who, client_addr, err);
      break;
    case Failure::Unmarshal:
      logger::Warnf(texts.unmarshal, who, client_addr, err);
      break;
  }
}

// With a bound of 2 and two steps running, a third blocks here until EndStore lowers the count to
// 1, then raises it to 2 again. A bound of 0 or less never blocks. Each true result must be
// matched by one EndStore.
bool Cut::BeginStore() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return given_ || bound_ <= 0 || storing_ < bound_; });
  // Tested before the count is raised and under the same lock, so a free turn does not help once
  // the cut is given, and the count can only fall from then on.
  if (given_) return false;
  ++storing_;
  return true;
}

void Cut::EndStore() {
  std::lock_guard l(mu_);
  --storing_;
  // Steps waiting for a turn and WaitStores share this condition variable, so waking just one
  // thread could pick the wrong kind of waiter.
  cv_.notify_all();  // the next store step's turn, or the end of the stores
}

void Cut::Give() {
  {
    std::lock_guard l(mu_);
    given_ = true;
    cv_.notify_all();  // the steps waiting for their turn are refused
  }
  // Runs outside the lock because stop callbacks run on this thread, and one that called back into
  // the Cut would deadlock. It comes after the flag is set, so a thread that sees the stop also
  // finds BeginStore refusing.
  source_.request_stop();
}

bool Cut::Given() const {
  std::lock_guard l(mu_);
  return given_;
}

// A snapshot: the count may have changed by the time the caller reads it.
int Cut::Storing() const {
  std::lock_guard l(mu_);
  return storing_;
}

// On a timeout the result is still the state of the count at that moment. Call it after Give,
// otherwise a new store step may begin right after it returns true.
bool Cut::WaitStores(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return storing_ == 0; });
}

namespace {

// A request delivered: the message, the wait for its reply and the end of that wait.
struct Asked {
  pubsub::MessagePtr msg;
  std::unique_ptr<pubsub::Pending> pending;
  std::chrono::steady_clock::time_point deadline;
};

// Does not wait for the reply and does not log; the callers report its error as Failure::Send.
errors::Result<Asked> Deliver(pubsub::Bus& buz, std::string_view subject, const bus::CallHeaders& headers,
                              bus::Bytes body, std::chrono::milliseconds timeout) {
  Asked a;
  a.msg = bus::NewRequest(buz, subject, headers, std::move(body));
  // Fixed before the request goes out, so the time spent in Ask counts against the timeout.
  a.deadline = std::chrono::steady_clock::now() + timeout;
  a.pending = TRY(a.msg->Ask());
  return a;
}

// The reply of a delivered request, told apart as `CallRaw` says.
errors::Result<pubsub::MessagePtr> Take(Asked& a, const std::stop_token& stop, const FailureLog& log) {
  auto reply = a.pending->Wait(a.deadline, stop);
  // Must come before CheckReply, or a wait ended by the cut would be logged as a failed request. A
  // reply that did arrive is kept even if the stop has been requested since.
  if (!reply && stop.stop_requested()) return ErrCut();
  auto checked = bus::CheckReply(std::move(reply));
  if (!checked) {
    if (log) log(checked.error().kind, checked.error().err);
    return checked.error().err;
  }
  return std::move(*checked);
}

}  // namespace

errors::Result<pubsub::MessagePtr> CallRaw(pubsub::Bus& buz, std::string_view subject, const bus::CallHeaders& headers,
                                           bus::Bytes body, std::chrono::milliseconds timeout, const FailureLog& log,
                                           std::stop_token stop) {
  if (stop.stop_requested()) return ErrCut();
  auto asked = Deliver(buz, subject, headers, std::move(body), timeout);
  if (!asked) {
    if (log) log(Failure::Send, asked.error());
    return asked.error();
  }
  return Take(*asked, stop, log);
}

std::vector<errors::Result<pubsub::MessagePtr>> CallAll(pubsub::Bus& buz, const bus::CallHeaders& headers,
                                                        std::vector<Ask> asks, std::chrono::milliseconds timeout,
                                                        const FailureAt& log, std::stop_token stop) {
  // Binds the request's index to the log. The result refers to `log`, so it must not outlive this
  // call.
  const auto at = [&log](std::size_t i) -> FailureLog {
    return [&log, i](Failure f, const errors::Error& err) {
      // Tested here because the wrapper itself is never empty, so the check in Take always passes.
      if (log) log(i, f, err);
    };
  };
  // Every request gets an entry, failed or not, which keeps index i the same in `asks`, `asked`
  // and `out`.
  std::vector<errors::Result<Asked>> asked;
  asked.reserve(asks.size());
  for (std::size_t i = 0; i < asks.size(); ++i) {
    if (!asks[i].body) {
      asked.push_back(std::unexpected(asks[i].body.error()));
    } else if (stop.stop_requested()) {
      // The stop is looked at again for each request, so a cut halfway through leaves the rest
      // undelivered.
      asked.push_back(std::unexpected(ErrCut()));
    } else {
      asked.push_back(Deliver(buz, asks[i].subject, headers, std::move(*asks[i].body), timeout));
      if (!asked.back()) at(i)(Failure::Send, asked.back().error());
    }
  }
  std::vector<errors::Result<pubsub::MessagePtr>> out;
  out.reserve(asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (!asked[i]) {
      out.push_back(std::unexpected(asked[i].error()));
      continue;
    }
    // Waiting in order does not add up the timeouts. With 5 s each and two requests delivered
    // together, a first reply after 3 s leaves the second about 2 s.
    out.push_back(Take(*asked[i], stop, at(i)));
  }
  return out;
}

errors::Result<bus::FiscalDriveStateInfo> RequestState(pubsub::Bus& buz, std::string_view id,
                                                       std::string_view terminal_id, std::string_view client_addr,
                                                       std::chrono::milliseconds timeout, std::stop_token stop) {
  // The header's address is left empty on purpose of the call's form: `client_addr` serves the log
  // lines only.
  return Call<bus::FiscalDriveStateInfo>(
      buz, bus::ForTerminal(bus::kFMInfoState, terminal_id), bus::CallHeaders{.ClientAddr = "", .ID = std::string(id)},
      bus::NoBody{}, timeout,
      [&](Failure f, const errors::Error& err) { LogFailure(kStateTexts, f, terminal_id, client_addr, err); },
      std::move(stop));
}

void CheckJson(std::string_view terminal_id, std::string_view seq_num, std::span<const std::uint8_t> json, int size) {
  // The sign is tested first, since a size of -1 would turn into a huge number in the cast.
  if (size < 0 || json.size() != static_cast<std::size_t>(size)) {
    logger::Warnf("json content size mismatch len=%v, size=%v", json.size(), size);
  }
  // Runs whatever the size check found, so one document can give both lines. An empty document
  // counts as bad JSON.
  if (!nlohmann::json::accept(json.begin(), json.end())) logger::Errorf("bad json %v %v", terminal_id, seq_num);
}

std::vector<errors::Result<bus::SavedFilePathsResponse>> SaveAll(pubsub::Bus& buz, const SaveContext& ctx,
                                                                 std::span<const bus::SaveFilesRequest> saves,
                                                                 std::chrono::milliseconds timeout) {
  const bus::CallHeaders headers{.ClientAddr = ctx.ClientTcpAddress, .ID = ctx.ID};
  std::vector<Ask> asks;
  asks.reserve(saves.size());
  for (const bus::SaveFilesRequest& save : saves) {
    // A failed Marshal stays in its Ask, so the later saves keep their places.
    asks.push_back(Ask{.subject = std::string(bus::kSenderFileSave), .body = bus::Marshal(save)});
  }
  // No stop token is passed, so a cut does not interrupt saves once their store step has begun.
  return CallAllOf<bus::SavedFilePathsResponse>(buz, headers, std::move(asks), timeout,
                                                [&](std::size_t i, Failure f, const errors::Error& err) {
                                                  if (ctx.Log) ctx.Log(f, saves[i], err);
                                                });
}

errors::Result<void> Store(pubsub::Bus& buz, const SaveContext& ctx, SaveLog names,
                           std::span<const bus::SaveFilesRequest> saves, std::chrono::milliseconds timeout,
                           metrics::Family& errorCount, Cut* cut) {
  if (cut != nullptr && !cut->BeginStore()) return ErrCut();
  // Gives the turn back on every way out of the function. It is made only after BeginStore has
  // said yes, so a refused step never lowers the count.
  struct Storing {
    Cut* cut;
    ~Storing() {
      if (cut != nullptr) cut->EndStore();
    }
  } storing{cut};
  SaveContext logged{.ID = ctx.ID, .TerminalID = ctx.TerminalID, .ClientTcpAddress = ctx.ClientTcpAddress, .Log = {}};
  logged.Log = [&](Failure f, const bus::SaveFilesRequest& save, const errors::Error& err) {
    // For terminal T1 and sequence 7 this gives "T1-7", or plain "T1" for a decode failure or with
    // TerminalOnly.
    const std::string who = names == SaveLog::TerminalAndSeq && f != Failure::Unmarshal
                                ? format::Sprintf("%v-%v", ctx.TerminalID, save.SeqNum)
                                : ctx.TerminalID;
    LogFailure(kSaveTexts, f, who, ctx.ClientTcpAddress, err);
  };
  // Starts as success, so it also stands for "no failure yet" in the loop, and an empty `saves`
  // returns success.
  errors::Result<void> first;
  for (auto& s : SaveAll(buz, logged, saves, timeout)) {
    if (s) {
      logger::Debugf("json file saved: %v", s->JsonFilePath);
      continue;
    }
    // Counts every failed save, including one whose body could not be made and which was therefore
    // not logged. If files 1 and 2 of three fail, the counter rises twice and the error of file 1
    // is returned.
    errorCount.Inc({"save"});
    if (first) first = std::unexpected(s.error());
  }
  return first;
}

}  // namespace orvane::bus::fanout
