// Test helper: a factory-fresh applet built by NewApplet with its fiscal memory, driven the way
// the commands drive it (receipts built in tempBuffer1, the working area tempBuffer0 for Z-report
// and receipt operations, acknowledgement records in tempBuffer0 with tempBuffer1 as area), plus
// a test clock and readers of the current record.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/applet0400.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::fiscalmemory::testing {

namespace bcd = ::orvane::common::lib::bcd;
using Clock = std::chrono::sys_seconds;
using namespace std::chrono_literals;

// NVM bytes a factory-fresh applet has taken.
inline constexpr std::int32_t kConstructionNVM = 408;
inline constexpr std::int32_t kBlock = filesystem::FileSystem::BLOCK_SIZE;
// Fewer free bytes than an allocation is tried with.
inline constexpr std::int32_t kLeftover = 100;

inline std::uint8_t PackedByte(int v) { return static_cast<std::uint8_t>((v / 10) << 4 | v % 10); }

// The packed time of the wall-clock fields of t (read as UTC).
inline Bytes Pack(Clock t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  const int y = static_cast<int>(ymd.year());
  return {PackedByte(y / 100),
          PackedByte(y % 100),
          PackedByte(static_cast<int>(static_cast<unsigned>(ymd.month()))),
          PackedByte(static_cast<int>(static_cast<unsigned>(ymd.day()))),
          0x54,
          PackedByte(static_cast<int>(hms.hours().count())),
          PackedByte(static_cast<int>(hms.minutes().count())),
          PackedByte(static_cast<int>(hms.seconds().count()))};
}

// "YYYY-MM-DD hh:mm:ss" as a test-clock time.
inline Clock At(const std::string& s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se);
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{se};
}
inline Bytes T(const std::string& s) { return Pack(At(s)); }

inline Bytes N(std::uint64_t v) {
  const bcd::BCD8 b = bcd::NewBCD8fromLong(v);
  return Bytes(b.begin(), b.end());
}

// A receipt's total block.
struct ReceiptData {
  Bytes time;
  std::uint8_t type = TYPE_PURCHASE;
  std::uint8_t operation = OPERATION_SALE;
  std::uint64_t cash = 0, card = 0, vat = 0;
  std::int16_t items = 1;
};

class Drive {
 public:
  // A fresh applet over budgets of `nvm` NVM bytes and 4096 RAM bytes.
  explicit Drive(std::int32_t nvm = 32768) {
    mem::Reset(nvm, 4096);
    app = NewApplet({}, 0, 0, false);
    fm = app->GetFiscalMemory();
  }

  std::unique_ptr<App> app;
  FiscalMemory* fm = nullptr;
  Clock clock = At("2025-03-05 09:10:00");  // later than the factory-fresh last operation

  // The clock advanced by d, packed.
  Bytes Tick(std::chrono::seconds d = 60s) {
    clock += d;
    return Pack(clock);
  }

  // ---- the current record ----
  XReport Current() {
    XReport v;
    fm->LoadCurrentXReport(v);
    return v;
  }
  Bytes Slot(std::int16_t index) {
    const filesystem::Block b = fm->FileSystem->XReportSlot(index);
    return Bytes(b.begin(), b.end());
  }
  Bytes Record() { return Slot(fm->XReportIndex); }
  static Bytes Get(const Bufferable& v, Field f) {
    const auto b = v.GetBuffer().subspan(v.GetOffset() + f.offset, f.length);
    return Bytes(b.begin(), b.end());
  }
  static void Put(const Bufferable& v, Field f, const Bytes& value) {
    std::memcpy(v.GetBuffer().data() + v.GetOffset() + f.offset, value.data(), f.length);
  }
  Bytes Get(Field f) { return Get(Current(), f); }
  void Put(Field f, const Bytes& value) { Put(Current(), f, value); }
  std::int16_t Short(Field f) { return bufferable::ReadShort(Current(), f); }
  void PutShort(Field f, std::int16_t v) { bufferable::WriteShort(v, Current(), f); }
  std::uint64_t Num(Field f) { return bcd::BuftoBCD8toLong(Get(f)); }

  // ---- operations ----
  SW Open(const Bytes& t) {
    bufferable::Buffer v(8);
    Bytes copy = t;
    v.Set_(copy, 0);
    return fm->OpenZReport(v, Field{0, 8}, app->tempBuffer0, 0);
  }
  SW Close(const Bytes& t) {
    bufferable::Buffer v(8);
    Bytes copy = t;
    v.Set_(copy, 0);
    return fm->CloseZReport(v, Field{0, 8}, app->tempBuffer0, 0);
  }
  // Fills the receipt view over tempBuffer1 as the registration command does and registers it.
  SW Register(const ReceiptData& r) {
    std::fill(app->tempBuffer1.begin(), app->tempBuffer1.begin() + Receipt::SIZE, 0);
    Receipt& v = app->RamReceipt;
    v.Set_(app->tempBuffer1, 0);
    Put(v, Receipt::RECEIVED_CASH, N(r.cash));
    Put(v, Receipt::RECEIVED_CARD, N(r.card));
    Put(v, Receipt::TOTAL_VAT, N(r.vat));
    Put(v, Receipt::TIME, r.time);
    Put(v, Receipt::TYPE, {r.type});
    Put(v, Receipt::OPERATION, {r.operation});
    bufferable::WriteShort(r.items, v, Receipt::ITEMS_COUNT);
    return fm->RegisterReceipt(v, app->tempBuffer0, 0);
  }
  // A purchase sale at the next tick; returns its RECEIPT_SEQ (0 when refused).
  std::uint64_t Sale(std::uint64_t cash = 100, std::uint64_t vat = 12) {
    const SW sw = Register({.time = Tick(), .cash = cash, .vat = vat});
    return sw == sw::SW_NO_ERROR ? bcd::BuftoBCD8toLong(Get(app->RamReceipt, Receipt::RECEIPT_SEQ)) : 0;
  }

  // An acknowledgement record for this drive in tempBuffer0, viewed by app->Ack.
  records::Ack& AckRecord(const Bytes& subject, Bytes settings, const Bytes& time) {
    Bytes rec = fm->TerminalID;
    rec.insert(rec.end(), subject.begin(), subject.end());
    settings.resize(8);
    rec.insert(rec.end(), settings.begin(), settings.end());
    rec.insert(rec.end(), time.begin(), time.end());
    std::copy(rec.begin(), rec.end(), app->tempBuffer0.begin());
    app->Ack.Set_(app->tempBuffer0, 0);
    return app->Ack;
  }
  // The acknowledgement command's road: the acknowledgement by type, then (on 9000) the settings.
  SW AckReceipt(std::uint64_t seq, std::int16_t hint = -1, Bytes settings = {}, Bytes time = {}) {
    settings.resize(8);
    settings[0] = 0;
    return Acknowledge(N(seq), hint, settings, time);
  }
  SW AckZReport(const Bytes& closeTime, std::int16_t hint = -1, Bytes settings = {}, Bytes time = {}) {
    settings.resize(8);
    settings[0] = 1;
    return Acknowledge(closeTime, hint, settings, time);
  }
  // A sync record: the settings alone.
  void Sync(Bytes settings, Bytes time = {}) {
    if (time.empty()) time = Pack(clock);
    fm->ApplySettings(AckRecord(fm->SyncChallenge, std::move(settings), time), app->tempBuffer1, 0);
  }

  // Opens a Z-report, registers one sale, closes it, acknowledges the receipt and the Z-report.
  void Cycle() {
    Expect(Open(Tick()));
    const std::uint64_t seq = Sale();
    Expect(seq != 0 ? sw::SW_NO_ERROR : sw::SW_UNKNOWN);
    const Bytes closed = Tick();
    Expect(Close(closed));
    Expect(AckReceipt(seq));
    Expect(AckZReport(closed));
  }

  // Set when a helper step failed.
  SW failed = sw::SW_NO_ERROR;

 private:
  SW Acknowledge(const Bytes& subject, std::int16_t hint, const Bytes& settings, Bytes time) {
    if (time.empty()) time = Pack(clock);
    records::Ack& ack = AckRecord(subject, settings, time);
    const SW sw = settings[0] == 0 ? fm->AckReceipt(ack, hint, app->tempBuffer1, 0) : fm->AckZReport(ack, hint);
    if (sw == sw::SW_NO_ERROR) fm->ApplySettings(ack, app->tempBuffer1, 0);
    return sw;
  }
  void Expect(SW sw) {
    if (sw != sw::SW_NO_ERROR && failed == sw::SW_NO_ERROR) failed = sw;
  }
};

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::fiscalmemory::testing
