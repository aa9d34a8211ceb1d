/*
 * Copies an APDU trace log line by line and adds, below the answer to a known command, the
 * command's name and its decoded record. Add registers the command; Run opens the files and hands
 * their descriptors to processLog, which pulls lines from lineReader, writes through bufferedOut
 * and keeps one pending command. To spot commands and answers, find tries the quotes of a line
 * with scanMessage and a shape test. logAPDURequest then replays the logged answer to the applet
 * client, so decoding needs no device. Both stream classes keep their error until processLog asks
 * for it after the loop.
 */
#include "quorvel/cmd/devtool/apdu_log_parser/apdu_log_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/format/format.h"
#include "quorvel/cmd/command/command.h"

namespace quorvel::cmd::devtool::apdu_log_parser {
namespace {

namespace applet0400 = ::orvane::common::lib::applet::applet0400;
namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace types = ::orvane::common::lib::applet::applet0400::types;

using Bytes = std::vector<std::uint8_t>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hex runs of a quoted arrow message starting at `at` (the opening quote): the lengths of
// the runs and the text from the first run to the last, when the runs end at the closing
// quote. One pass; stops at the first character that is neither hex nor white space.
struct Runs {
  std::vector<std::size_t> Lengths;
  std::string_view Text;
};

std::optional<Runs> scanMessage(std::string_view line, std::size_t at) {
  // The quote, the arrow and at least one more character must fit, which also keeps the reads up
  // to at + 3 inside the line.
  if (at + 3 >= line.size() || line[at] != '"') return std::nullopt;
  const std::string_view arrow = line.substr(at + 1, 2);
  if (arrow != "<<" && arrow != ">>") return std::nullopt;
  std::size_t i = at + 3;
  if (i >= line.size() || !isSpace(line[i])) return std::nullopt;
  while (i < line.size() && isSpace(line[i])) ++i;
  const std::size_t start = i;
  Runs r;
  // Each turn takes one hex run and the white space after it. The message << 0400 9000 gives
  // lengths 4 and 4 and the text 0400 9000, inner blank included. White space just before the
  // closing quote fails the match, since an empty run is refused.
  for (;;) {
    const std::size_t run = i;
    while (i < line.size() && isHex(line[i])) ++i;
    if (i == run) return std::nullopt;  // white space not followed by hex
    r.Lengths.push_back(i - run);
    if (i < line.size() && line[i] == '"') {
      r.Text = line.substr(start, i - start);
      return r;
    }
    if (i >= line.size() || !isSpace(line[i])) return std::nullopt;
    while (i < line.size() && isSpace(line[i])) ++i;
  }
}

// Runs after the fifth are free: 00 17 00 00 44 AABB 00 has lengths 2 2 2 2 2 4 2 and passes,
// while 00 17 00 00 444 AA fails on its fifth run.
bool commandShape(const Runs& r) {
  if (r.Lengths.size() < 4) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (r.Lengths[k] != 2) return false;
  }
  return r.Lengths.size() == 4 || r.Lengths[4] == 2;
}

// back() needs a non-empty list; scanMessage ensures it by storing a run before it can return a
// result.
bool answerShape(const Runs& r) { return r.Lengths.back() == 4; }

// After a failed try the search goes on at the next quote, so a closing quote is also tried as an
// opening one. No scan runs past a quote, so the tries together walk the line about once. The
// result is a view into the line and must not outlive its text.
template <class Shape>
std::optional<std::string_view> find(std::string_view line, Shape shape) {
  for (std::size_t at = line.find('"'); at != std::string_view::npos; at = line.find('"', at + 1)) {
    if (auto r = scanMessage(line, at); r && shape(*r)) return r->Text;
  }
  return std::nullopt;
}

// The bytes of a hex text with its white space removed; on a fault, reports it on standard
// error after `what` and keeps the bytes decoded before it.
Bytes decodeLoose(std::string_view text, const char* what) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (!isSpace(c)) digits += c;
  }
  auto whole = codec::DecodeHex(digits);
  if (whole) return std::move(*whole);
  std::fputs(format::Sprintf("%s %v\n", what, whole.error()).c_str(), stderr);
  Bytes b;
  // Keeps whole pairs and drops an unpaired last digit: 040 9000 becomes the seven digits 0409000
  // and yields 04 09 00.
  for (std::size_t i = 0; i + 1 < digits.size() && isHex(digits[i]) && isHex(digits[i + 1]); i += 2) {
    b.push_back(codec::DecodeHex(std::string_view(digits).substr(i, 2)).value().front());
  }
  return b;
}

// The JSON text of a record and a line end.
template <class T>
std::string jsonLine(const T& v) {
  // The replace handler substitutes invalid UTF-8 instead of throwing. Any std::exception still
  // thrown becomes the text of the line, so one bad record does not stop the report.
  try {
    return types::JSON(v).dump(2, ' ', false, types::JSON::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return std::string(e.what()) + "\n";
  }
}

// A failed call gives no text, so an answer of 6A82 leaves the heading alone in the report.
template <class T>
std::string recordOf(const errors::Result<T>& r) {
  return r ? jsonLine(*r) : std::string();
}

// Selects the client method that decodes the answer; None marks commands reported by their heading
// alone.
enum class Call {
  None,
  Version,
  Info,
  FiscalMemoryInfo,
  ZReportsIndexes,
  ZReportInfo,
  ZReportFile,
  ReceiptInfo,
  ReceiptFile,
  RegisterReceipt,
};

struct Row {
  std::uint8_t Ins;
  // An int, so that -1 lies outside the byte values 0 to 255 and cannot equal a logged P1.
  int P1;  // -1: any
  const char* Heading;
  Call Op;
};

// Searched from the top and the first match wins, so a row with P1 -1 placed above a specific row
// of the same Ins would hide it. Ins 0x00 with P1 0x04 fits no row and gets no heading.
constexpr Row kNames[] = {
    {0x00, 0x00, "---INS_GET_INFO.GET_VERSION---", Call::Version},
    {0x00, 0x01, "---INS_GET_INFO.GET_INFO---", Call::Info},
    {0x00, 0x02, "---INS_GET_INFO.GET_FISCAL_MEMORY_INFO---", Call::FiscalMemoryInfo},
    {0x00, 0x03, "---INS_GET_INFO.GET_UNACKNOWLEDGED_ZREPORTS_INDEXES---", Call::ZReportsIndexes},
    {0x01, -1, "---INS_GET_ZREPORT_INFO---", Call::ZReportInfo},
    {0x02, -1, "---INS_GET_ZREPORT_FILE---", Call::ZReportFile},
    {0x03, 0x00, "---INS_ZREPORT.ZREPORT_OPEN---", Call::None},
    {0x03, 0x01, "---INS_ZREPORT.ZREPORT_CLOSE---", Call::None},
    {0x05, -1, "---INS_GET_RECEIPT_INFO---", Call::ReceiptInfo},
    {0x06, -1, "---INS_GET_RECEIPT_FILE---", Call::ReceiptFile},
    {0x09, -1, "---INS_ACK---", Call::None},
    {0x0B, -1, "---INS_SIGNED_CHALLENGE_AUTH---", Call::None},
    {0x0C, 0x00, "---INS_POS.POS_LOCK---", Call::None},
    {0x0C, 0x01, "---INS_POS.POS_CHALLENGE---", Call::None},
    {0x0C, 0x02, "---INS_POS.POS_AUTH---", Call::None},
    {0x11, -1, "---INS_SYNC---", Call::None},
    {0x13, -1, "---INS_SWITCH_MODE---", Call::None},
    {0x17, 0x00, "---INS_RECEIPT.RECEIPT_REGISTER---", Call::RegisterReceipt},
    {0x18, -1, "---INS_INITIALIZE_PROD_MODE---", Call::None},
};

// Output through a 4096-byte buffer; the first write failure sticks and is returned by Flush.
class bufferedOut {
 public:
  explicit bufferedOut(int fd) : fd_(fd) { buf_.reserve(kSize); }
  // Text that would overflow the buffer first forces out what is held, which keeps the output in
  // order. With 4000 bytes held, 200 more would make 4200, over 4096: the 4000 go out and the 200
  // are kept. A piece of 4096 bytes or more that does not fit skips the buffer.
  void Write(std::string_view s) {
    if (!err_.IsNil()) return;
    if (buf_.size() + s.size() > kSize) {
      drain();
      if (s.size() >= kSize) {
        writeAll(s);
        return;
      }
    }
    buf_.append(s);
  }
  // No destructor writes the rest, so this must be the last call, or buffered text is lost.
  errors::Result<void> Flush() {
    drain();
    if (!err_.IsNil()) return err_;
    return {};
  }

 private:
  static constexpr std::size_t kSize = 4096;
  void drain() {
    if (!buf_.empty()) writeAll(buf_);
    buf_.clear();
  }
  void writeAll(std::string_view s) {
    // write may take only part of the data, so the loop continues with the remainder. A result of
    // zero is reported as EIO, because errno is not set then and retrying might never end.
    while (err_.IsNil() && !s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ = errors::Errorf("write: %s", std::strerror(n < 0 ? errno : EIO));
        return;
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int fd_;
  std::string buf_;
  errors::Error err_;
};

// Lines of at most kMaxLine bytes from a file descriptor; a line feed ends a line and a
// carriage return before it is dropped. Holds at most one line and one read chunk.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  // The next line; nothing at the end of the input or on failure (then Err is set).
  std::optional<std::string_view> Next() {
    // The returned view points into buf_ and holds only until the next call, which may erase or
    // grow the buffer. scanned_ lets a long line that arrives in many chunks be searched once
    // instead of from its start after each read.
    for (;;) {
      const std::string_view rest = std::string_view(buf_).substr(start_);
      if (const std::size_t nl = rest.find('\n', scanned_); nl != std::string_view::npos) {
        start_ += nl + 1;
        scanned_ = 0;
        return take(rest.substr(0, nl));
      }
      scanned_ = rest.size();
      // Bounds the memory used by input without line feeds. 65537 pending bytes still pass, as the
      // last may be a carriage return; take then applies the exact limit.
      if (rest.size() > kMaxLine + 1) return tooLong();  // room for the carriage return
      if (eof_) {
        if (rest.empty()) return std::nullopt;
        // Marks the unterminated last line as consumed, so the next call finds nothing left and
        // ends the input.
        start_ = buf_.size();
        scanned_ = 0;
        return take(rest);
      }
      buf_.erase(0, start_);  // keeps the unfinished line only
      start_ = 0;
      char chunk[8192];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Err = errors::Errorf("read: %s", std::strerror(errno));
        return std::nullopt;
      }
      if (n == 0) {
        // Goes round once more instead of returning, so that an unfinished last line is still
        // handed out.
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  errors::Error Err;

 private:
  std::optional<std::string_view> take(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return tooLong();
    return line;
  }
  std::optional<std::string_view> tooLong() {
    Err = errors::Errorf("line longer than %v bytes", kMaxLine);
    return std::nullopt;
  }
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins in buf_
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
};

struct Options {
  std::string In = "-";
  std::string Out = "-";
};

errors::Error openError(const std::string& path) { return errors::Errorf("open %s: %s", path, std::strerror(errno)); }

errors::Result<void> Run(const Options& o) {
  int in = STDIN_FILENO;
  if (o.In != "-") {
    in = ::open(o.In.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return openError(o.In);
  }
  int out = STDOUT_FILENO;
  if (o.Out != "-") {
    // Opened after the input, so a missing input file leaves an existing report untouched; from
    // here on its old content is gone.
    out = ::open(o.Out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
      // Built before close, which may change the errno that openError reads.
      const errors::Error err = openError(o.Out);
      if (in != STDIN_FILENO) ::close(in);
      return err;
    }
  }
  auto r = processLog(in, out);
  if (out != STDOUT_FILENO) ::close(out);
  if (in != STDIN_FILENO) ::close(in);
  return r;
}

}  // namespace

std::optional<std::string_view> FindCommand(std::string_view line) { return find(line, commandShape); }

std::optional<std::string_view> FindAnswer(std::string_view line) { return find(line, answerShape); }

// The command must hold at least three bytes, since bytes 1 and 2 are read unchecked. Byte 0 plays
// no part in the match.
std::string logAPDURequest(std::span<const std::uint8_t> command, std::span<const std::uint8_t> answer) {
  const Row* row = nullptr;
  for (const Row& r : kNames) {
    if (command[1] == r.Ins && (r.P1 < 0 || command[2] == r.P1)) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return {};
  std::string s = std::string(row->Heading) + "\n";
  // The card gives this same answer whatever is sent, so the zero and empty arguments below do not
  // change the bytes the client receives. It is declared before the applet and so is destroyed
  // after it.
  logCard card(Bytes(answer.begin(), answer.end()));
  applet0400::AppletImpl applet(card);
  switch (row->Op) {
    case Call::None:
      break;
    case Call::Version:
      s += recordOf(applet.GetVersion());
      break;
    case Call::Info:
      s += recordOf(applet.GetInfo({}));
      break;
    case Call::FiscalMemoryInfo:
      s += recordOf(applet.GetFiscalMemoryInfo({}));
      break;
    case Call::ZReportsIndexes:
      s += recordOf(applet.GetUnackowledgedZReportsIndexes());
      break;
    case Call::ZReportInfo:
      s += recordOf(applet.GetZReportInfo(0, {}));
      break;
    case Call::ZReportFile:
      s += recordOf(applet.GetZReportFile(0).Record);
      break;
    case Call::ReceiptInfo:
      s += recordOf(applet.GetReceiptInfo(0, {}));
      break;
    case Call::ReceiptFile:
      s += recordOf(applet.GetReceiptFile(0).Record);
      break;
    case Call::RegisterReceipt:
      s += recordOf(applet.RegisterReceipt({}).Record);
      break;
  }
  return s;
}

errors::Result<void> processLog(int in, int out) {
  bufferedOut w(out);
  lineReader lines(in);
  // The command still waiting for its answer. A newer command replaces it and an answer clears it,
  // so two commands followed by one answer report the second only.
  std::optional<Bytes> pending;
  while (auto line = lines.Next()) {
    // The line goes out before it is examined, so an added block lands right below its answer.
    w.Write(*line);
    w.Write("\n");
    if (auto cmd = FindCommand(*line)) {
      pending = decodeLoose(*cmd, "Error decode command: ");
      continue;  // a command is never its own answer
    }
    auto ans = FindAnswer(*line);
    if (!ans || !pending) continue;
    const Bytes answer = decodeLoose(*ans, "Error decode response: ");
    if (pending->size() >= 4 && !answer.empty()) w.Write(logAPDURequest(*pending, answer));
    pending.reset();
  }
  // Flushed before the reader's error is looked at, so an overlong line still leaves everything
  // before it in the report. When both sides failed, the write error is returned.
  auto flushed = w.Flush();
  if (!flushed) {
    std::fputs(format::Sprintf("Error flushing data to output file:  %v\n", flushed.error()).c_str(), stderr);
    return flushed;
  }
  if (!lines.Err.IsNil()) {
    std::fputs(format::Sprintf("Error reading input file:  %v\n", lines.Err).c_str(), stderr);
    return lines.Err;
  }
  return {};
}

void Add(CLI::App* devtool) {
  // The parser keeps references to In and Out and fills them after this function has returned; the
  // run function shares ownership and so keeps them alive.
  auto o = std::make_shared<Options>();
  CLI::App* app = command::Add(devtool, "apdu-log-parser", "Parse APDU log", {"alp"});
  app->add_option("-i,--in", o->In, "Input file name")->capture_default_str();
  app->add_option("-o,--out", o->Out, "Output file name")->capture_default_str();
  command::AcceptAnyArguments(app);
  command::SetRun(app, [o] { return Run(*o); });
}

}  // namespace quorvel::cmd::devtool::apdu_log_parser
