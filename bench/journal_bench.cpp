// Cost of one journal write in the default durable mode (rollback journal, synchronous=FULL)
// against the lighter modes an operator may choose with the db parameters, and the cost of the
// same-body look-up as the journal grows. The database lives in a fresh directory under
// $TMPDIR (default /var/tmp), so that the figures include the real disk's flushes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/db/db.h"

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

}  // namespace
