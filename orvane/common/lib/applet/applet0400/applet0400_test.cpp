/*
 * Runs the applet client against a scripted card, so each operation can be checked byte for byte
 * without a reader. A test lists the command bytes it expects and the answers to give back, builds
 * an AppletImpl over that card and calls operations in the same order as the script. The answer
 * then travels back through the status word check and the decoder, and the test looks at the
 * value, or at the error's root text and the contexts added to it. Two table-driven tests pin the
 * command bytes and the status word names; the later ones cover failures, boundaries, decoded
 * containers and what the command log shows or masks.
 */
#include "orvane/common/lib/applet/applet0400/applet0400.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "orvane/common/lib/applet/applet0400/types/records_test.h"
#include "orvane/common/lib/applet/scripted_card_test.h"

namespace orvane::common::lib::applet::applet0400 {
namespace {

using applet::testing::CapturedLog;
using applet::testing::Cat;
using applet::testing::Contexts;
using applet::testing::Hex;
using applet::testing::ScriptedCard;
using types::testing::C;
using types::testing::T;

// Builds n bytes that count up from first and wrap after FF, so Seq(256) ends in 00. Neighbouring
// bytes differ, which makes a shifted, swapped or cut payload show up in a comparison where a
// constant fill would not.
Bytes Seq(std::size_t n, std::uint8_t first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// 31 January 2024 12:05:09 on the local wall clock.
TimePoint WallTime() {
  // std::tm counts years from 1900 and months from zero, so 124 and 0 mean January 2024. mktime
  // reads the fields as local time; the date bytes expected from OpenZReport and CloseZReport, 20
  // 24 01 31 and 12 05 09, therefore hold in whatever zone the test runs.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 12;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving applies. A fixed 0 or 1 could
  // move the hour in a zone where it is wrong for that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Reduces results of different value types to one error type, so calls with unrelated return types
// can share a table column.
template <class T>
errors::Error ErrorOf(const errors::Result<T>& r) {
  // Success becomes a default-made error, which the tables then reject through their IsNil
  // assertion.
  return r ? errors::Error() : r.error();
}
// Overload for answers that carry raw bytes beside the decoded record. It also expects those bytes
// to be empty, so it suits refused commands; where the word was 90 00 but decoding failed the
// bytes are kept, and the tests pass the Record member to the other overload instead.
template <class T>
errors::Error ErrorOf(const DataAnswer<T>& a) {
  EXPECT_TRUE(a.Data.empty());  // no data after a failed status word
  return ErrorOf(a.Record);
}

// The whole command table: every operation's bytes and its context, each refused with 6A82.
TEST(Applet0400Commands, EveryCommandAndItsContext) {
  // The sizes reappear as the length byte of the expected commands: 40 is 28, 64 is 40, 16 is 10,
  // 68 is 44 and 32 is 20 in hex.
  const Bytes ack = Seq(40), frame = Seq(64), key = Seq(16), block = Seq(68), answer = Seq(32);
  // The dump writers put a two-byte index in front of these, so the length byte is two more than
  // the size: 96 gives 62, 192 gives C2 and 154 gives 9C in hex.
  const Bytes f = Seq(96), x = Seq(192), rec = Seq(154);
  const TimePoint t = WallTime();
  // Indexes travel as 16-bit two's complement, high byte first: 0x0102 is 01 02, -2 is FF FE and
  // -32768 is 80 00. A receipt seq is sent as 16 decimal digits in reverse order, padded with
  // zeros: 12345 becomes 54 32 10 00 and so on, and 3 becomes 30.
  const struct {
    const char* name;
    // Some lambdas capture the local payloads by reference, which is sound because the rows are
    // called before this test body ends.
    std::function<errors::Error(Applet&)> call;
    // An operation that takes data sends a length byte even when the data is empty, as in 00 00 01
    // 00 00 for GetInfo, while one without a data field stops after the four header bytes, as
    // GetVersion does. AckFast without a value gives the same bytes as Ack.
    Bytes command;
    const char* context;
  } rows[] = {
      {"GetVersion", [](Applet& a) { return ErrorOf(a.GetVersion()); }, Hex("00 00 00 00"), "failed to get version"},
      {"GetInfo", [](Applet& a) { return ErrorOf(a.GetInfo(Bytes{0x03, 0x04})); }, Hex("00 00 01 00 02 03 04"), "failed to get info"},
      {"GetInfo empty", [](Applet& a) { return ErrorOf(a.GetInfo({})); }, Hex("00 00 01 00 00"), "failed to get info"},
      {"GetFiscalMemoryInfo", [](Applet& a) { return ErrorOf(a.GetFiscalMemoryInfo(Bytes{1, 2, 5, 6})); }, Hex("00 00 02 00 04 01 02 05 06"), "failed to get fiscal memory info"},
      {"GetUnackowledgedZReportsIndexes", [](Applet& a) { return ErrorOf(a.GetUnackowledgedZReportsIndexes()); }, Hex("00 00 03 00"), "failed to get unacknowledged zreport indexes"},
      {"GetZReportInfo", [](Applet& a) { return ErrorOf(a.GetZReportInfo(5, Bytes{0x01})); }, Hex("00 01 00 05 01 01"), "failed to get zreport info"},
      {"GetZReportInfo 0102", [](Applet& a) { return ErrorOf(a.GetZReportInfo(0x0102, {})); }, Hex("00 01 01 02 00"), "failed to get zreport info"},
      {"GetZReportFile", [](Applet& a) { return ErrorOf(a.GetZReportFile(-2)); }, Hex("00 02 FF FE"), "failed to get zreport file"},
      {"OpenZReport", [&](Applet& a) { return ErrorOf(a.OpenZReport(t)); }, Hex("00 03 00 00 08 20 24 01 31 54 12 05 09"), "failed to open zreport"},
      {"CloseZReport", [&](Applet& a) { return ErrorOf(a.CloseZReport(t)); }, Hex("00 03 01 00 08 20 24 01 31 54 12 05 09"), "failed to close zreport"},
      {"GetReceiptInfo", [](Applet& a) { return ErrorOf(a.GetReceiptInfo(-32768, Bytes{1, 2, 3})); }, Hex("00 05 80 00 03 01 02 03"), "failed to get receipt info"},
      {"GetReceiptFile", [](Applet& a) { return ErrorOf(a.GetReceiptFile(3)); }, Hex("00 06 00 03"), "failed to get receipt file"},
      {"GetReceiptFileBySeq 3", [](Applet& a) { return ErrorOf(a.GetReceiptFileBySeq(3)); }, Hex("00 06 00 00 08 30 00 00 00 00 00 00 00"), "failed to get receipt file by seq"},
      {"GetReceiptFileBySeq 12345", [](Applet& a) { return ErrorOf(a.GetReceiptFileBySeq(12345)); }, Hex("00 06 00 00 08 54 32 10 00 00 00 00 00"), "failed to get receipt file by seq"},
      {"GetReceiptFileBySeq max", [](Applet& a) { return ErrorOf(a.GetReceiptFileBySeq(9999999999999999ULL)); }, Hex("00 06 00 00 08 99 99 99 99 99 99 99 99"), "failed to get receipt file by seq"},
      {"Ack", [&](Applet& a) { return ErrorOf(a.Ack(ack)); }, Cat(Hex("00 09 00 00 28"), ack), "failed to ack"},
      {"AckFast 7", [&](Applet& a) { return ErrorOf(a.AckFast(ack, 7)); }, Cat(Hex("00 09 00 07 28"), ack), "failed to ack"},
      {"AckFast none", [&](Applet& a) { return ErrorOf(a.AckFast(ack, std::nullopt)); }, Cat(Hex("00 09 00 00 28"), ack), "failed to ack"},
      {"DumpFReport", [](Applet& a) { return ErrorOf(a.DumpFReport(1)); }, Hex("00 0A 00 00 02 00 01"), "failed to dump freport"},
      {"DumpXReport", [](Applet& a) { return ErrorOf(a.DumpXReport(0x0203)); }, Hex("00 0A 01 00 02 02 03"), "failed to dump xreport"},
      {"DumpReceipt", [](Applet& a) { return ErrorOf(a.DumpReceipt(0x0010)); }, Hex("00 0A 02 00 02 00 10"), "failed to dump receipt"},
      {"DumpPublicKey", [](Applet& a) { return ErrorOf(a.DumpPublicKey()); }, Hex("00 0A 03 00"), "failed to dump public key"},
      {"WriteDumpFReport", [&](Applet& a) { return ErrorOf(a.WriteDumpFReport(1, f)); }, Cat(Hex("00 0A F0 00 62 00 01"), f), "failed to write dump freport"},
      {"WriteDumpXReport", [&](Applet& a) { return ErrorOf(a.WriteDumpXReport(2, x)); }, Cat(Hex("00 0A F1 00 C2 00 02"), x), "failed to write dump xreport"},
      {"WriteDumpReceipt", [&](Applet& a) { return ErrorOf(a.WriteDumpReceipt(0x0010, rec)); }, Cat(Hex("00 0A F2 00 9C 00 10"), rec), "failed to write dump receipt"},
      {"SignedChallengeAuth", [&](Applet& a) { return ErrorOf(a.SignedChallengeAuth(key)); }, Cat(Hex("00 0B 00 00 10"), key), "failed to get signed auth challenge"},
      {"POSLock", [&](Applet& a) { return ErrorOf(a.POSLock(key)); }, Cat(Hex("00 0C 00 00 10"), key), "failed to set pos lock"},
      {"POSChallenge", [](Applet& a) { return ErrorOf(a.POSChallenge()); }, Hex("00 0C 01 00"), "failed to get pos challenge"},
      {"POSAuth", [&](Applet& a) { return ErrorOf(a.POSAuth(answer)); }, Cat(Hex("00 0C 02 00 20"), answer), "failed to pos auth"},
      {"Sync", [&](Applet& a) { return ErrorOf(a.Sync(frame)); }, Cat(Hex("00 11 00 00 40"), frame), "failed to sync"},
      {"Sync empty", [](Applet& a) { return ErrorOf(a.Sync({})); }, Hex("00 11 00 00 00"), "failed to sync"},
      {"SwitchMode", [](Applet& a) { return ErrorOf(a.SwitchMode(Bytes{0x01})); }, Hex("00 13 00 00 01 01"), "failed to switch mode"},
      {"RegisterReceipt", [&](Applet& a) { return ErrorOf(a.RegisterReceipt(block)); }, Cat(Hex("00 17 00 00 44"), block), "failed to register receipt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh card with a single exchange per row keeps a failure in one row from shifting the
    // script of the next.
    ScriptedCard card({{row.command, Hex("6A 82")}});
    AppletImpl impl(card);
    const errors::Error err = row.call(impl);
    // Shows that the command really reached the card, so the error checked below comes from the
    // 6A82 answer and not from a refusal before sending.
    EXPECT_TRUE(card.Done());
    // Has to be fatal, because the lines below reach into the error. A fatal assertion leaves the
    // whole test, so the rows after a failing one are not run.
    ASSERT_FALSE(err.IsNil());
    EXPECT_EQ(err.Text(), "6A82 - SW_FILE_NOT_FOUND");
    std::shared_ptr<const SWError> sw;
    // Looks up the typed status word inside the returned error, which proves that adding the
    // context did not flatten it to text.
    ASSERT_TRUE(errors::As(err, sw));
    EXPECT_EQ(sw->SW, 0x6A82);
    // Compares the full list, so a second context added on the way up fails as well as a wrong
    // one.
    EXPECT_EQ(Contexts(err), std::vector<std::string>{row.context});
    // The call log names the operation's own site.
    EXPECT_NE(err->CallLog.front().At.find("applet0400.cpp:"), std::string::npos);
  }
}

// Pins the text form of a status word: four upper-case hex digits with leading zeros, a dash and
// the name, as in 0005 - ISO7816. A word without its own name falls back to ISO7816, even next to
// named ones: 90FF is named and 90FE is not.
TEST(Applet0400SWError, NamesFromTheTable) {
  const struct {
    std::uint16_t sw;
    const char* text;
  } cases[] = {
      {0x9020, "9020 - NOT_FOUND"},
      {0x6A82, "6A82 - SW_FILE_NOT_FOUND"},
      {0x6A83, "6A83 - SW_RECORD_NOT_FOUND"},
      {0x6100, "6100 - SW_BYTES_REMAINING_00"},
      {0x6999, "6999 - SW_APPLET_SELECT_FAILED"},
      {0x6D00, "6D00 - SW_INS_NOT_SUPPORTED"},
      {0x9000, "9000 - SW_NO_ERROR"},
      {0x9010, "9010 - INVALID_DATETIME"},
      {0x9033, "9033 - RECIPT_SEQ_MAX_VALUE_REACHED"},
      {0x9037, "9037 - NOT_ENOUGH_VAT_FOR_REFUND"},
      {0x9093, "9093 - POS_AUTH_FAIL"},
      {0x90FF, "90FF - NOT_ENOUGH_MEMORY"},
      {0x9024, "9024 - ISO7816"},
      {0x6A85, "6A85 - ISO7816"},
      {0x1234, "1234 - ISO7816"},
      {0x0005, "0005 - ISO7816"},
      {0x90FE, "90FE - ISO7816"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSW(c.sw)->Text(), c.text);

  // 59 named words; exactly three names end in NOT_FOUND (the service's 404).
  int named = 0;
  std::vector<std::uint16_t> notFound;
  // The counter is wider than the word on purpose: a 16-bit one would wrap from FFFF to 0 and the
  // loop would never end.
  for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
    const SWError e(static_cast<std::uint16_t>(w));
    if (e.String() != "ISO7816") ++named;
    // Words are visited in rising order, so the expected list below must be sorted too.
    if (e.Error().ends_with("NOT_FOUND")) notFound.push_back(static_cast<std::uint16_t>(w));
  }
  // Adding or removing a named word changes this count, and the number has to be updated with it.
  EXPECT_EQ(named, 59);
  EXPECT_EQ(notFound, (std::vector<std::uint16_t>{0x6A82, 0x6A83, 0x9020}));
}

TEST(Applet0400Client, FailedWordIsTheRootReasonUnderTheContext) {
  // The script is consumed in order, so the calls below must follow it: AckFast, RegisterReceipt,
  // GetVersion, POSChallenge. The four words cover two kinds of answer, named ones and 6110, which
  // has no name of its own although 6100 does.
  ScriptedCard card({{Cat(Hex("00 09 00 07 04"), Seq(4)), Hex("90 20")},
                     {Cat(Hex("00 17 00 00 44"), Seq(68)), Hex("90 30")},
                     {Hex("00 00 00 00"), Hex("6D 00")},
                     {Hex("00 0C 01 00"), Hex("61 10")}});
  AppletImpl a(card);
  auto ack = a.AckFast(Seq(4), 7);
  ASSERT_FALSE(ack.has_value());
  std::shared_ptr<const SWError> sw;
  // The word is read from the typed error rather than parsed from its text, which is how a caller
  // can tell one refusal from another.
  ASSERT_TRUE(errors::As(ack.error(), sw));
  EXPECT_EQ(sw->SW, 0x9020);
  EXPECT_EQ(ack.error().Text(), "9020 - NOT_FOUND");
  EXPECT_EQ(Contexts(ack.error()), std::vector<std::string>{"failed to ack"});
  EXPECT_NE(errors::Detailed(ack.error()).find("9020 - NOT_FOUND (at func="), std::string::npos);

  auto reg = a.RegisterReceipt(Seq(68));
  EXPECT_EQ(ErrorOf(reg).Text(), "9030 - DATETIME_IS_IN_THE_PAST");
  EXPECT_EQ(Contexts(ErrorOf(reg)), std::vector<std::string>{"failed to register receipt"});
  EXPECT_EQ(ErrorOf(a.GetVersion()).Text(), "6D00 - SW_INS_NOT_SUPPORTED");
  EXPECT_EQ(ErrorOf(a.POSChallenge()).Text(), "6110 - ISO7816");  // no follow-up command
  EXPECT_TRUE(card.Done());
}

// An error from the card itself, unlike a failed status word, is handed on as the same object with
// no context and no new call log entry. The three calls cover a plain result, an answer with raw
// bytes and a single-byte value.
TEST(Applet0400Client, CardFailureComesBackUnchanged) {
  const errors::Error broken = errors::Errorf("SCARD_W_UNRESPONSIVE_CARD");
  // Taken before the first call, so any entry the client appended to the shared error would make
  // the later counts differ.
  const std::size_t entries = broken->CallLog.size();
  // The third member of an exchange is the error the card returns in place of an answer.
  ScriptedCard card({{Hex("00 00 01 00 00"), {}, broken}, {Hex("00 06 00 01"), {}, broken}, {Hex("00 13 00 00 00"), {}, broken}});
  AppletImpl a(card);
  const errors::Error info = ErrorOf(a.GetInfo({}));
  // Compares identity rather than text; a wrapped or copied error with the same message would fail
  // here.
  EXPECT_EQ(info.Shared(), broken.Shared());
  EXPECT_EQ(broken->CallLog.size(), entries);
  const auto file = a.GetReceiptFile(1);
  EXPECT_TRUE(file.Data.empty());
  EXPECT_EQ(ErrorOf(file.Record).Shared(), broken.Shared());
  // The fallback comes out when there is no value, so a mode made up from the failed exchange,
  // such as 0, would be noticed.
  EXPECT_EQ(a.SwitchMode({}).value_or(0xFF), 0xFF);
  EXPECT_EQ(broken->CallLog.size(), entries);
}

// Covers two levels of length check. An answer under two bytes cannot hold a status word and fails
// first; after that the word is taken off and the remaining data is measured, so 04 90 00 leaves
// one byte where a version needs two, and 90 00 leaves none where a mode needs one.
TEST(Applet0400Client, ShortAnswersFailWithTheContext) {
  const struct {
    std::function<errors::Error(Applet&)> call;
    Bytes command;
    const char* answer;
    const char* root;
    const char* context;
  } rows[] = {
      {[](Applet& a) { return ErrorOf(a.Sync({})); }, Hex("00 11 00 00 00"), "90", "invalid response size 1, it shouldn't be less 2", "failed to sync"},
      {[](Applet& a) { return ErrorOf(a.GetInfo({})); }, Hex("00 00 01 00 00"), "", "invalid response size 0, it shouldn't be less 2", "failed to get info"},
      {[](Applet& a) { return ErrorOf(a.GetVersion()); }, Hex("00 00 00 00"), "90 00", "invalid version data size 0, it shouldn't be less 2", "failed to get version"},
      {[](Applet& a) { return ErrorOf(a.GetVersion()); }, Hex("00 00 00 00"), "04 90 00", "invalid version data size 1, it shouldn't be less 2", "failed to get version"},
      {[](Applet& a) { return ErrorOf(a.SwitchMode(Bytes{2})); }, Hex("00 13 00 00 01 02"), "90 00", "invalid mode data size 0, it shouldn't be less 1", "failed to switch mode"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.root);
    ScriptedCard card({{r.command, Hex(r.answer)}});
    AppletImpl a(card);
    const errors::Error err = r.call(a);
    ASSERT_FALSE(err.IsNil());
    EXPECT_EQ(err.Text(), r.root);
    // Looks at the last context, the one the operation itself adds on top of the length message.
    EXPECT_EQ(Contexts(err).back(), r.context);
  }
}

// Limits are checked before anything is sent: the script starts empty, and the card must have
// received nothing after three refused calls.
TEST(Applet0400Client, RefusedBeforeSending) {
  ScriptedCard card;
  AppletImpl a(card);
  // One more than the 255 that a single length byte can express.
  const auto big = a.Sync(Seq(256));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "command data size 256 exceeds 255 bytes");
  EXPECT_EQ(Contexts(big.error()).back(), "failed to sync");
  // The index bytes count: 254 record bytes are 256 data bytes.
  EXPECT_EQ(Contexts(ErrorOf(a.WriteDumpReceipt(1, Seq(254)))).back(), "failed to write dump receipt");
  // This is 10 to the 16th, the first value with 17 digits, while the command has room for 16
  // digits in its eight bytes. The command table covers the largest accepted value.
  const auto seq = a.GetReceiptFileBySeq(10000000000000000ULL);
  ASSERT_FALSE(seq.Record.has_value());
  EXPECT_EQ(seq.Record.error().Text(), "receipt seq value 10000000000000000 exceeds 9999999999999999");
  EXPECT_EQ(Contexts(seq.Record.error()).back(), "failed to get receipt file by seq");
  EXPECT_TRUE(card.Received().empty());

  // The other side of the limit: 255 bytes go out with length FF. The exchange is added only now
  // so that the check above runs against a card without a script.
  card.Push({Cat(Hex("00 11 00 00 FF"), Seq(255)), Hex("90 00")});
  EXPECT_TRUE(a.Sync(Seq(255)).has_value());
}

TEST(Applet0400Client, VersionModeAndByteAnswers) {
  // The exchanges stand in the order of the calls below. Several answer 90 00 with no data, which
  // for the byte-returning operations is a success with an empty value and not an error.
  ScriptedCard card({
      {Hex("00 00 00 00"), Hex("04 00 90 00")},
      {Hex("00 00 00 00"), Hex("04 FF 01 90 00")},
      {Hex("00 13 00 00 01 07"), Hex("05 06 90 00")},
      {Hex("00 0B 00 00 02 01 02"), Hex("90 00")},
      {Hex("00 0B 00 00 02 01 02"), Hex("AA BB 90 00")},
      {Hex("00 0C 01 00"), Hex("90 00")},
      {Hex("00 0A 03 00"), Hex("90 00")},
      {Hex("00 0A 00 00 02 00 00"), Hex("90 00")},
      {Hex("00 0A 01 00 02 00 00"), Hex("90 00")},
      {Hex("00 0A 02 00 02 00 00"), Hex("01 02 03 90 00")},
  });
  AppletImpl a(card);
  // The first data byte is the high one: 04 00 gives 0x0400.
  EXPECT_EQ(a.GetVersion().value(), 0x0400);
  // Data beyond the first two bytes is ignored, here the trailing 01.
  EXPECT_EQ(a.GetVersion().value(), 0x04FF);
  // The mode comes from the first byte of the answer, not from the request: 7 was sent, 05 06 came
  // back and 5 is returned.
  EXPECT_EQ(a.SwitchMode(Bytes{7}).value(), 5);
  EXPECT_EQ(a.SignedChallengeAuth(Bytes{1, 2}).value(), Bytes{});
  EXPECT_EQ(a.SignedChallengeAuth(Bytes{1, 2}).value(), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(a.POSChallenge().value(), Bytes{});
  EXPECT_EQ(a.DumpPublicKey().value(), Bytes{});
  EXPECT_EQ(a.DumpFReport(0).value(), Bytes{});
  EXPECT_EQ(a.DumpXReport(0).value(), Bytes{});
  EXPECT_EQ(a.DumpReceipt(0).value(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(card.Done());
}

// The data is a two-byte count followed by 16-bit signed indexes, high byte first, so FF FE reads
// as -2. Accepted lengths are even and run from 2 bytes, an empty list, to 34 bytes, which is 16
// indexes; the rejected rows have 0, 1, 3 and 36 bytes.
TEST(Applet0400Client, UnacknowledgedZReportIndexes) {
  const struct {
    const char* data;
    std::vector<std::int16_t> indexes;
    bool ok;
  } cases[] = {
      {"00 00", {}, true},
      {"00 02 00 01 00 03", {1, 3}, true},
      {"00 02 FF FE", {-2}, true},
      {"00 05 00 01", {1}, true},  // the count is not compared
      {"00 10 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 00 0B 00 0C 00 0D 00 0E 00 0F 00 10",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, true},
      {"", {}, false},
      {"00", {}, false},
      {"00 01 00", {}, false},
      {"00 11 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 00 0B 00 0C 00 0D 00 0E 00 0F 00 10 00 11", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ScriptedCard card({{Hex("00 00 03 00"), Cat(Hex(c.data), Hex("90 00"))}});
    auto r = AppletImpl(card).GetUnackowledgedZReportsIndexes();
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.indexes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "bad zreports indexes data length");
      // The length error goes back without the operation's own context, so its message is the
      // single entry. A refused status word from the same operation does get a context, as the
      // command table shows.
      EXPECT_EQ(Contexts(r.error()), std::vector<std::string>{"bad zreports indexes data length"});
    }
  }
}

TEST(Applet0400Client, ContainerAnswers) {
  types::testing::LocalZone utc("UTC");
  const Bytes info = C(0xA0, {T(0x03, types::testing::kTerminalIDHex), T(0x04, "01 02"), T(0x0B, "")});
  // Six GetInfo answers come first, one good and five that each break a different rule: no struct,
  // a wrong outer tag, two structs, a length that runs past the data, and a field of the wrong
  // size. The calls below depend on this order.
  ScriptedCard card({
      {Hex("00 00 01 00 02 03 04"), Cat(info, Hex("90 00"))},
      {Hex("00 00 01 00 00"), Hex("90 00")},
      {Hex("00 00 01 00 00"), Cat(C(0xA2, {}), Hex("90 00"))},
      {Hex("00 00 01 00 00"), Cat(Cat(info, info), Hex("90 00"))},
      {Hex("00 00 01 00 00"), Hex("A0 05 01 90 00")},
      {Hex("00 00 01 00 00"), Cat(C(0xA0, {T(0x05, "")}), Hex("90 00"))},
      {Hex("00 00 02 00 00"), Cat(C(0xA1, {T(0x06, "00 09"), C(0x81, {T(0x02, "0F")})}), Hex("90 00"))},
      {Hex("00 05 00 00 00"), Cat(C(0xA3, {T(0x05, "02"), T(0x0B, "")}), Hex("90 00"))},
      {Hex("00 01 00 00 00"), Cat(C(0xA2, {T(0x06, "90")}), Hex("90 00"))},
  });
  AppletImpl a(card);
  auto ok = a.GetInfo(Bytes{0x03, 0x04});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->TerminalID->String(), "AB123456789012");
  EXPECT_EQ(ok->SyncChallenge, (Bytes{1, 2}));

  // A 90 00 without data is an error here, because exactly one container is required, unlike the
  // byte-returning operations that accept an empty answer.
  auto none = a.GetInfo({});
  EXPECT_EQ(none.error().Text(), "found 0 tlv structs, 1 struct expected");
  EXPECT_EQ(Contexts(none.error()), std::vector<std::string>{"found 0 tlv structs, 1 struct expected"});
  EXPECT_EQ(ErrorOf(a.GetInfo({})).Text(), "found tlv a2 tag, but expected a0");
  EXPECT_EQ(ErrorOf(a.GetInfo({})).Text(), "found 2 tlv structs, 1 struct expected");
  // The container announces five bytes but a single one follows, so parsing stops before any tag
  // is compared.
  auto broken = a.GetInfo({});
  EXPECT_EQ(Contexts(broken.error()).back(), "failed to decode tlv struct");
  auto bad = a.GetInfo({});  // the decoder's error as it is
  EXPECT_EQ(bad.error().Text(), "Locked must be 1 byte long");
  EXPECT_EQ(Contexts(bad.error()), std::vector<std::string>{"Locked must be 1 byte long"});
  auto nested = a.GetFiscalMemoryInfo({});
  // The fault sits one level down, in the one-byte field inside the 81 container, and the added
  // context names the nested struct.
  EXPECT_EQ(Contexts(nested.error()).back(), "failed to decode CardAccomulator struct");
  auto receipt = a.GetReceiptInfo(0, {});
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->ReceiptType, types::ReceiptType::Credit);
  auto zreport = a.GetZReportInfo(0, {});
  ASSERT_TRUE(zreport.has_value());
  // The answer holds the seq in the same reversed digits as the commands do: 90 reads as 9.
  EXPECT_EQ(zreport->LastReceiptSeq, 9u);
  EXPECT_TRUE(card.Done());
}

// The file and registration answers hand on the bytes whenever the word was 90 00.
TEST(Applet0400Client, FileAnswersKeepTheirBytes) {
  types::testing::LocalZone utc("UTC");
  // Tag 02 holds the receipt seq with its digits reversed, so 10 decodes to 1 here, and the 20 in
  // the container below decodes to 2.
  const Bytes sign = C(0xA3, {T(0x01, types::testing::kTerminalIDHex), T(0x02, "10"), T(0x03, types::testing::kTimeHex),
                              T(0x04, "01 02 03 04 05 06"), T(0x0C, "0C 0C"), T(0x0D, "FF")});
  const Bytes receipt = C(0xA5, {T(0x02, "20"), T(0x05, "01"), T(0x06, "00 04")});
  const Bytes zreport = C(0xA4, {T(0x05, "00 02"), T(0x02, types::testing::kTimeHex)});
  const Bytes badIndex = C(0xA5, {T(0x06, "01")});
  const Bytes wrongTag = C(0xA4, {});
  const Bytes two = Cat(receipt, receipt);
  const Bytes block = Seq(68);
  // The three GetReceiptFile exchanges send the same command, and so do the three for
  // GetZReportFile; just their order decides which answer a call gets.
  ScriptedCard card({
      {Cat(Hex("00 17 00 00 44"), block), Cat(sign, Hex("90 00"))},
      {Hex("00 06 00 00 08 20 00 00 00 00 00 00 00"), Cat(receipt, Hex("90 00"))},
      {Hex("00 06 00 04"), Cat(badIndex, Hex("90 00"))},
      {Hex("00 06 00 04"), Cat(wrongTag, Hex("90 00"))},
      {Hex("00 06 00 04"), Cat(two, Hex("90 00"))},
      {Hex("00 02 00 02"), Cat(zreport, Hex("90 00"))},
      {Hex("00 02 00 02"), Hex("A4 09 90 00")},
      {Hex("00 02 00 02"), Hex("90 20")},
  });
  AppletImpl a(card);

  auto reg = a.RegisterReceipt(block);
  ASSERT_TRUE(reg.Record.has_value()) << reg.Record.error().Text();
  EXPECT_EQ(reg.Data, sign);
  EXPECT_EQ(reg.Record->ReceiptSeq, 1u);
  EXPECT_EQ(reg.Record->FiscalSign, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(reg.Record->CipherKey, (Bytes{0x0C, 0x0C}));

  auto bySeq = a.GetReceiptFileBySeq(2);
  ASSERT_TRUE(bySeq.Record.has_value());
  EXPECT_EQ(bySeq.Data, receipt);
  EXPECT_EQ(bySeq.Record->ReceiptSeq, 2u);
  EXPECT_EQ(bySeq.Record->Index, 4);

  // The word was 90 00 but the index field has one byte instead of two. The record carries the
  // error while Data still holds the container without its status word, so a caller can keep the
  // bytes it could not decode.
  auto decodeFails = a.GetReceiptFile(4);
  EXPECT_EQ(decodeFails.Data, badIndex);
  EXPECT_EQ(ErrorOf(decodeFails.Record).Text(), "bad Index value length 01");
  auto tagFails = a.GetReceiptFile(4);
  EXPECT_EQ(tagFails.Data, wrongTag);
  EXPECT_EQ(ErrorOf(tagFails.Record).Text(), "found tlv a4 tag, but expected a5");
  auto countFails = a.GetReceiptFile(4);
  EXPECT_EQ(countFails.Data, two);
  EXPECT_EQ(ErrorOf(countFails.Record).Text(), "found 2 tlv structs, 1 struct expected");

  auto z = a.GetZReportFile(2);
  ASSERT_TRUE(z.Record.has_value());
  EXPECT_EQ(z.Data, zreport);
  EXPECT_EQ(z.Record->Index, 2);
  // The header announces nine bytes and none follow, yet the two header bytes are still handed on.
  auto zBroken = a.GetZReportFile(2);
  EXPECT_EQ(zBroken.Data, Hex("A4 09"));
  EXPECT_EQ(Contexts(ErrorOf(zBroken.Record)).back(), "failed to decode tlv struct");
  // Here the status word itself failed, and this is the case in which no bytes are handed on.
  auto zRefused = a.GetZReportFile(2);
  EXPECT_TRUE(zRefused.Data.empty());
  EXPECT_EQ(ErrorOf(zRefused.Record).Text(), "9020 - NOT_FOUND");
  EXPECT_TRUE(card.Done());
}

// Checks the log lines of the command exchange and that the POSLock key is masked both when the
// card accepts the command and when it refuses it.
TEST(Applet0400Client, CommandLog) {
  const Bytes key = Hex("5E C2 E7 00 11 22 33 44 55 66 77 88 99 AA BB CC");
  CapturedLog log;
  ScriptedCard card({
      {Hex("00 00 01 00 00"), Hex("90 00")},
      {Hex("00 00 00 00"), Hex("04 00 90 00")},
      {Hex("00 11 00 00 02 01 02"), Hex("90 30")},
      {Hex("00 0C 01 00"), {}, errors::Errorf("link down")},
      {Cat(Hex("00 0C 00 00 10"), key), Hex("90 00")},
      {Cat(Hex("00 0C 00 00 10"), key), Hex("90 92")},
  });
  AppletImpl a(card);
  (void)a.GetInfo({});
  // Logging is off until SetLogging is called, so the first exchange leaves no line.
  EXPECT_TRUE(log.Messages().empty());
  a.SetLogging(true);
  (void)a.GetVersion();
  (void)a.Sync(Bytes{1, 2});
  (void)a.POSChallenge();
  (void)a.POSLock(key);
  EXPECT_EQ(ErrorOf(a.POSLock(key)).Text(), "9092 - ALREADY_POS_LOCKED");
  // Two asterisks stand for each of the 16 key bytes, 32 in all, while the header and the length
  // byte 10 stay readable.
  const std::string masked = ">> 00 0C 00 00 10 " + std::string(32, '*');
  // An answer line shows the data, if there is any, and then the status word. The POSChallenge
  // exchange has a command line alone, because the card returned an error and there was no answer
  // to print.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                ">> 00 00 00 00", "<< 0400 9000",
                                ">> 00 11 00 00 02 0102", "<< 9030",
                                ">> 00 0C 01 00",
                                masked, "<< 9000",
                                masked, "<< 9092",
                            }));
  // The POS secret key reaches no log line, whatever its case or spacing.
  EXPECT_EQ(log.Text().find("5EC2E7"), std::string::npos);
  EXPECT_EQ(log.Text().find("5ec2e7"), std::string::npos);
  EXPECT_EQ(log.Text().find("5E C2"), std::string::npos);
}

// The registration and receipt-info answers carry the drive's cipher key, the POS
// authentication command the X-POS-Auth bytes: none of them reaches the log, while each line
// keeps its shape (the command, its length, the answer's other fields).
TEST(Applet0400Client, CommandLogMasksCipherKeysAndPosAuthentication) {
  // The key is the run C0 to DF, so any piece of it is easy to recognise in a log line.
  Bytes cipherKey(32);
  for (std::size_t i = 0; i < cipherKey.size(); ++i) cipherKey[i] = static_cast<std::uint8_t>(0xC0 + i);
  const Bytes posAuth = Hex("A1 B2 C3 D4 E5 F6 07 18");
  // A3 { 0C key, 04 sign }
  const Bytes container = Cat(Cat(Hex("A3 2A 0C 20"), cipherKey), Hex("04 06 12 34 56 78 90 12"));
  const Bytes block(4, 0x55);
  CapturedLog log;
  ScriptedCard card({
      {Cat(Hex("00 17 00 00 04"), block), Cat(container, Hex("90 00"))},
      {Hex("00 05 00 02 01 0C"), Cat(container, Hex("90 00"))},
      {Cat(Hex("00 0C 02 00 08"), posAuth), Hex("90 00")},
      {Hex("00 06 00 03"), Cat(Hex("A5 04 0C 02 C0 C1"), Hex("90 00"))},
  });
  AppletImpl a(card);
  a.SetLogging(true);
  auto reg = a.RegisterReceipt(block);
  ASSERT_TRUE(reg.Record.has_value()) << ErrorOf(reg.Record).Text();
  EXPECT_EQ(reg.Record->CipherKey, cipherKey);  // the answer itself is untouched
  auto info = a.GetReceiptInfo(2, Bytes{0x0C});
  ASSERT_TRUE(info.has_value()) << ErrorOf(info).Text();
  ASSERT_TRUE(a.POSAuth(posAuth).has_value());
  (void)a.GetReceiptFile(3);  // another answer's tag 0C is no cipher key: shown as it is
  // In an answer the key is replaced by zeros, 64 digits for 32 bytes, and its tag and length 0C20
  // stay, so the line still reads as a container. Secret command data is masked with asterisks
  // instead.
  const std::string answer = "<< A32A0C20" + std::string(64, '0') + "0406123456789012 9000";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                ">> 00 17 00 00 04 55555555", answer,
                                ">> 00 05 00 02 01 0C", answer,
                                ">> 00 0C 02 00 08 " + std::string(16, '*'), "<< 9000",
                                ">> 00 06 00 03", "<< A5040C02C0C1 9000",
                            }));
  // The receipt file line legitimately contains C0C1, so the search uses four key bytes to avoid
  // matching it.
  EXPECT_EQ(log.Text().find("C0C1C2C3"), std::string::npos);
  EXPECT_EQ(log.Text().find("A1B2C3"), std::string::npos);
}

// The client is itself a Card, and the plain card operations reach the card behind it without the
// applet's status word handling.
TEST(Applet0400Client, PassesCardOperationsThrough) {
  ScriptedCard card({{Hex("00 A4 04 00 00"), Hex("90 00")}, {Hex("00 CA 9F 7F"), Hex("6D 00")}});
  AppletImpl a(card);
  // Calling through the base reference checks the overrides that code knowing only the Card
  // interface would use.
  smartcard::Card& asCard = a;
  EXPECT_EQ(asCard.ATR(), (smartcard::ATR{0x3B, 0x8F}));
  // The raw answer keeps its status word, which the applet operations strip.
  EXPECT_EQ(asCard.Transmit(Hex("00 A4 04 00 00")).value(), Hex("90 00"));
  // A failed word such as 6D00 comes back as an ordinary value here; turning it into an error is
  // left to the applet operations.
  EXPECT_EQ(asCard.TransmitAPDU(smartcard::CommandAPDU(Hex("00 CA 9F 7F"))).value().SW(), 0x6D00);
  EXPECT_TRUE(asCard.Disconnect().has_value());
  // Exactly one disconnect must reach the card, so neither a swallowed call nor a repeated one
  // would pass.
  EXPECT_EQ(card.disconnects, 1);
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0400
