/*
 * Checks the log parser at two levels: the scan tests call FindCommand and FindAnswer directly,
 * while the others run the whole devtool alp command and compare exit status, standard output and
 * standard error. Expected reports are built from the same strings as the input, because the
 * command copies its input as well as annotating it. L wraps a message in a logger-style line, so
 * the cases show little more than the APDU text.
 */
#include "quorvel/cmd/devtool/apdu_log_parser/apdu_log_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/cmd/devtool/runtool_test.h"

namespace quorvel::cmd::devtool::apdu_log_parser {
namespace {

using runtool::Quorvel;
using runtool::Slurp;
using ::orvane::common::lib::testenv::TempDir;

// A log line as the logger writes it to a file.
std::string L(const std::string& msg) { return "time=\"2026-01-01T10:00:00Z\" level=debug msg=\"" + msg + "\"\n"; }

TEST(ApduLogParserScan, LineShapes) {
  // An empty optional means that the shape must not be found. One line may have both shapes, since
  // the two searches know nothing of each other; processLog is what gives the command precedence.
  const struct {
    std::string line;
    std::optional<std::string> command, answer;
  } cases[] = {
      {L("<< 00 A4 04 00 0E 666973636C64726976655330 31"), "00 A4 04 00 0E 666973636C64726976655330 31", {}},
      {L(">> 00 00 01 00 00"), "00 00 01 00 00", {}},
      {L(">> 00 00 00 00"), "00 00 00 00", {}},
      {L(">> 00 00 00"), {}, {}},                                     // three bytes: no shape
      {L(">> 00 17 00 00 44 AABB 00"), "00 17 00 00 44 AABB 00", {}},  // data, then Le
      {L(">> 00 17 00 00 444 AA"), {}, {}},                           // fifth run of three digits
      {L("<< A003010101 9000"), {}, "A003010101 9000"},
      {L("<< 9000"), {}, "9000"},
      {L("<< 6A82"), {}, "6A82"},
      {L("<< 01 9000"), {}, "01 9000"},
      {L(">> 00 13 00 00 02 0102"), "00 13 00 00 02 0102", "00 13 00 00 02 0102"},  // both shapes
      {L("<< 0400 9000 (  2+2 1ms)"), {}, {}},                        // no quote after the hex
      {L("<<  00  00  00  00"), "00  00  00  00", {}},                // the older double blank
      {L("<< 00\t00 00 00"), "00\t00 00 00", {}},
      {L("<< 00 0C 00 00 10 ********"), {}, {}},                      // the masked POS lock
      {"plain text without a message\n", {}, {}},
      {"a=\"x\" msg=\">>\" b=\"<< 0400 9000\"\n", {}, "0400 9000"},   // the first match in the line
  };
  for (const auto& c : cases) {
    // Drops the line feed that L appends, as lineReader would; the cases written without L end in
    // one for the same reason.
    const std::string line = c.line.substr(0, c.line.size() - 1);
    const auto cmd = FindCommand(line);
    const auto ans = FindAnswer(line);
    EXPECT_EQ(cmd ? std::optional<std::string>(std::string(*cmd)) : std::nullopt, c.command) << line;
    EXPECT_EQ(ans ? std::optional<std::string>(std::string(*ans)) : std::nullopt, c.answer) << line;
  }
}

TEST(ApduLogParserScan, LongRunsScanInOnePass) {
  // Hex runs of 20,000 characters and more: a bounded scan, no deep recursion.
  std::string runs;
  // 10,000 times three characters plus the final 9000 make 30,004, and the text found must have
  // that length, inner blanks included.
  for (int i = 0; i < 10000; ++i) runs += "0a ";
  runs += "9000";
  const std::string line = "msg=\"<< " + runs + "\"";
  ASSERT_TRUE(FindAnswer(line).has_value());
  EXPECT_EQ(FindAnswer(line)->size(), runs.size());
  EXPECT_TRUE(FindCommand(line).has_value());  // four two-digit runs, a two-digit fifth, any more
  std::string quotes;
  // Each quote after the first both closes a message and opens the next. The single digit 0 is no
  // four-digit status word, so the search has to give up at 20,000 starts, the last of which has
  // no closing quote.
  for (int i = 0; i < 20000; ++i) quotes += "\"<< 0";
  EXPECT_FALSE(FindAnswer(quotes).has_value());
}

// The input goes to standard input, and both outputs must match exactly. A case with text in err
// still expects exit status 0, as hex that does not decode does not end the run.
struct Case {
  const char* name;
  std::string in;
  std::string out;  // the copied input with the added lines
  std::string err;
};

TEST(ApduLogParser, ReportsPairs) {
  // The answer 0400 9000 holds two data bytes before its status word; 0x0400 is 1024, printed as a
  // bare JSON number.
  const std::string version = "---INS_GET_INFO.GET_VERSION---\n1024\n";
  const std::string cmd = L(">> 00 00 00 00"), ans = L("<< 0400 9000");
  const std::string zopen = L(">> 00 03 00 00 08 2026010154100000");
  // The second byte, A4, is in no row of the name table, so the answer uses up the command and
  // adds no text.
  const std::string select = L("<< 00 A4 04 00 0E 66697363616C64726976655330 31") + L(">> 9000");
  // In the bad answer case, 040 9000 is cut to the bytes 04 09 00. The status word then reads 0900
  // instead of 9000, so the version call fails and the heading stands alone.
  const Case cases[] = {
      {"applet selection adds nothing", select, select, ""},
      {"version", cmd + ans, cmd + ans + version, ""},
      {"info failed with 6A82: heading only", L(">> 00 00 01 00 00") + L("<< 6A82"),
       L(">> 00 00 01 00 00") + L("<< 6A82") + "---INS_GET_INFO.GET_INFO---\n", ""},
      {"two commands in a row pair the second", zopen + cmd + ans, zopen + cmd + ans + version, ""},
      {"an answer without a command adds nothing", ans, ans, ""},
      {"an answer is used once", cmd + ans + ans, cmd + ans + version + ans, ""},
      // Mended: the command also has the answer's shape, but is not its own answer.
      {"a command ending in four digits pairs with its answer", L(">> 00 13 00 00 02 0102") + L("<< 01 9000"),
       L(">> 00 13 00 00 02 0102") + L("<< 01 9000") + "---INS_SWITCH_MODE---\n", ""},
      // Mended: every white-space character is removed before decoding.
      {"tab-separated runs decode", L(">> 00\t00 00 00") + L("<< 0400\t9000"),
       L(">> 00\t00 00 00") + L("<< 0400\t9000") + version, ""},
      {"older double blanks", L(">>  00  00  00  00") + L("<<  0400  9000"),
       L(">>  00  00  00  00") + L("<<  0400  9000") + version, ""},
      {"bad command hex", L(">> 00 00 00 00 05 123"), L(">> 00 00 00 00 05 123"),
       "Error decode command:  odd length hex string\n"},
      {"bad answer hex, the decoded bytes fail the call", cmd + L("<< 040 9000"),
       cmd + L("<< 040 9000") + "---INS_GET_INFO.GET_VERSION---\n", "Error decode response:  odd length hex string\n"},
      {"a z-report opening is named", zopen + L("<< 9000"), zopen + L("<< 9000") + "---INS_ZREPORT.ZREPORT_OPEN---\n",
       ""},
      {"the masked pos lock is not a command", L(">> 00 0C 00 00 10 ********") + L("<< 9000"),
       L(">> 00 0C 00 00 10 ********") + L("<< 9000"), ""},
      {"unknown instruction", L(">> 00 7F 00 00") + L("<< 9000"), L(">> 00 7F 00 00") + L("<< 9000"), ""},
      {"carriage returns dropped, a last line without a line end", "x\r\n" + cmd + "msg=\"<< 0400 9000\"",
       "x\n" + cmd + "msg=\"<< 0400 9000\"\n" + version, ""},
  };
  for (const Case& c : cases) {
    const auto r = Quorvel({"devtool", "alp"}, c.in);
    EXPECT_EQ(r.status, 0) << c.name << r.out;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST(ApduLogParser, LongLinesAndFiles) {
  TempDir dir;
  // A line of exactly 64 KiB with a bad answer: reported, and parsing goes on.
  const std::string head = "msg=\"<< ";
  // The head takes 8 bytes and the tail 6, so 65,522 letters fill the line to 65,536.
  std::string big = head + std::string(kMaxLine - head.size() - 6, 'a') + " 9000\"";
  // 65,522 is even, so the first letter becomes a blank. The 65,521 left and the four digits of
  // 9000 make 65,525, an odd count. The bytes kept end in A9 00, which is why only a heading
  // follows this line in the report.
  if ((kMaxLine - head.size() - 6) % 2 == 0) big[head.size()] = ' ';  // an odd count of digits
  ASSERT_EQ(big.size(), kMaxLine);
  const std::string in = L(">> 00 00 00 00") + big + "\n" + L(">> 00 00 00 00") + L("<< 0400 9000");
  const std::string file = dir.Path() + "/api.log";
  std::ofstream(file) << in;
  const std::string out = dir.Path() + "/report.txt";
  // Longer than the start of the new report, so old text left in the file would break the
  // comparison.
  std::ofstream(out) << std::string(100000, 'x');  // replaced, not appended to
  auto r = Quorvel({"devtool", "alp", "-i", file, "-o", out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error decode response:  odd length hex string\n");
  EXPECT_EQ(Slurp(out), L(">> 00 00 00 00") + big + "\n" + "---INS_GET_INFO.GET_VERSION---\n" + L(">> 00 00 00 00") +
                            L("<< 0400 9000") + "---INS_GET_INFO.GET_VERSION---\n1024\n");

  // One byte more ends the reading; what came before is in the report.
  r = Quorvel({"devtool", "alp", "--out", out}, L(">> 00 00 00 00") + L("<< 0400 9000") + big + "a\n" + L("x"));
  // The line is now 65,537 bytes, which the buffer test in lineReader::Next lets pass but take
  // refuses, as no carriage return accounts for the extra byte.
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, because the command layer reports the returned error again, with
  // the usage, after this text.
  EXPECT_TRUE(r.err.starts_with("Error reading input file:  line longer than 65536 bytes\n")) << r.err;
  EXPECT_TRUE(r.out.starts_with("line longer than 65536 bytes")) << r.out;
  // The refused line and the one after it are not copied, while the earlier lines reach the file
  // despite the failure.
  EXPECT_EQ(Slurp(out), L(">> 00 00 00 00") + L("<< 0400 9000") + "---INS_GET_INFO.GET_VERSION---\n1024\n");

  // Open failures are returned.
  r = Quorvel({"devtool", "alp", "-i", dir.Path() + "/missing.log"});
  // Run returns before processLog starts, so standard output begins with the error and not with a
  // copied line.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("open " + dir.Path() + "/missing.log: No such file or directory")) << r.out;
  r = Quorvel({"devtool", "alp", "-i", file, "-o", dir.Path() + "/no/dir/out.txt"});
  // Here the input opens and the output fails: O_CREAT creates a file but not the directories
  // above it.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quorvel::cmd::devtool::apdu_log_parser
