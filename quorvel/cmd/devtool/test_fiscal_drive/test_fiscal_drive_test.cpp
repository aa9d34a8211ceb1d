#include "quorvel/cmd/devtool/test_fiscal_drive/test_fiscal_drive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/smartcard/cardtest/scripted_card.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/test-server/service/key_service.h"
#include "quorvel/cmd/devtool/runtool_test.h"
#include "quorvel/e2e/fixture_test.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::cmd::devtool::test_fiscal_drive {
namespace {

namespace cardtest = ::orvane::common::lib::smartcard::cardtest;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace codec = ::orvane::common::lib::codec;
namespace testkeys = ::orvane::common::lib::testkeys;
using cardtest::Cat;
using cardtest::Hex;
using cardtest::Bytes;

struct Captured {
  Captured() : f(::open_memstream(&buf, &size)) {}
  ~Captured() {
    if (f != nullptr) std::fclose(f);
    std::free(buf);
  }
  std::string Text() {
    std::fflush(f);
    return std::string(buf, size);
  }
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* f;
};

std::string Printed(const std::vector<std::string>& blocks) {
  Columns c;
  for (const auto& b : blocks) c.Add(b);
  Captured out;
  c.Print(out.f);
  return out.Text();
}

TEST(TestFiscalDriveColumns, BandsOfFourWithBlankCells) {
  EXPECT_EQ(Printed({}), "");
  EXPECT_EQ(Printed({"ab", "xyz"}), "|  ab |  xyz \n");
  EXPECT_EQ(Printed({"a\nb\nc", "1\n22\n333\n4\n5"}),
            "|  a |  1   \n"
            "|  b |  22  \n"
            "|  c |  333 \n"
            "|    |  4   \n"
            "|    |  5   \n");
  // Six blocks: a band of four, then a band of two.
  EXPECT_EQ(Printed({"1", "2", "3", "4", "5", "6"}), "|  1 |  2 |  3 |  4 \n|  5 |  6 \n");
  EXPECT_EQ(Printed({"1", "2", "3", "4"}), "|  1 |  2 |  3 |  4 \n");
}

TEST(TestFiscalDriveReceipt, AmountsFromTheirSets) {
  const auto t = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
  std::set<std::uint64_t> cash, vat;
  for (int i = 0; i < 200; ++i) {
    const auto r = MakeReceipt(t);
    ASSERT_EQ(r.Items.size(), 1u);
    const auto& item = r.Items[0];
    EXPECT_TRUE(r.ReceivedCash % 1000 == 0 && r.ReceivedCash >= 1000 && r.ReceivedCash <= 9000);
    EXPECT_TRUE(r.ReceivedCard % 1000 == 0 && r.ReceivedCard >= 1000 && r.ReceivedCard <= 9000);
    EXPECT_EQ(item.Price, r.ReceivedCash + r.ReceivedCard);
    EXPECT_TRUE(item.VAT % 100 == 0 && item.VAT >= 100 && item.VAT <= 900);
    EXPECT_EQ(item.VATPercent, 12);
    EXPECT_EQ(item.Amount, 1000u);
    EXPECT_EQ(item.Name, "Test");
    EXPECT_EQ(r.Time, t);
    cash.insert(r.ReceivedCash);
    vat.insert(item.VAT);
  }
  EXPECT_EQ(cash.size(), 9u);
  EXPECT_EQ(vat.size(), 9u);
}

TEST(TestFiscalDriveGuard, RefusesADriveThatIsNotTheTestDrive) {
  const Bytes ok = Hex("90 00");
  cardtest::ScriptedCard card({
      {Hex("00 00 01 00 00"), Cat({Hex("A0 0A 03 08 5A 5A 00 00 00 00 00 01"), ok})},
  });
  Options o;
  o.SendAllReceipts = true;
  ::orvane::test_server::service::KeyService keys;
  Captured out;
  Soak soak(o, keys, out.f);
  drivetool::Stop stop;
  auto r = soak.SetUp(card, 0x0401, stop);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(stop.Raised());
  EXPECT_EQ(stop.Status(), 1);
  EXPECT_EQ(stop.Err()->Error(), "only test fiscal drive can be tested");
  EXPECT_TRUE(card.Done()) << "nothing sent after the info";

  drivetool::Stop version;
  cardtest::ScriptedCard none;
  ASSERT_FALSE(soak.SetUp(none, 0x0500, version).has_value());
  EXPECT_EQ(version.Err()->Error(), "unsupported version");
}

// A test drive holding `count` receipts whose acknowledgements lower the count by `drop` each
// (also when repeated); registrations are refused with 90F1.
class CountingDrive : public ::orvane::common::lib::smartcard::Card {
 public:
  CountingDrive(int count, int drop) : count_(count), drop_(drop) {}
  ::orvane::common::lib::smartcard::ATR ATR() override { return ::orvane::common::lib::smartcard::ATR{0x3B, 0x8F}; }
  errors::Result<> Disconnect() override { return {}; }
  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> c) override {
    const Bytes ok = Hex("90 00"), tid = Hex("5A 5A 00 00 00 00 00 00");
    if (c.size() < 4) return Hex("67 00");
    switch (c[1] << 8 | c[2]) {
      case 0x0001:  // info
        return Cat({Hex("A0 0A 03 08"), tid, ok});
      case 0x0002:  // fiscal memory
        return Cat({Hex("A1 0E 01 08"), tid, Hex("06 02"),
                    Bytes{static_cast<std::uint8_t>(count_ >> 8), static_cast<std::uint8_t>(count_)}, ok});
      case 0x0A03:  // public key
        return Cat(Bytes(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end()), ok);
      case 0x1700:  // registration
        return Hex("90 F1");
      default:
        break;
    }
    if (c[1] == 0x06) {  // receipt file
      const auto seq = ::orvane::common::lib::bcd::NewBCD8fromLong(static_cast<std::uint64_t>(++served));
      return Cat({Hex("A5 0E 02 08"), Bytes(seq.begin(), seq.end()), Hex("06 02 00 07"), ok});
    }
    if (c[1] == 0x09) {  // acknowledgement
      ++acks;
      count_ -= drop_;
      return ok;
    }
    return Hex("6A 82");
  }
  errors::Result<::orvane::common::lib::smartcard::ResponseAPDU> TransmitAPDU(
      const ::orvane::common::lib::smartcard::CommandAPDU& command) override {
    return ::orvane::common::lib::smartcard::ResponseAPDU(TRY(Transmit(command)));
  }
  int served = 0;
  int acks = 0;

 private:
  int count_;
  int drop_;
};

TEST(TestFiscalDriveAckAll, CountChecksAndTheirEnds) {
  ::orvane::test_server::service::KeyService keys;
  const auto fixed = [] { return Clock::time_point(std::chrono::seconds(1'700'000'000)); };
  struct Case {
    const char* name;
    bool reaction;  // the reaction to 90F1 (strict), else send-all-receipts (lenient)
    bool repeat;
    int count, drop;
    int status;
    std::string message;
    int acks;
  };
  const Case cases[] = {
      {"lenient, each ack removes one", false, false, 3, 1, 0, "", 3},
      {"strict, each ack removes one", true, false, 3, 1, 0, "", 3},
      {"strict, the count stays", true, false, 3, 0, 2, "countBeforeAck = 3, countAfterAck = 3", 1},
      {"strict, two removed", true, false, 3, 2, 2, "countBeforeAck = 3, countAfterAck = 1", 1},
      {"repeated ack removes again", false, true, 3, 1, 2, "countAfter2ndAck = 1, countAfterAck = 2", 2},
      {"lenient, the count never falls", false, false, 1, 0, 1, "receipts still stored after 64 passes", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.Now = fixed;
    o.Wait = std::chrono::milliseconds(0);
    o.SendAllReceipts = !c.reaction;
    o.TestRepeatAck = c.repeat;
    Captured out;
    Soak soak(o, keys, out.f);
    CountingDrive drive(c.count, c.drop);
    drivetool::Stop stop;
    if (c.reaction) {
      auto r = soak.Attempt(drive, stop);
      EXPECT_EQ(r.has_value(), c.status == 0);
    } else {
      auto r = soak.SetUp(drive, 0x0401, stop);
      EXPECT_EQ(r.has_value(), c.status == 0);
      if (r) {
        EXPECT_TRUE(*r) << "the mode ends the run";
      }
    }
    EXPECT_EQ(stop.Status(), c.status);
    if (c.status != 0) {
      EXPECT_EQ(stop.Err()->Error(), c.message);
    }
    EXPECT_EQ(drive.acks, c.acks);
  }
}

// A clock that steps one second per reading.
std::function<Clock::time_point()> SteppingClock() {
  auto t = std::make_shared<Clock::time_point>(Clock::now());
  return [t] { return *t += std::chrono::seconds(1); };
}

Options Soaking(const e2e::Emulator& emu, int attempts, int reopen, int ack) {
  Options o;
  o.FactoryID = emu.FactoryID();
  o.EmulatorAddress = emu.Address();
  o.TryRegisterReceipts = attempts;
  o.ReopenAfter = reopen;
  o.AckAfter = ack;
  o.Wait = std::chrono::milliseconds(0);
  o.Now = SteppingClock();
  return o;
}

// Keeps the process on a fatal line or a status exit; the status asked for.
struct KeepProcess {
  KeepProcess() {
    ::orvane::common::lib::logger::Log().SetExitFunc([this](int code) { status = code; });
  }
  ~KeepProcess() {
    ::orvane::common::lib::logger::Log().SetExitFunc([](int code) { std::exit(code); });
  }
  int status = 0;
};

int Count(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

TEST(TestFiscalDriveSoak, ShortRunReactsToEveryStatusWord) {
  // 4 kB fill up with receipts after about twenty attempts. The emulated drive gives the slot
  // of an acknowledged Z-report back only on a shrinking sync, so the next Z-reports opened
  // after that run out of memory too: the run ends before.
  e2e::Emulator emu({"--nvm-size", "4"});
  ASSERT_FALSE(emu.Address().empty());
  logtest::Lines logs(4);
  KeepProcess keep;
  Captured out;
  constexpr int kAttempts = 22;
  auto run = test_fiscal_drive::Run(Soaking(emu, kAttempts, 4, 2), out.f);
  EXPECT_EQ(keep.status, 0);
  ASSERT_TRUE(run.has_value()) << run.error()->Error() << "\n" << logs.Text();
  const auto all = logs.Get();
  const auto warnings = logs.Get("warning");
  // The fresh drive is locked: one unlocking sync.
  EXPECT_EQ(Count(warnings, "9090 - LOCKED_SYNC_WITH_SERVER"), 1);
  EXPECT_EQ(Count(all, "unlocking ..."), 1);
  // Z-reports are opened after refusals, closed after every four receipts and acknowledged
  // after every two closes.
  EXPECT_GE(Count(warnings, "9021 - ZREPORT_IS_NOT_OPENED") + Count(warnings, "9023 - ZREPORT_IS_ALREADY_CLOSED"), 2);
  EXPECT_GE(Count(all, "opening zreport ..."), 2);
  EXPECT_GE(Count(all, "closeing zreport ..."), 2);
  EXPECT_GE(Count(all, "getting zreport files ..."), 1);
  // The small memory fills up: all receipts are acknowledged.
  EXPECT_GE(Count(warnings, "90F1 - RECEIPTS_MEMORY_FULL") + Count(warnings, "90FF - NOT_ENOUGH_MEMORY"), 1)
      << logs.Text();
  EXPECT_GE(Count(all, "getting receipt files ..."), 1);
  EXPECT_EQ(Count(all, "registering receipt ..."), kAttempts);
  // Z-report close times and their packed forms, then the column bands.
  const std::string printed = out.Text();
  EXPECT_TRUE(std::regex_search(printed, std::regex(R"(\n  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \S+\n)")))
      << printed.substr(0, 2000);
  EXPECT_TRUE(std::regex_search(printed, std::regex(R"(\n  20\d\d[01]\d[0-3]\d54[0-2]\d[0-5]\d[0-5]\d\n)")));
  EXPECT_NE(printed.find("|    {"), std::string::npos);
  EXPECT_EQ(printed.find("CipherKey"), std::string::npos);
  terminal::EmulatorAddress.clear();
}

TEST(TestFiscalDriveSoak, SendAllReceiptsHandlesThirtyTwoThenEight) {
  e2e::Emulator emu({"--nvm-size", "32"});
  ASSERT_FALSE(emu.Address().empty());
  {
    logtest::Lines logs(4);
    KeepProcess keep;
    Captured out;
    // Unlock, open, then forty receipts in one Z-report.
    auto run = test_fiscal_drive::Run(Soaking(emu, 42, 1000, 1000), out.f);
    ASSERT_TRUE(run.has_value()) << run.error()->Error();
    ASSERT_EQ(Count(logs.Get("warning"), "LOCKED_SYNC_WITH_SERVER"), 1) << logs.Text();
  }
  terminal::EmulatorAddress.clear();
  auto r = runtool::Quorvel({"devtool", "tfd", "--send-all-receipts", "--info", "-e", "6", "-f", emu.FactoryID(),
                             "--use-fiscal-drive-emulator-address", emu.Address()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "no columns printed";
  // Each pass walks the stored files (index 0, then 1 from the file given last): 32, then 8;
  // no receipt is acknowledged twice.
  std::istringstream err(r.err);
  std::vector<int> batches;
  std::set<std::string> acks;
  int walked = 0;
  for (std::string l; std::getline(err, l);) {
    if (l.find("getting receipt files ...") != std::string::npos) batches.push_back(0);
    if (l.find(">> 00 06 00 0") != std::string::npos && !batches.empty()) {
      ++batches.back();
      walked += l.find(">> 00 06 00 0" + std::string(batches.back() == 1 ? "0" : "1")) != std::string::npos;
    }
    if (auto at = l.find(">> 00 09 "); at != std::string::npos) acks.insert(l.substr(at));
  }
  EXPECT_EQ(batches, (std::vector<int>{32, 8}));
  EXPECT_EQ(walked, 40);
  EXPECT_EQ(acks.size(), 40u);
}

TEST(TestFiscalDriveCommand, OneShotModesAndOptionErrors) {
  e2e::Emulator emu;
  ASSERT_FALSE(emu.Address().empty());
  const std::vector<std::string> drive = {"-f", emu.FactoryID(), "--use-fiscal-drive-emulator-address", emu.Address()};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool withDrive;
    int status;
    std::string text;  // in the output or the log
    bool startup;
  };
  const Case cases[] = {
      {"no attempts", {"-c", "0"}, false, 1, "bad try-register-receipts value", false},
      {"attempts before factory id", {"-c", "-3", "--use-fiscal-drive-emulator-address", "127.0.0.1:1"}, false, 1,
       "bad try-register-receipts value", false},
      {"no factory id", {}, false, 1, "bad factory_id value", false},
      {"bad factory id", {"-f", "xyz"}, false, 1, "bad factory_id value", true},
      {"bad smartcard api", {"-f", std::string(36, '0'), "--smartcard-api", "2"}, false, 1, "bad smartcard-api value",
       true},
      {"unlock", {"--unlock"}, true, 0, "unlocking ...", true},
      {"shrink", {"--shrink-zreport"}, true, 0, "shrinking ...", true},
      {"info", {"--info"}, true, 0, "\"TerminalID\": \"ZZ000000000000\"", true},
      {"send all zreports", {"--send-all-zreports"}, true, 0, "getting unack zreport indexes ...", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a = {"devtool", "test-fiscal-drive"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    if (c.withDrive) a.insert(a.end(), drive.begin(), drive.end());
    auto r = runtool::Quorvel(a);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(r.err.find("Version: ") != std::string::npos, c.startup) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace quorvel::cmd::devtool::test_fiscal_drive
