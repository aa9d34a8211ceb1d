/*
 * Tests the restore and the dump at two levels. The first two tests call RestoreDrive against a
 * scripted card and pin the commands, their order and the dots. The end-to-end tests go through
 * the command line: one fills an emulator, dumps it, writes the dump back with read-back checks
 * and dumps again to compare, and the other feeds in bad options and files. Prepare and Allocation
 * work on the emulator without the dump code, so the expected counts do not depend on what is
 * tested.
 */
#include "quorvel/cmd/devtool/dump_fiscal_drive/dump_fiscal_drive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/smartcard/cardtest/scripted_card.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/test-server/service/key_service.h"
#include "quorvel/cmd/devtool/runtool_test.h"
#include "quorvel/cmd/devtool/test_fiscal_drive/test_fiscal_drive.h"
#include "quorvel/e2e/fixture_test.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::cmd::devtool::dump_fiscal_drive {
namespace {

namespace cardtest = ::orvane::common::lib::smartcard::cardtest;
namespace codec = ::orvane::common::lib::codec;
namespace testkeys = ::orvane::common::lib::testkeys;
using cardtest::Cat;
using cardtest::Hex;

// Output written to a memory stream.
struct Captured {
  Captured() : f(::open_memstream(&buf, &size)) {}
  ~Captured() {
    if (f != nullptr) std::fclose(f);
    std::free(buf);
  }
  std::string Text() {
    // The memory stream updates `buf` and `size` only on a flush or close.
    std::fflush(f);
    return std::string(buf, size);
  }
  // `buf` and `size` must stay declared before `f`: members are initialised in this order, and
  // opening the stream uses the addresses of both. Declared after `f`, their null and zero
  // initialisers would run last and wipe what open_memstream stored.
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* f;
};

TEST(DumpFiscalDriveRestore, FillsBlocksUpToSixteenAndShowsVerifyResults) {
  const Bytes tid = Hex("5A5A000000000000"), challenge = Hex("0102030405060708");
  const Bytes pub(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end());
  // Fixed, since the sync record built here must equal byte for byte the one RestoreDrive builds
  // from the same inputs.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  ::orvane::test_server::service::KeyService keys;
  auto shared = keys.GenerateDHKey(::orvane::common::lib::format::Sprintf("%x", pub), "0000");
  ASSERT_TRUE(shared.has_value());
  auto id = codec::NewTerminalID(tid);
  ASSERT_TRUE(id.has_value());
  // Shrink-Z-reports and dump write only.
  auto sync = codec::MakeServerSyncState0400(shared->DHkey, *id, challenge, false, false, true, false, false, false,
                                             true, now);
  ASSERT_TRUE(sync.has_value());

  const Bytes x0(20, 0x11), x0padded = Cat(x0, Bytes(12, 0)), f3(16, 0x33);
  const Bytes ok = Hex("90 00");
  // The length bytes show the padding: 22 hex is 34, a 2-byte index and 32 of data; 12 hex is 18,
  // an index and 16. The last answer returns 34s for the 33s written, so the read-back must differ
  // without failing the restore.
  cardtest::ScriptedCard card({
      {Hex("00 00 01 00 02 03 04"), Cat({Hex("A0 14 03 08"), tid, Hex("04 08"), challenge, ok})},
      {Hex("00 0A 03 00"), Cat(pub, ok)},
      {Cat(Hex("00 11 00 00 40"), *sync), ok},
      {Cat({Hex("00 0A F1 00 22 00 00"), x0padded}), ok},
      {Hex("00 0A 01 00 02 00 00"), Cat(x0padded, ok)},
      {Cat({Hex("00 0A F0 00 12 00 03"), f3}), ok},
      {Hex("00 0A 00 00 02 00 03"), Cat(Bytes(16, 0x34), ok)},
  });
  Dump d;
  d.Blocks[kXReport][0] = x0;
  d.Blocks[kFReport][3] = f3;
  // Index 3 is set in both Blocks and Highest because RestoreDrive looks up the F-report block at
  // the highest index.
  d.Highest[kFReport] = 3;
  applet0400::AppletImpl applet(card);
  Captured out;
  auto done = RestoreDrive(applet, d, /*verify=*/true, keys, now, out.f);
  ASSERT_TRUE(done.has_value()) << done.error()->Error();
  EXPECT_TRUE(card.Done());
  // X-reports: one block and the closing dot; no receipt lines: the closing dot alone; the
  // F-report read back differs.
  EXPECT_EQ(out.Text(), "..\n.\nX");
}

TEST(DumpFiscalDriveRestore, StopsAtTheDrivesRefusal) {
  // The script holds one exchange, the info read answered with status 6A82. The empty Dump does
  // not matter, as the restore returns before it looks at the blocks.
  cardtest::ScriptedCard card({{Hex("00 00 01 00 02 03 04"), Hex("6A 82")}});
  applet0400::AppletImpl applet(card);
  ::orvane::test_server::service::KeyService keys;
  Captured out;
  auto done = RestoreDrive(applet, Dump{}, false, keys, std::chrono::system_clock::now(), out.f);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(::orvane::common::lib::format::Sprintf("%+v", done.error()).find("failed to get info"), std::string::npos);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The emulator brought to one open Z-report and three receipts by the soak test's run.
void Prepare(const e2e::Emulator& emu) {
  test_fiscal_drive::Options o;
  o.FactoryID = emu.FactoryID();
  o.EmulatorAddress = emu.Address();
  o.TryRegisterReceipts = 5;  // unlock, open, three receipts
  o.Wait = std::chrono::milliseconds(0);
  // Each call moves the clock on one second, so no two readings are equal though Wait is zero. The
  // shared pointer lets copies of the function advance one clock.
  auto t = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  o.Now = [t] { return *t += std::chrono::seconds(1); };
  Captured out;
  ASSERT_TRUE(test_fiscal_drive::Run(o, out.f).has_value());
}

applet0400::FiscalMemoryInfo Allocation(const std::string& factoryID) {
  applet0400::FiscalMemoryInfo fm;
  auto id = codec::NewFactoryID2(factoryID);
  EXPECT_TRUE(id.has_value());
  auto done = terminal::Execute(*id, [&](::orvane::common::lib::smartcard::Card& card, std::uint16_t) -> errors::Result<> {
    applet0400::AppletImpl a(card);
    // Tags 10, 12 and 13 are the current Z-report index and the two allocated counts.
    static constexpr std::uint8_t tags[] = {10, 12, 13};
    fm = TRY(a.GetFiscalMemoryInfo(tags));
    return {};
  });
  EXPECT_TRUE(done.has_value());
  return fm;
}

TEST(DumpFiscalDriveEndToEnd, DumpRestoresIntoTheEmulatorWithEveryBlockVerified) {
  e2e::Emulator emu;
  ASSERT_FALSE(emu.Address().empty());
  Prepare(emu);
  const auto fm = Allocation(emu.FactoryID());
  ASSERT_TRUE(fm.ZReportsAllocated && fm.ReceiptsAllocated && fm.ZReportCurrentIndex);
  const int za = *fm.ZReportsAllocated, ra = *fm.ReceiptsAllocated;
  EXPECT_GE(ra, 3);

  e2e::TempDir dir;
  const std::string file = dir.Path() + "/drive.dump";
  const std::vector<std::string> drive = {"-f", emu.FactoryID(), "--use-fiscal-drive-emulator-address", emu.Address()};
  auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> a = {"devtool", "dfd"};
    a.insert(a.end(), drive.begin(), drive.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ::umask(022);
  auto dump = runtool::Quorvel(args({"-o", file}));
  ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // With umask 022 a creation mode of 0666 would end as 0644, so 0600 shows that the tool sets the
  // mode itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Standard output: the fiscal memory block, then a dot per block and one more, per kind.
  const auto out = Lines(dump.out);
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.front(), "  {");
  EXPECT_NE(dump.out.find("\n    \"ZReportCurrentIndex\": " + std::to_string(*fm.ZReportCurrentIndex) + ",\n"),
            std::string::npos);
  // Counted from the end, so the length of the JSON block does not matter: its closing brace, then
  // the X-reports, the receipts and the F-report.
  EXPECT_EQ(out[out.size() - 4], "  }");
  EXPECT_EQ(out[out.size() - 3], std::string(static_cast<std::size_t>(za) + 1, '.'));
  EXPECT_EQ(out[out.size() - 2], std::string(static_cast<std::size_t>(ra) + 1, '.'));
  EXPECT_EQ(out.back(), ".");

  // The file: X-reports, receipts, then the F-report at the current Z-report index; the CRC
  // checked with zlib.
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const auto lines = Lines(text.str());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(za + ra + 1));
  // Four fields: kind, index, value and CRC, the last three in lower-case hex; the index has at
  // least four digits.
  static const std::regex re("^(0[012]):([0-9a-f]{4,}):([0-9a-f]+):([0-9a-f]{8})$");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, re)) << lines[i];
    const int kind = std::stoi(m[1]), index = std::stoi(m[2], nullptr, 16);
    const int wantKind = i < static_cast<std::size_t>(za) ? 1 : i < static_cast<std::size_t>(za + ra) ? 2 : 0;
    const int wantIndex = wantKind == 1 ? static_cast<int>(i)
                          : wantKind == 2 ? static_cast<int>(i) - za
                                          : *fm.ZReportCurrentIndex;
    EXPECT_EQ(kind, wantKind) << lines[i];
    EXPECT_EQ(index, wantIndex) << lines[i];
    const Bytes value = Hex(m[3].str());
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx", ::crc32(::crc32(0, Z_NULL, 0), value.data(), static_cast<uInt>(value.size())));
    EXPECT_EQ(m[4].str(), crc) << lines[i];
  }

  auto restore = runtool::Quorvel(args({"-i", file, "--verify"}));
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  // No X may appear, and no line end follows the F-report's dot, unlike in the dump's output.
  EXPECT_EQ(restore.out, std::string(static_cast<std::size_t>(za), '.') + ".\n" +
                             std::string(static_cast<std::size_t>(ra), '.') + ".\n.");
  EXPECT_NE(restore.err.find("writing freport ..."), std::string::npos);

  // The drive holds what it held: a second dump gives the same file.
  const std::string again = dir.Path() + "/again.dump";
  ASSERT_EQ(runtool::Quorvel(args({"-o", again})).status, 0);
  std::ifstream in2(again);
  std::stringstream text2;
  text2 << in2.rdbuf();
  EXPECT_EQ(text2.str(), text.str());
}

TEST(DumpFiscalDriveEndToEnd, BadInputStopsBeforeTheDriveIsTouched) {
  e2e::TempDir dir;
  const std::string bad = dir.Path() + "/bad.dump", gap = dir.Path() + "/gap.dump";
  // The first line is valid; the second carries CRC 00000001, which does not fit the bytes 01 02.
  std::ofstream(bad) << Line(kXReport, 0, Bytes{1, 2}) << "01:0001:0102:00000001\n";
  // Indexes 0 and 2 leave 1 missing.
  std::ofstream(gap) << Line(kXReport, 0, Bytes{1, 2}) << Line(kXReport, 2, Bytes{1, 2});
  // Nothing listens on a port that was free a moment ago: touching the drive would fail.
  const std::string nowhere = "127.0.0.1:" + std::to_string(e2e::FreePort());
  const std::string fid(36, '0');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    bool startup;  // the start-up lines were logged
  };
  // The first case names `bad` as output, and later cases read it: the option check must return
  // before the file is created, or it would be emptied. The smartcard-api value 2 is reported
  // ahead of the file's CRC error because StartUp runs before the file is read.
  const Case cases[] = {
      {"no factory id", {"-o", bad}, "bad factory_id value", false},
      {"no file", {"-f", fid}, "bad output or input value", false},
      {"bad smartcard api", {"-f", fid, "-i", bad, "--smartcard-api", "2"}, "bad smartcard-api value", true},
      {"crc mismatch", {"-f", fid, "-i", bad}, "invalid crc value in line 2: 1", true},
      {"gap", {"-f", fid, "-i", gap}, "missing line 01:0001:...", true},
      {"missing file", {"-f", fid, "-i", dir.Path() + "/none"}, "No such file or directory", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a = {"devtool", "dump-fiscal-drive", "--use-fiscal-drive-emulator-address", nowhere};
    a.insert(a.end(), c.args.begin(), c.args.end());
    auto r = runtool::Quorvel(a);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(r.err.find("Version: ") != std::string::npos, c.startup) << c.name << ": " << r.err;
    // This text would mean that Execute was reached and failed, so its absence shows the drive was
    // left alone.
    EXPECT_EQ(r.err.find("failed to execute command"), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace quorvel::cmd::devtool::dump_fiscal_drive
