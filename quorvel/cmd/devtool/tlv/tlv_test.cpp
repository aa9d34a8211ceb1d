#include "quorvel/cmd/devtool/tlv/tlv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    std::string written;
    const auto direct = Parse(ParseOptions{.File = c.args[0] == "--file" ? c.args[1] : "",
                                           .HexFile = c.args.size() > 2,
                                           .OIDList = false,
                                           .Hex = c.args[0] == "--hex" ? c.args[1] : ""},
                              [&](std::string_view text) {
                                written += text;
                                return true;
                              });
    ASSERT_FALSE(direct.has_value());
    EXPECT_NE(direct.error().Text().find(c.message), std::string::npos) << direct.error().Text();
    EXPECT_EQ(written, "");
  }
}

// A 2 MB input nested 24 levels deep: every level prints the whole value below it again, so
// the text is about 100 MB. It is written as it is made: the whole text arrives, and the
// memory the parse takes stays far below the text's size: the maximum resident set (from the
// kernel) beyond that of the same executable parsing three bytes, which holds the runtime's
// own share (large under the sanitizers).
TEST(DevtoolTlv, ParseWritesAsItGoes) {
  TempDir dir;
  constexpr int kDepth = 24, kLeaves = 2000, kLeafSize = 1000;
  // Innermost first: the leaves, then one constructed level after another around them.
  std::string body;
  for (int i = 0; i < kLeaves; ++i) {
    body += std::string("\x01\xe8\x07", 3);  // tag 01, length 1000
    body += std::string(kLeafSize, static_cast<char>('a' + i % 26));
  }
  std::vector<std::size_t> sizes;  // the value length of each level, outermost first
  for (int d = 0; d < kDepth; ++d) {
    sizes.insert(sizes.begin(), body.size());
    std::string len;
    for (std::size_t n = body.size(); ; n >>= 7) {
      len += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
      if (n <= 0x7F) break;
    }
    body = static_cast<char>(0xA1) + len + body;
  }
  ASSERT_GT(body.size(), 2000000u);
  ASSERT_LT(body.size(), 2097152u);
  const std::string input = dir.Path() + "/nested.bin";
  std::ofstream(input, std::ios::binary) << body;
  // The text's length: per line the indentation, 30 characters of head, the hex and a line end;
  // then the closing line end.
  std::size_t want = 1;
  for (int d = 0; d < kDepth; ++d) want += 2 * d + 30 + 2 * sizes[d] + 1;
  want += kLeaves * (2 * kDepth + 30 + 2 * kLeafSize + 1);

  // Runs the tool with standard output into a pipe read here and counted; the child's
  // resources from wait4.
  auto run = [&](std::vector<std::string> args, std::size_t* got, std::string* head) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      args.insert(args.begin(), ORV_QUORVEL_BIN);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    *got = 0;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      if (head->size() < 200) head->append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 200 - head->size()));
      *got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int st = 0;
    rusage ru{};
    EXPECT_EQ(::wait4(pid, &st, 0, &ru), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    return ru.ru_maxrss;  // kilobytes
  };
  std::size_t got = 0;
  std::string head;
  const long base = run({"devtool", "tlv", "parse", "--hex", "0101ff"}, &got, &head);
  EXPECT_EQ(head, "Tag: 01, Len:       1, Value: ff\n\n");
  head.clear();
  const long tree = run({"devtool", "tlv", "parse", "--file", input}, &got, &head);
  EXPECT_EQ(got, want);
  EXPECT_GT(got, 95000000u);
  EXPECT_TRUE(head.starts_with("Tag: a1, Len: " + std::to_string(sizes[0]) + ", Value: a1")) << head;
  EXPECT_LT(tree - base, 50 * 1024) << "KiB of maximum resident set beyond " << base;

  head.clear();
  const long oids = run({"devtool", "tlv", "parse", "--oid-list", "--file", input}, &got, &head);
  std::string path;
  for (int d = 0; d < kDepth; ++d) path += "a1.";
  EXPECT_EQ(got, kLeaves * (path.size() + 2 + 3 + 2 * kLeafSize + 1));
  EXPECT_TRUE(head.starts_with(path + "01 = 6161")) << head;
  EXPECT_LT(oids - base, 50 * 1024) << "KiB of maximum resident set beyond " << base;
}

}  // namespace
}  // namespace quorvel::cmd::devtool::tlv
