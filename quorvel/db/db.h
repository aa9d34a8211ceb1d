// The receipt journal: the SQLite database "zorb.db" of the REST service.
//
// Two tables (created when absent, used unchanged when present):
//   receipt_register_log  one row per distinct receipt body encoded for a drive; its id is the
//                         TXID that the POS receives and hands back for registration.
//   full_receipt          one row per receipt the drive registered: the drive's receipt file,
//                         the encrypted full receipt and its synchronisation status.
// Rows are never deleted. The exact table definitions live in schema.h.
//
// Durability: unless the open parameters say otherwise the database runs with a write-ahead log
// (journal_mode=WAL, files "zorb.db-wal" and "zorb.db-shm" beside it) and synchronous=FULL, so
// every operation that returned success is on disk and survives a crash of the process or of
// the device; a write cut off half-way is dropped when the database is next opened. A file
// made with the rollback journal is switched to the log on its first open, keeping its rows.
//
// Statements: each connection prepares a statement once, on its first use, and keeps it until
// Close; every operation resets the statements it used before it returns, so between
// operations none is busy and another connection may begin a write at once.
//
// Errors: every failed statement is an error record whose root reason is the engine's failure
// (`SQLiteError`) with one context entry naming the step and table ("failed to select from
// full_receipt") at the call site of the operation's caller. The one exception is the not-found
// answer of `GetReceiptRegisterLog`, the unwrapped sentinel `ErrNoRows`, which the HTTP layer
// answers with 404.
//
// Thread safety: a `DB` holds one connection; its operations are serialised by an internal
// lock, so one `DB` may be shared by all request handlers. `Close` must not race with other
// calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

struct sqlite3;

namespace quorvel::db {

namespace errors = ::orvane::common::lib::errors;

// Name of the database file inside the database directory.
inline constexpr std::string_view kFileName = "zorb.db";

// The answer of a look-up that found no row (text as the SQL layer has always written it).
inline const errors::ErrorFactory ErrNoRows = errors::ErrorMessage("sql: no rows in result set");

// Synchronisation status of a full receipt.
enum FullReceiptStatus : int {
  StatusNew = 0,           // stored by the registration or set back; the sync sends only these
  StatusSent = 1,          // accepted by the operator, handing the acknowledgement to the drive failed
  StatusAcknowledged = 2,  // accepted by the operator and acknowledged in the drive
  StatusRejected = 3,      // rejected by the operator, or an unknown item status
  StatusError = 4,         // the operator reported an error for the item
};

// A failure reported by the SQLite engine.
class SQLiteError : public errors::Cause {
 public:
  SQLiteError(int code, int extended_code, std::string message)
      : code_(code), extended_code_(extended_code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int Code() const { return code_; }                   // primary result code (SQLITE_BUSY, ...)
  int ExtendedCode() const { return extended_code_; }  // extended result code

 private:
  int code_;
  int extended_code_;
  std::string message_;
};

// One listed row of full_receipt.
struct FullReceiptFileInfo {
  std::uint64_t TXID = 0;  // column id
  std::string TerminalID;
  std::uint64_t ReceiptSeq = 0;
  std::string Time;
  int ReceiptVersion = 0;
  int ReceiptType = 0;
  int OperationType = 0;
  std::optional<std::string> StatusChangeTime;  // never filled by the list queries
  std::optional<std::string> Message;           // absent when the column is null
  int Status = 0;                               // column status (`FullReceiptStatus`)
};

// The stored body of one full receipt.
struct EncryptedFullReceiptFile {
  std::vector<std::uint8_t> File;  // column file
  int Version = 0;                 // column receipt_version
  int Type = 0;                    // column receipt_type
};

// What GetFullReceipt reads: the drive's receipt file and the stored body (absent, with an
// empty header, when no row matches).
struct FullReceipt {
  std::vector<std::uint8_t> Header;
  std::optional<EncryptedFullReceiptFile> File;
};

// What GetReceiptRegisterLog reads of one journal row.
struct ReceiptRegisterLog {
  std::uint8_t ReceiptVersion = 0;
  std::uint8_t ReceiptType = 0;
  std::uint8_t Operation = 0;
  std::vector<std::uint8_t> Body;        // tlv_receipt_body
  std::vector<std::uint8_t> TotalBlock;  // total_block
};

using Bytes = std::span<const std::uint8_t>;
using Here = std::source_location;

// The journal. Factory ids are passed as 36 lower-case hex digits, terminal ids in their
// 14-character text form. Every value reaches SQL as a bound parameter. The trailing source
// location is the caller's site, recorded in the context entry of a failure; leave it defaulted.
class DB {
 public:
  virtual ~DB() = default;

  // Closes the connection; later calls fail. Idempotent.
  virtual void Close() = 0;

  // Per drive, the number of full receipts in `status`; drives without such rows are absent.
  virtual errors::Result<std::map<std::string, std::int64_t>> CountAllFullReceipt(
      int status, Here at = Here::current()) = 0;
  // The number of full receipts of the drive in `status`.
  virtual errors::Result<std::int64_t> CountFullReceipt(std::string_view factory_id, int status,
                                                        Here at = Here::current()) = 0;
  // The header and stored body of one full receipt; a missing row is no error (empty result).
  virtual errors::Result<FullReceipt> GetFullReceipt(std::string_view factory_id, std::string_view terminal_id,
                                                     std::uint64_t receipt_seq, Here at = Here::current()) = 0;
  // The journal row of the TXID for this drive; `ErrNoRows` (unwrapped) when there is none,
  // also when the TXID belongs to another drive.
  virtual errors::Result<ReceiptRegisterLog> GetReceiptRegisterLog(std::string_view factory_id, std::uint64_t txid,
                                                                   Here at = Here::current()) = 0;
  // At most `limit` full receipts of the drive in `status` after skipping `offset`, in the
  // order of terminal id and receipt sequence number, so that paging is stable.
  virtual errors::Result<std::vector<FullReceiptFileInfo>> ListFullReceipt(std::string_view factory_id, int status,
                                                                           std::uint32_t limit, std::uint32_t offset,
                                                                           Here at = Here::current()) = 0;
  // The drive's full receipts whose sequence number is in the list (empty list: none), of
  // every terminal id and status, in the order of terminal id and sequence number. Found
  // through an index on drive and sequence number: the cost follows the list, not the journal.
  virtual errors::Result<std::vector<FullReceiptFileInfo>> ListFullReceiptWithReceiptSeqList(
      std::string_view factory_id, std::span<const std::uint64_t> receipt_seqs, Here at = Here::current()) = 0;
  // Stores a registered receipt with status New, replacing the row of the same drive, terminal
  // id and sequence number (message and status-change time cleared), and sets the journal row
  // of the TXID to status 1 — in one transaction: on any failure nothing of it remains.
  // `time` is written as "YYYY-MM-DD hh:mm:ss" in the local time zone.
  virtual errors::Result<void> NewFullReceipt(std::string_view factory_id, std::string_view terminal_id,
                                              std::uint64_t receipt_seq, std::chrono::system_clock::time_point time,
                                              std::uint8_t receipt_version, std::uint8_t receipt_type,
                                              std::uint8_t operation, Bytes header, Bytes file, std::uint64_t txid,
                                              Here at = Here::current()) = 0;
  // The TXID of the journal row with this drive, version, type, operation and body (compared
  // by SHA-256), inserting a new row with status 0 when there is none. The same body posted
  // again yields the same TXID, whatever became of the first posting.
  virtual errors::Result<std::uint64_t> NewReceiptRegisterLog(std::string_view factory_id, std::uint8_t receipt_version,
                                                              std::uint8_t receipt_type, std::uint8_t operation,
                                                              Bytes body, Bytes total_block,
                                                              Here at = Here::current()) = 0;
  // Sets status and message of one full receipt (an empty message is stored as empty text).
  virtual errors::Result<void> SetFullReceiptState(std::string_view factory_id, std::string_view terminal_id,
                                                   std::uint64_t receipt_seq, int status, std::string_view message,
                                                   Here at = Here::current()) = 0;
  // Sets the status of every full receipt of the TXID, whatever its drive.
  virtual errors::Result<void> SetFullReceiptState2(std::uint64_t txid, int status, Here at = Here::current()) = 0;
  // Records the drive's registration answer in the journal row.
  virtual errors::Result<void> UpdateReceiptRegisterLog(std::string_view factory_id, std::uint64_t txid,
                                                        Bytes fiscal_sign_info, std::string_view terminal_id,
                                                        std::uint64_t receipt_seq, Here at = Here::current()) = 0;
  // Records the drive's registration answer in the journal row and stores its full receipt as
  // NewFullReceipt does, in one transaction (one commit). When the full receipt cannot be
  // stored the answer columns are still recorded on their own and the store's failure is
  // returned; a failure to record the answer leaves nothing behind.
  virtual errors::Result<void> StoreRegistration(std::string_view factory_id, std::uint64_t txid,
                                                 Bytes fiscal_sign_info, std::string_view terminal_id,
                                                 std::uint64_t receipt_seq, std::chrono::system_clock::time_point time,
                                                 std::uint8_t receipt_version, std::uint8_t receipt_type,
                                                 std::uint8_t operation, Bytes header, Bytes file,
                                                 Here at = Here::current()) = 0;
  // Records the drive's refusal (detailed error text) in the journal row.
  virtual errors::Result<void> UpdateReceiptRegisterLogError(std::string_view factory_id, std::uint64_t txid,
                                                             std::string_view error_text,
                                                             Here at = Here::current()) = 0;
};

// Test seam: called before each step of an operation with that step's context message (for
// example "failed to update status of receipt_register_log"); a non-zero SQLite result code
// makes the step fail with that code instead of running it.
using FaultHook = std::function<int(std::string_view step)>;

struct Options {
  FaultHook fault;
  // Test seam: called once with the new connection before anything runs on it (to install a
  // commit hook, or to look at its statements between operations). The connection stays owned
  // by the DB.
  std::function<void(sqlite3*)> opened;
};

// Opens (creating when absent) the directory with mode 0755, the file "<dir>/zorb.db" through
// the URI "file:<path>?<params>" and both tables. Besides the engine's own URI parameters
// (mode, cache, vfs, immutable, ...) `params` may set `_journal_mode` (alias `_journal`),
// `_synchronous` (`_sync`) and `_busy_timeout` (`_timeout`, milliseconds, default 5000); an
// unknown value of those is refused. Failures to create the directory or open the database are
// returned without context; a failure to create a table with "failed to create table".
// A new database file is created with mode 0600 (and so are the engine's -journal, -wal and
// -shm files beside it); an existing file keeps its mode, with a warning when other users may
// read it.
errors::Result<std::unique_ptr<DB>> New(const std::string& dir, const std::string& params, Options options = {});

// SHA-256 of the body as 64 lower-case hex digits (the tlv_receipt_body_hash column).
std::string Hash(Bytes body);

// The text form of the time column: "YYYY-MM-DD hh:mm:ss" in the local time zone.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace quorvel::db
