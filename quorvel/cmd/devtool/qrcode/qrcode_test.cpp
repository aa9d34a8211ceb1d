/*
 * Runs the real executable through Quorvel against a config file in a temporary directory and
 * checks its exit status, standard output and standard error. Where an image is printed, the
 * base64 line is turned back into a file and read by zbarimg, so the tests compare the link a
 * scanner would see and not the pixels. The fixture's dir_ and ini_ are shared by its helpers and
 * tests. A test that needs another url template rewrites ini_ before it starts the tool.
 */
#include "quorvel/cmd/devtool/qrcode/qrcode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orvane/common/lib/testenv/component.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/cmd/devtool/runtool_test.h"
#include "quorvel/qrcode/qrtest/zbar.h"
#include "quorvel/qrcode/render.h"

namespace quorvel::cmd::devtool::qrcode {
namespace {

using runtool::Quorvel;
using ::orvane::common::lib::testenv::TempDir;

// What zbarimg reads from one image file; nullopt when zbarimg cannot run.
std::optional<std::string> ZBar(const std::string& file) {
  auto read = ::quorvel::qrcode::qrtest::ZbarRead({file});
  // ZbarRead takes a list of files and returns their texts in the same order, so for one file the
  // first entry is the whole answer.
  if (!read) return std::nullopt;
  return read->front();
}

// The image of a base64 line the tool printed.
std::string Image(const std::string& out) {
  // Cuts off the final line end, which is not base64. Callers check the exit status first, so this
  // sees real output.
  const auto bytes = ::quorvel::qrcode::qrtest::FromBase64(out.substr(0, out.size() - 1));
  return std::string(bytes.begin(), bytes.end());
}

class DevtoolQrcode : public ::testing::Test {
 protected:
  void SetUp() override {
    ini_ = dir_.Path() + "/config.ini";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test starts the tool. The config says bmp, yet TextIsTheDefault expects text
    // when -f is absent, so this key does not decide what the tool prints.
    std::ofstream(ini_) << "[qrcode]\n"
                        << "generate = no\n"
                        << "format = bmp\n"
                        << "url = https://check.example/?t={terminalID}&r={receiptSeq}&c={code}&s={sign}\n";
  }
  // The extra options follow a full set of receipt values, so a test names just what it varies.
  // With these values the fixture's template fills to a 76-character link.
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
  const std::string png = Image(r.out);
  // A PNG file starts with one non-ASCII byte and then the letters PNG, hence the offset of 1.
  ASSERT_EQ(png.substr(1, 3), "PNG");
  const std::string file = dir_.Path() + "/qr.png";
  std::ofstream(file, std::ios::binary) << png;
  const auto text = ZBar(file);
  // The signature has been checked by now, so that part is tested even without zbarimg. The macro
  // has to leave the test, because the next line reads *text.
  if (!text) ORV_MISSING_COMPONENT() << "zbarimg cannot run here";
  EXPECT_EQ(*text, "https://check.example/?t=ZZ000000000000&r=17&c=20240101090405&s=123456789012");
}

// The receipt values are decimal: a fiscal sign with a leading zero keeps its digits as on the
// receipt (never read as octal), a receipt number loses its leading zeros; other forms are
// refused by the parser; extra arguments are ignored.
TEST_F(DevtoolQrcode, DecimalValues) {
  // The rows sit on the edges of the rule: 010 must give r=10 and not 8, 2^64-1 still passes for
  // both values, and 2^64 as a sign is refused.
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
    // "stray" is the positional argument that must not disturb the options after it.
    const auto r = Quorvel({"devtool", "qr", "stray", "--config", ini_, "-t", "ZZ000000000000", "-r", c.seq, "-c",
                            "20240101090405", "-s", c.sign, "-f", "png", "--size", "150"});
    if (c.link.empty()) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string file = dir_.Path() + "/qr.png";
    // The rows share one file name, so the old content has to go, or a longer earlier image would
    // leave bytes behind a shorter one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << Image(r.out);
    const auto text = ZBar(file);
    if (!text) ORV_MISSING_COMPONENT() << "zbarimg cannot run here";
    EXPECT_EQ(*text, c.link);
  }
}

// Links of 40, 80 and 150 characters: a size that gives each module fewer than two pixels
// (below 2m, m the symbol's width in modules with its quiet zone) prints an empty line after
// the generator's error line, status 0; from 2m on the image reads back as the link.
TEST_F(DevtoolQrcode, ImageReadsBackOrSizeTooSmallFails) {
  const std::string base = "https://check.example/?t=ZZ000000000000&r=17&c=20240101090405&s=";
  std::vector<std::string> files, links;
  for (std::size_t len : {40, 80, 150}) {
    // The base has 64 characters: 40 cuts it short, while 80 and 150 are filled up with digits,
    // the first being 64 % 10 = 4.
    std::string link = base.substr(0, std::min(len, base.size()));
    while (link.size() < len) link += static_cast<char>('0' + link.size() % 10);
    // This url has no placeholders, so the link is encoded as it stands and its length is exactly
    // len, whatever receipt values Args passes.
    std::ofstream(ini_, std::ios::trunc) << "[qrcode]\nurl = " << link << "\n";
    const int m = ::quorvel::qrcode::EncodeSymbol(link).value().Width;
    // 2m-1 is the largest size that must fail and 2m the smallest that must work; with m = 37, for
    // example, these are 73 and 74. Size 16 is far too small for the symbol but still passes the
    // generator's own check of its settings, unlike size 10 in Refusals.
    const std::vector<int> sizes = len == 40 ? std::vector<int>{16, 2 * m - 1, 2 * m}
                                   : len == 80 ? std::vector<int>{2 * m - 1, 2 * m}
                                               : std::vector<int>{2 * m - 1, 300};
    for (int size : sizes) {
      SCOPED_TRACE(std::to_string(len) + " characters, size " + std::to_string(size));
      const auto r = Quorvel(Args({"-f", "png", "--size", std::to_string(size)}));
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      if (size < 2 * m) {
        EXPECT_EQ(r.out, "\n");
        EXPECT_NE(r.err.find("level=error msg=\"error creating qrcode of url: " + link + ", size: " +
                             std::to_string(size) + ": error: "),
                  std::string::npos)
            << r.err;
        continue;
      }
      EXPECT_EQ(r.err, "");
      // files and links grow together, so entry i of both belongs to one image. Length and size
      // are part of the name, which keeps the images apart until the single zbarimg run after the
      // loops.
      files.push_back(dir_.Path() + "/" + std::to_string(len) + "-" + std::to_string(size) + ".png");
      links.push_back(link);
      std::ofstream(files.back(), std::ios::binary) << Image(r.out);
    }
  }
  const auto read = ::quorvel::qrcode::qrtest::ZbarRead(files);
  if (!read) ORV_MISSING_COMPONENT() << "zbarimg cannot run here";
  EXPECT_EQ(*read, links);
}

TEST_F(DevtoolQrcode, TextIsTheDefault) {
  const auto r = Quorvel(Args({}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("██"), std::string::npos) << r.out;
  // A loose lower bound: a QR symbol has at least 21 rows of modules, so a picture printed row by
  // row passes and a single base64 line does not.
  EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 20);
}

TEST_F(DevtoolQrcode, Refusals) {
  // Size 10 is refused while the generator is being set up, so the status is 1 and nothing is
  // printed, not even the empty line of a failed drawing.
  auto r = Quorvel(Args({"-f", "png", "--size", "10"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("failed to create qrcode generator: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("qrcode generator illegal size"), std::string::npos) << r.err;

  r = Quorvel({"devtool", "qrcode", "--config", "", "-t", "ZZ000000000000", "-r", "1", "-c", "x", "-s", "1"});
  EXPECT_EQ(r.status, 1);
  // A returned error is printed on standard output, whereas the fatal lines checked before and
  // after it go to standard error.
  EXPECT_TRUE(r.out.starts_with("ConfigFile is undefined")) << r.out;

  r = Quorvel({"devtool", "qrcode", "--config", dir_.Path() + "/missing.ini", "-t", "Z", "-r", "1", "-c", "x", "-s", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("level=fatal msg=\"failed to load config file: "), std::string::npos) << r.err;

  // The receipt data options are required.
  r = Quorvel({"devtool", "qrcode", "--config", ini_, "-t", "ZZ000000000000"});
  // The config is the valid one here, so the failure can come only from the missing -r, -c and -s.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("██"), std::string::npos);

  // An empty url template is the generator's refusal.
  std::ofstream(ini_) << "[qrcode]\nurl =\n";
  // Args passes the same path as before, so rewriting the file is enough to change the template.
  r = Quorvel(Args({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qrcode generator url is empty"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quorvel::cmd::devtool::qrcode
