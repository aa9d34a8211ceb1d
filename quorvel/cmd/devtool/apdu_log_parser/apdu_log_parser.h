// `devtool apdu-log-parser` (alias alp, "Parse APDU log"): copies a log written at trace level
// by the service or a drive tool (--in, -i; "-" is standard input) to the report (--out, -o;
// "-" is standard output) and, after each command line followed by the answer line of a known
// applet command, adds the command's name and, for reading commands, the logged answer decoded
// into its record by the real applet client and printed as JSON (indented by two blanks; the
// cipher key is never shown).
//
// Line shapes (direction arrows are not looked at; one or more white-space characters may
// separate the fields):
//   command  a quoted message of "<<" or ">>", then four two-digit hex bytes, then optionally
//            a two-digit byte followed by hex runs of any length, then the closing quote
//   answer   a quoted message of "<<" or ">>", then hex runs, the last of exactly four digits
//            (the status word), then the closing quote
// A line that is a command is never also taken as an answer. White space is removed from the
// hex text before it is decoded; a text that does not decode is reported on standard error
// and the bytes decoded before the fault stand for it. Lines are scanned left to right once,
// so their length bounds the work; a line longer than kMaxLine ends the reading with an error.
// Positional arguments are accepted and ignored.
//
// Thread safety: start-up registration only, from the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace quorvel::cmd::devtool::apdu_log_parser {

namespace errors = ::orvane::common::lib::errors;
namespace smartcard = ::orvane::common::lib::smartcard;

// The longest line read, without its line end.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// Registers the command below `devtool`.
void Add(CLI::App* devtool);

// The hex text of the first command-shaped message in the line, or nothing.
std::optional<std::string_view> FindCommand(std::string_view line);
// The hex text of the first answer-shaped message in the line, or nothing.
std::optional<std::string_view> FindAnswer(std::string_view line);

// The replay card: answers every command with the logged answer `data`.
class logCard : public smartcard::Card {
 public:
  explicit logCard(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  smartcard::ATR ATR() override { return smartcard::ATR{0x3F}; }
  errors::Result<> Disconnect() override { return {}; }
  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t>) override { return data_; }
  errors::Result<smartcard::ResponseAPDU> TransmitAPDU(const smartcard::CommandAPDU&) override {
    return smartcard::ResponseAPDU(data_);
  }

 private:
  std::vector<std::uint8_t> data_;
};

// The report text of one command and its answer: the command's heading and, for a reading
// command whose answer decodes, its record as JSON, each with a line end; empty for a command
// outside the name table.
std::string logAPDURequest(std::span<const std::uint8_t> command, std::span<const std::uint8_t> answer);

// Reads the log from `in` and writes the report to `out` (file descriptors, not closed), through
// a 4096-byte buffer. Returns the first read or write failure after reporting it on standard
// error.
errors::Result<void> processLog(int in, int out);

}  // namespace quorvel::cmd::devtool::apdu_log_parser
