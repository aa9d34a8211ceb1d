/*
 * Checks how status words become named errors and how BaseApplet::GetVersion treats the card's
 * answers. A scripted card pairs the expected command bytes with an answer or a transport error,
 * so the tests need no reader. The failure tests look at both ends of an error: the root reason,
 * which must survive, and the context that GetVersion adds. The last test covers the logging
 * switch.
 */
#include "orvane/common/lib/applet/applet.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/applet/scripted_card_test.h"

namespace orvane::common::lib::applet {
namespace {

using testing::Bytes;
using testing::Hex;

// Codes without a name print as ERROR_ISO7816_ and four upper-case hex digits, zero padded, so
// 0x0005 ends in 0005. The rows 0x8FFF and 0x9037 sit just outside the named codes next to them.
TEST(AppletSW, NamesFromItsOwnTable) {
  const struct {
    std::uint16_t code;
    const char* text;
  } cases[] = {
      {0x9000, "SUCCESS"},
      {0x9001, "ERROR_ALREADY_INITIALIZED"},
      {0x9010, "ERROR_RECEIPT_PRICE_OVERFLOW"},
      {0x901C, "ERROR_ACKNOWLEGE_WRONG_LENGTH"},
      {0x9020, "ERROR_OPEN_CLOSE_ZREPORT_WRONG_LENGTH"},
      {0x902F, "ERROR_SALE_REFUND_COUNT_OVERFLOW"},
      {0x9035, "ERROR_MAINTENANCE_REQUIRED"},
      {0x9036, "ERROR_CONFIGURE_UNLOCK_KEY_INVALID"},
      {0x9037, "ERROR_ISO7816_9037"},
      {0x8FFF, "ERROR_ISO7816_8FFF"},
      {0x6A82, "ERROR_ISO7816_6A82"},
      {0x0005, "ERROR_ISO7816_0005"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewSW(c.code)->Text(), c.text);
    EXPECT_EQ(NewSW(c.code)->Code, c.code);
  }
}

// Every answer of the probe, one row each: the result or the root text of the failure.
TEST(AppletBaseApplet, GetVersionAnswers) {
  // The last two bytes of an answer are the status word and the rest is data. The version is the
  // first two data bytes, high byte first, and a longer answer is accepted. A failed word wins
  // over the data before it, as in "04 01 6A 82". With a good word, fewer than two data bytes is
  // an error of its own, distinct from an answer too short to hold a word.
  const struct {
    const char* answer;
    std::uint16_t version;  // when root is empty
    const char* root;
  } cases[] = {
      {"04 01 90 00", 0x0401, ""},
      {"04 01 07 90 00", 0x0401, ""},
      {"FF FE 90 00", 0xFFFE, ""},
      {"6D 00", 0, "ERROR_ISO7816_6D00"},
      {"90 01", 0, "ERROR_ALREADY_INITIALIZED"},
      {"04 01 6A 82", 0, "ERROR_ISO7816_6A82"},
      {"90 00", 0, "invalid version data size 0, it shouldn't be less 2"},
      {"04 90 00", 0, "invalid version data size 1, it shouldn't be less 2"},
      {"90", 0, "invalid response size 1, it shouldn't be less 2"},
      {"", 0, "invalid response size 0, it shouldn't be less 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    testing::ScriptedCard card({{Hex("00 00 00 00"), Hex(c.answer)}});
    BaseApplet a(card);
    auto v = a.GetVersion();
    // An empty root marks a row that must succeed.
    if (*c.root == 0) {
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      EXPECT_EQ(*v, c.version);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Text(), c.root);
      // The last context is the outermost one.
      EXPECT_EQ(testing::Contexts(v.error()).back(), "failed to get version");
    }
    EXPECT_TRUE(card.Done());
  }
}

TEST(AppletBaseApplet, FailedWordIsTheRootReason) {
  testing::ScriptedCard card({{Hex("00 00 00 00"), Hex("6A 82")}});
  auto v = BaseApplet(card).GetVersion();
  ASSERT_FALSE(v.has_value());
  std::shared_ptr<const SW> sw;
  // The typed SW can be recovered from the returned error, so a caller can branch on the code
  // without parsing text.
  ASSERT_TRUE(errors::As(v.error(), sw));
  EXPECT_EQ(sw->Code, 0x6A82);
  // The status word is the root itself and is not repeated as a context.
  EXPECT_EQ(testing::Contexts(v.error()), std::vector<std::string>{"failed to get version"});
}

TEST(AppletBaseApplet, CardFailureKeepsItsReasonAndGetsContext) {
  const errors::Error broken = errors::Errorf("SCARD_W_UNRESPONSIVE_CARD");
  testing::ScriptedCard card({{Hex("00 00 00 00"), {}, broken}});
  auto v = BaseApplet(card).GetVersion();
  ASSERT_FALSE(v.has_value());
  // Is must still find the card's own error after the context is added, so callers can compare
  // against it.
  EXPECT_TRUE(errors::Is(v.error(), broken));
  EXPECT_EQ(v.error().Text(), "SCARD_W_UNRESPONSIVE_CARD");
  EXPECT_EQ(testing::Contexts(v.error()).back(), "failed to get version");
}

TEST(AppletBaseApplet, LogsCommandAndAnswerOnlyWhenSwitchedOn) {
  {
    testing::CapturedLog log;
    testing::ScriptedCard card({{Hex("00 00 00 00"), Hex("04 00 90 00")}, {Hex("00 00 00 00"), Hex("6D 00")}});
    BaseApplet a(card);
    ASSERT_TRUE(a.GetVersion().has_value());
    // Logging is off on a new applet, so the first exchange leaves nothing behind.
    EXPECT_TRUE(log.Messages().empty());
    a.SetLogging(true);
    EXPECT_FALSE(a.GetVersion().has_value());  // a failed word is logged too
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{">> 00 00 00 00", "<< 6D00"}));
  }
  {
    testing::CapturedLog log;
    testing::ScriptedCard card({{Hex("00 00 00 00"), {}, errors::Errorf("link down")}});
    BaseApplet a(card);
    a.SetLogging(true);
    EXPECT_FALSE(a.GetVersion().has_value());
    // The command is logged even though the exchange fails; with no answer received, there is no
    // "<<" line.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{">> 00 00 00 00"});
  }
}

}  // namespace
}  // namespace orvane::common::lib::applet
