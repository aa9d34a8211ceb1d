#include "orvane/fiscal-drive-emulator/device/device.h"

#include <gtest/gtest.h>

#include <functional>

#include "orvane/common/lib/format/format.h"
#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::device {
namespace {

using javacard::framework::APDU;
using javacard::framework::ISOException;
using namespace std::chrono_literals;

const std::string kAID = "A0000001";  // upper-case hex, as stored
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x04, 0xA0, 0x00, 0x00, 0x01};
const Bytes kDeselect = {0x00, 0xA4, 0x04, 0x00, 0x00};

// An applet whose command behaviour each test sets; it records the calls.
class FakeApplet : public applet::Applet {
 public:
  std::function<void(APDU&)> onCommand = [](APDU&) {};
  int selects = 0, deselects = 0;
  std::vector<Bytes> seen;  // the first 16 bytes of each buffer handed in

  void Select() override { selects++; }
  void Deselect() override { deselects++; }
  void Process(APDU& apdu) override {
    seen.emplace_back(apdu.GetBuffer().begin(), apdu.GetBuffer().begin() + 16);
    EXPECT_EQ(apdu.GetBuffer().size(), kAPDUBufferSize);
    onCommand(apdu);
  }
};

struct Card {
  explicit Card(std::chrono::nanoseconds delay = 0ns) {
    dev = NewDevice(4096, 2048, delay);
    auto a = std::make_unique<FakeApplet>();
    fake = a.get();
    EXPECT_TRUE(dev->Install("a0000001", std::move(a), {}).has_value());
  }
  Bytes Tx(const Bytes& c) { return *dev->Transmit(c); }
  std::unique_ptr<Device> dev;
  FakeApplet* fake;
};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DeviceCard, ConstantsBudgetsAndCPLC) {
  Card c;
  EXPECT_EQ(mem::NVM().TotalSize(), 4096);
  EXPECT_EQ(mem::RAM().AvailableMemory(), 2048);
  EXPECT_EQ(c.dev->ATR().String(), "3b8f800180318065b08503010101030201040105");
  EXPECT_EQ(c.dev->ATR().size(), 20u);
  EXPECT_EQ(FCI().size(), 94u);

  std::tm t{};
  t.tm_year = 2025 - 1900, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 9, t.tm_min = 7, t.tm_sec = 52;
  const CPLCRecord r = MakeCPLC(t);
  Bytes want(45, 0);
  want[0] = 0x9F, want[1] = 0x7F, want[2] = 0x2A;
  const Bytes time = {0x20, 0x25, 0x03, 0x05, 0x00, 0x09, 0x07, 0x52};
  std::copy(time.begin(), time.end(), want.begin() + 4);
  EXPECT_EQ(Bytes(r.begin(), r.end()), want);
  // The process-wide record carries the start time the same way.
  EXPECT_EQ(CPLC()[0], 0x9F);
  EXPECT_EQ(CPLC()[4], 0x20);
  EXPECT_EQ(CPLC()[8], 0x00);
}

TEST(DeviceCard, CardLevelCommands) {
  Card c;
  const Bytes record(CPLC().begin(), CPLC().end());
  const auto data = CPLCData();
  EXPECT_EQ(c.Tx({0x80, 0xCA, 0x9F, 0x7F, 0x00}), Cat(record, {0x90, 0x00}));
  EXPECT_EQ(c.Tx({0x00, 0xCA, 0x9F, 0x7F}), Cat(Bytes(data.begin(), data.end()), {0x90, 0x00}));
  EXPECT_EQ(c.Tx({0x00, 0x00, 0x00, 0x00}), (Bytes{0x69, 0x85}));  // nothing selected
  // Deselect answers the FCI with or without a selection.
  const Bytes fci = Cat(Bytes(FCI().begin(), FCI().end()), {0x90, 0x00});
  EXPECT_EQ(c.Tx(kDeselect), fci);
  EXPECT_EQ(c.fake->deselects, 0);
  // SELECT with a trailing Le carries no data: not found. An unknown AID keeps the selection.
  EXPECT_EQ(c.Tx(Cat(kSelect, {0x00})), (Bytes{0x6A, 0x82}));
  EXPECT_EQ(c.Tx(kSelect), (Bytes{0x90, 0x00}));
  EXPECT_EQ(c.fake->selects, 1);
  EXPECT_EQ(c.fake->seen.back()[1], 0xA4);  // the SELECT itself is passed on
  EXPECT_EQ(c.Tx({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}), (Bytes{0x6A, 0x82}));
  EXPECT_EQ(c.dev->Selected(), kAID);
  EXPECT_EQ(c.Tx({0x80, 0xCA, 0x9F, 0x7F, 0x00}), (Bytes{0x6D, 0x00}));
  // Another P1 under A4 is an applet command; P2 is not looked at for SELECT.
  EXPECT_EQ(c.Tx({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}), (Bytes{0x90, 0x00}));
  EXPECT_EQ(c.fake->seen.back()[2], 0x00);
  EXPECT_EQ(c.Tx({0x00, 0xA4, 0x04, 0x0C, 0x04, 0xA0, 0x00, 0x00, 0x01}), (Bytes{0x90, 0x00}));
  EXPECT_EQ(c.fake->selects, 2);
  EXPECT_EQ(c.Tx(kDeselect), fci);
  EXPECT_EQ(c.fake->deselects, 1);
  EXPECT_EQ(c.dev->Selected(), "");
  EXPECT_EQ(c.Tx({0x00, 0x01, 0x00, 0x00}), (Bytes{0x69, 0x85}));
  // Reset deselects.
  EXPECT_EQ(c.Tx(kSelect), (Bytes{0x90, 0x00}));
  c.dev->Reset();
  EXPECT_EQ(c.fake->deselects, 2);
  EXPECT_EQ(c.Tx({0x00, 0x01, 0x00, 0x00}), (Bytes{0x69, 0x85}));
}

TEST(DeviceCard, InvalidCommands) {
  Card c;
  for (const Bytes& bad : {Bytes{}, Bytes{0x00, 0xA4, 0x04}, Bytes{0x00, 0x01, 0x00, 0x00, 0x03, 0x01},
                           Bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03}}) {
    auto p = c.dev->Process(bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), "bad apdu command");
    EXPECT_EQ(c.Tx(bad), (Bytes{0x6F, 0x00}));
    EXPECT_EQ(c.dev->TransmitAPDU(apdu::CommandAPDU(bad.begin(), bad.end()))->SW(), 0x6F00);
  }
  // Lc + 1 trailing bytes: valid, the last is Le and there are no command data.
  EXPECT_EQ(c.Tx(kSelect), (Bytes{0x90, 0x00}));
  EXPECT_EQ(c.Tx({0x00, 0x01, 0x00, 0x00, 0x01, 0x55, 0x00}), (Bytes{0x90, 0x00}));
}

TEST(DeviceCard, AppletAnswersAndRaises) {
  Card c(/*delay=*/std::chrono::seconds(30));  // a raise or a card-level answer never waits
  c.fake->onCommand = [](APDU&) { ISOException::throwIt(0x6A86); };
  ASSERT_EQ(c.Tx(kDeselect).size(), 96u);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(c.Tx(kSelect), (Bytes{0x6A, 0x86}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Stack: 6A86\n#0 ", 0), 0u) << out;
  EXPECT_EQ(c.dev->Selected(), kAID);  // selected although the applet refused the SELECT

  c.fake->onCommand = [](APDU&) { ISOException::throwIt(0x9020); };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(c.Tx({0x00, 0x05, 0x00, 0x00}), (Bytes{0x90, 0x20}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no printout for 9xxx words

  c.fake->onCommand = [](APDU&) { javacard::lang::Raise("Index out of bounds"); };
  ::testing::internal::CaptureStdout();
  auto p = c.dev->Process(Bytes{0x00, 0x05, 0x00, 0x00});
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "Index out of bounds");
  EXPECT_EQ(out.rfind("Stack: Index out of bounds\n", 0), 0u);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(c.Tx({0x00, 0x05, 0x00, 0x00}), (Bytes{0x6F, 0x00}));
  ::testing::internal::GetCapturedStdout();
}

TEST(DeviceCard, DeclaredOutputAndDelay) {
  Card c(/*delay=*/20ms);
  ASSERT_EQ(c.Tx(kSelect), (Bytes{0x90, 0x00}));
  c.fake->onCommand = [](APDU& a) {
    a.GetBuffer()[10] = 0xAB;
    a.GetBuffer()[11] = 0xCD;
    a.SetOutgoingAndSend(9, 3);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Tx({0x00, 0x05, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03}), (Bytes{0x00, 0xAB, 0xCD, 0x90, 0x00}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);  // a normal return waits the delay
  EXPECT_EQ(c.fake->seen.back(), (Bytes{0x00, 0x05, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A declaration outside the buffer fails the command.
  c.fake->onCommand = [](APDU& a) { a.SetOutgoingAndSend(1000, 100); };
  EXPECT_FALSE(c.dev->Process(Bytes{0x00, 0x05, 0x00, 0x00}).has_value());
  EXPECT_EQ(c.Tx({0x00, 0x05, 0x00, 0x00}), (Bytes{0x6F, 0x00}));
  c.fake->onCommand = [](APDU&) {};
  auto empty = c.dev->Process(Bytes{0x00, 0x05, 0x00, 0x00});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(c.dev->TransmitAPDU(apdu::CommandAPDU{0x00, 0x05, 0x00, 0x00})->String(), "9000");
}

TEST(DeviceCard, ResponseTextForms) {
  EXPECT_EQ(apdu::CommandAPDU({0x80, 0xCA, 0x9F, 0x7F, 0x00}).String(), "80 CA 9F 7F 00");
  EXPECT_EQ(apdu::CommandAPDU({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}).String(), "00 A4 04 00 02 3F00 00");
  EXPECT_EQ(apdu::CommandAPDU({0x00, 0xA4, 0x04}).String(), "Invalid APDU");
  EXPECT_EQ(apdu::ResponseAPDU({0x01, 0x02, 0x90, 0x00}).String(), "0102 9000");
  EXPECT_EQ(apdu::ResponseAPDU({0x6A, 0x82}).String(), "6A82");
  EXPECT_FALSE(apdu::NewResponseAPDU({0x90}).has_value());
  EXPECT_EQ(apdu::NewResponseAPDU({0x90}).error().Text(), "Invalid response apdu size: 1");
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::device
