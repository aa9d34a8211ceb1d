/*
 * Checks the answer records built from error records, merged chains, bare reasons and HTTP layer
 * failures, along with their log output and the terminal id text. The fixture swaps the shared
 * logger's writer for one in memory, so tests can read what was logged. Expected call sites are
 * computed from `__LINE__`, so the spacing between some statements is part of the test.
 */
#include "quorvel/dto/error_message.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/applet/applet0400/sw_error.h"
#include "orvane/common/lib/logger/logger.h"
#include "quorvel/dto/receipt.h"

namespace quorvel::dto {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace codec = ::orvane::common::lib::codec;

// A foreign number-parse failure, as a parsing package would define it.
class NumError : public errors::Cause {
 public:
  // The quotes in this text make the JSON and log expectations below cover escaping too.
  std::string Text() const override { return "strconv.ParseUint: parsing \"x\": invalid syntax"; }
};

// Collects the logger's lines for one test and restores the logger afterwards.
class LogCapture : public logger::Writer {
 public:
  // Appends, so one capture holds the lines of all calls made in a test.
  bool Write(std::string_view data) override {
    text += data;
    return true;
  }
  std::string text;
};

// The logger is shared by the whole process, so its level and writer are saved before each test
// and put back after it; otherwise a captured writer or trace level would leak into later tests.
class DtoErrorMessage : public testing::Test {
 protected:
  void SetUp() override {
    old_level_ = logger::GetLevel();
    old_out_ = logger::Out();
    log_ = std::make_shared<LogCapture>();
    logger::Log().SetOutput(log_);
  }
  void TearDown() override {
    logger::SetLevel(old_level_);
    logger::Log().SetOutput(old_out_);
  }
  std::shared_ptr<LogCapture> log_;

 private:
  int old_level_ = 0;
  std::shared_ptr<logger::Writer> old_out_;
};

TEST_F(DtoErrorMessage, RecordWrappedTwiceThenADetailLine) {
  // Each `__LINE__ - 1` below means the statement directly above it. Nothing may be put between
  // such a pair, or the expected "At" values no longer match.
  errors::Error e = errors::Errorf("no card found");
  const int l1 = __LINE__ - 1;
  // The result is ignored because `Errorsf` adds its line to `e` itself; the root reason stays the
  // same.
  errors::Errorsf(e, "failed to select applet %v", 7);
  const int l2 = __LINE__ - 1;
  errors::Errorsf(e, "failed to run");
  const int l3 = __LINE__ - 1;

  ErrorMessage m = NewErrorMessage(e);
  m.AddDetails("failed to execute command");
  EXPECT_EQ(m.Reason, "no card found");
  EXPECT_EQ(m.Type, "*errors.PlainCause");
  // Compares pointers: the record shares the root reason with the error instead of holding a copy.
  EXPECT_EQ(m.Err, e.Reason());
  EXPECT_EQ(m.Next, nullptr);
  const std::string fn = "quorvel/dto.DtoErrorMessage_RecordWrappedTwiceThenADetailLine_Test.TestBody";
  auto at = [](int line) { return "error_message_test.cpp:" + std::to_string(line); };
  // Call sites come oldest first, then the detail line, which has neither "Function" nor "At".
  EXPECT_EQ(m.MarshalJSON(),
            R"({"Reason":"no card found","Type":"*errors.PlainCause","CallLog":[)"
            R"({"Function":")" + fn + R"(","At":")" + at(l1) + R"(","Message":"no card found"},)"
            R"({"Function":")" + fn + R"(","At":")" + at(l2) + R"(","Message":"failed to select applet 7"},)"
            R"({"Function":")" + fn + R"(","At":")" + at(l3) + R"(","Message":"failed to run"},)"
            R"({"Message":"failed to execute command"}]})");
}

TEST_F(DtoErrorMessage, ChainsBecomeNextRecords) {
  // `Merge` links the three errors in the order given. The detail line goes only to the head
  // record, which therefore has two lines: its own call site and the detail.
  const errors::ErrorFactory ErrTryLater = errors::ErrorMessage("try later");
  errors::Error first = errors::Errorf("illegal calculaton");
  errors::Error second = ErrTryLater();  // a sentinel: no call log
  // The expected "At" value further down counts back to this statement with a fixed offset, so
  // adding or removing lines in between means adjusting that offset.
  errors::Error third = errors::Errorsf(std::make_shared<NumError>(), "parsing sequence");
  errors::Error chain = errors::Merge({first, second, third});

  ErrorMessage m = NewErrorMessage(chain).AddDetails("failed to encode receipt");
  EXPECT_EQ(m.Reason, "illegal calculaton");
  ASSERT_EQ(m.CallLog.size(), 2u);
  ASSERT_NE(m.Next, nullptr);
  EXPECT_EQ(m.Next->Reason, "try later");
  EXPECT_EQ(m.Next->Type, "*errors.PlainCause");
  EXPECT_EQ(m.Next->Err, ErrTryLater.reason());
  EXPECT_TRUE(m.Next->CallLog.empty());
  ASSERT_NE(m.Next->Next, nullptr);
  EXPECT_EQ(m.Next->Next->Type, "*dto.NumError");
  EXPECT_EQ(m.Next->Next->Next, nullptr);
  const auto j = m.ToJSON();
  EXPECT_EQ(j["Next"].dump(), R"({"Reason":"try later","Type":"*errors.PlainCause","Next":{"Reason":)"
                              R"("strconv.ParseUint: parsing \"x\": invalid syntax","Type":"*dto.NumError",)"
                              R"("CallLog":[{"Function":"quorvel/dto.DtoErrorMessage_ChainsBecomeNextRecords_)"
                              R"(Test.TestBody","At":"error_message_test.cpp:)" +
                                  std::to_string(__LINE__ - 19) + R"(","Message":"parsing sequence"}]}})");
  // Each record of the chain logs its reason.
  EXPECT_NE(log_->text.find("illegal calculaton"), std::string::npos);
  // The second link is logged as well, though only the head was passed in.
  EXPECT_NE(log_->text.find("try later"), std::string::npos);
}

TEST_F(DtoErrorMessage, ForeignFailuresAndTheHttpLayer) {
  // The conversion to `CausePtr` selects the overload for bare reasons, which adds no call site of
  // its own.
  ErrorMessage m = NewErrorMessage(errors::CausePtr(std::make_shared<NumError>()));
  m.AddDetails("invalid TXID field value");
  EXPECT_EQ(m.MarshalJSON(), R"({"Reason":"strconv.ParseUint: parsing \"x\": invalid syntax","Type":"*dto.NumError",)"
                             R"("CallLog":[{"Message":"invalid TXID field value"}]})");
  // A foreign failure is logged at error level like any other.
  EXPECT_NE(log_->text.find("level=error msg=\"strconv.ParseUint: parsing \\\"x\\\": invalid syntax\""), std::string::npos)
      << log_->text;

  // A binding failure carried by the HTTP layer is answered as the failure it carries.
  auto bad = Unmarshal<Receipt>(R"({"Price":1,"Time":[]})");
  ASSERT_FALSE(bad.has_value());
  auto http = std::make_shared<HTTPError>(400, "Bad Request");
  // Only the root reason is handed over, not the record, so this takes the `InternalCause` branch
  // and the answer has no call log.
  http->InternalCause = bad.error().Reason();
  ErrorMessage b = NewErrorMessage(errors::CausePtr(http));
  EXPECT_EQ(b.Type, "*jsonfields.UnmarshalTypeError");
  EXPECT_EQ(b.Reason, "json: cannot unmarshal array into field Receipt.Time of type string");
  // The same object comes back, so code that inspects `Err` sees the decoder's failure and not the
  // HTTP wrapper.
  EXPECT_EQ(b.Err, bad.error().Reason());
  // One without a carried failure describes itself.
  ErrorMessage c = NewErrorMessage(errors::CausePtr(std::make_shared<HTTPError>(415, "Unsupported Media Type")));
  EXPECT_EQ(c.Type, "*dto.HTTPError");
  EXPECT_EQ(c.Reason, "code=415, message=Unsupported Media Type");

  // The drive's status word keeps the name the HTTP layer matches for 404.
  errors::Error sw = errors::Errorsf(::orvane::common::lib::applet::applet0400::NewSW(0x9020), "failed to ack");
  ErrorMessage s = NewErrorMessage(sw);
  // Ties the constant to the name derived from the class; moving or renaming that class would fail
  // here.
  EXPECT_EQ(s.Type, kKindSWError);
  EXPECT_TRUE(s.Reason.ends_with("NOT_FOUND")) << s.Reason;

  // Texts that are not UTF-8 are still written.
  ErrorMessage u = NewErrorMessage(errors::Errorf("bad byte \xff"));
  // The byte 0xff is no valid UTF-8 and comes out as U+FFFD, three bytes long. The 24 bytes
  // compared are 11 for {"Reason":", 9 for the text up to the bad byte, 3 for the replacement and
  // 1 for the closing quote.
  EXPECT_EQ(u.MarshalJSON().substr(0, 24), "{\"Reason\":\"bad byte \xEF\xBF\xBD\"");
}

TEST_F(DtoErrorMessage, CallLogOnStandardOutputAtTraceLevel) {
  errors::Error e = errors::Errorf("root");
  errors::Errorsf(e, "outer");
  e->CallLog.push_back({"x.F", "", "no location"});  // entries without a location are not printed

  logger::SetLevel(logger::InfoLevel);
  testing::internal::CaptureStdout();
  // Called for its output alone; the returned record is dropped.
  NewErrorMessage(e);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(log_->text.find("root"), std::string::npos);  // logged at error level all the same

  // The same error is used again, so only the level differs between the two runs.
  logger::SetLevel(logger::TraceLevel);
  testing::internal::CaptureStdout();
  NewErrorMessage(e);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string fn = "quorvel/dto.DtoErrorMessage_CallLogOnStandardOutputAtTraceLevel_Test.TestBody";
  // Newest first: "outer" is entry 1 and "root" is entry 0. The third entry has an empty `At` and
  // is missing.
  EXPECT_EQ(out, "Call Log:\n" + fn + "(): outer\n\t" + e->CallLog[1].At + "\n" + fn + "(): root\n\t" +
                     e->CallLog[0].At + "\n");
}

TEST(DtoTerminalIDString, AbsentAndPresent) {
  EXPECT_EQ(TerminalIDString(std::nullopt), std::nullopt);
  auto id = codec::NewTerminalIDFromString("ZZ000000000000");
  ASSERT_TRUE(id.has_value());
  // Two letters and six bytes of two digits each make 14 characters, so the text survives the
  // round trip.
  EXPECT_EQ(TerminalIDString(*id), "ZZ000000000000");
  auto id2 = codec::NewTerminalID(std::vector<std::uint8_t>{'A', 'B', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12});
  ASSERT_TRUE(id2.has_value());
  // The first two bytes appear as the characters A and B, the others as hex: 0x12 gives "12".
  EXPECT_EQ(TerminalIDString(*id2), "AB123456789012");
}

}  // namespace
}  // namespace quorvel::dto
