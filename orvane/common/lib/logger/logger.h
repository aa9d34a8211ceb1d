// The process-wide levelled text logger `Log` and the facade functions that write through it.
//
// Levels: 0 panic, 1 fatal, 2 error, 3 warn (printed "warning"), 4 info (the initial level),
// 5 debug, 6 trace, 7 dump, 8 callreport. Levels 7 and 8 write no lines of their own: they
// enable the annotated dumps and (in the REST service) the caller report. A line is written
// only when its level is not above the current level.
//
// Lines written to a file or pipe are key=value pairs: time, level, msg (left out when empty),
// then func and file when caller reporting is on. A value stays bare when it consists only of
// ASCII letters, digits and - . _ / @ ^ +; otherwise it is double-quoted with backslash escapes.
// On a terminal the line is "LEVEL[time] msg" instead.
//
// Thread safety: every line is written whole under the logger's lock; level and caller
// reporting are atomics, so GetLevel may be called from any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::logger {

enum Level : int {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
  TraceLevel = 6,
  DumpLevel = 7,
  CallReportLevel = 8,
};

// Help text of every command's log-level option.
inline constexpr std::string_view kLevelHelp =
    "Logging level (0-panic, 1-fatal, 2-error, 3-warn, 4-info, 5-debug, 6-trace, 7-dump, 8-callreport)";

// Where lines go. Implementations must accept whole lines from several threads (the logger
// serialises its own calls).
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`; false on failure.
  virtual bool Write(std::string_view data) = 0;
  // True when the output is an interactive terminal.
  virtual bool IsTerminal() const { return false; }
  // The file descriptor behind the writer, or -1.
  virtual int Fd() const { return -1; }
};

// Writes to a file descriptor; closes it on destruction when owned.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, bool owned);
  ~FdWriter() override;
  bool Write(std::string_view data) override;
  bool IsTerminal() const override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  bool owned_;
};

class Logger {
 public:
  Logger();

  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  void SetReportCaller(bool on) { report_caller_.store(on, std::memory_order_relaxed); }
  bool ReportCaller() const { return report_caller_.load(std::memory_order_relaxed); }
  // Replaces the output; the logger keeps the writer alive.
  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> Out() const;
  // What happens after a fatal line; the default ends the process with status 1.
  void SetExitFunc(std::function<void(int)> f);
  // Time source for the stamp (tests); default: the local clock.
  void SetClock(std::function<std::string()> now);

  bool Enabled(int level) const { return level <= GetLevel(); }
  // Writes one line at `level` (0..6); `func` and `file` are reported when caller reporting is on.
  void Write(int level, std::string_view msg, std::string_view func, std::string_view file);
  void Exit(int code);

 private:
  std::atomic<int> level_{InfoLevel};
  std::atomic<bool> report_caller_{false};
  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;
  std::function<void(int)> exit_;
  std::function<std::string()> clock_;
};

// The one process-wide logger.
Logger& Log();

// Local time as "2006-01-02 15:04:05".
std::string TimeStamp();
// Quotes a value of a key=value line when it holds anything but the bare characters.
std::string QuoteValue(std::string_view v);

namespace detail {
void Emit(int level, std::string msg, const char* func);
}  // namespace detail

int GetLevel();
void SetLevel(int level);
std::shared_ptr<Writer> Out();

// Facade. The forms without suffix join print-style, the "ln" forms with blanks, the "f" forms
// format. Trace, Warn and Error forms print error records in their detailed form.
#define ORV_LOG_FACADE(Name, Lvl, Detailed, Joiner)                                         \
  template <class... A>                                                                     \
  void Name(const A&... a) {                                                                \
    if (!Log().Enabled(Lvl)) return;                                                        \
    const std::array<format::Arg, sizeof...(A)> args{format::Arg(a)...};                    \
    detail::Emit(Lvl, format::Joiner(args, Detailed), #Name);                               \
  }
#define ORV_LOG_FACADE_F(Name, Lvl, Detailed)                                               \
  template <class... A>                                                                     \
  void Name(std::string_view f, const A&... a) {                                            \
    if (!Log().Enabled(Lvl)) return;                                                        \
    const std::array<format::Arg, sizeof...(A)> args{format::Arg(a)...};                    \
    detail::Emit(Lvl, format::VFormat(f, args, Detailed), #Name);                           \
  }

ORV_LOG_FACADE(Trace, TraceLevel, true, VPrint)
ORV_LOG_FACADE_F(Tracef, TraceLevel, true)
ORV_LOG_FACADE(Debug, DebugLevel, false, VPrint)
ORV_LOG_FACADE_F(Debugf, DebugLevel, false)
ORV_LOG_FACADE(Info, InfoLevel, false, VPrint)
ORV_LOG_FACADE_F(Infof, InfoLevel, false)
ORV_LOG_FACADE_F(Printf, InfoLevel, false)
ORV_LOG_FACADE(Warn, WarnLevel, true, VPrint)
ORV_LOG_FACADE_F(Warnf, WarnLevel, true)
ORV_LOG_FACADE(Error, ErrorLevel, true, VPrint)
ORV_LOG_FACADE(Errorln, ErrorLevel, true, VPrintln)
ORV_LOG_FACADE_F(Errorf, ErrorLevel, true)

#undef ORV_LOG_FACADE
#undef ORV_LOG_FACADE_F

// Fatal forms write the line (when the level lets fatal lines through, like every other
// level: at level 0 nothing is written), then end the process with status 1.
template <class... A>
void Fatal(const A&... a) {
  if (Log().Enabled(FatalLevel)) {
    const std::array<format::Arg, sizeof...(A)> args{format::Arg(a)...};
    detail::Emit(FatalLevel, format::VPrint(args), "Fatal");
  }
  Log().Exit(1);
}
template <class... A>
void Fatalf(std::string_view f, const A&... a) {
  if (Log().Enabled(FatalLevel)) {
    const std::array<format::Arg, sizeof...(A)> args{format::Arg(a)...};
    detail::Emit(FatalLevel, format::VFormat(f, args), "Fatalf");
  }
  Log().Exit(1);
}
template <class... A>
void Fatalln(const A&... a) {
  if (Log().Enabled(FatalLevel)) {
    const std::array<format::Arg, sizeof...(A)> args{format::Arg(a)...};
    detail::Emit(FatalLevel, format::VPrintln(args), "Fatalln");
  }
  Log().Exit(1);
}

}  // namespace orvane::common::lib::logger
