/*
 * Runs real shell commands through the controller and checks two traces: the captured log lines,
 * in order, and a marks file the commands append to. The time-out test also changes the shared
 * CommandTimeout, so it has to put the old value back.
 */
#include "quorvel/usbcontrol/usbcontrol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::usbcontrol {
namespace {

namespace logger = ::orvane::common::lib::logger;

// Keeps the logger's lines (level and msg) at debug level while in scope.
struct Lines : logger::logtest::Lines {
  Lines() : logger::logtest::Lines(logger::DebugLevel) {}
};

std::string TempDir() {
  return ::orvane::common::lib::testenv::ScratchDir("usbcontrol");
}

// A file that does not exist reads as an empty string, which the disabled test uses to show that
// no command ran.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(USBControl, DisabledUnlessBothCommandsAreSet) {
  const std::string dir = TempDir();
  const std::string cmd = "echo ran >> " + dir + "/marks";
  for (auto [off, on] : {std::pair{cmd, std::string()}, std::pair{std::string(), cmd}}) {
    // Created before the controller so that a line logged during construction is captured too.
    Lines lines;
    auto c = NewUSBControl(off, on);
    EXPECT_FALSE(c->IsEnabled());
    c->PowerOffUSB();
    c->PowerOnUSB();
    EXPECT_TRUE(lines.Get().empty());
  }
  EXPECT_EQ(ReadFile(dir + "/marks"), "");
  std::system(("rm -rf " + dir).c_str());
}

TEST(USBControl, RunsThroughBashAndLogsOutput) {
  const std::string dir = TempDir();
  const std::string off = "echo off >> " + dir + "/marks; echo first; echo second; echo oops >&2";
  const std::string on = "echo on >> " + dir + "/marks; exit 3";
  Lines lines;
  auto c = NewUSBControl(off, on);
  ASSERT_TRUE(c->IsEnabled());
  c->PowerOffUSB();
  c->PowerOnUSB();
  EXPECT_EQ(ReadFile(dir + "/marks"), "off\non\n");
  const auto got = lines.Get();
  // One line for enabling, four for the off command (title and three outputs) and two for the on
  // command (error and title).
  ASSERT_EQ(got.size(), 7u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "info: usb power control is on");
  // The inner replace escapes regex characters in the command, turning "." into "\."; only the
  // shell's directory is left open.
  EXPECT_TRUE(std::regex_match(got[1], std::regex("info: usb power off: /\\S*/bash -c " + std::regex_replace(off, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"))))
      << got[1];
  EXPECT_EQ(got[2], "debug:     first");
  EXPECT_EQ(got[3], "debug:     second");
  // Written to error output, which is logged after all of standard output.
  EXPECT_EQ(got[4], "debug:     oops");
  EXPECT_EQ(got[5], "error: exit status 3");
  EXPECT_EQ(got[6].substr(0, 21), "info: usb power on: /");
  std::system(("rm -rf " + dir).c_str());
}

TEST(USBControl, HungCommandIsKilled) {
  const auto saved = CommandTimeout;
  CommandTimeout = std::chrono::milliseconds(300);
  Lines lines;
  auto c = NewUSBControl("sleep 30; echo never", "true");
  const auto start = std::chrono::steady_clock::now();
  c->PowerOffUSB();
  // Restored before the checks, since a failing ASSERT returns from the test at once.
  CommandTimeout = saved;
  // Ten seconds lies well between the 300 ms limit and the 30 s sleep, so passing shows the sleep
  // was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const auto got = lines.Get();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1], "error: usb power off did not finish within 300 ms and was killed");
}

}  // namespace
}  // namespace quorvel::usbcontrol
