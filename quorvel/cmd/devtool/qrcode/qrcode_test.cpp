#include "quorvel/cmd/devtool/qrcode/qrcode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orvane/common/lib/testenv/component.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/cmd/devtool/runtool_test.h"

namespace quorvel::cmd::devtool::qrcode {
namespace {

using runtool::Quorvel;
using ::orvane::common::lib::testenv::TempDir;

std::string Base64Decode(const std::string& s) {
  std::string out(s.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  if (!s.empty() && s.back() == '=') --len;
  if (s.size() > 1 && s[s.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// What zbarimg reads from the image file; nullopt when zbarimg cannot run.
std::optional<std::string> ZBar(const std::string& file) {
  FILE* p = ::popen(("zbarimg --raw -q " + file + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  const int st = ::pclose(p);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 127) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class DevtoolQrcode : public ::testing::Test {
 protected:
  void SetUp() override {
    ini_ = dir_.Path() + "/config.ini";
    std::ofstream(ini_) << "[qrcode]\n"
                        << "generate = no\n"
                        << "format = bmp\n"
                        << "url = https://check.example/?t={terminalID}&r={receiptSeq}&c={code}&s={sign}\n";
  }
  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> a{"devtool", "qr", "--config", ini_, "-t", "ZZ000000000000", "-r", "17",
                               "-c", "20240101090405", "-s", "123456789012"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  TempDir dir_;
  std::string ini_;
};

TEST_F(DevtoolQrcode, PngDecodesToTheFilledURL) {
  const auto r = Quorvel(Args({"-f", "png", "--size", "120"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_FALSE(r.out.empty());
  ASSERT_EQ(r.out.back(), '\n');
  const std::string png = Base64Decode(r.out.substr(0, r.out.size() - 1));
  ASSERT_EQ(png.substr(1, 3), "PNG");
  const std::string file = dir_.Path() + "/qr.png";
  std::ofstream(file, std::ios::binary) << png;
  const auto text = ZBar(file);
  if (!text) ORV_MISSING_COMPONENT() << "zbarimg cannot run here";
  EXPECT_EQ(*text, "https://check.example/?t=ZZ000000000000&r=17&c=20240101090405&s=123456789012");
}

// The receipt values are decimal: a fiscal sign with a leading zero keeps its digits as on the
// receipt (never read as octal), a receipt number loses its leading zeros; other forms are
// refused by the parser; extra arguments are ignored.
TEST_F(DevtoolQrcode, DecimalValues) {
  struct Case {
    std::string seq, sign, link;  // link: "" when refused
  } cases[] = {
      {"17", "012345670123", "https://check.example/?t=ZZ000000000000&r=17&c=20240101090405&s=012345670123"},
      {"010", "000000000001", "https://check.example/?t=ZZ000000000000&r=10&c=20240101090405&s=000000000001"},
      {"0", "0", "https://check.example/?t=ZZ000000000000&r=0&c=20240101090405&s=0"},
      {"18446744073709551615", "18446744073709551615",
       "https://check.example/?t=ZZ000000000000&r=18446744073709551615&c=20240101090405&s=18446744073709551615"},
      {"17", "0x10", ""},
      {"17", "12a", ""},
      {"17", "18446744073709551616", ""},
      {"0x10", "1", ""},
      {"-1", "1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq + " " + c.sign);
    const auto r = Quorvel({"devtool", "qr", "stray", "--config", ini_, "-t", "ZZ000000000000", "-r", c.seq, "-c",
                            "20240101090405", "-s", c.sign, "-f", "png", "--size", "150"});
    if (c.link.empty()) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string file = dir_.Path() + "/qr.png";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << Base64Decode(r.out.substr(0, r.out.size() - 1));
    const auto text = ZBar(file);
    if (!text) ORV_MISSING_COMPONENT() << "zbarimg cannot run here";
    EXPECT_EQ(*text, c.link);
  }
}

TEST_F(DevtoolQrcode, TextIsTheDefault) {
  const auto r = Quorvel(Args({}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("██"), std::string::npos) << r.out;
  EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 20);
}

TEST_F(DevtoolQrcode, Refusals) {
  auto r = Quorvel(Args({"-f", "png", "--size", "10"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("failed to create qrcode generator: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("qrcode generator illegal size"), std::string::npos) << r.err;

  r = Quorvel({"devtool", "qrcode", "--config", "", "-t", "ZZ000000000000", "-r", "1", "-c", "x", "-s", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("ConfigFile is undefined")) << r.out;

  r = Quorvel({"devtool", "qrcode", "--config", dir_.Path() + "/missing.ini", "-t", "Z", "-r", "1", "-c", "x", "-s", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("level=fatal msg=\"failed to load config file: "), std::string::npos) << r.err;

  // The receipt data options are required.
  r = Quorvel({"devtool", "qrcode", "--config", ini_, "-t", "ZZ000000000000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("██"), std::string::npos);

  // An empty url template is the generator's refusal.
  std::ofstream(ini_) << "[qrcode]\nurl =\n";
  r = Quorvel(Args({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qrcode generator url is empty"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quorvel::cmd::devtool::qrcode
