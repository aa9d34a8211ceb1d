/*
 * Checks configuration reading on two routes: files loaded into the process-wide document, and
 * texts given straight to Config::Parse or ParseUInt. The ConfigAccessors tests that call Load
 * share that document, which stays loaded after a test ends. The bad-file test therefore compares
 * with the value it found at its start and works in either order. The table tests name the failing
 * row in their messages.
 */
#include "quorvel/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace quorvel::config {
namespace {

// A configuration file in a unique temporary place, removed at the end of the test.
class TempFile {
 public:
  // mkstemp writes the final name into tmpl, so it must be a modifiable array and is copied to
  // path_ only afterwards. The checks are EXPECT because googletest's ASSERT macros can't be used
  // in a constructor.
  explicit TempFile(std::string_view text) {
    char tmpl[] = "/tmp/config_test_XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::string_view kSample = R"(; service settings
[db]
dir = /var/lib/quorvel
params =

[server]
address.0 = 10.0.0.1:7777
address.2 = 10.0.0.3:7777 ; backup
address.5 = 10.0.0.6:7777
address.6 =
address.8 = never-read:1

[qrcode]
generate = yes
size = 0x20
format =

[sender]
connect_timeout = 010
name = Quorvel
name = Relay
)";

TEST(ConfigAccessors, LoadedFileGivesValuesAndDefaults) {
  TempFile f(kSample);
  // The values read below come from the shared document, so a failed load must end the test here.
  ASSERT_TRUE(Load(f.path()).has_value());

  EXPECT_EQ(GetString("db", "dir", "db"), "/var/lib/quorvel");
  EXPECT_EQ(GetString("db", "params", ""), "");                  // empty value: default
  EXPECT_EQ(GetString("db", "params", "cache=shared"), "cache=shared");
  EXPECT_EQ(GetString("qrcode", "format", "bmp"), "bmp");
  EXPECT_EQ(GetString("qrcode", "generate", "no"), "yes");
  EXPECT_EQ(GetString("api", "cors_origin", ""), "");            // missing section
  EXPECT_EQ(GetString("DB", "dir", "db"), "db");                 // names are case-sensitive
  EXPECT_EQ(GetString("sender", "name", "Quorvel"), "Relay");    // last value wins

  // Numbers 0 to 7 are tried: 1, 3, 4 and 7 are missing and 6 is empty, which leaves 0, 2 and 5.
  // Number 8 is outside the range. The second value also shows that the inline comment was cut
  // off.
  EXPECT_EQ(GetStrings("server", "address", 0, 8),
            (std::vector<std::string>{"10.0.0.1:7777", "10.0.0.3:7777", "10.0.0.6:7777"}));
  // Tries only 1, which is missing, and 2.
  EXPECT_EQ(GetStrings("server", "address", 1, 3), (std::vector<std::string>{"10.0.0.3:7777"}));
  EXPECT_TRUE(GetStrings("nothing", "address", 0, 8).empty());

  // The text 0x20 is 2 * 16 = 32.
  EXPECT_EQ(GetUInt("qrcode", "size", 100), 32u);
  // The leading zero makes 010 octal, so the value is 8 and not ten.
  EXPECT_EQ(GetUInt("sender", "connect_timeout", 5), 8u);
  EXPECT_EQ(GetUInt("qrcode", "missing", 100), 100u);
  EXPECT_EQ(GetUInt("qrcode", "format", 100), 100u);             // empty value
  EXPECT_EQ(GetUInt("qrcode", "generate", 100), 100u);           // not a number
}

TEST(ConfigAccessors, BadFilesAreRefused) {
  // Holds "none" when this test runs alone and the sample's value when the test above ran first in
  // the same process.
  const std::string before = GetString("db", "dir", "none");
  auto missing = Load("/nonexistent/dir/config.ini");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/dir/config.ini: No such file or directory");
  {
    // A directory is no (empty) configuration.
    char tmpl[] = "/tmp/config_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    auto r = Load(tmpl);
    // Removed before the assertions, since a failing ASSERT would leave the test and the directory
    // behind.
    rmdir(tmpl);
    ASSERT_FALSE(r.has_value());
    // Opening a directory for reading succeeds and only the read fails, so the message starts with
    // "read" and not "open".
    EXPECT_EQ(r.error().Text(), std::string("read ") + tmpl + ": Is a directory");
  }
  {
    TempFile f("[db]\nthis line has no value\n");
    auto r = Load(f.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("line 2"), std::string::npos) << r.error().Text();
  }
  {
    // inih would cut such a line into two and read the rest as a key of its own.
    TempFile f("[qrcode]\nurl=https://example.org/?" + std::string(190, 'a') + "&s={sign}\n");
    // The second line has 25 + 190 + 9 = 224 characters, above the limit of 199.
    auto r = Load(f.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("longer than"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(GetString("db", "dir", "none"), before);  // a failed load keeps the old document
}

// Covers each prefix, the placement of underscores and the 32-bit limit. The text of twenty nines
// wouldn't fit 64 bits either, but it is refused at its tenth digit, when 9999999999 exceeds 32
// bits.
TEST(ConfigParseUInt, Forms) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"0", 0u},           {"100", 100u},        {"0x20", 32u},       {"0X1f", 31u},
      {"010", 8u},         {"0o17", 15u},        {"0O17", 15u},       {"0b101", 5u},
      {"1_000", 1000u},    {"0x_ff", 255u},      {"0_10", 8u},        {"4294967295", 4294967295u},
      {"0xFFFFFFFF", 4294967295u},
      // More than 32 bits gives the caller's default, never a truncated value.
      {"4294967296", std::nullopt},   {"0x100000000", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"", std::nullopt},  {"abc", std::nullopt}, {"0x", std::nullopt},  {"08", std::nullopt},
      {"0b2", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},  {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"_1", std::nullopt},  {"1_", std::nullopt},  {"1__0", std::nullopt},
      {"1.5", std::nullopt}, {"0x1g", std::nullopt},
  };
  // Comparing optionals checks presence too, so a refused text can't pass as 0.
  for (const auto& c : cases) EXPECT_EQ(ParseUInt(c.text), c.want) << "text " << c.text;
}

// Every line is read as it shows, wherever it starts: an indented line never continues (and
// so never replaces) the key above it.
TEST(ConfigParse, LinesAreReadAsWritten) {
  using Keys = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view name;
    std::string_view text;
    Keys want;                      // section.key = value, checked with Lookup
    std::vector<std::string> addresses;  // GetStrings("server", "address", 0, 8)
  };
  const Case cases[] = {
      {"indented key",
       "[server]\naddress.0 = 10.0.0.1:7777\n    address.1 = 10.0.0.2:7777\n",
       {{"server.address.0", "10.0.0.1:7777"}, {"server.address.1", "10.0.0.2:7777"}},
       {"10.0.0.1:7777", "10.0.0.2:7777"}},
      {"tabs",
       "\t[server]\n\taddress.0\t=\t10.0.0.1:7777\n\t \taddress.1 = 10.0.0.2:7777\t\n",
       {{"server.address.0", "10.0.0.1:7777"}, {"server.address.1", "10.0.0.2:7777"}},
       {"10.0.0.1:7777", "10.0.0.2:7777"}},
      {"blank-started line after a key",
       "[sender]\nname = Quorvel\n  sn = 42\n  ; a comment\n   \n  [server]\n  address.3 = h:1\n",
       {{"sender.name", "Quorvel"}, {"sender.sn", "42"}, {"server.address.3", "h:1"}},
       {"h:1"}},
      {"indented line in CRLF file",
       "[server]\r\naddress.0 = a:1\r\n  address.1 = b:2\r\n",
       {{"server.address.0", "a:1"}, {"server.address.1", "b:2"}},
       {"a:1", "b:2"}},
  };
  for (const auto& c : cases) {
    auto cfg = Config::Parse(c.text);
    // The error text is read only when the check fails, as a successful result holds no error.
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
    for (const auto& [path, value] : c.want) {
      // Splits at the first dot only: "server.address.0" gives section "server" and key
      // "address.0".
      const auto dot = path.find('.');
      // The marker makes a missing key differ from an expected value and shows up in the failure
      // message.
      EXPECT_EQ(cfg->Lookup(path.substr(0, dot), path.substr(dot + 1)).value_or("<missing>"), value) << c.name << ": " << path;
    }
    // Reads the same rows through the numbered keys, where an indented address that had been
    // joined to the one above would be missing.
    EXPECT_EQ(cfg->GetStrings("server", "address", 0, 8), c.addresses) << c.name;
  }
  // A blank-started line that is no key, section or comment is refused, never joined to the
  // value above it.
  auto joined = Config::Parse("[sender]\nname = Quorvel\n    Relay\n");
  ASSERT_FALSE(joined.has_value());
  // Without its blanks the line is just "Relay", which has no key and value, and its number is
  // still that of the original text.
  EXPECT_NE(joined.error().Text().find("line 3"), std::string::npos) << joined.error().Text();
}

// An empty text is a valid document without keys, not an error.
TEST(ConfigAccessors, DocumentWithoutSectionsGivesDefaults) {
  auto c = Config::Parse("");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->GetUInt("qrcode", "size", 100), 100u);
  EXPECT_EQ(c->GetString("qrcode", "format", "bmp"), "bmp");
  auto crlf = Config::Parse("[qrcode]\r\nsize = 7\r\n");
  ASSERT_TRUE(crlf.has_value());
  // A carriage return left in the value would make ParseUInt refuse it and give 100 instead of 7.
  EXPECT_EQ(crlf->GetUInt("qrcode", "size", 100), 7u);
}

}  // namespace
}  // namespace quorvel::config
