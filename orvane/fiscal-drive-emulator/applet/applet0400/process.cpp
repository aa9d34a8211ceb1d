// The applet's command entry: the SELECT step, the command table by INS and P1, and the guards.
//
//   INS P1    command                   guard        answer
//   00  00    version                                04 01
//   00  01    getInfo                                A0
//   00  02    getFiscalMemoryInfo                    A1
//   00  03    getUnackZReportsIndexes                count and indexes
//   01  any   getZReportInfo                         A2
//   02  any   getZReportFile                         A4
//   03  00/01 openZReport / closeZReport  lock, POS
//   05  any   getReceiptInfo                         A3
//   06  any   getReceiptFile                         A5
//   09  any   ack
//   0A  00..03 dumps                                 image or key
//   0A  F0..F2 dump writes              maintenance
//   0B  any   signedChallengeAuth                    96 bytes
//   0C  00..02 posLock / posChallenge / posAuth      challenge for 01
//   11  any   sync
//   13  00    switchModeSwap                         (refused 6985)
//   17  00    registerReceipt           lock, POS    A3
//   18  any   refused 6985
//   F0  any   testFreeMemory                         6 bytes
//   F1  any   testConsumeMemory                      6 bytes
// Another P1 under INS 00, 03, 0A, 0C, 13 and 17 is 6A86 (tested before any guard); another
// INS is 6D00.
//
// Guards, in this order: the current fiscal memory's Locked -> 9090; its PosLockSet without an
// authenticated POS -> 9093. A guarded command that completes clears the POS authentication
// when a POS lock is set: one authentication admits exactly one successful guarded command (a
// command that raises keeps it). Dump writes raise 6985 outside maintenance mode, before their
// length is looked at.
#include <cstdio>

#include "orvane/common/lib/applet/applet0400/sw/sw.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/applet0400.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400 {

using javacard::framework::APDU;
using javacard::framework::ISOException;

namespace {

// Instructions.
constexpr std::uint8_t INS_INFO = 0x00;
constexpr std::uint8_t INS_ZREPORT_INFO = 0x01;
constexpr std::uint8_t INS_ZREPORT_FILE = 0x02;
constexpr std::uint8_t INS_ZREPORT = 0x03;
constexpr std::uint8_t INS_RECEIPT_INFO = 0x05;
constexpr std::uint8_t INS_RECEIPT_FILE = 0x06;
constexpr std::uint8_t INS_ACK = 0x09;
constexpr std::uint8_t INS_DUMP = 0x0A;
constexpr std::uint8_t INS_SIGNED_CHALLENGE = 0x0B;
constexpr std::uint8_t INS_POS = 0x0C;
constexpr std::uint8_t INS_SYNC = 0x11;
constexpr std::uint8_t INS_SWITCH_MODE = 0x13;
constexpr std::uint8_t INS_REGISTER_RECEIPT = 0x17;
constexpr std::uint8_t INS_INIT_PRODUCTION = 0x18;
constexpr std::uint8_t INS_TEST_FREE_MEMORY = 0xF0;
constexpr std::uint8_t INS_TEST_CONSUME_MEMORY = 0xF1;

constexpr std::int16_t DATA_OFFSET = 5;

using Command = void (App::*)(std::uint8_t, std::uint8_t, std::int16_t, APDU&, std::int16_t);

// Runs the debug print when the command ends, however it ends.
class DebugPrintAfter {
 public:
  explicit DebugPrintAfter(App& app) : app_(app) {}
  ~DebugPrintAfter() {
    if (!app_.debugPrint) return;
    try {
      app_.printDebugInfo();
    } catch (...) {  // a print must never turn into a second failure while the first unwinds
      std::fputs("debug print failed\n", stdout);
    }
  }

 private:
  App& app_;
};

}  // namespace

void App::Process(APDU& apdu) {
  DebugPrintAfter after(*this);
  if (selecting) {  // the SELECT itself: its data are not examined
    selecting = false;
    fastSearchStartIndex[0] = -1;
    return;
  }
  Bytes& buffer = apdu.GetBuffer();
  const std::uint8_t ins = buffer[1], p1 = buffer[2], p2 = buffer[3];
  const std::int16_t lc = buffer[4];

  const auto run = [&](Command c) { (this->*c)(p1, p2, lc, apdu, DATA_OFFSET); };
  const auto guarded = [&](Command c) {
    FiscalMemory& fm = *fiscalMemory;
    if (fm.Locked) ISOException::throwIt(sw::LOCKED_SYNC_WITH_SERVER);
    if (fm.PosLockSet && !fm.PosAuthState[0]) ISOException::throwIt(sw::POS_AUTH_FAIL);
    run(c);
    if (fm.PosLockSet) fm.PosAuthState[0] = false;
  };
  const auto maintenance = [&](Command c) {
    if (!maintenanceMode[0]) ISOException::throwIt(sw::SW_CONDITIONS_NOT_SATISFIED);
    run(c);
  };
  const auto badP1 = [] { ISOException::throwIt(sw::SW_INCORRECT_P1P2); };

  switch (ins) {
    case INS_INFO:
      switch (p1) {
        case 0x00:
          buffer[0] = APPLICATION_VERSION[0];
          buffer[1] = APPLICATION_VERSION[1];
          apdu.SetOutgoingAndSend(0, static_cast<std::int16_t>(APPLICATION_VERSION.size()));
          return;
        case 0x01: return run(&App::getInfo);
        case 0x02: return run(&App::getFiscalMemoryInfo);
        case 0x03: return run(&App::getUnackZReportsIndexes);
        default: return badP1();
      }
    case INS_ZREPORT_INFO: return run(&App::getZReportInfo);
    case INS_ZREPORT_FILE: return run(&App::getZReportFile);
    case INS_ZREPORT:
      switch (p1) {
        case 0x00: return guarded(&App::openZReport);
        case 0x01: return guarded(&App::closeZReport);
        default: return badP1();
      }
    case INS_RECEIPT_INFO: return run(&App::getReceiptInfo);
    case INS_RECEIPT_FILE: return run(&App::getReceiptFile);
    case INS_ACK: return run(&App::ack);
    case INS_DUMP:
      switch (p1) {
        case 0x00: return run(&App::dumpFReport);
        case 0x01: return run(&App::dumpXReport);
        case 0x02: return run(&App::dumpReceipt);
        case 0x03: return run(&App::dumpPublicKey);
        case 0xF0: return maintenance(&App::writeDumpFReport);
        case 0xF1: return maintenance(&App::writeDumpXReport);
        case 0xF2: return maintenance(&App::writeDumpReceipt);
        default: return badP1();
      }
    case INS_SIGNED_CHALLENGE: return run(&App::signedChallengeAuth);
    case INS_POS:
      switch (p1) {
        case 0x00: return run(&App::posLock);
        case 0x01: return run(&App::posChallenge);
        case 0x02: return run(&App::posAuth);
        default: return badP1();
      }
    case INS_SYNC: return run(&App::sync);
    case INS_SWITCH_MODE:
      if (p1 != 0x00) return badP1();
      return run(&App::switchModeSwap);
    case INS_REGISTER_RECEIPT:
      if (p1 != 0x00) return badP1();
      return guarded(&App::registerReceipt);
    case INS_INIT_PRODUCTION: ISOException::throwIt(sw::SW_CONDITIONS_NOT_SATISFIED);
    case INS_TEST_FREE_MEMORY: return run(&App::testFreeMemory);
    case INS_TEST_CONSUME_MEMORY: return run(&App::testConsumeMemory);
    default: ISOException::throwIt(sw::SW_INS_NOT_SUPPORTED);
  }
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400
