#include "quorvel/cmd/devtool/tlv/tlv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/cmd/devtool/runtool_test.h"

namespace quorvel::cmd::devtool::tlv {
namespace {

using runtool::Quorvel;
using ::orvane::common::lib::testenv::TempDir;

TEST(DevtoolTlv, SizePrintsLengthBytes) {
  const struct {
    const char* size;
    const char* out;
  } cases[] = {{"0", "00\n"}, {"127", "7f\n"}, {"128", "8001\n"}, {"200", "c801\n"}, {"2097151", "ffff7f\n"}};
  for (const auto& c : cases) {
    const auto r = Quorvel({"devtool", "tlv", "size", "-s", c.size});
    EXPECT_EQ(r.status, 0) << c.size << r.err;
    EXPECT_EQ(r.out, c.out) << c.size;
  }
  const auto r = Quorvel({"devtool", "tlv", "size", "--size", "2097152"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("level=fatal msg=\"illegal size value 2097152\""), std::string::npos) << r.err;
}

TEST(DevtoolTlv, GroupAloneDoesNothing) {
  const auto r = Quorvel({"devtool", "tlv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(DevtoolTlv, ParseTreeAndOIDList) {
  TempDir dir;
  const std::string raw = dir.Path() + "/raw.bin", hexFile = dir.Path() + "/hex.txt", hexLF = dir.Path() + "/lf.txt";
  std::ofstream(raw, std::ios::binary) << std::string("\x8a\x03\x01\x01\x0a", 5);
  std::ofstream(hexFile) << "8a0301010a";
  std::ofstream(hexLF) << "8a0301010a\n";
  // Two items under one 8d, each with two leaves; then a plain leaf after 00 ends the list.
  const std::string items = "8d0c" "8c04" "0101aa" "00" "8c04" "0101bb" "00";
  const std::string tree = "Tag: 8a, Len:       3, Value: 01010a\n  Tag: 01, Len:       1, Value: 0a\n\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--hex", "8a0301010a"}, tree},
      {{"--file", raw}, tree},
      {{"--file", hexFile, "--hex-file"}, tree},
      {{"--file", raw, "--hex", "0101ff"}, "Tag: 01, Len:       1, Value: ff\n\n"},  // --hex wins
      {{"--hex", "0101ff00020100"}, "Tag: 01, Len:       1, Value: ff\n\n"},      // 00 ends the list
      {{}, "\n"},
      {{"--oid-list"}, " = \n"},
      {{"--oid-list", "--hex", items}, "8d.8c[0].01 = aa\n8d.8c[1].01 = bb\n"},
      {{"--oid-list", "--hex", "8a0301010a"}, "8a.01 = 0a\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"devtool", "tlv", "parse"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = Quorvel(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.out;
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
  }
}

TEST(DevtoolTlv, ParseFailuresPrintNothing) {
  TempDir dir;
  const std::string hexLF = dir.Path() + "/lf.txt";
  std::ofstream(hexLF) << "8a0301010a\n";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--hex", "8a03010203"}, "buf offset 3 is out of buf length 3 on level 1"},
      {{"--hex", "8a0"}, "odd length hex string"},
      {{"--file", hexLF, "--hex-file"}, "invalid byte: U+000A"},
      {{"--file", dir.Path() + "/missing"}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"devtool", "tlv", "parse"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = Quorvel(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    // The root prints the returned error on standard output; the tool itself prints nothing.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Tag:"), std::string::npos) << r.out;
    const auto direct = Parse(ParseOptions{.File = c.args[0] == "--file" ? c.args[1] : "",
                                           .HexFile = c.args.size() > 2,
                                           .OIDList = false,
                                           .Hex = c.args[0] == "--hex" ? c.args[1] : ""});
    ASSERT_FALSE(direct.has_value());
    EXPECT_NE(direct.error().Text().find(c.message), std::string::npos) << direct.error().Text();
  }
}

}  // namespace
}  // namespace quorvel::cmd::devtool::tlv
