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
#include <string>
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
  // Runs one command: the SELECT step, then the command table by INS and P1 with its lock, POS
  // and maintenance guards (process.cpp); the debug print follows every command when asked for.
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

  // ---- commands ----
  //
  // `Process` calls each command with P1, P2, Lc (0..255), the APDU and the data offset 5,
  // after the guards of its table entry (process.cpp). A command reads its data from the APDU
  // buffer and answers in the same buffer from offset 0 (`SetOutgoingAndSend`); it ends early
  // by raising a status word (sw.h) or a text failure, and whatever it changed before stays
  // changed. Information commands take their data as a tag list and use their default list
  // when Lc is 0; their answer is one container (A0..A5) of at most 248 content bytes.

  // GET INFO (00/01): container A0. The first call of the applet's life copies the card's
  // CPLC data into `cplc` (42 NVM bytes, taken once).
  void getInfo(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu, std::int16_t off);
  // Fiscal memory info (00/02): container A1 from the current X-report.
  void getFiscalMemoryInfo(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                           std::int16_t off);
  // Unacknowledged Z-reports (00/03): a 2-byte count and up to 16 big-endian Z-report indexes
  // (distance back from the current slot), newest first.
  void getUnackZReportsIndexes(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                               std::int16_t off);
  // Z-report open (03/00) and close (03/01): Lc 8, a valid packed time (9010); the fiscal
  // memory's result is raised unless 9000.
  void openZReport(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu, std::int16_t off);
  void closeZReport(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                    std::int16_t off);
  // Z-report info (01) and file (02) of the Z-report P1 P2 back from the current one: 9011 for
  // bit 7 of P1, 9020 for a slot that holds no Z-report; the file also 9021 before the opening
  // and 9022 before the closing. Containers A2 and A4.
  void getZReportInfo(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                      std::int16_t off);
  void getZReportFile(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                      std::int16_t off);
  // Receipt registration (17/00): Lc 68..100 (6700); 9012, 9010, 9013, 9014 for the block's
  // form; a repeated block (same first 68 bytes, TIME not after LAST_OPERATION_TIME) is answered
  // from the stored receipt; otherwise the fiscal memory registers it. Container A3 with tags
  // 01 02 03 04 0C.
  void registerReceipt(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                       std::int16_t off);
  // Receipt info (05): the P1 P2-th unacknowledged receipt back from the newest; container A3.
  void getReceiptInfo(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                      std::int16_t off);
  // Receipt file (06): by sequence number with Lc 8, else by index; container A5.
  void getReceiptFile(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                      std::int16_t off);
  // The P1 P2-th unacknowledged receipt back from `fastSearchStartIndex`, which then holds the
  // slot found (or -1).
  void getReceiptFileByIndex(std::uint8_t p1, std::uint8_t p2, javacard::framework::APDU& apdu);
  // The receipt whose RECEIPT_SEQ is the 8 data bytes, acknowledged or not.
  void getReceiptFileByReceiptSeq(std::int16_t lc, javacard::framework::APDU& apdu, std::int16_t off);
  // The signed and encrypted file of the receipt the view points at, stored in `slot`.
  void writeReceiptFile(const records::Receipt& receipt, std::int16_t slot, javacard::framework::APDU& apdu);
  // The slot of the n-th unacknowledged receipt (TIME set, ACKNOWLEDGED_TIME null), counting
  // backwards from `start` (-1: CURRENT_RECEIPT_INDEX of x) over at most
  // ALLOCATED_RECEIPT_COUNT slots; the view points at it. -1 when there is none.
  std::int16_t lookupReceipt(const records::XReport& x, std::int16_t start, std::int16_t n, records::Receipt& view);

  // Acknowledgement (09): Lc 64, the operator's frame (9015 hash, 9016 terminal id, 6A80 type);
  // the record's receipt or Z-report is stamped (9020 when none matches; P1 P2 is a slot hint),
  // then its settings are applied.
  void ack(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu, std::int16_t off);
  // Sync (11): Lc 64, the operator's frame (9017 hash, 9016 terminal id, 9018 challenge); a
  // new sync challenge, then the record's settings are applied.
  void sync(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu, std::int16_t off);
  // Signed challenge (0B): Lc 16; terminal id, 8 random bytes, the 16 data bytes and the
  // signature of those 32 bytes (96 bytes).
  void signedChallengeAuth(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                           std::int16_t off);
  // POS lock (0C/00): Lc 64, the POS key and its hash; 9092 when bound already, 6A80 on a hash
  // mismatch.
  void posLock(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu, std::int16_t off);
  // POS challenge (0C/01): 32 bytes.
  void posChallenge(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                    std::int16_t off);
  // POS authentication (0C/02): nothing to do without a POS lock or when authenticated;
  // otherwise Lc 32 and the hash of POS key and challenge, else 9093 (authentication cleared).
  void posAuth(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu, std::int16_t off);
  // The POS challenge: Hash of terminal id, sync challenge, RECEIPT_SEQ and LAST_OPERATION_TIME
  // of the current record (built in scratch at scratchOff), 32 bytes at outOff; returns
  // outOff + 32.
  std::int16_t writePosChallenge(std::span<std::uint8_t> out, std::int16_t outOff, std::span<std::uint8_t> scratch,
                                 std::int16_t scratchOff);
  // Mode switch (13/00): Lc 8 (6700), the sync challenge (6A80); refused with 6985 while the
  // other fiscal memory has no file system, which is always.
  void switchModeSwap(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                      std::int16_t off);

  // Dump reads (0A/00, 01, 02): Lc 2, the slot index (9011 for bit 7 or beyond the table);
  // the F-report (96), X-report (192) or receipt (160) image, nothing for an empty slot.
  void dumpFReport(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                   std::int16_t off);
  void dumpXReport(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                   std::int16_t off);
  void dumpReceipt(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                   std::int16_t off);
  // The drive's public key (0A/03): 64 bytes.
  void dumpPublicKey(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                     std::int16_t off);
  // Dump writes (0A/F0, F1, F2; maintenance mode only): Lc = image + 2 (6700), the slot index
  // (9011), the image; 90FF when the slot cannot be allocated. An F-report image makes its slot
  // the current X-report.
  void writeDumpFReport(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                        std::int16_t off);
  void writeDumpXReport(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                        std::int16_t off);
  void writeDumpReceipt(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                        std::int16_t off);
  // Memory test (F1): takes P1 P2 bytes of NVM into `testMemoryEater` (6A86 for bit 7 of P1,
  // which is no size; a shortage raises "No free memory left", chain unchanged); (F0) gives the
  // last block back. Both answer the link count, the free NVM before and after (int16 each).
  void testConsumeMemory(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                         std::int16_t off);
  void testFreeMemory(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, javacard::framework::APDU& apdu,
                      std::int16_t off);
  // The whole fiscal memory on standard output: the current F-report, every allocated
  // X-report slot's Z-report and every allocated receipt slot, one "    LABEL :value" line per
  // field. Changes nothing; nothing without a current memory or file system.
  void printDebugInfo();
  // The text printDebugInfo writes.
  std::string debugInfo();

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
