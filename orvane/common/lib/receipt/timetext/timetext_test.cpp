#include "orvane/common/lib/receipt/timetext/timetext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace orvane::common::lib::receipt::timetext {
namespace {

// Pins the process's zone for one test and puts the old one back.
class TimetextZone {
 public:
  explicit TimetextZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimetextZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(ReceiptTimetext, Forms) {
  using namespace std::chrono;
  const sys_seconds t = sys_days{2024y / 5 / 13} + 10h + 31min + 1s;
  {
    TimetextZone z("UTC0");
    EXPECT_EQ(DateTime(t), "2024-05-13 10:31:01");
    EXPECT_EQ(Long(t), "2024-05-13 10:31:01 +0000 UTC");
  }
  {
    TimetextZone z("<+05>-5");
    EXPECT_EQ(DateTime(t), "2024-05-13 15:31:01");
    EXPECT_EQ(Long(t), "2024-05-13 15:31:01 +0500 +05");
  }
  {
    TimetextZone z("NST+3:30");
    EXPECT_EQ(Long(t), "2024-05-13 07:01:01 -0330 NST");
  }
}

}  // namespace
}  // namespace orvane::common::lib::receipt::timetext
