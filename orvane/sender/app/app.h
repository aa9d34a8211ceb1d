// The file saver service: answers "sender.file.save" (a BSON `SaveFilesRequest`) by storing
// the device file and its JSON document with its `SaveFileHandler` and replying with the two
// paths (`SavedFilePathsResponse`); a failure is replied as the "error" header only ("file
// system error" for any storing failure, the decode error's text for a body that does not
// decode).
//
// The run, the metrics endpoint and the rest of the settings are the bus runner's
// (orvane/bus/runner).
//
// `Run` first sweeps the hidden files that ended processes left in the storage tree
// (`SaveFileHandler::SweepHidden`). When the interrupt comes it unsubscribes, lets the saves it
// took end as usual (a request may already have others of its files stored), then stops its
// handler (`SaveFileHandler::Stop`: a save asked of it later fails before writing anything) and
// returns once no request of its runs any more, so none is left to leave a hidden file behind
// when the process ends. A stopped handler stays stopped.
//
// Ownership: the requests hold their own share of `Buz`, `SaveFileHandler` and `SavedHandler`;
// a request delivered after `Run` returned uses nothing of the App (and writes nothing).
// Thread safety: `Run` reads the settings on its own thread; with `UseTasks` requests are
// handled concurrently, so `SavedHandler` must allow concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/runner/runner.h"
#include "orvane/sender/handler/handler.h"

namespace orvane::sender::app {

namespace pubsub = ::orvane::bus::pubsub;

struct App : ::orvane::bus::runner::Settings {
  std::chrono::milliseconds MessageProcessDeadline{0};  // not read
  std::shared_ptr<handler::SaveFileHandler> SaveFileHandler;
  // Called after each successful save, before the reply goes out, with the stored device
  // file's path and the JSON document; optional.
  std::function<void(const std::string&, const std::vector<std::uint8_t>&)> SavedHandler;

  // Serves until the interrupt.
  void Run();

  void senderFileSaveMsg(const pubsub::MessagePtr& m) const;
};

}  // namespace orvane::sender::app
