#include "orvane/bus/fanout/fanout.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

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

bool Cut::BeginStore() {
  std::lock_guard l(mu_);
  if (given_) return false;
  ++storing_;
  return true;
}

void Cut::EndStore() {
  std::lock_guard l(mu_);
  if (--storing_ == 0) cv_.notify_all();
}

void Cut::Give() {
  {
    std::lock_guard l(mu_);
    given_ = true;
  }
  source_.request_stop();
}

bool Cut::Given() const {
  std::lock_guard l(mu_);
  return given_;
}

int Cut::Storing() const {
  std::lock_guard l(mu_);
  return storing_;
}

bool Cut::WaitStores(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return storing_ == 0; });
}

errors::Result<pubsub::MessagePtr> CallRaw(pubsub::Bus& buz, std::string_view subject, const bus::CallHeaders& headers,
                                           bus::Bytes body, std::chrono::milliseconds timeout, const FailureLog& log,
                                           std::stop_token stop) {
  if (stop.stop_requested()) return ErrCut();
  auto msg = buz.Message(subject);
  if (!headers.ClientAddr.empty()) msg->AddHeader("client-tcp-addr", headers.ClientAddr);
  msg->AddHeader("id", headers.ID);
  if (!body.empty()) msg->SetBody(std::move(body));
  auto reply = stop.stop_possible() ? msg->CallStoppable(timeout, stop) : msg->Call(timeout);
  if (!reply) {
    if (stop.stop_requested()) return ErrCut();
    if (log) log(Failure::Send, reply.error());
    return reply.error();
  }
  if (const std::string failure = (*reply)->GetHeader("error"); !failure.empty()) {
    errors::Error err(failure);
    if (log) log(Failure::ErrorReply, err);
    return err;
  }
  return reply;
}

pubsub::Tasks& FileTasks() {
  static pubsub::Tasks* tasks = new pubsub::Tasks();  // never destroyed: late threads may still count down
  return *tasks;
}

void RunEach(std::size_t n, const std::function<void(std::size_t)>& work) {
  // Shared with the threads, which count themselves done after their work (the last one wakes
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
    auto started = FileTasks().Go([&work, i, latch, done] {
      work(i);
      done(*latch);
    });
    if (!started) {
      work(i);
      done(*latch);
    }
  }
  std::unique_lock held(latch->mu);
  latch->cv.wait(held, [&] { return latch->left == 0; });
}

errors::Result<bus::FiscalDriveStateInfo> RequestState(pubsub::Bus& buz, std::string_view id,
                                                       std::string_view terminal_id, std::string_view client_addr,
                                                       std::chrono::milliseconds timeout, std::stop_token stop) {
  return Call<bus::FiscalDriveStateInfo>(
      buz, format::Sprintf("fm.info.state.%v", terminal_id), bus::CallHeaders{.ClientAddr = "", .ID = std::string(id)},
      bus::NoBody{}, timeout,
      [&](Failure f, const errors::Error& err) { LogFailure(kStateTexts, f, terminal_id, client_addr, err); },
      std::move(stop));
}

void CheckJson(std::string_view terminal_id, std::string_view seq_num, std::span<const std::uint8_t> json, int size) {
  if (size < 0 || json.size() != static_cast<std::size_t>(size)) {
    logger::Warnf("json content size mismatch len=%v, size=%v", json.size(), size);
  }
  if (!nlohmann::json::accept(json.begin(), json.end())) logger::Errorf("bad json %v %v", terminal_id, seq_num);
}

std::vector<errors::Result<bus::SavedFilePathsResponse>> SaveAll(pubsub::Bus& buz, const SaveContext& ctx,
                                                                 std::span<const bus::SaveFilesRequest> saves,
                                                                 std::chrono::milliseconds timeout) {
  const bus::CallHeaders headers{.ClientAddr = ctx.ClientTcpAddress, .ID = ctx.ID};
  return RunAll(saves, [&](const bus::SaveFilesRequest& save) {
    return Call<bus::SavedFilePathsResponse>(buz, "sender.file.save", headers, save, timeout,
                                             [&](Failure f, const errors::Error& err) {
                                               if (ctx.Log) ctx.Log(f, save, err);
                                             });
  });
}

errors::Result<void> Store(pubsub::Bus& buz, const SaveContext& ctx, SaveLog names,
                           std::span<const bus::SaveFilesRequest> saves, std::chrono::milliseconds timeout,
                           metrics::Family& errorCount, Cut* cut) {
  if (cut != nullptr && !cut->BeginStore()) return ErrCut();
  struct Storing {
    Cut* cut;
    ~Storing() {
      if (cut != nullptr) cut->EndStore();
    }
  } storing{cut};
  SaveContext logged{.ID = ctx.ID, .TerminalID = ctx.TerminalID, .ClientTcpAddress = ctx.ClientTcpAddress, .Log = {}};
  logged.Log = [&](Failure f, const bus::SaveFilesRequest& save, const errors::Error& err) {
    const std::string who = names == SaveLog::TerminalAndSeq && f != Failure::Unmarshal
                                ? format::Sprintf("%v-%v", ctx.TerminalID, save.SeqNum)
                                : ctx.TerminalID;
    LogFailure(kSaveTexts, f, who, ctx.ClientTcpAddress, err);
  };
  errors::Result<void> first;
  for (auto& s : SaveAll(buz, logged, saves, timeout)) {
    if (s) {
      logger::Debugf("json file saved: %v", s->JsonFilePath);
      continue;
    }
    errorCount.Inc({"save"});
    if (first) first = std::unexpected(s.error());
  }
  return first;
}

}  // namespace orvane::bus::fanout
