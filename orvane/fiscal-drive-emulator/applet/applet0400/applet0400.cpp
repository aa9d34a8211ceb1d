/*
 * Assembles the emulated applet, puts it into a factory-fresh test mode and handles select,
 * deselect and the mode query. NewApplet makes the parts in dependency order, lends one scratch
 * buffer to three helper modules and then runs initTestMode, which builds the file system and
 * makes the test fiscal memory current. Deselect and Mode work from that current-memory pointer.
 * The scratch windows belong to the process, not to the applet, so the destructor has to hand them
 * back.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/applet0400.h"

#include "orvane/common/lib/applet/applet0400/sw/sw.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/bcd8/bcd8.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/datetime/datetime.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400 {

using bufferable::WriteShort;
using javacard::framework::ISOException;
using javacard::framework::MakeTransientByteArray;
using records::XReport;

namespace {

// The number generators are made once per process, on first use; later applets reuse them.
crypto::RandomNumberGenerator& ProcessRandomNumberGenerator() {
  static crypto::RandomNumberGenerator g;
  return g;
}
crypto::ConstantNumberGenerator& ProcessConstantNumberGenerator() {
  static crypto::ConstantNumberGenerator g;
  return g;
}

// The factory-fresh last operation time.
constexpr std::int16_t kStartYear = 2025, kStartMonth = 3, kStartDay = 5;
constexpr std::int16_t kStartHour = 9, kStartMinute = 0, kStartSecond = 52;

constexpr std::uint8_t kTerminalIDLetter = 0x5A;  // "Z"

}  // namespace

// The order of the calls is also the order in which the memory budgets are charged, so moving one
// changes which allocation fails when memory runs short. A raise destroys the half-built App,
// whose destructor takes the scratch windows back.
std::unique_ptr<App> NewApplet(std::span<const std::uint8_t> /*installData*/, std::int16_t /*offset*/,
                               std::int16_t /*length*/, bool debugPrint, const crypto::TestKeys& keys) {
  auto app = std::make_unique<App>();
  App& a = *app;
  a.testFiscalMemory = FiscalMemory::New();
  a.prodFiscalMemory = FiscalMemory::New();
  a.md = javacard::security::NewSHA256();
  a.randomNumberGenerator = &ProcessRandomNumberGenerator();
  a.constantNumberGenerator = &ProcessConstantNumberGenerator();
  a.rd = javacard::security::NewRandomData(javacard::security::ALG_SECURE_RANDOM);
  a.aesk = javacard::security::NewAESKey(16);
  a.cip = javacardx::crypto::NewAESCipher();
  // Dereferences the pointers set above, so the digest, key, cipher and both generators must exist
  // first.
  a.testCrypto = crypto::NewTestCrypto(*a.md, *a.aesk, *a.cip, *a.randomNumberGenerator, *a.constantNumberGenerator,
                                       keys);
  // The TLV writers and the views are members, made with the applet; testMemoryEater and cplc
  // start empty.
  a.tempBuffer0 = MakeTransientByteArray(TEMP_BUFFER_SIZE, CLEAR_ON_DESELECT);
  a.tempBuffer1 = MakeTransientByteArray(TEMP_BUFFER_SIZE, CLEAR_ON_DESELECT);
  a.tempBuffer3 = MakeTransientByteArray(TEMP_BUFFER3_SIZE, CLEAR_ON_DESELECT);
  a.DEBUG = MakeTransientByteArray(DEBUG_SIZE, CLEAR_ON_DESELECT);
  a.constantNumberGenerator->SetArray(
      MakeTransientByteArray(crypto::ConstantNumberGenerator::SIZE, CLEAR_ON_DESELECT));
  a.posAuthState[0] = false;
  a.maintenanceMode[0] = false;
  a.fastSearchStartIndex[0] = 0;
  // The three windows must be set before initTestMode, which runs the crypto self-check and writes
  // a date-time.
  bcd8::SetScratch(a.tempBuffer3, 0);
  datetime::SetScratch(a.tempBuffer3, 0, a.dateTimeScratch);
  crypto::SetScratch(a.tempBuffer3, 0);
  a.randomNumberGenerator->Init(*a.rd);
  a.initTestMode();
  a.debugPrint = debugPrint;
  return app;
}

// The body runs while tempBuffer3 is still alive, so the modules let go of it before it is freed.
// Destroy one App before building the next, or this drops the windows of the new one.
App::~App() {
  bcd8::SetScratch({}, 0);
  datetime::SetScratch({}, 0, {});
  crypto::SetScratch({}, 0);
}

void App::initTestMode() {
  // Comes first, so that a failed check raises before the X-report slot and the terminal id take
  // NVM.
  if (!testCrypto.Init(tempBuffer0, tempBuffer1)) ISOException::throwIt(sw::SW_UNKNOWN);
  std::unique_ptr<filesystem::FileSystem> fileSystem = createFileSystem();
  Bytes terminalID = mem::NVM().New(FiscalMemory::TERMINAL_ID_SIZE);
  terminalID[0] = kTerminalIDLetter;
  terminalID[1] = kTerminalIDLetter;
  // The last three arguments are App's own one-element cells; the fiscal memory sees them through
  // views, so a write on either side shows on the other.
  testFiscalMemory.Init(std::move(terminalID), std::move(fileSystem), TEST_UNACKNOWLEDGED_RECEIPT_STORE_HOURS_LIMIT,
                        TEST_FUTURE_TIME_HOURS_LIMIT, true, testCrypto, posAuthState, maintenanceMode,
                        fastSearchStartIndex);
  testFiscalMemory.GenSyncChallange();
  fiscalMemory = &testFiscalMemory;
}

std::unique_ptr<filesystem::FileSystem> App::createFileSystem() {
  auto fileSystem = std::make_unique<filesystem::FileSystem>(filesystem::FileSystem::XREPORT_SLOTS,
                                                             filesystem::FileSystem::RECEIPT_SLOTS);
  // The view aliases the new slot, so the writes below land in the stored record. Moving the
  // unique_ptr later leaves the FileSystem object where it is, and the view stays valid.
  NvmXReport.Set_(fileSystem->NewXReport_(0, true), 0);
  datetime::Write(NvmXReport, XReport::LAST_OPERATION_TIME, kStartYear, kStartMonth, kStartDay, kStartHour,
                  kStartMinute, kStartSecond);
  // Stored as FF FF, meaning no receipt yet; 0 would already name the first receipt slot.
  WriteShort(-1, NvmXReport, XReport::CURRENT_RECEIPT_INDEX);
  // Counts slot 0, allocated just above.
  WriteShort(1, NvmXReport, XReport::ALLOCATED_ZREPORT_COUNT);
  WriteShort(0, NvmXReport, XReport::ALLOCATED_RECEIPT_COUNT);
  return fileSystem;
}

void App::Select() { selecting = true; }

void App::Deselect() {
  // The emptiness test keeps a fiscal memory that was given no cells from being indexed.
  if (fiscalMemory != nullptr && !fiscalMemory->PosAuthState.empty()) fiscalMemory->PosAuthState[0] = false;
}

std::uint8_t App::Mode() const {
  if (fiscalMemory == nullptr) return MODE_NONE;
  if (fiscalMemory == &testFiscalMemory) return MODE_TEST;
  if (fiscalMemory == &prodFiscalMemory) return MODE_PRODUCTION;
  return MODE_OTHER;
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400
