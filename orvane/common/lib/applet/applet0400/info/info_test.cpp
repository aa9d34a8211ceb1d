/*
 * Checks the decoder of the drive information: widths and encodings of the fields, an empty
 * container, malformed values, and the state left after a failure. Most tests use the Unmarshal
 * helper, which gathers record, error and unknown paths; the empty-container test calls the TLV
 * decoder itself so that it can pass in a list that already has an entry.
 */
#include "orvane/common/lib/applet/applet0400/info/info.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/applet/applet0400/types/records_test.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::applet::applet0400::info {
namespace {

using namespace types::testing;  // NOLINT

TEST(Applet0400Info, EveryFieldWithItsWidthAndUnknownPaths) {
  const auto d = Unmarshal<Info>(&UnmarshalTLV, C(0xA0, {
      T(0x01, "04 01"), T(0x02, "47 90 51 67"), T(0x03, kTerminalIDHex), T(0x04, "AA BB"),
      T(0x05, "00"), T(0x06, "03 04"), T(0x07, "02"), T(0x08, "01"), T(0x09, "FF"),
      T(0x0B, "01"),  // not a field
      C(0x80, {T(0x01, "7F FF"), T(0x02, "80 00"), T(0x03, "00 10"), T(0x04, "")}),
      T(0x0A, "CC"), T(0x0B, ""),
  }));
  ASSERT_TRUE(d.Err.IsNil()) << d.Err.Text();
  // Flags are inverted on the wire: 00 is true, as Locked shows, while 01 and FF both come out
  // false. Versions are unsigned and high byte first, so 04 01 is 4 * 256 + 1 = 1025. The memory
  // sizes are signed, so 80 00 is -32768. Byte fields print as base64.
  EXPECT_EQ(d.Json(),
            R"({"AppletVersion":1025,"CPLC":"R5BRZw==","TerminalID":"AB123456789012","SyncChallenge":"qrs=",)"
            R"("Locked":true,"JCREVersion":772,"Mode":2,"POSLocked":false,"POSAuth":false,)"
            R"("MemoryInfo":{"AvailablePersistentMemory":32767,"AvailableResetMemory":-32768,"AvailableDeselectMemory":16},)"
            R"("Patch":"zA=="})");
  // Paths in the order met: the nested record's join when it is done.
  EXPECT_EQ(d.Unknown.String(), "a0.0b,80.04,a0.0b");
}

TEST(Applet0400Info, EmptyContainerLeavesEverythingAbsent) {
  // Starts with an entry of its own, to show that decoding adds to the list and does not clear it.
  tlv::UTags unknown{tlv::OID{0x01, 0x02}};
  auto tvs = tlv::Decode(C(0xA0, {}));
  // Must hold before front() is called below, which needs at least one decoded container.
  ASSERT_TRUE(tvs.has_value());
  Info r;
  ASSERT_TRUE(UnmarshalTLV(tvs->front().TVs, 0xA0, unknown, r).has_value());
  // Absent fields keep their keys and print as null, byte strings included.
  EXPECT_EQ(types::JSON(r).dump(),
            R"({"AppletVersion":null,"CPLC":null,"TerminalID":null,"SyncChallenge":null,"Locked":null,)"
            R"("JCREVersion":null,"Mode":null,"POSLocked":null,"POSAuth":null,"MemoryInfo":null,"Patch":null})");
  EXPECT_EQ(unknown.String(), "01.02");  // the list passed in is kept
}

TEST(Applet0400Info, Failures) {
  // Fixed-width fields refuse both shorter and longer values, and an empty flag is an error, not
  // false. The terminal id starting with 61, a lower-case "a" in ASCII, is refused, and its text
  // stands twice because the inner and the outer step word it alike. Two empty containers with tag
  // 80 are still duplicates.
  const struct {
    Bytes container;
    const char* root;
    std::vector<std::string> contexts;
  } cases[] = {
      {C(0xA0, {T(0x01, "04")}), "AppletVersion must be 2 bytes long", {"AppletVersion must be 2 bytes long"}},
      {C(0xA0, {T(0x05, "")}), "Locked must be 1 byte long", {"Locked must be 1 byte long"}},
      {C(0xA0, {T(0x05, "00 00")}), "Locked must be 1 byte long", {"Locked must be 1 byte long"}},
      {C(0xA0, {T(0x06, "01 02 03")}), "JCREVersion value must be 2 bytes long", {"JCREVersion value must be 2 bytes long"}},
      {C(0xA0, {T(0x07, "01 02")}), "Mode value must be 1 bytes long", {"Mode value must be 1 bytes long"}},
      {C(0xA0, {T(0x08, "")}), "POSLocked must be 1 byte long", {"POSLocked must be 1 byte long"}},
      {C(0xA0, {T(0x09, "")}), "POSAuth must be 1 byte long", {"POSAuth must be 1 byte long"}},
      {C(0xA0, {T(0x03, "61 42 12 34 56 78 90 12")}), "bad terminal id value 6142123456789012",
       {"bad terminal id value 6142123456789012", "bad terminal id value 6142123456789012"}},
      {C(0xA0, {C(0x80, {T(0x02, "01")})}), "AvailableResetMemory must be 2 byte long",
       {"AvailableResetMemory must be 2 byte long", "failed to decode MemoryInfo struct"}},
      {C(0xA0, {C(0x80, {T(0x01, "")})}), "AvailablePersistentMemory must be 2 byte long",
       {"AvailablePersistentMemory must be 2 byte long", "failed to decode MemoryInfo struct"}},
      {C(0xA0, {C(0x80, {T(0x03, "01 02 03")})}), "AvailableDeselectMemory must be 2 byte long",
       {"AvailableDeselectMemory must be 2 byte long", "failed to decode MemoryInfo struct"}},
      {C(0xA0, {C(0x80, {T(0x01, "00 01"), T(0x01, "00 02")})}), "duplicate tag",
       {"tag 01 found more than 1 time", "failed to decode MemoryInfo struct"}},
      {C(0xA0, {T(0x04, "01"), T(0x04, "02")}), "duplicate tag", {"tag 04 found more than 1 time"}},
      {C(0xA0, {C(0x80, {}), C(0x80, {})}), "duplicate tag", {"tag 80 found more than 1 time"}},
  };
  for (const auto& c : cases) {
    const auto d = Unmarshal<Info>(&UnmarshalTLV, c.container);
    SCOPED_TRACE(c.root);
    ASSERT_FALSE(d.Err.IsNil());
    EXPECT_EQ(d.Err.Text(), c.root);
    EXPECT_EQ(d.Contexts(), c.contexts);
  }
}

TEST(Applet0400Info, StopsAtTheFirstFailureKeepingWhatCameBefore) {
  // The nested record fails on its empty tag 02, so neither the second tag 05 nor the Mode after
  // it is handled. The error is therefore the nested one and not "duplicate tag": repeats are
  // found as they are met, not in a pass beforehand.
  const auto d = Unmarshal<Info>(&UnmarshalTLV, C(0xA0, {T(0x0C, ""), T(0x05, "00"), C(0x80, {T(0x01, "00 05"), T(0x09, ""), T(0x02, "")}), T(0x05, "01"), T(0x07, "01")}));
  ASSERT_FALSE(d.Err.IsNil());
  EXPECT_EQ(d.Err.Text(), "AvailableResetMemory must be 2 byte long");
  // Holds the value of the first tag 05, where 00 means true.
  EXPECT_EQ(d.Record.Locked, true);
  ASSERT_TRUE(d.Record.MemoryInfo.has_value());  // the failed nested record is kept
  EXPECT_EQ(d.Record.MemoryInfo->AvailablePersistentMemory, 5);
  EXPECT_FALSE(d.Record.Mode.has_value());
  EXPECT_EQ(d.Unknown.String(), "a0.0c");  // the failed nested record's paths are dropped
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0400::info
