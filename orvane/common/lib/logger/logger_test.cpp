/*
 * Compares whole lines written by the process logger, covering quoting, operand spacing, level
 * filtering, caller reports, error text and fatal exits. The fixture points the logger at a string
 * buffer and pins its clock, so the expected lines can be spelled out in full. The logger is
 * shared by the whole process, so the fixture undoes its settings after each test.
 */
#include "orvane/common/lib/logger/logger.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::logger {
namespace {

class CaptureWriter : public Writer {
 public:
  bool Write(std::string_view d) override {
    text.append(d);
    return true;
  }
  std::string text;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cap_ = std::make_shared<CaptureWriter>();
    // Read the old writer before `SetOutput` replaces it; afterwards the logger would only give
    // back the capture buffer.
    saved_ = Log().Out();
    Log().SetOutput(cap_);
    Log().SetClock([] { return std::string("2026-12-17 09:05:07"); });
    Log().SetLevel(InfoLevel);
  }
  void TearDown() override {
    Log().SetOutput(saved_);
    Log().SetClock(nullptr);
    // Unlike the writer, the level goes back to a fixed value, whatever it was before `SetUp`.
    Log().SetLevel(InfoLevel);
    Log().SetReportCaller(false);
    Log().SetExitFunc([](int code) { std::exit(code); });
  }
  std::shared_ptr<CaptureWriter> cap_;
  std::shared_ptr<Writer> saved_;
};

TEST_F(LoggerTest, LineLayoutAndQuoting) {
  Infof("Version: %v", "10.2.5");
  Info("bare-value_1.2/x@y^z+");
  // Plain `Warn` puts a space only between two operands that are both not strings, giving "a1 2b";
  // the `ln` form below spaces them regardless, giving "x 1".
  Warn("a", 1, 2, "b");
  Errorln("x", 1);
  // An empty message drops the `msg` field altogether, so the line ends after the level.
  Infof("");
  EXPECT_EQ(cap_->text,
            "time=\"2026-12-17 09:05:07\" level=info msg=\"Version: 10.2.5\"\n"
            "time=\"2026-12-17 09:05:07\" level=info msg=bare-value_1.2/x@y^z+\n"
            "time=\"2026-12-17 09:05:07\" level=warning msg=\"a1 2b\"\n"
            "time=\"2026-12-17 09:05:07\" level=error msg=\"x 1\"\n"
            "time=\"2026-12-17 09:05:07\" level=info\n");
}

TEST_F(LoggerTest, LevelFilteringAndCallerReport) {
  Debugf("hidden %d", 1);
  EXPECT_EQ(cap_->text, "");
  SetLevel(DebugLevel);
  Debugf("shown \"%d\"", 2);
  EXPECT_EQ(cap_->text, "time=\"2026-12-17 09:05:07\" level=debug msg=\"shown \\\"2\\\"\"\n");
  cap_->text.clear();
  Tracef("x");
  EXPECT_EQ(cap_->text, "");
  SetLevel(CallReportLevel);
  Log().SetReportCaller(true);
  Tracef("<< %s", "00A4");
  EXPECT_NE(cap_->text.find("level=trace msg=\"<< 00A4\" func=orvane/common/lib/logger.Tracef file="), std::string::npos)
      << cap_->text;
}

TEST_F(LoggerTest, ErrorsDetailedAtTraceWarnAndError) {
  const errors::Error e = errors::ErrorMessage("no card found")();
  // The same error at two levels: the error line carries two extra blanks after the text, the info
  // line carries the bare text.
  Errorf("failed: %v", e);
  Infof("failed: %v", e);
  EXPECT_EQ(cap_->text,
            "time=\"2026-12-17 09:05:07\" level=error msg=\"failed: no card found  \"\n"
            "time=\"2026-12-17 09:05:07\" level=info msg=\"failed: no card found\"\n");
}

// Fatal lines follow the level like every other line; the exit happens at every level.
TEST_F(LoggerTest, FatalWritesWhenTheLevelAllowsThenExits) {
  struct Case {
    int level;
    std::string text;
  } cases[] = {
      {PanicLevel, ""},
      {FatalLevel, "time=\"2026-12-17 09:05:07\" level=fatal msg=\"bad 1\"\n"},
      {InfoLevel, "time=\"2026-12-17 09:05:07\" level=fatal msg=\"bad 1\"\n"},
  };
  for (const auto& c : cases) {
    cap_->text.clear();
    SetLevel(c.level);
    int exits = 0;
    // This handler returns instead of ending the process, so the test can go on after each fatal
    // call. Only calls with code 1 count, and three are expected even at `PanicLevel`, where
    // nothing is written.
    Log().SetExitFunc([&](int code) { exits += code == 1; });
    Fatalf("bad %v", 1);
    Fatal("bad ", 1);
    Fatalln("bad", 1);
    EXPECT_EQ(exits, 3) << c.level;
    EXPECT_EQ(cap_->text, c.text + c.text + c.text) << c.level;
  }
}

}  // namespace
}  // namespace orvane::common::lib::logger
