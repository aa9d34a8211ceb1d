/*
 * Builds a report's text and writes it to a new file below the errors directory. `Handle` first
 * cleans and checks the path, then has the directories made, and `CreateAt` creates the file
 * relative to the opened directory. Errors from those steps go back to the caller as they are,
 * which lets it tell a taken path from other failures by errno.
 */
#include "orvane/errors/handler/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/osfile/osfile.h"

namespace orvane::errors::handler {

namespace errors = ::orvane::common::lib::errors;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace osfile = ::orvane::common::lib::osfile;

namespace {
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0444;

errors::Error Fail(std::string op, std::string path, int err) {
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = std::make_shared<osfile::PathError>(std::move(op), std::move(path), err);
  return errors::Error(std::move(info));
}

// Creates the file `name` of `dir` with `mode` and writes `data`; an entry of that name, of any
// kind, fails with EEXIST and stays as it is (O_EXCL: neither replaced nor followed, whatever
// the process's rights). A file this call made and could not fill is removed again.
errors::Result<void> CreateAt(const osfile::Dir& dir, const std::string& name, std::span<const std::uint8_t> data,
                              mode_t mode) {
  const std::string path = osfile::JoinPath({dir.Path(), name});
  // Opening by name relative to the descriptor avoids resolving the directory path again, so a
  // directory swapped for a link after `MakeDirs` does not redirect the file.
  const int fd = ::openat(dir.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open", path, errno);
  std::size_t done = 0;
  int err = 0;
  const char* op = "write";
  while (done < data.size()) {
    // A write may take only part: if 60 of 100 bytes are accepted, the next round starts at offset
    // 60 with 40 left.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The close runs even after a failed write, but then the write's error is kept as the first
  // cause.
  if (::close(fd) != 0 && errno != EINTR && err == 0) {
    err = errno;
    op = "close";
  }
  // A partial file left here would hold the name, and a later report for the same path would fail
  // with EEXIST.
  if (err != 0) {
    ::unlinkat(dir.Fd(), name.c_str(), 0);
    return Fail(op, path, err);
  }
  return {};
}
}  // namespace

SaveErrorHandler NewSaveErrorHandler(std::string dir) { return SaveErrorHandler(std::move(dir)); }

std::string SaveErrorHandler::Report(std::string_view client_addr, const std::vector<std::string>& errs,
                                     std::span<const std::uint8_t> body) {
  std::string text = format::Sprintf("CLIENT-TCP-ADDRESS: %v\n", client_addr);
  for (const auto& e : errs) text += format::Sprintf("ERROR: %v\n", e);
  text += "\n\n";
  // Appended without formatting, so NUL and non-UTF-8 bytes are kept.
  text.append(body.begin(), body.end());
  return text;
}

errors::Result<void> SaveErrorHandler::Handle(std::string_view trace_file_path, std::string_view client_addr,
                                              const std::vector<std::string>& errs,
                                              std::span<const std::uint8_t> body) const {
  const std::string text = Report(client_addr, errs, body);
  const std::string full = osfile::JoinPath({dir, trace_file_path});
  const std::string rel = osfile::CleanPath(trace_file_path);
  // Refused before any directory is made: "." names no file, and "../outside/y.txt" would climb
  // out.
  if (rel == "." || rel[0] == '/' || rel == ".." || rel.starts_with("../") || !osfile::IsWithin(dir, full)) {
    return errors::Errorf("trace file path %q is outside the errors directory", trace_file_path);
  }
  // "2024/03/x.txt" splits into "2024/03" and "x.txt"; a bare "x.txt" leaves `rel_dir` empty and
  // goes directly into `dir`.
  const auto slash = rel.rfind('/');
  const std::string rel_dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);

  logger::Tracef("create dir %v", osfile::JoinPath({dir, rel_dir}));
  // Directories made here stay even if creating the file then fails.
  auto d = TRY(osfile::MakeDirs(dir, rel_dir, kDirMode));
  logger::Tracef("create file %v", full);
  TRY(CreateAt(d, name, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, kFileMode));
  return {};
}

}  // namespace orvane::errors::handler
