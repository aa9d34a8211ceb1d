// Cost of one journal write in the default durable mode (rollback journal, synchronous=FULL)
// against the lighter modes an operator may choose with the db parameters, the cost of the
// same-body look-up as the journal grows, and the journal's part of a resend of the newest
// receipt in a journal of acknowledged receipts (chosen rows found by number, their files read),
// beside the way it was done before (every acknowledged row paged through with OFFSET). The database lives in a fresh directory under
// $TMPDIR (default /var/tmp), so that the figures include the real disk's flushes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/db.h"
#include "quorvel/db/schema.h"

namespace {

namespace db = quorvel::db;

const std::string kDrive = "11223344556677889900aabbccddeeff0011";

struct Mode {
  const char* name;
  const char* params;
};
const Mode kModes[] = {
    {"default(delete,full)", ""},
    {"wal,full", "_journal_mode=WAL"},
    {"wal,normal", "_journal_mode=WAL&_synchronous=NORMAL"},
    {"delete,off", "_synchronous=OFF"},
};

class TempDb {
 public:
  explicit TempDb(const char* params) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/var/tmp") + "/journal_bench_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    auto opened = db::New(dir_, params);
    if (!opened.has_value()) std::abort();
    db_ = std::move(*opened);
  }
  ~TempDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  db::DB& operator*() { return *db_; }
  db::DB* operator->() { return db_.get(); }
  std::string file() const { return dir_ + "/zorb.db"; }

 private:
  std::string dir_;
  std::unique_ptr<db::DB> db_;
};

// A receipt body of typical size whose first bytes make it unique.
std::vector<std::uint8_t> Body(std::uint64_t n) {
  std::vector<std::uint8_t> b(600, 0x5a);
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

const std::vector<std::uint8_t> kTotalBlock(56, 0x11);

// GetTXID's write: a new body, so a look-up and an insert. A fixed number of writes per mode
// keeps the journal small, so that the figures show the write and not the look-up (below).
void BM_NewReceiptRegisterLog(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  state.SetLabel(m.name);
  TempDb d(m.params);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto r = d->NewReceiptRegisterLog(kDrive, 20, 0, 0, Body(++n), kTotalBlock);
    if (!r.has_value()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewReceiptRegisterLog)->DenseRange(0, 3)->Iterations(400)->Unit(benchmark::kMicrosecond);

// RegisterTXID's write: the one transaction storing a full receipt and the journal status.
void BM_NewFullReceipt(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  state.SetLabel(m.name);
  TempDb d(m.params);
  const std::uint64_t txid = d->NewReceiptRegisterLog(kDrive, 20, 0, 0, Body(0), kTotalBlock).value();
  const std::vector<std::uint8_t> header(180, 0xa5), file(700, 0x3c);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto r = d->NewFullReceipt(kDrive, "ZZ000000000001", ++seq, std::chrono::system_clock::now(), 20, 0, 0, header,
                               file, txid);
    if (!r.has_value()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewFullReceipt)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Posting a body again: the journal has no index on the body hash, so the look-up reads every
// row; this shows how that grows with the number of journaled receipts.
void BM_SameBodyLookup(benchmark::State& state) {
  TempDb d("");
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  {
    // Filled in one transaction through a plain connection (through the journal itself the
    // filling would be quadratic for the same reason).
    sqlite3* raw = nullptr;
    if (sqlite3_open(d.file().c_str(), &raw) != SQLITE_OK) std::abort();
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO receipt_register_log (factory_id, receipt_version, receipt_type, operation, "
                       "tlv_receipt_body, tlv_receipt_body_hash, total_block) VALUES (?, 20, 0, 0, ?, ?, ?)",
                       -1, &st, nullptr);
    for (std::uint64_t i = 1; i <= rows; ++i) {
      const auto body = Body(i);
      const std::string hash = db::Hash(body);
      sqlite3_bind_text(st, 1, kDrive.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, hash.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 4, kTotalBlock.data(), static_cast<int>(kTotalBlock.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  for (auto _ : state) {
    auto r = d->NewReceiptRegisterLog(kDrive, 20, 0, 0, Body(rows), kTotalBlock);
    if (!r.has_value() || *r != rows) state.SkipWithError("look-up failed");
  }
}
BENCHMARK(BM_SameBodyLookup)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A journal of `rows` acknowledged full receipts of one drive and terminal id, numbered 1 to
// `rows`, with files of the sizes the service stores; made once per size and kept for the run.
TempDb& AcknowledgedJournal(std::uint64_t rows) {
  static std::map<std::uint64_t, std::unique_ptr<TempDb>> made;
  auto& d = made[rows];
  if (d) return *d;
  d = std::make_unique<TempDb>("");
  sqlite3* raw = nullptr;
  if (sqlite3_open(d->file().c_str(), &raw) != SQLITE_OK) std::abort();
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO full_receipt (factory_id, terminal_id, receipt_seq, time, receipt_version, "
                     "receipt_type, operation, header, file, id, status, message) "
                     "VALUES (?, 'ZZ000000000001', ?, '2025-03-06 09:15:00', 20, 0, 0, ?, ?, ?, 2, 'Acknowledged')",
                     -1, &st, nullptr);
  const std::vector<std::uint8_t> header(180, 0xa5), file(700, 0x3c);
  for (std::uint64_t i = 1; i <= rows; ++i) {
    sqlite3_bind_text(st, 1, kDrive.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(i));
    sqlite3_bind_blob(st, 3, header.data(), static_cast<int>(header.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 4, file.data(), static_cast<int>(file.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(i));
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  return *d;
}

// Adds (`create`) or drops the index `name` through a connection of its own (the journal's
// statements are prepared again by the engine after the change).
void Index(TempDb& d, std::string_view create, std::string_view name, bool present) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(d.file().c_str(), &raw) != SQLITE_OK) std::abort();
  const std::string sql = present ? std::string(create) : "DROP INDEX IF EXISTS " + std::string(name);
  if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(raw);
}

void SeqIndex(TempDb& d, bool present) {
  Index(d, db::kCreateFullReceiptSeqIndex, "full_receipt_receipt_seq", present);
}

void StatusIndex(TempDb& d, bool present) {
  Index(d, db::kCreateFullReceiptStatusIndex, "full_receipt_status", present);
}

// The resend of the newest receipt as it is: its row found by number through the index, its
// stored files read for the exchange.
void BM_ResendNewest(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  TempDb& d = AcknowledgedJournal(rows);
  SeqIndex(d, true);
  const std::uint64_t newest[] = {rows};
  for (auto _ : state) {
    auto chosen = d->ListFullReceiptWithReceiptSeqList(kDrive, newest);
    if (!chosen.has_value() || chosen->size() != 1) state.SkipWithError("look-up failed");
    for (const auto& r : *chosen) {
      auto f = d->GetFullReceipt(kDrive, r.TerminalID, r.ReceiptSeq);
      if (!f.has_value() || !f->File) state.SkipWithError("read failed");
    }
  }
}
BENCHMARK(BM_ResendNewest)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The same before: the row found by number without the index, then every acknowledged row of
// the drive paged through with OFFSET (4096 a page) to leave the acknowledged ones out.
void BM_ResendNewestBefore(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  TempDb& d = AcknowledgedJournal(rows);
  SeqIndex(d, false);
  const std::uint64_t newest[] = {rows};
  constexpr std::uint32_t kScanPage = 4096;
  for (auto _ : state) {
    auto chosen = d->ListFullReceiptWithReceiptSeqList(kDrive, newest);
    if (!chosen.has_value() || chosen->size() != 1) state.SkipWithError("look-up failed");
    std::set<std::pair<std::string, std::uint64_t>> wanted, done;
    for (const auto& r : *chosen) wanted.insert({r.TerminalID, r.ReceiptSeq});
    const auto last = *wanted.rbegin();
    for (std::uint32_t offset = 0;; offset += kScanPage) {
      auto page = d->ListFullReceipt(kDrive, db::StatusAcknowledged, kScanPage, offset);
      if (!page.has_value()) state.SkipWithError("scan failed");
      for (const auto& r : *page) {
        if (wanted.contains({r.TerminalID, r.ReceiptSeq})) done.insert({r.TerminalID, r.ReceiptSeq});
      }
      if (page->size() < kScanPage) break;
      if (std::pair<std::string, std::uint64_t>{page->back().TerminalID, page->back().ReceiptSeq} >= last) break;
    }
    if (done.size() != 1) state.SkipWithError("scan missed the row");
  }
  SeqIndex(d, true);
}
BENCHMARK(BM_ResendNewestBefore)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// A sync's listing of the new receipts (none here) in a journal of `rows` acknowledged ones:
// with the index led by the status (arg 1) and without it, as before (arg 0).
void BM_ListNew(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  TempDb& d = AcknowledgedJournal(rows);
  StatusIndex(d, state.range(1) != 0);
  for (auto _ : state) {
    auto page = d->ListFullReceipt(kDrive, db::StatusNew, 100, 0);
    if (!page.has_value() || !page->empty()) state.SkipWithError("listing failed");
  }
  StatusIndex(d, true);
}
BENCHMARK(BM_ListNew)
    ->ArgsProduct({{50000, 100000, 200000}, {1, 0}})
    ->ArgNames({"rows", "index"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
