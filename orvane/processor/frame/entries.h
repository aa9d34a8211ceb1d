// The handler entry points of the subjects: what each pipeline supplies to the frame.
//
// An entry point takes the per-message handler record and the decoded request and returns the
// response, present on every path (failures answer the preset failure acknowledgement and a
// non-empty `Err`, handler.h). A pipeline package binds its own subjects; a service refuses to
// start while any of its subjects is unbound, so nothing runs half wired.
//
// Ownership: an `EntryPoints` is filled before the services start and only read afterwards.
// Thread safety: `Bind` is not synchronised; the readers may run on any thread once binding is
// over. The entry points themselves run concurrently (one call per message).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/processor/frame/handler.h"
#include "orvane/processor/frame/table.h"

namespace orvane::processor::frame {

using FileEntry = std::function<bus::ProcessFileResponse(const ProcessReceiptHandler&, const bus::ProcessFileRequest&)>;
using LegacyEntry =
    std::function<bus::ProcessLegacyFileResponse(const ProcessReceiptHandler&, const bus::ProcessLegacyFileRequest&)>;

class EntryPoints {
 public:
  // Binds the entry point of a subject of the service tables. Fails for a subject no service
  // has, an entry point of the other record kind than the subject's service takes, an empty
  // entry point, or a subject bound already.
  errors::Result<void> Bind(std::string_view subject, FileEntry entry);
  errors::Result<void> Bind(std::string_view subject, LegacyEntry entry);

  // The entry point of a subject; null when unbound or of the other kind.
  const FileEntry* File(std::string_view subject) const;
  const LegacyEntry* Legacy(std::string_view subject) const;
  bool Bound(std::string_view subject) const;
  // The bound subjects in the order of the service tables.
  std::vector<const SubjectRow*> BoundRows() const;
  // Fails naming the first subject of the service that has no entry point.
  errors::Result<void> Complete(Service s) const;

 private:
  errors::Result<void> Check(std::string_view subject, Records kind, bool empty) const;
  std::map<std::string, std::variant<FileEntry, LegacyEntry>, std::less<>> entries_;
};

}  // namespace orvane::processor::frame
