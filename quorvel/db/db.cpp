#include "quorvel/db/db.h"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <tuple>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/osfile/osfile.h"
#include "quorvel/db/schema.h"

namespace quorvel::db {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;
namespace osfile = ::orvane::common::lib::osfile;

namespace {

// ---- small helpers ----

// An error record whose root reason is `cause`, without context (returned "unwrapped").
errors::Error Bare(errors::CausePtr cause) {
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = std::move(cause);
  return errors::Error(std::move(info));
}

// The engine's failure `rc`, with the connection's message when the connection reported it.
errors::CausePtr EngineCause(sqlite3* db, int rc) {
  const bool reported = db != nullptr && (sqlite3_extended_errcode(db) == rc || sqlite3_errcode(db) == rc);
  std::string text = reported ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int ext = reported ? sqlite3_extended_errcode(db) : rc;
  return std::make_shared<SQLiteError>(rc & 0xff, ext, std::move(text));
}

// Creates the directory and its missing parents with mode 0755.
errors::Result<void> MkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat sb;
  if (stat(dir.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return {};
    return Bare(errors::NewCause(format::Sprintf("mkdir %v: %v", dir, std::strerror(ENOTDIR))));
  }
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return Bare(errors::NewCause(format::Sprintf("mkdir %v: %v", prefix, std::strerror(errno))));
    }
  }
  if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    return Bare(errors::NewCause(format::Sprintf("mkdir %v: %v", dir, std::strerror(ENOTDIR))));
  }
  return {};
}

// The path part of an SQLite URI: '%', '?' and '#' would otherwise be read as an escape, the
// start of the query or of a fragment and so name another file.
std::string UriPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += "%25";
    else if (c == '?') out += "%3f";
    else if (c == '#') out += "%23";
    else out.push_back(c);
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The value of the first of `names` present in the URI's query, or absent.
std::optional<std::string> UriParam(sqlite3* db, std::initializer_list<const char*> names) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr) return std::nullopt;
  for (const char* n : names) {
    if (const char* v = sqlite3_uri_parameter(file, n)) return std::string(v);
  }
  return std::nullopt;
}

// ---- prepared statements ----

// A statement in use by one operation. A statement of the connection's cache is only lent:
// whatever path the operation leaves by, it is reset and its bindings cleared, so no statement
// of the connection stays busy (holding a read or write lock) between operations. A statement
// prepared for one call (a variable IN list) is finalized instead.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Release(); }

  // Lends a cached statement.
  void Lend(sqlite3_stmt* s) {
    Release();
    s_ = s;
    owned_ = false;
  }
  // Prepares a statement owned by this holder alone.
  int Prepare(sqlite3* db, std::string_view sql) {
    Release();
    owned_ = true;
    return sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  }
  sqlite3_stmt* get() const { return s_; }

  int Bind(int i, std::string_view v) {
    // A null data pointer would bind SQL NULL; an empty text must stay an empty text.
    return sqlite3_bind_text(s_, i, v.data() != nullptr ? v.data() : "", static_cast<int>(v.size()),
                             SQLITE_TRANSIENT);
  }
  int Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  int Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  int Bind(int i, Bytes v) {
    if (v.empty()) return sqlite3_bind_zeroblob(s_, i, 0);  // empty blob, not NULL
    return sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  template <class T>
    requires std::is_integral_v<T>
  int Bind(int i, T v) {
    return sqlite3_bind_int64(s_, i, static_cast<sqlite3_int64>(v));  // 64-bit unsigned: same bits
  }

 private:
  void Release() {
    if (s_ == nullptr) return;
    if (owned_) {
      sqlite3_finalize(s_);
    } else {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
    s_ = nullptr;
  }

  sqlite3_stmt* s_ = nullptr;
  bool owned_ = false;
};

// ---- reading columns ----

errors::Result<std::int64_t> ColInt(sqlite3_stmt* s, int i, const char* type_name) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) {
    return Bare(errors::NewCause(format::Sprintf("converting NULL to %v is unsupported", type_name)));
  }
  return sqlite3_column_int64(s, i);
}

errors::Result<std::uint8_t> ColU8(sqlite3_stmt* s, int i) {
  const std::int64_t v = TRY(ColInt(s, i, "uint8"));
  if (v < 0 || v > 255) {
    return Bare(errors::NewCause(format::Sprintf("converting %v to uint8: value out of range", v)));
  }
  return static_cast<std::uint8_t>(v);
}

std::string ColText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

std::vector<std::uint8_t> ColBlob(sqlite3_stmt* s, int i) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
  if (p == nullptr) return {};
  return {p, p + sqlite3_column_bytes(s, i)};
}

errors::Result<std::string> ColTextNotNull(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) {
    return Bare(errors::NewCause("converting NULL to string is unsupported"));
  }
  return ColText(s, i);
}

errors::Result<FullReceiptFileInfo> ScanFileInfo(sqlite3_stmt* s) {
  FullReceiptFileInfo r;
  r.TXID = static_cast<std::uint64_t>(TRY(ColInt(s, 0, "uint64")));
  r.TerminalID = TRY(ColTextNotNull(s, 1));
  r.ReceiptSeq = static_cast<std::uint64_t>(TRY(ColInt(s, 2, "uint64")));
  r.Time = TRY(ColTextNotNull(s, 3));
  r.ReceiptVersion = static_cast<int>(TRY(ColInt(s, 4, "int")));
  r.ReceiptType = static_cast<int>(TRY(ColInt(s, 5, "int")));
  r.OperationType = static_cast<int>(TRY(ColInt(s, 6, "int")));
  if (sqlite3_column_type(s, 7) != SQLITE_NULL) r.Message = ColText(s, 7);
  r.Status = static_cast<int>(TRY(ColInt(s, 8, "int")));
  return r;
}

constexpr std::string_view kFileInfoColumns =
    "SELECT id, terminal_id, receipt_seq, time, receipt_version, receipt_type, operation, message, status "
    "FROM full_receipt ";

constexpr std::string_view kListFileInfos =
    "SELECT id, terminal_id, receipt_seq, time, receipt_version, receipt_type, operation, message, status "
    "FROM full_receipt WHERE factory_id = ? AND status = ? ORDER BY terminal_id, receipt_seq LIMIT ? OFFSET ?";

// Sequence numbers per statement of ListFullReceiptWithReceiptSeqList (each one a bound
// parameter; the engine allows at least 999 of them).
constexpr std::size_t kSeqChunk = 500;

// ---- the journal ----

class dbImpl final : public DB {
 public:
  dbImpl(sqlite3* db, Options options) : db_(db), options_(std::move(options)) {}
  ~dbImpl() override { Close(); }

  void Close() override {
    std::lock_guard lock(mu_);
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  errors::Result<std::map<std::string, std::int64_t>> CountAllFullReceipt(int status, Here at) override {
    std::lock_guard lock(mu_);
    std::map<std::string, std::int64_t> out;
    Stmt st;
    TRY(Query(st, at, kSelectFR, "SELECT factory_id, COUNT(*) FROM full_receipt WHERE status = ? GROUP BY factory_id",
              status));
    while (TRY(Next(st, at, kFetchFR))) {
      auto fid = ColTextNotNull(st.get(), 0);
      if (!fid) return Wrap(fid.error(), at, kScanFR);
      out[*fid] = sqlite3_column_int64(st.get(), 1);
    }
    return out;
  }

  errors::Result<std::int64_t> CountFullReceipt(std::string_view factory_id, int status, Here at) override {
    std::lock_guard lock(mu_);
    Stmt st;
    TRY(Query(st, at, kSelectFR, "SELECT COUNT(*) FROM full_receipt WHERE factory_id = ? AND status = ?", factory_id,
              status));
    std::int64_t n = 0;
    while (TRY(Next(st, at, kFetchFR))) n = sqlite3_column_int64(st.get(), 0);
    return n;
  }

  errors::Result<FullReceipt> GetFullReceipt(std::string_view factory_id, std::string_view terminal_id,
                                             std::uint64_t receipt_seq, Here at) override {
    std::lock_guard lock(mu_);
    Stmt st;
    TRY(Query(st, at, kSelectFR,
              "SELECT header, file, receipt_version, receipt_type FROM full_receipt "
              "WHERE factory_id = ? AND terminal_id = ? AND receipt_seq = ?",
              factory_id, terminal_id, receipt_seq));
    FullReceipt out;
    if (!TRY(Next(st, at, kFetchFR))) return out;
    auto version = ColInt(st.get(), 2, "int");
    if (!version) return Wrap(version.error(), at, kScanFR);
    auto type = ColInt(st.get(), 3, "int");
    if (!type) return Wrap(type.error(), at, kScanFR);
    out.Header = ColBlob(st.get(), 0);
    out.File = EncryptedFullReceiptFile{ColBlob(st.get(), 1), static_cast<int>(*version), static_cast<int>(*type)};
    return out;
  }

  errors::Result<ReceiptRegisterLog> GetReceiptRegisterLog(std::string_view factory_id, std::uint64_t txid,
                                                           Here at) override {
    std::lock_guard lock(mu_);
    Stmt st;
    TRY(Query(st, at, "failed to select from receipt_register_log",
              "SELECT receipt_version, receipt_type, operation, tlv_receipt_body, total_block "
              "FROM receipt_register_log WHERE factory_id = ? AND id = ?",
              factory_id, txid));
    if (!TRY(Next(st, at, "failed to fetch rows from receipt_register_log"))) return ErrNoRows();
    ReceiptRegisterLog r;
    auto scan = [&]() -> errors::Result<void> {
      r.ReceiptVersion = TRY(ColU8(st.get(), 0));
      r.ReceiptType = TRY(ColU8(st.get(), 1));
      r.Operation = TRY(ColU8(st.get(), 2));
      return {};
    }();
    if (!scan) return Wrap(scan.error(), at, "failed to scan row from receipt_register_log");
    r.Body = ColBlob(st.get(), 3);
    r.TotalBlock = ColBlob(st.get(), 4);
    return r;
  }

  errors::Result<std::vector<FullReceiptFileInfo>> ListFullReceipt(std::string_view factory_id, int status,
                                                                   std::uint32_t limit, std::uint32_t offset,
                                                                   Here at) override {
    std::lock_guard lock(mu_);
    std::vector<FullReceiptFileInfo> out;
    Stmt st;
    TRY(Query(st, at, kSelectFR, kListFileInfos, factory_id, status, limit, offset));
    TRY(ReadFileInfos(st, at, out));
    return out;
  }

  errors::Result<std::vector<FullReceiptFileInfo>> ListFullReceiptWithReceiptSeqList(
      std::string_view factory_id, std::span<const std::uint64_t> seqs, Here at) override {
    std::lock_guard lock(mu_);
    std::vector<FullReceiptFileInfo> out;
    for (std::size_t b = 0; b < seqs.size(); b += kSeqChunk) {
      const auto chunk = seqs.subspan(b, std::min(kSeqChunk, seqs.size() - b));
      std::string sql = std::string(kFileInfoColumns) + "WHERE factory_id = ? AND receipt_seq IN (";
      for (std::size_t i = 0; i < chunk.size(); ++i) sql += i == 0 ? "?" : ",?";
      // No ORDER BY: the engine would walk the primary key, every row of the drive, to give
      // that order; the rows found through the index are sorted below.
      sql += ")";
      Stmt st;
      TRY(PrepareOnce(st, at, kSelectFR, sql, factory_id));
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (int rc = st.Bind(static_cast<int>(i) + 2, chunk[i]); rc != SQLITE_OK) return Fail(rc, at, kSelectFR);
      }
      TRY(ReadFileInfos(st, at, out));
    }
    std::sort(out.begin(), out.end(), [](const FullReceiptFileInfo& a, const FullReceiptFileInfo& b) {
      return std::tie(a.TerminalID, a.ReceiptSeq) < std::tie(b.TerminalID, b.ReceiptSeq);
    });
    return out;
  }

  errors::Result<void> NewFullReceipt(std::string_view factory_id, std::string_view terminal_id,
                                      std::uint64_t receipt_seq, std::chrono::system_clock::time_point time,
                                      std::uint8_t receipt_version, std::uint8_t receipt_type, std::uint8_t operation,
                                      Bytes header, Bytes file, std::uint64_t txid, Here at) override {
    std::lock_guard lock(mu_);
    TRY(Exec(at, "failed to begin transaction", "BEGIN IMMEDIATE"));
    auto stored = [&]() -> errors::Result<void> {
      TRY(StoreFullReceipt(factory_id, terminal_id, receipt_seq, time, receipt_version, receipt_type, operation,
                           header, file, txid, at));
      return Exec(at, "failed to commit transaction", "COMMIT");
    }();
    if (!stored && sqlite3_get_autocommit(db_) == 0) {
      // Nothing of the receipt may stay behind; the engine may already have rolled back.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return stored;
  }

  errors::Result<std::uint64_t> NewReceiptRegisterLog(std::string_view factory_id, std::uint8_t receipt_version,
                                                      std::uint8_t receipt_type, std::uint8_t operation, Bytes body,
                                                      Bytes total_block, Here at) override {
    std::lock_guard lock(mu_);
    const std::string hash = Hash(body);
    {
      Stmt st;
      TRY(Query(st, at, "failed to select from receipt_register_log",
                "SELECT id FROM receipt_register_log WHERE factory_id = ? AND receipt_version = ? AND "
                "receipt_type = ? AND operation = ? AND tlv_receipt_body_hash = ? ORDER BY id LIMIT 1",
                factory_id, receipt_version, receipt_type, operation, hash));
      if (TRY(Next(st, at, "failed to fetch rows from receipt_register_log"))) {
        auto id = ColInt(st.get(), 0, "uint64");
        if (!id) return Wrap(id.error(), at, "failed to read id from receipt_register_log");
        return static_cast<std::uint64_t>(*id);
      }
    }
    Stmt st;
    TRY(Prepare(st, at, "failed to prepare insert to receipt_register_log",
                "INSERT INTO receipt_register_log (factory_id, receipt_version, receipt_type, operation, "
                "tlv_receipt_body, tlv_receipt_body_hash, total_block, status) VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
                factory_id, receipt_version, receipt_type, operation, body, hash, total_block));
    TRY(Run(st, at, "failed to insert to receipt_register_log"));
    // The id of the row this connection just inserted (the handle is held under mu_).
    return static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_));
  }

  errors::Result<void> SetFullReceiptState(std::string_view factory_id, std::string_view terminal_id,
                                           std::uint64_t receipt_seq, int status, std::string_view message,
                                           Here at) override {
    std::lock_guard lock(mu_);
    Stmt st;
    TRY(Prepare(st, at, "failed to prepare update full_receipt",
                "UPDATE full_receipt SET status = ?, message = ? WHERE factory_id = ? AND terminal_id = ? AND "
                "receipt_seq = ?",
                status, message, factory_id, terminal_id, receipt_seq));
    return Run(st, at, "failed to update full_receipt");
  }

  errors::Result<void> SetFullReceiptState2(std::uint64_t txid, int status, Here at) override {
    std::lock_guard lock(mu_);
    Stmt st;
    TRY(Prepare(st, at, "failed to prepare update full_receipt", "UPDATE full_receipt SET status = ? WHERE id = ?",
                status, txid));
    return Run(st, at, "failed to update full_receipt");
  }

  errors::Result<void> UpdateReceiptRegisterLog(std::string_view factory_id, std::uint64_t txid,
                                                Bytes fiscal_sign_info, std::string_view terminal_id,
                                                std::uint64_t receipt_seq, Here at) override {
    std::lock_guard lock(mu_);
    return UpdateAnswer(factory_id, txid, fiscal_sign_info, terminal_id, receipt_seq, at);
  }

  errors::Result<void> UpdateReceiptRegisterLogError(std::string_view factory_id, std::uint64_t txid,
                                                     std::string_view error_text, Here at) override {
    std::lock_guard lock(mu_);
    Stmt st;
    TRY(Prepare(st, at, "failed to prepare update receipt_register_log",
                "UPDATE receipt_register_log SET error = ? WHERE id = ? AND factory_id = ?", error_text, txid,
                factory_id));
    return Run(st, at, "failed to update receipt_register_log");
  }

  errors::Result<void> StoreRegistration(std::string_view factory_id, std::uint64_t txid, Bytes fiscal_sign_info,
                                         std::string_view terminal_id, std::uint64_t receipt_seq,
                                         std::chrono::system_clock::time_point time, std::uint8_t receipt_version,
                                         std::uint8_t receipt_type, std::uint8_t operation, Bytes header, Bytes file,
                                         Here at) override {
    std::lock_guard lock(mu_);
    bool answer_stored = false;  // within the transaction
    auto stored = [&]() -> errors::Result<void> {
      TRY(Exec(at, "failed to begin transaction", "BEGIN IMMEDIATE"));
      TRY(UpdateAnswer(factory_id, txid, fiscal_sign_info, terminal_id, receipt_seq, at));
      answer_stored = true;
      TRY(StoreFullReceipt(factory_id, terminal_id, receipt_seq, time, receipt_version, receipt_type, operation,
                           header, file, txid, at));
      return Exec(at, "failed to commit transaction", "COMMIT");
    }();
    if (stored) return stored;
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // The drive's answer is kept even when its full receipt could not be: it tells which
    // registration the drive made. Its own failure here changes nothing of the answer.
    if (answer_stored) (void)UpdateAnswer(factory_id, txid, fiscal_sign_info, terminal_id, receipt_seq, at);
    return stored;
  }

 private:
  errors::Result<void> UpdateAnswer(std::string_view factory_id, std::uint64_t txid, Bytes fiscal_sign_info,
                                    std::string_view terminal_id, std::uint64_t receipt_seq, const Here& at) {
    Stmt st;
    TRY(Prepare(st, at, "failed to prepare update receipt_register_log",
                "UPDATE receipt_register_log SET fiscal_sign_info = ?, terminal_id = ?, receipt_seq = ? "
                "WHERE id = ? AND factory_id = ?",
                fiscal_sign_info, terminal_id, receipt_seq, txid, factory_id));
    return Run(st, at, "failed to update receipt_register_log");
  }
  // The steps of storing a full receipt inside the caller's transaction.
  errors::Result<void> StoreFullReceipt(std::string_view factory_id, std::string_view terminal_id,
                                        std::uint64_t receipt_seq, std::chrono::system_clock::time_point time,
                                        std::uint8_t receipt_version, std::uint8_t receipt_type,
                                        std::uint8_t operation, Bytes header, Bytes file, std::uint64_t txid,
                                        const Here& at) {
    {
      Stmt st;
      TRY(Prepare(st, at, "failed to prepare insert to full_receipt",
                  "INSERT INTO full_receipt (factory_id, terminal_id, receipt_seq, time, receipt_version, "
                  "receipt_type, operation, header, file, id, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
                  "ON CONFLICT (factory_id, terminal_id, receipt_seq) DO UPDATE SET time = excluded.time, "
                  "receipt_version = excluded.receipt_version, receipt_type = excluded.receipt_type, "
                  "operation = excluded.operation, header = excluded.header, file = excluded.file, "
                  "id = excluded.id, status = excluded.status, status_change_time = NULL, message = NULL",
                  factory_id, terminal_id, receipt_seq, FormatTime(time), receipt_version, receipt_type, operation,
                  header, file, txid));
      TRY(Run(st, at, "failed to insert to full_receipt"));
    }
    Stmt st;
    TRY(Prepare(st, at, "failed to prepare update status of receipt_register_log",
                "UPDATE receipt_register_log SET status = 1 WHERE id = ? AND factory_id = ?", txid, factory_id));
    return Run(st, at, "failed to update status of receipt_register_log");
  }

  static constexpr std::string_view kSelectFR = "failed to select from full_receipt";
  static constexpr std::string_view kScanFR = "failed to scan row from full_receipt";
  static constexpr std::string_view kFetchFR = "failed to fetch rows from full_receipt";

  // The failure of a step: the engine's error (or the injected code) with the step's message.
  errors::Error Fail(int rc, const Here& at, std::string_view msg, bool injected = false) {
    return errors::Errorsfl(EngineCause(injected ? nullptr : db_, rc), at, "%s", msg);
  }
  errors::Error Wrap(errors::Error err, const Here& at, std::string_view msg) {
    return errors::Errorsfl(err, at, "%s", msg);
  }
  // The injected result code of a step, 0 when it is to run.
  int Fault(std::string_view msg) const { return options_.fault ? options_.fault(msg) : 0; }

  // Lends the connection's statement of `sql` (prepared on its first use, kept until Close)
  // with `args` bound to its parameters in order.
  template <class... A>
  errors::Result<void> Prepare(Stmt& st, const Here& at, std::string_view msg, std::string_view sql, const A&... args) {
    if (db_ == nullptr) return Fail(SQLITE_MISUSE, at, msg);
    if (int rc = Fault(msg); rc != 0) return Fail(rc, at, msg, true);
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                        &raw, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return Fail(rc, at, msg);
      }
      it = cache_.emplace(std::string(sql), raw).first;
    }
    st.Lend(it->second);
    return Bind(st, at, msg, args...);
  }
  // Prepares a statement for this call alone (its text varies from call to call).
  template <class... A>
  errors::Result<void> PrepareOnce(Stmt& st, const Here& at, std::string_view msg, std::string_view sql,
                                   const A&... args) {
    if (db_ == nullptr) return Fail(SQLITE_MISUSE, at, msg);
    if (int rc = Fault(msg); rc != 0) return Fail(rc, at, msg, true);
    if (int rc = st.Prepare(db_, sql); rc != SQLITE_OK) return Fail(rc, at, msg);
    return Bind(st, at, msg, args...);
  }
  template <class... A>
  errors::Result<void> Bind(Stmt& st, const Here& at, std::string_view msg, const A&... args) {
    int i = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? st.Bind(++i, args) : rc), ...);
    if (rc != SQLITE_OK) return Fail(rc, at, msg);
    return {};
  }
  // A query is prepared the same way; its failure message names the select.
  template <class... A>
  errors::Result<void> Query(Stmt& st, const Here& at, std::string_view msg, std::string_view sql, const A&... args) {
    return Prepare(st, at, msg, sql, args...);
  }
  // Steps a query: true with a row, false at its end.
  errors::Result<bool> Next(Stmt& st, const Here& at, std::string_view msg) {
    if (int rc = Fault(msg); rc != 0) return Fail(rc, at, msg, true);
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(rc, at, msg);
  }
  // Runs a prepared statement that returns no rows.
  errors::Result<void> Run(Stmt& st, const Here& at, std::string_view msg) {
    if (int rc = Fault(msg); rc != 0) return Fail(rc, at, msg, true);
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(rc, at, msg);
    return {};
  }
  errors::Result<void> Exec(const Here& at, std::string_view msg, std::string_view sql) {
    Stmt st;
    TRY(Prepare(st, at, msg, sql));
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(rc, at, msg);
    return {};
  }
  errors::Result<void> ReadFileInfos(Stmt& st, const Here& at, std::vector<FullReceiptFileInfo>& out) {
    while (TRY(Next(st, at, kFetchFR))) {
      auto row = ScanFileInfo(st.get());
      if (!row) return Wrap(row.error(), at, kScanFR);
      out.push_back(std::move(*row));
    }
    return {};
  }

  std::mutex mu_;
  sqlite3* db_;
  Options options_;
  // The connection's prepared statements by their text; finalized before the connection closes.
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// Runs a statement that takes no parameters; the engine's failure comes back unwrapped.
errors::Result<void> ExecBare(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return Bare(EngineCause(db, rc));
  return {};
}

// Applies the tuning parameters of the open string; only listed values reach the statements.
errors::Result<void> ApplyParams(sqlite3* db) {
  auto bad = [](std::string_view name, const std::string& v) {
    return Bare(errors::NewCause(format::Sprintf("bad value %q of db parameter %v", v, name)));
  };
  int timeout = 5000;
  if (auto v = UriParam(db, {"_busy_timeout", "_timeout"})) {
    char* end = nullptr;
    errno = 0;
    const long t = std::strtol(v->c_str(), &end, 10);
    if (v->empty() || *end != '\0' || errno != 0 || t < 0 || t > INT_MAX) return bad("_busy_timeout", *v);
    timeout = static_cast<int>(t);
  }
  sqlite3_busy_timeout(db, timeout);
  // Write-ahead log unless the operator names a mode: with full synchronisation as durable as
  // the rollback journal, at a third of its disk flushes. The engine keeps the mode in the file,
  // so a database made with the rollback journal switches here on its first open.
  std::string mode = "WAL";
  if (auto v = UriParam(db, {"_journal_mode", "_journal"})) {
    static constexpr std::string_view kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
    mode = Upper(*v);
    if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) return bad("_journal_mode", *v);
  }
  TRY(ExecBare(db, "PRAGMA journal_mode = " + mode));
  // Every answered write must be on disk: full synchronisation unless the operator chose less.
  std::string sync = "FULL";
  if (auto v = UriParam(db, {"_synchronous", "_sync"})) {
    static constexpr std::string_view kLevels[] = {"OFF", "NORMAL", "FULL", "EXTRA", "0", "1", "2", "3"};
    sync = Upper(*v);
    if (std::find(std::begin(kLevels), std::end(kLevels), sync) == std::end(kLevels)) return bad("_synchronous", *v);
  }
  return ExecBare(db, "PRAGMA synchronous = " + sync);
}

}  // namespace

std::string Hash(Bytes body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

// The journal holds receipt bodies and the drive's answers with their cipher keys: a new
// database file is made readable by its owner only (the engine gives its -journal, -wal and
// -shm files the database file's mode). An existing file keeps its mode; one that other users
// may read is reported. A failure here is left to the engine's own open to report.
void GuardFileMode(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) == 0) {
    if ((sb.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      logger::Warnf("database file %v has mode %04o and is readable by other users; make it 0600", path,
                    static_cast<unsigned>(sb.st_mode & 07777));
    }
    return;
  }
  if (errno != ENOENT) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) ::close(fd);
}

}  // namespace

errors::Result<std::unique_ptr<DB>> New(const std::string& dir, const std::string& params, Options options) {
  TRY(MkdirAll(dir));
  const std::string path = dir.empty() ? std::string(kFileName) : osfile::CleanPath(dir + "/" + std::string(kFileName));
  const std::string uri = format::Sprintf("file:%v?%v", UriPath(path), params);
  logger::Debugf("opening db: %v", uri);
  GuardFileMode(path);

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                                 nullptr);
  if (rc != SQLITE_OK) {
    errors::Error err = Bare(EngineCause(raw, rc));
    sqlite3_close_v2(raw);
    return err;
  }
  sqlite3_extended_result_codes(raw, 1);
  if (options.opened) options.opened(raw);
  auto impl = std::make_unique<dbImpl>(raw, std::move(options));
  TRY(ApplyParams(raw));
  for (std::string_view create : {kCreateReceiptRegisterLog, kCreateFullReceipt, kCreateReceiptRegisterLogHashIndex,
                                  kCreateFullReceiptSeqIndex, kCreateFullReceiptStatusIndex}) {
    TRY(ExecBare(raw, std::string(create)), "failed to create table");
  }
  return std::unique_ptr<DB>(std::move(impl));
}

}  // namespace quorvel::db
