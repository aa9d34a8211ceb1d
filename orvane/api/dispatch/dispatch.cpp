/*
 * Holds the parts of a request's per-file work that need no template: the shared thread set, the
 * notice for a file without processor, the check of processed JSON and the storing of files.
 * SaveAll runs its bus requests through InParallel and Request, waits for all of them, and only
 * then counts the failures and picks the error to return. CheckJson and PublishUnrouted return
 * nothing, so what they find does not stop the caller.
 */
#include "orvane/api/dispatch/dispatch.h"

#include <nlohmann/json.hpp>

#include "orvane/common/lib/format/format.h"

namespace orvane::api::dispatch {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;

pubsub::Tasks& FileTasks() {
  static pubsub::Tasks* tasks = new pubsub::Tasks();  // never destroyed: late threads may still count down
  return *tasks;
}

void PublishUnrouted(pubsub::Bus& buz, const Device& device, std::string_view text) {
  const auto colon = device.Address.find(':');
  if (colon == std::string::npos) return;
  auto m = buz.Message("ip.stats");
  m->AddHeader("ip-addr", std::string_view(device.Address).substr(0, colon))
      .AddHeader("terminal-id", device.TerminalID)
      .AddHeader("closed-by", "bad-file-type-version")
      .AddHeader("error", text);
  (void)m->Send();
}

void CheckJson(std::string_view terminalID, std::string_view seqNum, std::span<const std::uint8_t> json, int size) {
  // The sign is tested first because a negative int cast to size_t would become a huge length.
  if (size < 0 || json.size() != static_cast<std::size_t>(size)) {
    logger::Warnf("json content size mismatch len=%v, size=%v", json.size(), size);
  }
  // accept checks the syntax without building a document and without throwing on bad input.
  if (!nlohmann::json::accept(json.begin(), json.end())) logger::Errorf("bad json %v %v", terminalID, seqNum);
}

errors::Result<void> SaveAll(pubsub::Bus& buz, const Device& device, std::string_view id,
                             std::chrono::milliseconds timeout, const std::vector<bus::SaveFilesRequest>& files,
                             SaveLog names, metrics::Family& errorCount) {
  const bus::CallHeaders headers{.ClientAddr = device.Address, .ID = std::string(id)};
  // The lambda may capture by reference because InParallel returns only after each work has ended.
  auto saved = InParallel<bus::SavedFilePathsResponse>(
      files.size(), [&](std::size_t i) -> errors::Result<bus::SavedFilePathsResponse> {
        auto paths = Request<bus::SavedFilePathsResponse>(buz, "sender.file.save", headers, files[i], timeout);
        if (paths) return std::move(*paths);
        const std::string who = names == SaveLog::TerminalAndSeq
                                    ? format::Sprintf("%v-%v", device.TerminalID, files[i].SeqNum)
                                    : device.TerminalID;
        switch (paths.error().step) {
          case Step::Call:
            logger::Warnf("failed to send save file request for %v from %v: %v", who, device.Address,
                          paths.error().err);
            break;
          case Step::Reply:
            logger::Warnf("error from process save file for %v from %v: %v", who, device.Address, paths.error().err);
            break;
          case Step::Decode:
            logger::Warnf("failed to unmarshal save file response for %v from %v: %v", device.TerminalID,
                          device.Address, paths.error().err);
            break;
        }
        return paths.error().err;
      });
  errors::Result<void> first;
  for (auto& s : saved) {
    if (s) {
      logger::Debugf("json file saved: %v", s->JsonFilePath);
      continue;
    }
    errorCount.Inc({"save"});
    // An expected without error tests true, so this assignment happens once: if files 1 and 3 of
    // four fail, the counter grows by 2 and the error of file 1 is returned.
    if (first) first = std::unexpected(s.error());
  }
  return first;
}

}  // namespace orvane::api::dispatch
