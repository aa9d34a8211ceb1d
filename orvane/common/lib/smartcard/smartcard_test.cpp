/*
 * Checks the text forms, length rules, builders and answer accessors byte by byte, then the parts
 * that work together: log lines that must read back to the same bytes, the T=0 switch, and a
 * reader that serves as its own card. Most tests need no set-up; the switch tests use a fixture
 * because they change a process-wide flag. No hardware is involved, since the only card here
 * returns a fixed answer.
 */
#include "orvane/common/lib/smartcard/smartcard.h"

#include <gtest/gtest.h>

#include <regex>

#include "orvane/common/lib/logger/logger.h"

namespace orvane::common::lib::smartcard {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each case pairs raw bytes with the exact text expected. The valid ones cover a bare header, one
// length byte, data alone, and data with Le; the refused ones are too short or disagree with their
// Lc.
TEST(SmartcardCommandAPDU, TextForms) {
  struct Case {
    Bytes b;
    std::string text;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, "00 00 00 00"},
      {{0x80, 0xCA, 0x9F, 0x7F, 0x00}, "80 CA 9F 7F 00"},
      {{0x00, 0xC0, 0x00, 0x00, 0x1A}, "00 C0 00 00 1A"},
      {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, "00 A4 04 00 02 3F00"},
      {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, "00 A4 04 00 02 3F00 00"},
      {{0x00, 0xA4, 0x04, 0x00, 0x00, 0x05}, "00 A4 04 00 00 05"},  // Lc 0 and Le: no empty data field
      {{0x80, 0x01, 0x00, 0x00, 0x01, 0x7F, 0xFF}, "80 01 00 00 01 7F FF"},
      {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F}, "Invalid APDU"},
      {{0x00, 0xA4, 0x04}, "Invalid APDU"},
      {{}, "Invalid APDU"},
      {{0x00, 0xA4, 0x04, 0x00, 0x01, 0xab, 0xcd, 0xef}, "Invalid APDU"},  // two bytes too many
  };
  for (const auto& c : cases) EXPECT_EQ(CommandAPDU(c.b).String(), c.text) << testing::PrintToString(c.b);

  const std::string aid = "fiscaldriveS01";
  // The name has 14 characters, so Lc must come out as 0E.
  const auto select = Command3(0x00, 0xA4, 0x04, 0x00, Bytes(aid.begin(), aid.end()));
  EXPECT_EQ(select.String(), "00 A4 04 00 0E 66697363616C6472697665533031");
  // Formatting with %s has to give the same text as String(), because log lines are written that
  // way.
  EXPECT_EQ(format::Sprintf("<< %s", select), "<< " + select.String());
}

TEST(SmartcardCommandAPDU, ValidityUsesOneByteLengths) {
  // The count constructor makes zero bytes, so only the total length decides the outcome of these
  // three checks.
  EXPECT_TRUE(CommandAPDU(260).IsValid());   // 260 mod 256 = 4
  EXPECT_FALSE(CommandAPDU(259).IsValid());  // 3
  EXPECT_TRUE(CommandAPDU(5).IsValid());
  // Starts at 15 bytes with Lc 10, so ten bytes follow Lc. The first extra byte counts as Le; the
  // second makes twelve, more than Lc + 1, and is refused.
  CommandAPDU data_and_le = Command3(0, 1, 2, 3, Bytes(10, 0xAA));
  EXPECT_TRUE(data_and_le.IsValid());
  data_and_le.push_back(0x00);
  EXPECT_TRUE(data_and_le.IsValid());
  data_and_le.push_back(0x00);
  EXPECT_FALSE(data_and_le.IsValid());
  CommandAPDU lc_too_big = Command3(0, 1, 2, 3, Bytes(10, 0xAA));
  // Lc now claims 11 bytes while ten follow it, so the command is one byte short.
  lc_too_big[4] = 11;
  EXPECT_FALSE(lc_too_big.IsValid());
  // Lc 0xFF with one byte after it: (Lc + 1) wraps to 0, so the command is refused.
  EXPECT_FALSE(CommandAPDU({0, 0, 0, 0, 0xFF, 0x01}).IsValid());
}

TEST(SmartcardCommandAPDU, Builders) {
  EXPECT_EQ(Command1(0x00, 0xCA, 0x9F, 0x7F), CommandAPDU({0x00, 0xCA, 0x9F, 0x7F}));
  EXPECT_EQ(Command2(0x00, 0xC0, 0x00, 0x00, 0x10), CommandAPDU({0x00, 0xC0, 0x00, 0x00, 0x10}));
  // Empty data still writes an Lc of 00, which makes the result five bytes long, unlike the bare
  // header of Command1.
  EXPECT_EQ(Command3(0x80, 0xCA, 0x9F, 0x7F, {}), CommandAPDU({0x80, 0xCA, 0x9F, 0x7F, 0x00}));
  EXPECT_EQ(Command3(0x00, 0x17, 0x00, 0x00, Bytes{1, 2, 3}), CommandAPDU({0x00, 0x17, 0x00, 0x00, 3, 1, 2, 3}));
  // The largest data allowed: 5 + 255 = 260 bytes.
  EXPECT_EQ(Command3(0x00, 0x17, 0x00, 0x00, Bytes(255, 7)).size(), 260u);
}

TEST(SmartcardResponseAPDU, FormsAndParts) {
  const ResponseAPDU ok({0x90, 0x00});
  EXPECT_EQ(ok.String(), "9000");
  EXPECT_TRUE(ok.Data().empty());
  EXPECT_EQ(ok.SW(), 0x9000);

  const ResponseAPDU r({0x01, 0x02, 0x6A, 0x82});
  EXPECT_EQ(r.String(), "0102 6A82");
  EXPECT_EQ(r.SW(), 0x6A82);
  EXPECT_EQ(r.SW1(), 0x6A);
  EXPECT_EQ(r.SW2(), 0x82);
  EXPECT_EQ(Bytes(r.Data().begin(), r.Data().end()), (Bytes{0x01, 0x02}));
  EXPECT_EQ(r.Data().data(), r.data());  // a view, not a copy

  EXPECT_EQ(ResponseAPDU().String(), "");
  // A lone byte is still printed, yet it gives status word 0 and no data, so a truncated answer
  // cannot pass for 9000.
  EXPECT_EQ(ResponseAPDU({0x6F}).String(), "6F");
  EXPECT_EQ(ResponseAPDU({0x6F}).SW(), 0);
  EXPECT_TRUE(ResponseAPDU({0x6F}).Data().empty());
}

TEST(SmartcardResponse, NeedsTwoBytes) {
  // Sizes 0 and 1 are the only ones refused; the error text must carry the actual size.
  for (std::size_t n : {0, 1}) {
    auto r = Response(Bytes(n, 0x90));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), format::Sprintf("invalid response size %d, it shouldn't be less 2", n));
  }
  auto r = Response(Bytes{0x90, 0x00});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->SW(), 0x9000);
}

TEST(SmartcardATR, LowerHex) {
  EXPECT_EQ(ATR({0x3B, 0x8F, 0x80, 0x01}).String(), "3b8f8001");
  // The %v verb must reach String() too, and the digits stay lower case, unlike those of commands
  // and answers.
  EXPECT_EQ(format::Sprintf("%v", ATR({0xAB})), "ab");
}

// The APDU log parser reads logged lines back: after a double quote, an arrow and a blank, a
// command is at least four two-digit hex groups separated by blanks, an answer hex groups whose
// last one has exactly four digits; the hex, blanks removed, is the exchange's bytes.
TEST(SmartcardTextForms, ReadBackFromLogLines) {
  // Demands the opening quote, an arrow and four two-digit groups; what follows may be hex runs of
  // any length, such as the data field.
  const std::regex command_re(R"re("(<<|>>) ((?:[0-9A-F]{2} ){3}[0-9A-F]{2}(?: [0-9A-F]+)*)")re");
  // The data group is optional, so a bare 9000 matches too; the last group must supply four digits
  // for the status word.
  const std::regex answer_re(R"re("(<<|>>) ((?:[0-9A-F]+ )*[0-9A-F]{4})")re");
  // Dropping the blanks first makes grouping irrelevant: "3F00 00" becomes 3F0000 and then three
  // bytes.
  const auto unhex = [](std::string s) {
    std::erase(s, ' ');
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
    return b;
  };
  // Covers the three builders plus two commands with a trailing Le, one of them with Lc 0 and so
  // no data.
  const CommandAPDU commands[] = {
      Command1(0, 0, 0, 0), Command2(0, 0xC0, 0, 0, 0x20), Command3(0x80, 0xCA, 0x9F, 0x7F, {}),
      Command3(0, 0x17, 0, 0, Bytes(100, 0x5A)), CommandAPDU({0, 0xA4, 4, 0, 2, 0x3F, 0, 0x00}),
      CommandAPDU({0, 0xA4, 4, 0, 0, 0x05})};
  for (const auto& c : commands) {
    // The pattern looks for a double quote before the arrow, so the line has to go through the
    // logger's own quoting.
    const std::string line = "msg=" + logger::QuoteValue(format::Sprintf("<< %s", c));
    std::smatch m;
    // Stops the test on a mismatch, since group 2, the hex after the arrow, is read next.
    ASSERT_TRUE(std::regex_search(line, m, command_re)) << line;
    EXPECT_EQ(unhex(m[2]), Bytes(c.begin(), c.end())) << line;
  }
  const ResponseAPDU answers[] = {ResponseAPDU({0x90, 0x00}), ResponseAPDU({0x00, 0x01, 0x04, 0x00, 0x90, 0x00}),
                                  ResponseAPDU({0xAB, 0x6A, 0x82})};
  for (const auto& a : answers) {
    const std::string line = "msg=" + logger::QuoteValue(format::Sprintf(">> %s", a));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, answer_re)) << line;
    EXPECT_EQ(unhex(m[2]), Bytes(a.begin(), a.end())) << line;
  }
}

class SmartcardT0Switch : public testing::Test {
 protected:
  // Runs even after a failed assertion, so the flag cannot stay on for later tests in the same
  // process.
  void TearDown() override { AdaptT0Protocol = false; }
};

TEST_F(SmartcardT0Switch, AdaptsOnlyWhenOn) {
  const CommandAPDU probe = Command1(0, 0, 0, 0);
  const Bytes more{0x61, 0x10};
  // With the switch at its default the command goes out unchanged and 61 10 counts as a final
  // answer.
  EXPECT_EQ(AdaptT0Command(probe), probe);
  EXPECT_FALSE(T0GetResponse(more).has_value());

  AdaptT0Protocol = true;
  EXPECT_EQ(AdaptT0Command(probe), CommandAPDU({0, 0, 0, 0, 0}));
  // Five bytes already include a length byte, so nothing is appended even with the switch on.
  EXPECT_EQ(AdaptT0Command(Command2(0, 0xC0, 0, 0, 5)), Command2(0, 0xC0, 0, 0, 5));
  EXPECT_EQ(T0GetResponse(more), Command2(0x00, 0xC0, 0x00, 0x00, 0x10));
  EXPECT_FALSE(T0GetResponse(Bytes{0x90, 0x00}).has_value());
  EXPECT_FALSE(T0GetResponse(Bytes{0x6A, 0x82}).has_value());
  EXPECT_FALSE(T0GetResponse(Bytes{0x01, 0x61, 0x10}).has_value());  // data before 61 xx
}

// A reader that is its own card, as the remote-terminal reader is.
class LoopReader : public Reader, public Card, public std::enable_shared_from_this<LoopReader> {
 public:
  // Works only while a shared_ptr owns the object; otherwise shared_from_this throws. The card
  // handed out shares ownership with the reader.
  errors::Result<std::shared_ptr<Card>> Connect(std::uint32_t, std::uint32_t) override { return shared_from_this(); }
  bool IsCardPresent() override { return true; }
  std::string Name() override { return "loop"; }
  smartcard::ATR ATR() override { return smartcard::ATR({0x3B, 0x00}); }
  errors::Result<> Disconnect() override { return {}; }
  errors::Result<Bytes> Transmit(std::span<const std::uint8_t>) override { return Bytes{0x90, 0x00}; }
  // TRY passes a failed exchange on; a successful one still goes through the two-byte check.
  errors::Result<ResponseAPDU> TransmitAPDU(const CommandAPDU& c) override { return Response(TRY(Transmit(c))); }
};

TEST(SmartcardInterfaces, ReaderMayBeItsOwnCard) {
  // Must be created through make_shared, because Connect hands out a pointer to this same object.
  auto reader = std::make_shared<LoopReader>();
  auto card = reader->Connect(1, 3);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ((*card)->ATR().String(), "3b00");
  auto answer = (*card)->TransmitAPDU(Command1(0, 0, 0, 0));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->SW(), 0x9000);
  EXPECT_TRUE((*card)->Disconnect().has_value());
}

TEST(SmartcardPCSC, ReturnCodesAreNamed) {
  // Takes the edges of both ranges and their neighbours: 31 and 32, 64 and 65, 6F and 70 in the
  // last byte. The trailing blank in the final name is part of the expected text.
  struct {
    std::uint32_t rv;
    const char* name;
  } names[] = {
      {0x80100001, "SCARD_F_INTERNAL_ERROR"},  {0x8010000F, "SCARD_E_PROTO_MISMATCH"},
      {0x8010001F, "SCARD_E_UNEXPECTED"},      {0x80100031, "SCARD_E_SERVER_TOO_BUSY"},
      {0x80100032, "Unknown error"},           {0x80100064, "Unknown error"},
      {0x80100065, "SCARD_W_UNSUPPORTED_CARD"}, {0x80100066, "SCARD_W_UNRESPONSIVE_CARD"},
      {0x8010006F, "SCARD_W_CARD_NOT_AUTHENTICATED "}, {0x80100070, "Unknown error"},
      {0, "Unknown error"},
  };
  for (const auto& n : names) EXPECT_EQ(PCSCErrorString(n.rv), n.name) << std::hex << n.rv;
}

}  // namespace
}  // namespace orvane::common::lib::smartcard
