// The operator status record and the stored receipt file read back (used by the sync routes),
// and the router's log level.
#include <gtest/gtest.h>

#include "orvane/common/lib/bcd/bcd.h"
#include "quorvel/rest/api.h"
#include "quorvel/rest/fake_drive_test.h"
#include "quorvel/rest/server.h"
#include "quorvel/rest/service_test.h"

namespace quorvel::rest {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::TLV;
namespace message6 = ::orvane::gw::message::message6;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;

// Feeds hand-made status records and TLV bytes straight to the two parsing methods of Api, and
// logger levels to RouterLevelFor, without starting a server. The Api is built from null pointers
// because these parsers use none of its collaborators. Tables list inputs with the expected error
// text, warning or level, and the status test also follows each error to its HTTP code.
TEST(RestStatusInfo, Codes) {
  Api api(nullptr, nullptr, nullptr, nullptr);
  struct Case {
    std::uint8_t code;
    std::uint8_t reason;
    std::string notice;
    std::string error;  // "" for success
    std::string warning;
  };
  const std::vector<Case> cases = {
      {0, 0, "", "", ""},
      {1, 0, "renew your contract", "", "server notice: renew your contract"},
      {2, 0, "", "Retry sync after some time", ""},
      {10, 7, "blocked by tax office", "Fiscal drive ZZ000000000042 is not active, notice: blocked by tax office, reasonCode: 7", ""},
      {11, 0, "", "Fiscal drive ZZ000000000042 is not found", ""},
      {100, 0, "", "Bad message syntax", ""},
      {101, 0, "", "Bad message struct", ""},
      {102, 0, "", "Too big message to sync, decrease sync items count", ""},
      {103, 0, "", "Bad message crc32", ""},
      {104, 0, "", "Too many files to sync, decrease sync items count", ""},
      {3, 0, "", "try later", "server status code: 3"},
      {105, 0, "", "try later", "server status code: 105"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.code));
    // A new capture for each case keeps a warning from an earlier case from satisfying a later
    // one.
    testing::CaptureLog log(logger::WarnLevel);
    const message6::StatusInfo s{tc.code, tc.reason, tc.notice};
    auto r = api.parseStatusInfo("ZZ000000000042", s);
    if (tc.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), tc.error);
      const int status = NewHTTPError(dto::NewErrorMessage(r.error())).Code;
      // Try later is the one error here that maps to 503, which tells a client to repeat the
      // request; the others become 500.
      EXPECT_EQ(status, tc.error == "try later" ? 503 : 500);
    }
    if (!tc.warning.empty()) {
      EXPECT_TRUE(log->Contains(tc.warning)) << log->Text();
    }
  }
}

TEST(RestReceiptFile, Parse) {
  Api api(nullptr, nullptr, nullptr, nullptr);
  const Bytes tid = testing::kTerminalID;
  // The outer tag A5 wraps six fields. The sequence number is BCD, while the index is two bytes
  // with the high byte first, so 0007 reads as 7.
  const Bytes file = TLV(0xA5, Cat({TLV(0x01, tid), TLV(0x02, testing::BCD(77)), TLV(0x03, Bytes(64, 0x33)),
                                    TLV(0x04, Bytes(144, 0x44)), TLV(0x05, Hex("01")), TLV(0x06, Hex("0007"))}));
  auto ok = api.parseReceipt(file);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->TerminalID->String(), "ZZ000000000042");
  EXPECT_EQ(ok->ReceiptSeq, 77u);
  EXPECT_EQ(ok->Signature, Bytes(64, 0x33));
  EXPECT_EQ(ok->EncryptedData, Bytes(144, 0x44));
  EXPECT_EQ(ok->Type, 1);
  EXPECT_EQ(ok->Index, 7);

  struct Case {
    Bytes in;
    std::string error;
  };
  // The cases follow the order of the checks: number of structs, outer tag, then the fields. The
  // last one has a signature of 63 bytes, one short of the 64 accepted above.
  const std::vector<Case> cases = {
      {{}, "found 0 tlv structs, 1 struct expected"},
      {Cat({file, file}), "found 2 tlv structs, 1 struct expected"},
      {TLV(0xA3, TLV(0x01, tid)), "found tlv a3 tag, but expected a5"},
      {Hex("A5 05 01"), ""},  // a length past the end: the decoder's own failure
      {TLV(0xA5, TLV(0x03, Bytes(63, 0x33))), "bad signature value length"},
  };
  for (const auto& tc : cases) {
    auto r = api.parseReceipt(tc.in);
    ASSERT_FALSE(r.has_value());
    if (!tc.error.empty()) {
      // The message is searched for in the %+v form, not compared whole, so context added around
      // it does not matter.
      EXPECT_NE(format::Sprintf("%+v", r.error()).find(tc.error), std::string::npos) << format::Sprintf("%+v", r.error());
    } else {
      EXPECT_NE(format::Sprintf("%+v", r.error()).find("failed to decode tlv struct"), std::string::npos);
    }
  }
}

TEST(RestRouterLog, LevelForLoggerLevel) {
  // The mapping does not rise steadily: levels 5 and 6 give Debug, but 7 and 8 fall back to Info.
  const std::vector<std::pair<int, RouterLevel>> table = {
      {0, RouterLevel::Error}, {1, RouterLevel::Error}, {2, RouterLevel::Error}, {3, RouterLevel::Warn},
      {4, RouterLevel::Info},  {5, RouterLevel::Debug}, {6, RouterLevel::Debug}, {7, RouterLevel::Info},
      {8, RouterLevel::Info},
  };
  for (const auto& [level, want] : table) EXPECT_EQ(RouterLevelFor(level), want) << level;
}

}  // namespace
}  // namespace quorvel::rest
