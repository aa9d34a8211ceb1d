#include "orvane/sender/handler/handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <mutex>
#include <source_location>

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

// How many names one pair may try: its own and up to 999 with a number.
constexpr int kMaxNames = 1000;

// The two names of a pair.
struct Names {
  Names(std::string_view stem, std::string_view type)
      : Json(format::Sprintf("%v.%v.json", stem, type)), File(format::Sprintf("%v.%v", stem, type)) {}
  std::string Json, File;
};

// Whether a link failed because the name exists.
bool Taken(const errors::Error& err) {
  std::shared_ptr<const osfile::PathError> pe;
  return errors::As(err, pe) && pe->Errno() == EEXIST;
}

// A storing failure: logged at error level as "<what> <path>: <error>" and returned with the same
// text as context of a "file system error" made at the caller's site.
errors::Error Failed(std::string_view what, std::string_view at, const errors::Error& err,
                     std::source_location loc = std::source_location::current()) {
  logger::Errorf("%v %v: %v", what, at, err);
  return errors::Errorsfl(ErrFileSystem(), loc, "%v %v: %v", what, at, err);
}

// One pair to store in its directory.
struct Pair {
  const osfile::Dir& D;
  std::string_view Stem, Type;
  std::span<const std::uint8_t> JsonBytes, FileBytes;

  struct Placed {
    bus::SavedFilePathsResponse Paths;
    int N = 1;            // 1: the pair's own name, n: "-n"
    bool Resend = false;  // the device file was stored already
  };
  struct Failure {
    std::string At;  // the path
    errors::Error Err;
  };

  // The first name whose device file is this one (a resend) or whose two names are free (a
  // document of the same bytes without its device file counts as free). With `json_new` and
  // `file_new` the missing files are linked there; without them (a look before writing) a name
  // that needs a link ends the look with `N` 0. A name taken between the look and the link (by
  // another process) is looked at again.
  std::expected<Placed, Failure> Place(osfile::NewFile* json_new, osfile::NewFile* file_new) const {
    int n = 1;
    for (int looks = 0; looks < 2 * kMaxNames && n <= kMaxNames; ++looks) {
      const Names names = n == 1 ? Names(Stem, Type) : Names(format::Sprintf("%v-%v", Stem, n), Type);
      Placed placed{.Paths = {.JsonFilePath = osfile::JoinPath({D.Path(), names.Json}),
                              .EncryptedFilePath = osfile::JoinPath({D.Path(), names.File})},
                    .N = n};
      const std::string& json_path = placed.Paths.JsonFilePath;
      const std::string& file_path = placed.Paths.EncryptedFilePath;
      // Links `f` as `name` unless there is nothing to link with; false when it must be looked
      // at again.
      const auto link = [&](osfile::NewFile& f, const std::string& name,
                            const std::string& at) -> std::expected<bool, Failure> {
        if (auto l = f.LinkAs(name); !l) {
          if (Taken(l.error())) return false;
          return std::unexpected(Failure{at, l.error()});
        }
        return true;
      };

      auto file_holds = osfile::CompareAt(D, names.File, FileBytes);
      if (!file_holds) return std::unexpected(Failure{file_path, file_holds.error()});
      if (*file_holds == osfile::Holds::Different) {
        ++n;
        continue;
      }
      auto json_holds = osfile::CompareAt(D, names.Json, JsonBytes);
      if (!json_holds) return std::unexpected(Failure{json_path, json_holds.error()});
      if (*file_holds == osfile::Holds::Same) {
        placed.Resend = true;
        if (*json_holds == osfile::Holds::Nothing) {
          if (json_new == nullptr) return Placed{.N = 0};
          auto linked = link(*json_new, names.Json, json_path);
          if (!linked) return std::unexpected(linked.error());
          if (!*linked) continue;
        }
        return placed;
      }
      if (*json_holds == osfile::Holds::Different) {  // a document without its device file
        ++n;
        continue;
      }
      if (json_new == nullptr || file_new == nullptr) return Placed{.N = 0};
      if (*json_holds == osfile::Holds::Nothing) {
        auto linked = link(*json_new, names.Json, json_path);
        if (!linked) return std::unexpected(linked.error());
        if (!*linked) continue;
      }
      auto linked = link(*file_new, names.File, file_path);
      if (!linked) return std::unexpected(linked.error());
      if (!*linked) continue;
      return placed;
    }
    return std::unexpected(Failure{osfile::JoinPath({D.Path(), Names(Stem, Type).File}),
                                   errors::Errorf("no free name: %v names are taken", kMaxNames)});
  }
};

// The context of a save refused because the saver is stopping.
const errors::ErrorFactory ErrStopping = errors::ErrorMessage("the file saver is stopping");

// Names are chosen and linked one save at a time, for every handler of the process.
std::mutex& NamesMu() {
  static std::mutex mu;
  return mu;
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

SaveFileHandler::SaveFileHandler(std::string receipts_tmp_dir, osfile::Env& env)
    : receiptsTmpDir(std::move(receipts_tmp_dir)),
      now_([] { return std::chrono::system_clock::now(); }),
      env_(&env),
      syncs_(std::make_shared<osfile::DirSyncs>(env)) {}

std::shared_ptr<SaveFileHandler> NewSaveFileHandler(std::string dir) {
  return std::make_shared<SaveFileHandler>(std::move(dir));
}

errors::Result<bus::SavedFilePathsResponse> SaveFileHandler::save2tmp(
    std::chrono::system_clock::time_point t, std::string_view terminal_id, std::uint16_t version, std::string_view seq,
    std::string_view type, std::span<const std::uint8_t> json, std::span<const std::uint8_t> file) const {
  const std::string json_type = std::string(type) + ".json";
  if (!TerminalIDText(terminal_id) || !SafePart(seq) || !SafePart(json_type)) {
    const std::string why =
        format::Sprintf("refused file name: terminal id %q, sequence %q, type %q", terminal_id, seq, type);
    logger::Errorf("%v", why);
    return errors::Errorsf(ErrFileSystem(), "%v", why);
  }
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const std::string rel = format::Sprintf("%v/%02v/%02v/%02v/%02v/%v", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                          tm.tm_hour, tm.tm_min, terminal_id);
  const std::string dir = osfile::JoinPath({receiptsTmpDir, rel});
  const std::string stem = format::Sprintf("%v-%04X-%016v", terminal_id, version, seq);
  const Names first(stem, type);
  const std::string path = osfile::JoinPath({dir, first.Json});
  const std::string file_path = osfile::JoinPath({dir, first.File});
  if (!osfile::IsWithin(receiptsTmpDir, path) || osfile::CleanPath(receiptsTmpDir) == osfile::CleanPath(path)) {
    logger::Errorf("refused file path %q outside %q", path, receiptsTmpDir);
    return errors::Errorsf(ErrFileSystem(), "refused file path %q outside %q", path, receiptsTmpDir);
  }
  // Between the steps of a save: whether it may go on.
  const auto going = [&]() -> errors::Result<void> {
    if (stopped_->load()) return Failed("failed to save file", path, ErrStopping());
    return {};
  };
  TRY(going());
  auto d = osfile::MakeDirs(receiptsTmpDir, rel, kDirMode, syncs_.get());
  if (!d) return Failed("failed to create tmp dir", dir, d.error());
  // The directory's sync waits for this save (shared with the saves landing there with it).
  auto stake = syncs_->Expect(*d);
  if (!stake) return Failed("failed to create tmp dir", dir, stake.error());
  const Pair pair{*d, stem, type, json, file};

  // Where the pair went (or already was); its names are durable once the directory is synced.
  auto placed = [&]() -> errors::Result<Pair::Placed> {
    // A resend of a stored pair writes nothing: stored files are never removed, so what this
    // look finds stays true.
    if (auto look = pair.Place(nullptr, nullptr); look && look->Resend) return *look;
    TRY(going());
    // The hidden names go when these do, on every path.
    auto json_new = osfile::NewFile::Write(*d, json, kFileMode, *env_);
    if (!json_new) return Failed("failed to save file", path, json_new.error());
    TRY(going());
    auto file_new = osfile::NewFile::Write(*d, file, kFileMode, *env_);
    if (!file_new) return Failed("failed to save file", file_path, file_new.error());
    // Both flushed before either is linked (the two share the journal's commit).
    if (auto f = json_new->Flush(); !f) return Failed("failed to save file", path, f.error());
    if (auto f = file_new->Flush(); !f) return Failed("failed to save file", file_path, f.error());
    TRY(going());
    std::lock_guard lock(NamesMu());
    auto linked = pair.Place(&*json_new, &*file_new);
    if (!linked) return Failed("failed to save file", linked.error().At, linked.error().Err);
    return *linked;
  }();
  if (!placed) return placed.error();
  if (auto synced = syncs_->Sync(*d, &*stake); !synced) {
    return Failed("failed to save file", placed->Paths.EncryptedFilePath, synced.error());
  }
  if (placed->Resend) {
    logger::Infof("file %v is stored already: kept as it is", placed->Paths.EncryptedFilePath);
  } else if (placed->N > 1) {
    logger::Warnf("name %v is taken by a different file: stored %v beside it", file_path,
                  placed->Paths.EncryptedFilePath);
  }
  return placed->Paths;
}

int SaveFileHandler::SweepHidden(int max_dirs) const {
  auto root = osfile::OpenDir(receiptsTmpDir);
  if (!root) {
    std::shared_ptr<const osfile::PathError> pe;
    if (!errors::As(root.error(), pe) || pe->Errno() != ENOENT) {
      logger::Warnf("failed to sweep hidden files in %v: %v", receiptsTmpDir, root.error());
    }
    return 0;
  }
  int budget = max_dirs;
  bool cut = false;  // a directory was left for want of budget
  int swept = 0;
  // Levels 1 to 5 are the year, month, day, hour and minute (digits only: "errors" and the
  // like are not the saver's), level 6 the terminal ids, whose directories hold the files.
  const auto walk = [&](auto& self, const osfile::Dir& at, int level) -> void {
    if (level == 6) {
      auto removed = osfile::RemoveStaleNewFiles(at, *env_);
      if (!removed) {
        logger::Warnf("failed to sweep hidden files in %v: %v", at.Path(), removed.error());
        return;
      }
      if (!removed->empty()) {
        swept += static_cast<int>(removed->size());
        logger::Infof("swept %v hidden files of ended processes from %v", removed->size(), at.Path());
      }
      return;
    }
    auto entries = osfile::ListDir(at);
    if (!entries) {
      logger::Warnf("failed to sweep hidden files in %v: %v", at.Path(), entries.error());
      return;
    }
    std::vector<std::string> names;
    for (const auto& e : *entries) {
      const bool digits = !e.Name.empty() && e.Name.find_first_not_of("0123456789") == std::string::npos;
      if (e.IsDir && (digits || level == 5)) names.push_back(e.Name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a > b;  // the newest first
    });
    for (const auto& name : names) {
      if (budget <= 0) {
        cut = true;
        return;
      }
      --budget;
      auto next = osfile::OpenDirAt(at, name);
      if (!next) {
        logger::Warnf("failed to sweep hidden files in %v: %v", osfile::JoinPath({at.Path(), name}), next.error());
        continue;
      }
      self(self, *next, level + 1);
    }
  };
  walk(walk, *root, 0);
  if (cut) {
    logger::Infof("hidden files swept from the newest %v directories of %v only", max_dirs, receiptsTmpDir);
  }
  return swept;
}

errors::Result<bus::SavedFilePathsResponse> SaveFileHandler::Handle(const bus::SaveFilesRequest& req) const {
  const auto t = now_();
  if (req.JsonFile.size() != static_cast<std::size_t>(req.JsonFileSize) || req.JsonFileSize < 0) {
    logger::Warnf("json content size mismatch len=%v, size=%v", req.JsonFile.size(), req.JsonFileSize);
  }
  auto saved = save2tmp(t, req.TerminalID, req.Version, req.SeqNum, req.TypeName, req.JsonFile, req.EncryptedFile);
  if (!saved) {
    logger::Warnf("failed to save file of %v-%v: %v", req.TerminalID, req.SeqNum, saved.error());
    return saved.error();
  }
  if (!nlohmann::json::accept(req.JsonFile.begin(), req.JsonFile.end())) {
    logger::Errorf("bad json %v %v: %v", req.TerminalID, req.SeqNum, saved->JsonFilePath);
  }
  SavedReceiptTypeCount().Inc({req.TypeName});
  return saved;
}

}  // namespace orvane::sender::handler
