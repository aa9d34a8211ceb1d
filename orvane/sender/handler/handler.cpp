#include "orvane/sender/handler/handler.h"

#include <sys/stat.h>

#include <ctime>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/osfile/osfile.h"

namespace orvane::sender::handler {

namespace bus = ::orvane::bus::bus;
namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace metrics = ::orvane::common::lib::metrics;
namespace osfile = ::orvane::common::lib::osfile;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0655;

// The program-start definition of the counter.
[[maybe_unused]] metrics::Family& kSavedCount = SavedReceiptTypeCount();

// A name part that cannot add, leave or hide a directory level.
bool SafePart(std::string_view s) {
  if (s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool TerminalIDText(std::string_view tid) {
  auto id = codec::NewTerminalIDFromString(tid);
  return id && id->String() == tid;
}

}  // namespace

metrics::Family& SavedReceiptTypeCount() {
  static metrics::Family* f = [] {
    auto r = metrics::Registry::Default().Counter("saved_receipt_type_count", "Saved receipt type count", {"file_type"});
    if (!r) std::abort();  // the one definition of the name: cannot conflict
    return *r;
  }();
  return *f;
}

SaveFileHandler::SaveFileHandler(std::string receipts_tmp_dir)
    : receiptsTmpDir(std::move(receipts_tmp_dir)), now_([] { return std::chrono::system_clock::now(); }) {}

std::shared_ptr<SaveFileHandler> NewSaveFileHandler(std::string dir) {
  return std::make_shared<SaveFileHandler>(std::move(dir));
}

errors::Result<std::string> SaveFileHandler::save2tmp(std::chrono::system_clock::time_point t,
                                                      std::string_view terminal_id, std::uint16_t version,
                                                      std::string_view seq, std::string_view ext,
                                                      std::span<const std::uint8_t> data) const {
  if (!TerminalIDText(terminal_id) || !SafePart(seq) || !SafePart(ext)) {
    const std::string why =
        format::Sprintf("refused file name: terminal id %q, sequence %q, type %q", terminal_id, seq, ext);
    logger::Errorf("%v", why);
    return errors::Errorsf(ErrFileSystem(), "%v", why);
  }
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const std::string rel = format::Sprintf("%v/%02v/%02v/%02v/%02v/%v", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                          tm.tm_hour, tm.tm_min, terminal_id);
  const std::string dir = osfile::JoinPath({receiptsTmpDir, rel});
  const std::string name = format::Sprintf("%v-%04X-%016v.%v", terminal_id, version, seq, ext);
  const std::string path = osfile::JoinPath({dir, name});
  if (!osfile::IsWithin(receiptsTmpDir, path) || osfile::CleanPath(receiptsTmpDir) == osfile::CleanPath(path)) {
    logger::Errorf("refused file path %q outside %q", path, receiptsTmpDir);
    return errors::Errorsf(ErrFileSystem(), "refused file path %q outside %q", path, receiptsTmpDir);
  }

  auto d = osfile::MakeDirs(receiptsTmpDir, rel, kDirMode);
  if (!d) {
    logger::Errorf("failed to create tmp dir %v: %v", dir, d.error());
    return errors::Errorsf(ErrFileSystem(), "failed to create tmp dir %v: %v", dir, d.error());
  }
  if (auto w = osfile::WriteFileAt(*d, name, data, kFileMode); !w) {
    logger::Errorf("failed to save file %v: %v", path, w.error());
    return errors::Errorsf(ErrFileSystem(), "failed to save file %v: %v", path, w.error());
  }
  return path;
}

errors::Result<bus::SavedFilePathsResponse> SaveFileHandler::Handle(const bus::SaveFilesRequest& req) const {
  const auto t = now_();
  if (req.JsonFile.size() != static_cast<std::size_t>(req.JsonFileSize) || req.JsonFileSize < 0) {
    logger::Warnf("json content size mismatch len=%v, size=%v", req.JsonFile.size(), req.JsonFileSize);
  }
  const std::string json_ext = req.TypeName + ".json";
  auto json_path = save2tmp(t, req.TerminalID, req.Version, req.SeqNum, json_ext, req.JsonFile);
  if (!json_path) {
    logger::Warnf("failed to save file of %v-%v: %v", req.TerminalID, req.SeqNum, json_path.error());
    return json_path.error();
  }
  if (!nlohmann::json::accept(req.JsonFile.begin(), req.JsonFile.end())) {
    logger::Errorf("bad json %v %v: %v", req.TerminalID, req.SeqNum, *json_path);
  }
  auto file_path = save2tmp(t, req.TerminalID, req.Version, req.SeqNum, req.TypeName, req.EncryptedFile);
  if (!file_path) {
    logger::Warnf("failed to save file of %v-%v: %v", req.TerminalID, req.SeqNum, file_path.error());
    return file_path.error();
  }
  SavedReceiptTypeCount().Inc({req.TypeName});
  return bus::SavedFilePathsResponse{.JsonFilePath = std::move(*json_path), .EncryptedFilePath = std::move(*file_path)};
}

}  // namespace orvane::sender::handler
