/*
 * Checks factory ids from construction to each printed form, then the failures of both
 * constructors. The expected texts follow from one run of rising bytes, so a range cut at the
 * wrong place would show different digits.
 */
#include "orvane/common/lib/codec/factory_id.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvane::common::lib::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using format::Sprintf;

// Gives a0, a1, a2 and so on. The bytes differ from each other up to n = 256, after which the cast
// wraps round.
Bytes Seq(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
  return b;
}

TEST(CodecFactoryID, BytesTextAndRanges) {
  Bytes cplc = Seq(42);  // a whole CPLC answer
  auto id = NewFactoryID(cplc);
  ASSERT_TRUE(id.has_value());
  cplc[0] = 0;  // the value keeps its own copy
  const std::string text = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1";
  EXPECT_EQ(id->String(), text);
  EXPECT_EQ(id->Bytes().size(), 18u);
  EXPECT_EQ(Sprintf("%x", id->GetBatchNumber()), "a0a1a2a3");
  EXPECT_EQ(Sprintf("%x", id->GetWaferID()), "a4a5a6a7");
  EXPECT_EQ(Sprintf("%x", id->GetXY()), "a8a9aaab");
  EXPECT_EQ(Sprintf("%x", id->GetGeneratedTime()), "acadaeafb0b1");

  const std::string desc =
      "BatchNumber   :a0a1a2a3\nWaferID       :a4a5a6a7\nXY            :a8a9aaab\nGeneratedTime :acadaeafb0b1\n";
  EXPECT_EQ(id->Description(), desc);
  EXPECT_EQ(Sprintf("%v", *id), text);
  EXPECT_EQ(Sprintf("%s", *id), text);
  EXPECT_EQ(Sprintf("%+v", *id), text + desc);
  EXPECT_EQ(Sprintf("%#v", *id), text + desc);
  EXPECT_EQ(Sprintf("%q", *id), "\"" + text + "\"");
  // The verbs d and x are not supported and print nothing, which leaves only the bar from the
  // format text.
  EXPECT_EQ(Sprintf("%d|%x", *id, *id), "|");
  EXPECT_EQ(nlohmann::json(*id).dump(), "\"" + text + "\"");

  // Upper-case text is accepted and printed back in lower case; longer text keeps 18 bytes.
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto fromText = NewFactoryID2(upper);
  ASSERT_TRUE(fromText.has_value());
  EXPECT_EQ(fromText->String(), text);
  EXPECT_TRUE(fromText->Equals(*id));
  auto longer = NewFactoryID2(text + "ffee");
  ASSERT_TRUE(longer.has_value());
  EXPECT_TRUE(longer->Equals(*id));
  // Both ids are present and differ only in their bytes.
  EXPECT_FALSE(NewFactoryID(Seq(18)).value().Equals(NewFactoryID2(std::string(36, '0')).value()));

  const FactoryID none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.String(), "");
  EXPECT_TRUE(none.GetXY().empty());
  EXPECT_EQ(nlohmann::json(none).dump(), "\"\"");
  EXPECT_FALSE(none.Equals(*id));
}

TEST(CodecFactoryID, Errors) {
  auto r = NewFactoryID(Seq(17));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bad terminal id value size 17, it should be 18");

  // The hex is valid and decodes to 2 bytes, so it is the size check that fails here, not the
  // decoder.
  r = NewFactoryID2("a0a1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bad terminal id value size 2, it should be 18");

  r = NewFactoryID2(std::string(35, '0'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "odd length hex string");
  // The error text stays that of the decoder, and the added message is found in the last call log
  // entry.
  EXPECT_EQ(r.error()->CallLog.back().Message, "bad factory id hex string");

  // 34 + 2 characters is the right length for an id, so only the digit 'x' can cause the failure.
  r = NewFactoryID2(std::string(34, '0') + "x0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid byte: U+0078 'x'");
  EXPECT_EQ(r.error()->CallLog.back().Message, "bad factory id hex string");
}

}  // namespace
}  // namespace orvane::common::lib::codec
