/*
 * Turns a level and a message into one text line and hands it to the current output. The facade
 * functions reach it through `detail::Emit`, which adds the caller's name and passes everything to
 * `Logger::Write` on the process-wide logger. One mutex guards the output, clock and exit function
 * and is held for the whole of a write, so lines cannot mix and the output cannot be swapped
 * halfway through one.
 */
#include "orvane/common/lib/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace orvane::common::lib::logger {

FdWriter::FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

// `write` may take only part of the data, so the loop drops what was accepted and goes on with the
// rest; a call interrupted by a signal is repeated.
bool FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FdWriter::IsTerminal() const { return ::isatty(fd_) == 1; }

std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A single character outside the bare set quotes the whole value: `a/b_1` stays as it is, `a b` is
// quoted.
std::string QuoteValue(std::string_view v) {
  for (char c : v) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!bare) return format::Quote(v);
  }
  return std::string(v);
}

Logger::Logger() : out_(std::make_shared<FdWriter>(2, false)), exit_([](int code) { std::exit(code); }) {}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

// The returned pointer shares ownership, so the writer stays alive for the caller even if
// SetOutput replaces it meanwhile.
std::shared_ptr<Writer> Logger::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

void Logger::SetExitFunc(std::function<void(int)> f) {
  std::lock_guard lock(mu_);
  exit_ = std::move(f);
}

void Logger::SetClock(std::function<std::string()> now) {
  std::lock_guard lock(mu_);
  clock_ = std::move(now);
}

void Logger::Exit(int code) {
  std::function<void(int)> f;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but called after its release: an exit function that logs would
    // otherwise block on the same mutex.
    f = exit_;
  }
  f(code);
}

namespace {

const char* LevelName(int level) {
  switch (level) {
    case PanicLevel: return "panic";
    case FatalLevel: return "fatal";
    case ErrorLevel: return "error";
    case WarnLevel: return "warning";
    case InfoLevel: return "info";
    case DebugLevel: return "debug";
    default: return "trace";
  }
}

}  // namespace

// Does not test the level itself; callers check `Enabled` first. The clock and the writer run
// under the lock, so neither may call back into this logger.
void Logger::Write(int level, std::string_view msg, std::string_view func, std::string_view file) {
  std::lock_guard lock(mu_);
  const std::string ts = clock_ ? clock_() : TimeStamp();
  std::string line;
  line.reserve(msg.size() + 64);
  const bool caller = report_caller_.load(std::memory_order_relaxed);
  if (out_->IsTerminal()) {
    std::string name = LevelName(level);
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Four letters keep the column even: "warning" becomes WARN, "debug" becomes DEBU.
    line += name.substr(0, 4);
    line += "[" + ts + "]";
    if (caller) {
      line += std::string(func) + "() " + std::string(file);
    }
    line += " ";
    line += msg;
  } else {
    line += "time=";
    line += QuoteValue(ts);
    line += " level=";
    line += LevelName(level);
    if (!msg.empty()) {
      line += " msg=";
      line += QuoteValue(msg);
    }
    if (caller) {
      line += " func=";
      line += QuoteValue(func);
      line += " file=";
      line += QuoteValue(file);
    }
  }
  line.push_back('\n');
  if (!out_->Write(line)) {
    // Goes straight to stderr, since logging the failure would need the lock already held here.
    std::fprintf(stderr, "Failed to write to log, %s\n", std::strerror(errno));
  }
}

Logger& Log() {
  static Logger* log = new Logger();  // never destroyed: lines may be written during exit
  return *log;
}

namespace detail {

void Emit(int level, std::string msg, const char* func) {
  // The reported caller is the facade function of this package, as the logger sees it.
  std::string f = "orvane/common/lib/logger.";
  f += func;
  // File and line are those of this function, so they are the same for every facade call and only
  // `func` differs.
  std::string file = __FILE__;
  file += ":";
  file += std::to_string(__LINE__);
  Log().Write(level, msg, f, file);
}

}  // namespace detail

int GetLevel() { return Log().GetLevel(); }
void SetLevel(int level) { Log().SetLevel(level); }
std::shared_ptr<Writer> Out() { return Log().Out(); }

}  // namespace orvane::common::lib::logger
