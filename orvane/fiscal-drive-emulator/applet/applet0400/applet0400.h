// `App`: the emulated fiscal applet, application version 04 01, in test mode.
//
// The emulator builds exactly one `App` with `NewApplet` and installs it in the emulated card
// under the fiscal applet's AID; the card then hands it every SELECT of that AID and every
// command while it is selected (the `Applet` interface). The applet runs in test mode only: its
// crypto is the test crypto with the built-in test keys, its terminal id is "ZZ" followed by six
// zero bytes, and it starts locked, so receipts and Z-reports are refused until an applied
// acknowledgement or sync record from the operator unlocks it. Nothing is written to disk: every
// start begins with a factory-fresh fiscal memory.
//
// Construction (in this order, so the budgets are charged in this order): the test and the
// production fiscal memory (8 NVM bytes each), the SHA-256 digest, the process-wide number
// generators, the secure random source, the AES key and cipher, the test crypto (its keys, 160
// NVM bytes), the TLV writers and views, the transient arrays tempBuffer0 (256), tempBuffer1
// (256), tempBuffer3 (320), DEBUG (2) and the constant generator's 32-byte block (866 RAM bytes
// in all), the shared cells, the scratch windows, then the test mode: the crypto self-check,
// X-report slot 0 (192 NVM bytes), the terminal id (8) and the fiscal memory's POS key (32).
// After construction 408 NVM bytes are taken.
//
// Shared scratch: the packed-decimal arithmetic, the date-time codec and the applet crypto all
// work from offset 0 of tempBuffer3, so none of them may rely on its scratch surviving a call
// into another. The three one-element cells (posAuthState, maintenanceMode,
// fastSearchStartIndex) are the test fiscal memory's cells of the same names.
//
// Raising: a failed crypto self-check ends construction with the status word 6F00 (an
// ISOException); an exhausted budget with the text failure "No free memory left". Both are the
// emulator's internal raises (javacard/lang); the emulator command catches them.
//
// Ownership and lifetime: `App` owns everything it made; the process-wide number generators
// outlive it. It is neither copied nor moved (the fiscal memory and the crypto point into it).
// Destroying it gives the scratch windows back to their modules.
//
// Thread safety: none; the card runs one command at a time on one task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane/fiscal-drive-emulator/applet/applet.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/crypto/crypto.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/fiscalmemory/fiscalmemory.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/filesystem/filesystem.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/records/records.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/tlv/tlv.h"
#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"
#include "orvane/fiscal-drive-emulator/javacard/security/security.h"
#include "orvane/fiscal-drive-emulator/javacardx/crypto/crypto.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400 {

using fiscalmemory::FiscalMemory;
using javacard::lang::Bytes;

// The application version answered by the version command and GET INFO.
inline constexpr std::array<std::uint8_t, 2> APPLICATION_VERSION = {0x04, 0x01};
// The mode byte of GET INFO.
inline constexpr std::uint8_t MODE_NONE = 0x00;
inline constexpr std::uint8_t MODE_TEST = 0x01;
inline constexpr std::uint8_t MODE_PRODUCTION = 0x02;
inline constexpr std::uint8_t MODE_OTHER = 0xFF;
// The test mode's limits, in hours.
inline constexpr std::int16_t TEST_UNACKNOWLEDGED_RECEIPT_STORE_HOURS_LIMIT = 2;
inline constexpr std::int16_t TEST_FUTURE_TIME_HOURS_LIMIT = 4;
// Sizes of the transient arrays.
inline constexpr std::int16_t TEMP_BUFFER_SIZE = 256;
inline constexpr std::int16_t TEMP_BUFFER3_SIZE = 320;
inline constexpr std::int16_t DEBUG_SIZE = 2;
// The transient-array event the applet asks with (RAM).
inline constexpr std::uint8_t CLEAR_ON_DESELECT = 2;

class App : public Applet {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() override;

  // Sets `selecting`: the next Process call carries the SELECT itself.
  void Select() override;
  // Clears the POS-authenticated cell of the current fiscal memory.
  void Deselect() override;
  // Runs one command.
  void Process(javacard::framework::APDU& apdu) override;

  // The current fiscal memory.
  FiscalMemory* GetFiscalMemory() { return fiscalMemory; }
  // The mode byte of the current fiscal memory: MODE_TEST, MODE_PRODUCTION, MODE_OTHER, or
  // MODE_NONE without one.
  std::uint8_t Mode() const;

  // The test-mode set-up: crypto self-check (false raises 6F00), file system, terminal id
  // "ZZ" + six zero bytes, the test fiscal memory (limits 2 and 4 hours, locked), a random sync
  // challenge; the test fiscal memory becomes current.
  void initTestMode();
  // The file system with empty tables and X-report slot 0 holding the factory-fresh record:
  // LAST_OPERATION_TIME 2025-03-05 09:00:52, CURRENT_RECEIPT_INDEX -1,
  // ALLOCATED_ZREPORT_COUNT 1, everything else zero. NvmXReport points at slot 0.
  std::unique_ptr<filesystem::FileSystem> createFileSystem();

  bool selecting = false;
  FiscalMemory* fiscalMemory = nullptr;  // &testFiscalMemory after construction
  FiscalMemory testFiscalMemory;
  FiscalMemory prodFiscalMemory;  // created, never initialised (no file system)
  std::unique_ptr<javacard::security::MessageDigest> md;
  crypto::RandomNumberGenerator* randomNumberGenerator = nullptr;      // process-wide
  crypto::ConstantNumberGenerator* constantNumberGenerator = nullptr;  // process-wide
  std::unique_ptr<javacard::security::RandomData> rd;
  std::unique_ptr<javacard::security::AESKey> aesk;
  std::unique_ptr<javacardx::crypto::Cipher> cip;
  crypto::TestCrypto testCrypto;
  tlv::TLVWriterImpl tlvw0;  // answer content in tempBuffer0
  tlv::TLVWriterImpl tlvw1;  // constructed values in tempBuffer1
  Bytes tempBuffer0;
  Bytes tempBuffer1;
  Bytes tempBuffer3;  // shared scratch of bcd8, datetime and crypto
  Bytes DEBUG;
  std::array<bool, 1> posAuthState{false};
  std::array<bool, 1> maintenanceMode{false};
  std::array<std::int16_t, 1> fastSearchStartIndex{0};
  std::array<std::int16_t, 4> dateTimeScratch{};  // the date-time codec's int16 scratch
  Bytes cplc;                                     // 42 NVM bytes from the first GET INFO
  bufferable::Buffer tmpBuf{8};                   // date-time argument of Z-report open and close
  records::Receipt RamReceipt;                    // the receipt being registered, over tempBuffer1
  records::Ack Ack;                               // a decrypted record, over tempBuffer0
  std::vector<Bytes> testMemoryEater;             // NVM blocks taken by the memory test, in order
  records::XReport NvmXReport;
  records::XReport NvmXReportN;
  records::Receipt NvmReceipt;
  bool debugPrint = false;
};

// Builds the applet (see the file comment). The install data are accepted and not read. `keys`
// are the test crypto's keys (the built-in ones unless a test injects others). Raises 6F00 when
// the crypto self-check fails and "No free memory left" when a budget is too small.
std::unique_ptr<App> NewApplet(std::span<const std::uint8_t> installData, std::int16_t offset, std::int16_t length,
                               bool debugPrint, const crypto::TestKeys& keys = crypto::DefaultTestKeys());

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400
