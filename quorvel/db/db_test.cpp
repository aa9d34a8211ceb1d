/*
 * Tests the receipt database through its public calls while checking the results over a separate
 * SQLite connection to the same file. A typical test makes a temporary directory, opens the
 * database in it, runs some operations, and compares the stored rows as plain text. Where a
 * failure or an internal figure is needed, the options supply two hooks: one receives the raw
 * connection when it is opened, the other can turn a named step into an engine error. Variables
 * captured by those hooks are declared before the database, so they outlive it. The last test
 * forks a writing child, kills it and checks what survived.
 */
#include "quorvel/db/db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "quorvel/db/schema.h"
#include "quorvel/dto/error_message.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::db {
namespace {

namespace fs = std::filesystem;
namespace logtest = ::orvane::common::lib::logger::logtest;

// Two distinct drive ids, stored in the factory_id column. The second one is there to show that
// look-ups, updates and counts for one drive leave the other drive's rows out.
const std::string kDrive = "11223344556677889900aabbccddeeff0011";
const std::string kOther = "ffeeddccbbaa00998877665544332211ffee";

// Bytes of the text without a terminating zero. A literal passed here goes through string_view's
// pointer constructor, so it would end at its first embedded zero byte.
std::vector<std::uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

using ::orvane::common::lib::testenv::TempDir;

// A second, plain connection to the same file: the independent view the checks read through.
class Raw {
 public:
  // SQLITE_OPEN_CREATE is left out, so a wrong path fails the test instead of producing an empty
  // new database that the checks would then read.
  explicit Raw(const std::string& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << file;
  }
  // Closing a null handle is a no-op, so this also holds when the open gave no connection.
  ~Raw() { sqlite3_close_v2(db_); }
  // All rows of the query, columns joined by '|', rows by '\n' (NULL as "NULL").
  std::string Query(const std::string& sql) {
    // Only the first statement of the text is run. A failed prepare leaves this null; stepping
    // null then returns a misuse code, so the final check fails too, and finalizing null does
    // nothing.
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_) << ": " << sql;
    std::string out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!out.empty()) out += "\n";
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) out += "|";
        // The engine's pointer is valid only until the next step or conversion, so the text is
        // copied into the result at once. Blob columns come out as their raw bytes, which is why
        // binary values are selected through hex() in the queries below.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        out += t == nullptr ? "NULL" : t;
      }
    }
    // The loop ends on any code other than a row. Only SQLITE_DONE means that the result is
    // complete; after an error the rows read so far are still returned, but the test is marked
    // failed.
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_) << ": " << sql;
    sqlite3_finalize(st);
    return out;
  }
  // Returns the engine's code and does not judge it, so callers can assert it or ignore it. Unlike
  // Query, it runs all statements of the text, which "BEGIN IMMEDIATE; ROLLBACK" relies on.
  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

// Records a test failure and returns null when the database cannot be opened, so callers assert
// the pointer before using it. Tests that expect opening to fail call New directly.
std::unique_ptr<DB> Open(const std::string& dir, const std::string& params = "", Options o = {}) {
  auto r = New(dir, params, std::move(o));
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : errors::Detailed(r.error()));
  return r.has_value() ? std::move(*r) : nullptr;
}

std::chrono::system_clock::time_point At(std::time_t t) { return std::chrono::system_clock::from_time_t(t); }

TEST(DbOpen, CreatesDirectoryFileAndTheTwoTablesAsSpecified) {
  TempDir tmp;
  // The path has a dot segment, a doubled slash and three missing levels. The file is then looked
  // for under the plain a/b/c, so this covers both creating the parents and normalising the name.
  const std::string dir = tmp.Path() + "/a/./b//c";
  auto db = Open(dir);
  ASSERT_TRUE(db);
  const std::string file = tmp.Path() + "/a/b/c/zorb.db";
  ASSERT_TRUE(fs::exists(file));
  // The expected bits add up to 0755: full access for the owner, read and search for the group and
  // others.
  EXPECT_EQ(fs::status(tmp.Path() + "/a/b").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);

  // Columns in order: name, type, NOT NULL, default, primary-key position.
  Raw raw(file);
  EXPECT_EQ(raw.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('receipt_register_log')"),
            "id|INTEGER|1|NULL|1\n"
            "factory_id|TEXT|1|NULL|0\n"
            "ts|TEXT|1|current_timestamp|0\n"
            "receipt_version|INTEGER|1|NULL|0\n"
            "receipt_type|INTEGER|1|NULL|0\n"
            "operation|INTEGER|1|NULL|0\n"
            "tlv_receipt_body|BLOB|1|NULL|0\n"
            "total_block|BLOB|1|NULL|0\n"
            "error|TEXT|0|NULL|0\n"
            "fiscal_sign_info|BLOB|0|NULL|0\n"
            "tlv_receipt_body_hash|TEXT|1|NULL|0\n"
            "terminal_id|TEXT|0|NULL|0\n"
            "receipt_seq|INTEGER|0|NULL|0\n"
            "status|INTEGER|1|0|0");
  // The primary key is drive, terminal and sequence number, in that order. The id column here is
  // neither unique nor required; it holds the TXID of the journal row the receipt belongs to.
  EXPECT_EQ(raw.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('full_receipt')"),
            "factory_id|TEXT|1|NULL|1\n"
            "terminal_id|TEXT|1|NULL|2\n"
            "receipt_seq|INTEGER|1|NULL|3\n"
            "time|TEXT|1|NULL|0\n"
            "receipt_version|INTEGER|1|NULL|0\n"
            "receipt_type|INTEGER|1|NULL|0\n"
            "operation|INTEGER|1|NULL|0\n"
            "header|BLOB|1|NULL|0\n"
            "file|BLOB|1|NULL|0\n"
            "id|INTEGER|0|NULL|0\n"
            "status|INTEGER|1|0|0\n"
            "status_change_time|TEXT|0|NULL|0\n"
            "message|TEXT|0|NULL|0\n"
            "ack_file|BLOB|0|NULL|0");
  // The id is the engine's AUTOINCREMENT rowid; besides the primary key's index there is one
  // for finding the TXID of a body, which the look-up uses, one for finding a drive's full
  // receipts by sequence number, and one for a sync's listing of a drive's receipts of a status.
  EXPECT_NE(raw.Query("SELECT sql FROM sqlite_master WHERE name = 'receipt_register_log'").find("AUTOINCREMENT"),
            std::string::npos);
  // There is no ORDER BY, so the names come in the order the schema table holds them, and the
  // expected text depends on the order in which the indexes are created.
  EXPECT_EQ(raw.Query("SELECT name FROM sqlite_master WHERE type = 'index'"),
            "sqlite_autoindex_full_receipt_1\nreceipt_register_log_body_hash\nfull_receipt_receipt_seq\n"
            "full_receipt_status");
  EXPECT_EQ(raw.Query("SELECT sql FROM sqlite_master WHERE name = 'full_receipt_receipt_seq'"),
            "CREATE INDEX full_receipt_receipt_seq ON full_receipt (factory_id, receipt_seq)");
  // The listing reads the status index in its own order: no sort, no walk of the drive's rows.
  const std::string listing = raw.Query(
      "EXPLAIN QUERY PLAN SELECT id FROM full_receipt WHERE factory_id = 'f' AND status = 0 "
      "ORDER BY terminal_id, receipt_seq LIMIT 10 OFFSET 0");
  // The plan text names the index the engine picked. A sort would show up as a temporary B-tree,
  // so its absence shows that the index already delivers the rows by terminal and sequence number.
  EXPECT_NE(listing.find("USING INDEX full_receipt_status"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("TEMP B-TREE"), std::string::npos) << listing;
  EXPECT_NE(raw.Query("EXPLAIN QUERY PLAN SELECT id FROM receipt_register_log WHERE factory_id = 'f' AND "
                      "receipt_version = 20 AND receipt_type = 0 AND operation = 0 AND tlv_receipt_body_hash = 'h' "
                      "ORDER BY id LIMIT 1")
                .find("USING INDEX receipt_register_log_body_hash"),
            std::string::npos);
  // Answered writes go to disk before they return: the write-ahead log, fully synchronised.
  EXPECT_EQ(raw.Query("PRAGMA journal_mode"), "wal");
}

// Checks which journal and synchronisation settings result from the open parameters, with the
// short and the long parameter names. Parameters that say nothing about the journal, as in the
// last case, leave the default of wal with full synchronisation in force.
TEST(DbOpen, JournalModeDefaultsToTheLogAndAnExplicitModeIsKept) {
  struct Case {
    const char* params;
    const char* mode;
    const char* synchronous;  // as the connection reports it: 2 FULL, 1 NORMAL
  };
  const Case cases[] = {{"", "wal", "2"},
                        {"_journal_mode=DELETE", "delete", "2"},
                        {"_journal=truncate&_sync=NORMAL", "truncate", "1"},
                        {"cache=private&_busy_timeout=50", "wal", "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    TempDir tmp;
    sqlite3* conn = nullptr;
    Options o;
    // Takes the database's own connection handle. The synchronous setting belongs to a connection
    // and is not stored in the file, so a Raw connection would report its own value instead.
    o.opened = [&conn](sqlite3* d) { conn = d; };
    auto db = Open(tmp.Path(), c.params, std::move(o));
    ASSERT_TRUE(db && conn);
    ASSERT_TRUE(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("x"), B("y")).has_value());
    // Both are the connection's own settings (only the log is also kept in the file).
    auto pragma = [conn](const char* sql) {
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(conn, sql, -1, &st, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
      std::string v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
      return v;
    };
    EXPECT_EQ(pragma("PRAGMA journal_mode"), c.mode);
    EXPECT_EQ(pragma("PRAGMA synchronous"), c.synchronous);
    // The log's files live beside the database.
    EXPECT_EQ(fs::exists(tmp.Path() + "/zorb.db-wal"), std::string(c.mode) == "wal");
  }
}

TEST(DbOpen, ARollbackJournalDatabaseSwitchesToTheLogKeepingEveryRow) {
  TempDir tmp;
  const std::string file = tmp.Path() + "/zorb.db";
  {
    // A database as the earlier releases left it: rollback journal, rows in both tables, a
    // registered receipt and one still waiting.
    auto old = Open(tmp.Path(), "_journal_mode=DELETE");
    ASSERT_TRUE(old);
    for (int i = 0; i < 50; ++i) {
      // TXIDs run from 1 to 50 as i runs from 0 to 49. Even values of i get an answer and a full
      // receipt, so the 25 odd TXIDs are registered and the even ones stay waiting.
      const auto txid = old->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("body" + std::to_string(i)), B("tb")).value();
      if (i % 2 == 0) {
        ASSERT_TRUE(old->UpdateReceiptRegisterLog(kDrive, txid, B("answer"), "ZZ000000000001", txid).has_value());
        ASSERT_TRUE(old->NewFullReceipt(kDrive, "ZZ000000000001", txid, At(1704164645), 20, 0, 0, B("h"), B("f"), txid)
                        .has_value());
      }
    }
  }
  // Both tables are kept as text, in a fixed order, to be compared after the switch. The first
  // database and this connection are closed by then, so the reopening works on a file at rest.
  std::string before;
  {
    Raw raw(file);
    EXPECT_EQ(raw.Query("PRAGMA journal_mode"), "delete");
    before = raw.Query("SELECT * FROM receipt_register_log ORDER BY id") + "\n" +
             raw.Query("SELECT * FROM full_receipt ORDER BY receipt_seq");
  }
  auto db = Open(tmp.Path());
  ASSERT_TRUE(db);
  Raw raw(file);
  EXPECT_EQ(raw.Query("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Query("SELECT * FROM receipt_register_log ORDER BY id") + "\n" +
                raw.Query("SELECT * FROM full_receipt ORDER BY receipt_seq"),
            before);
  // Equal rows alone would not reveal a damaged index or page; the integrity check walks the whole
  // file and answers "ok" when it finds nothing wrong.
  EXPECT_EQ(raw.Query("PRAGMA integrity_check"), "ok");
  // The journal goes on where it stood.
  EXPECT_EQ(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("next"), B("tb")).value(), 51u);
  EXPECT_EQ(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("body3"), B("tb")).value(), 4u);
}

// The journal holds receipt bodies and cipher keys: only its owner may read it.
TEST(DbOpen, NewFilesAreTheOwnersAloneAndAnOpenFileIsReported) {
  // Masks off the file type and special bits, leaving the nine permission bits to compare.
  auto mode = [](const std::string& path) { return fs::status(path).permissions() & fs::perms::all; };
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    std::string params;
    std::vector<std::string> beside;  // the engine's files that exist while the database is open
  } cases[] = {
      {"", {}},
      {"_journal_mode=PERSIST", {"-journal"}},
      {"_journal_mode=WAL", {"-wal", "-shm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    TempDir tmp;
    // The umask belongs to the whole process, so it is put back right after opening and before any
    // assertion can leave the test. With a mask of 0, any extra permission given at creation stays
    // visible; a usual mask could hide it.
    const mode_t old = ::umask(0);  // the mode is the program's own, not the caller's umask
    auto db = Open(tmp.Path(), c.params);
    ::umask(old);
    ASSERT_TRUE(db);
    const std::string file = tmp.Path() + "/zorb.db";
    EXPECT_EQ(mode(file), owner);
    for (const auto& suffix : c.beside) {
      ASSERT_TRUE(fs::exists(file + suffix)) << suffix;
      EXPECT_EQ(mode(file + suffix), owner) << suffix;
    }
  }
  // An existing file keeps its mode; one that others may read is reported at start.
  TempDir tmp;
  // The temporary database is closed when this statement ends, so the permissions below are
  // changed on an existing file that is no longer in use.
  ASSERT_TRUE(Open(tmp.Path()));
  const std::string file = tmp.Path() + "/zorb.db";
  fs::permissions(file, owner | fs::perms::group_read | fs::perms::others_read);
  {
    // The capture starts before the database is opened, because the report is made during opening.
    // Owner read and write plus read for group and others give the 0644 expected in the message.
    logtest::Lines log;
    ASSERT_TRUE(Open(tmp.Path()));
    EXPECT_NE(log.Text().find("database file " + file + " has mode 0644 and is readable by other users"),
              std::string::npos)
        << log.Text();
  }
  EXPECT_EQ(mode(file), owner | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(file, owner);
  // The counterpart of the capture above: with the mode back at 0600, opening must not produce the
  // report.
  logtest::Lines quiet;
  ASSERT_TRUE(Open(tmp.Path()));
  EXPECT_EQ(quiet.Text().find("readable by other users"), std::string::npos);
}

// Opening an existing file has to add what is absent and leave the rest alone. The test alters the
// schema behind the database's back, then checks that rows and the altered table are kept and the
// dropped indexes are back.
TEST(DbOpen, ReopeningKeepsRowsAndExistingTablesAsTheyAre) {
  TempDir tmp;
  {
    auto db = Open(tmp.Path());
    ASSERT_TRUE(db);
    ASSERT_EQ(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("body"), B("tb")).value(), 1u);
  }
  {
    // A file of an earlier release: without the indexes, with a row in full_receipt.
    Raw raw(tmp.Path() + "/zorb.db");
    // The additional column serves as a marker. If opening rebuilt the table, the column would be
    // gone from the schema text checked at the end.
    ASSERT_EQ(raw.Exec("ALTER TABLE full_receipt ADD COLUMN extra TEXT"), SQLITE_OK);
    ASSERT_EQ(raw.Exec("DROP INDEX receipt_register_log_body_hash"), SQLITE_OK);
    ASSERT_EQ(raw.Exec("DROP INDEX full_receipt_receipt_seq"), SQLITE_OK);
    ASSERT_EQ(raw.Exec("DROP INDEX full_receipt_status"), SQLITE_OK);
    ASSERT_EQ(raw.Exec("INSERT INTO full_receipt (factory_id, terminal_id, receipt_seq, time, receipt_version, "
                       "receipt_type, operation, header, file, id, status) VALUES ('" + kDrive +
                       "', 'ZZ000000000001', 4, 't', 20, 0, 0, x'01', x'02', 7, 2)"),
              SQLITE_OK);
  }
  auto db = Open(tmp.Path());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->GetReceiptRegisterLog(kDrive, 1).value().Body, B("body"));
  const std::uint64_t four[] = {4};
  const auto rows = db->ListFullReceiptWithReceiptSeqList(kDrive, four).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, StatusAcknowledged);
  Raw raw(tmp.Path() + "/zorb.db");
  EXPECT_NE(raw.Query("SELECT sql FROM sqlite_master WHERE name = 'full_receipt'").find("extra"), std::string::npos);
  // Sorted by name, unlike the check on a new file, because indexes created again later need not
  // keep their earlier places in the schema table.
  EXPECT_EQ(raw.Query("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
            "full_receipt_receipt_seq\nfull_receipt_status\nreceipt_register_log_body_hash\nsqlite_autoindex_full_receipt_1");
}

TEST(DbOpen, OpenStringAndParameters) {
  TempDir tmp;
  // URI characters in the directory name still name that directory.
  const std::string odd = tmp.Path() + "/db?mode=ro#x%41";
  {
    auto db = Open(odd);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("x"), B("y")).has_value());
  }
  EXPECT_TRUE(fs::exists(odd + "/zorb.db"));

  {
    auto db = Open(tmp.Path() + "/wal", "_journal_mode=wal&_synchronous=NORMAL&_busy_timeout=100");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("x"), B("y")).has_value());
    Raw raw(tmp.Path() + "/wal/zorb.db");
    EXPECT_EQ(raw.Query("PRAGMA journal_mode"), "wal");
  }
  // No directory: the file in the working directory.
  {
    // The working directory is process-wide. It is restored before the first assertion, since a
    // failing ASSERT leaves the test at once and would strand later tests in a deleted directory.
    const fs::path before = fs::current_path();
    fs::current_path(tmp.Path());
    auto r = New("", "");
    fs::current_path(before);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(fs::exists(tmp.Path() + "/zorb.db"));
  }
  // The engine's own parameter: a read-only database refuses the table creation.
  {
    auto r = New(tmp.Path() + "/ro", "mode=ro");
    EXPECT_FALSE(r.has_value());
  }
  // Each value breaks a different expectation: foreign characters in a mode, trailing text after a
  // number, a negative timeout and a timeout that is no number. All of them must be refused with
  // an error rather than passed on to the engine.
  for (const char* bad : {"_journal_mode=WAL;DROP", "_synchronous=2x", "_busy_timeout=-1", "_busy_timeout=abc"}) {
    auto r = New(tmp.Path() + "/bad", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Text().find("bad value"), std::string::npos) << r.error().Text();
  }
  // A directory that cannot be made is returned as it is, without context.
  {
    // This creates file-here as a directory with a database file in it. That file is then given as
    // the directory, so creating it fails with "Not a directory".
    ASSERT_TRUE(Open(tmp.Path() + "/file-here"));
    auto r = New(tmp.Path() + "/file-here/zorb.db", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "mkdir " + tmp.Path() + "/file-here/zorb.db: Not a directory");
    EXPECT_TRUE(r.error()->CallLog.empty());
  }
}

TEST(DbJournal, SameBodySameTxidAndNewOnesIncreaseByOne) {
  TempDir tmp;
  auto db = Open(tmp.Path());
  ASSERT_TRUE(db);
  // The TXID is found by drive, version, type, operation and body. The total block is not part of
  // that key, so the second call, with another total block, still returns 1.
  EXPECT_EQ(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("A"), B("tbA")).value(), 1u);
  EXPECT_EQ(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("A"), B("other total block")).value(), 1u);
  // A refused registration, then a stored full receipt: the body still names the same row.
  ASSERT_TRUE(db->UpdateReceiptRegisterLogError(kDrive, 1, "refused (at func=x file=y.cpp:1)").has_value());
  EXPECT_EQ(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("A"), B("tbA")).value(), 1u);
  ASSERT_TRUE(db->NewFullReceipt(kDrive, "ZZ000000000001", 7, At(0), 20, 0, 0, B("h"), B("f"), 1).has_value());
  EXPECT_EQ(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("A"), B("tbA")).value(), 1u);

  struct Case {
    const std::string* drive;
    std::uint8_t version, type, op;
    std::string body;
  };
  // Each entry differs from the first row in exactly one part of the key, so each must get a new
  // row. The TXIDs are therefore 2 to 6, and the entry for the other drive, fourth in the list, is
  // 5.
  const Case differing[] = {{&kDrive, 20, 0, 1, "A"}, {&kDrive, 20, 1, 0, "A"}, {&kDrive, 19, 0, 0, "A"},
                            {&kOther, 20, 0, 0, "A"}, {&kDrive, 20, 0, 0, "B"}};
  std::uint64_t want = 2;
  for (const auto& c : differing) {
    EXPECT_EQ(db->NewReceiptRegisterLog(*c.drive, c.version, c.type, c.op, B(c.body), B("tb")).value(), want++);
  }
  auto row = db->GetReceiptRegisterLog(kOther, 5).value();
  EXPECT_EQ(row.ReceiptVersion, 20);
  EXPECT_EQ(row.Body, B("A"));
  EXPECT_EQ(row.TotalBlock, B("tb"));

  Raw raw(tmp.Path() + "/zorb.db");
  // The status became 1 through the stored full receipt, not through the refusal. The refusal text
  // stays in the row beside it, so an error column that is filled does not mean the receipt is
  // unregistered.
  EXPECT_EQ(raw.Query("SELECT tlv_receipt_body_hash, status, error FROM receipt_register_log WHERE id = 1"),
            "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd|1|refused (at func=x file=y.cpp:1)");
  EXPECT_EQ(Hash(B("A")), "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd");
  // The engine stamps the insertion time itself.
  EXPECT_EQ(raw.Query("SELECT length(ts) FROM receipt_register_log WHERE id = 1"), "19");
}

TEST(DbJournal, TxidIsTheInsertedRowEvenWhenAnotherRowFollowsIt) {
  TempDir tmp;
  auto db = Open(tmp.Path());
  ASSERT_TRUE(db);
  {
    // Another row lands right behind ours, so the table's largest id is no longer our row.
    Raw raw(tmp.Path() + "/zorb.db");
    // The condition on the drive id keeps the row added by the trigger, which belongs to the other
    // drive, from meeting the condition itself. Our row gets id 1 and the shadow row id 2, so a
    // TXID taken from the largest id would be 2.
    ASSERT_EQ(raw.Exec("CREATE TRIGGER shadow AFTER INSERT ON receipt_register_log WHEN NEW.factory_id = '" + kDrive +
                       "' BEGIN INSERT INTO receipt_register_log (factory_id, receipt_version, receipt_type, "
                       "operation, tlv_receipt_body, total_block, tlv_receipt_body_hash) VALUES ('" +
                       kOther + "', 20, 0, 0, x'00', x'00', 'h'); END"),
              SQLITE_OK);
  }
  const std::uint64_t txid = db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("mine"), B("tb")).value();
  EXPECT_EQ(txid, 1u);
  EXPECT_EQ(db->GetReceiptRegisterLog(kDrive, txid).value().Body, B("mine"));
  Raw raw(tmp.Path() + "/zorb.db");
  // The sequence stands at 2 only if the trigger really inserted its row; without this the test
  // could pass without having tested anything.
  EXPECT_EQ(raw.Query("SELECT seq FROM sqlite_sequence WHERE name = 'receipt_register_log'"), "2");
}

TEST(DbJournal, MissingRowsAreTheNotFoundSentinel) {
  TempDir tmp;
  auto db = Open(tmp.Path());
  ASSERT_TRUE(db);
  ASSERT_EQ(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("A"), B("tb")).value(), 1u);
  // The first pair asks for a TXID that does not exist, the second for an existing TXID under the
  // wrong drive. Both must look the same to the caller, so a drive cannot read another drive's row
  // by its number.
  for (auto [drive, txid] : {std::pair{kDrive, 2ull}, std::pair{kOther, 1ull}}) {
    auto r = db->GetReceiptRegisterLog(drive, txid);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Reason(), ErrNoRows.reason());  // the same reason, so identity matches
    EXPECT_TRUE(errors::Is(r.error(), ErrNoRows));
    EXPECT_EQ(r.error().Text(), "sql: no rows in result set");
    EXPECT_TRUE(r.error()->CallLog.empty());
  }
  // A missing full receipt is no error.
  auto fr = db->GetFullReceipt(kDrive, "ZZ000000000001", 1).value();
  // Absence shows as an empty header and an unset file, so callers have to test the file rather
  // than the success of the call.
  EXPECT_TRUE(fr.Header.empty());
  EXPECT_FALSE(fr.File.has_value());
  // Updates of rows that do not exist succeed and change nothing.
  EXPECT_TRUE(db->SetFullReceiptState(kDrive, "ZZ000000000001", 1, StatusSent, "x").has_value());
  EXPECT_TRUE(db->SetFullReceiptState2(99, StatusNew).has_value());
  // TXID 1 exists but belongs to the first drive. The update has to match drive and TXID together,
  // and the columns read below confirm that the row was left untouched.
  EXPECT_TRUE(db->UpdateReceiptRegisterLog(kOther, 1, B("fs"), "ZZ000000000001", 3).has_value());
  Raw raw(tmp.Path() + "/zorb.db");
  EXPECT_EQ(raw.Query("SELECT fiscal_sign_info, terminal_id, receipt_seq FROM receipt_register_log"), "NULL|NULL|NULL");
}

TEST(DbFullReceipt, StoreReplaceAndRegistrationColumns) {
  TempDir tmp;
  auto db = Open(tmp.Path());
  ASSERT_TRUE(db);
  // The expected time text is 1704164645 read as UTC, 2024-01-02 03:04:05. Fixing the zone keeps
  // the comparison independent of the machine's setting; the change stays in force for the rest of
  // the process.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::uint64_t txid = db->NewReceiptRegisterLog(kDrive, 20, 1, 1, B("A"), B("tb")).value();
  ASSERT_TRUE(db->UpdateReceiptRegisterLog(kDrive, txid, B("\x01\x02"), "ZZ000000000001", 42).has_value());
  ASSERT_TRUE(db->NewFullReceipt(kDrive, "ZZ000000000001", 42, At(1704164645), 20, 1, 1, B("hdr"), B("enc"), txid)
                  .has_value());
  Raw raw(tmp.Path() + "/zorb.db");
  // The answer fills the first three columns, while the status of 1 comes from storing the full
  // receipt, which updates the journal row in the same transaction.
  EXPECT_EQ(raw.Query("SELECT hex(fiscal_sign_info), terminal_id, receipt_seq, status FROM receipt_register_log"),
            "0102|ZZ000000000001|42|1");
  EXPECT_EQ(raw.Query("SELECT factory_id, terminal_id, receipt_seq, time, receipt_version, receipt_type, operation, "
                      "header, file, id, status, status_change_time, message, ack_file FROM full_receipt"),
            kDrive + "|ZZ000000000001|42|2024-01-02 03:04:05|20|1|1|hdr|enc|1|0|NULL|NULL|NULL");
  auto got = db->GetFullReceipt(kDrive, "ZZ000000000001", 42).value();
  EXPECT_EQ(got.Header, B("hdr"));
  ASSERT_TRUE(got.File.has_value());
  EXPECT_EQ(got.File->File, B("enc"));
  EXPECT_EQ(got.File->Version, 20);
  EXPECT_EQ(got.File->Type, 1);

  // Synchronised, with a status-change time and an acknowledgement kept elsewhere...
  ASSERT_TRUE(db->SetFullReceiptState(kDrive, "ZZ000000000001", 42, StatusRejected, "").has_value());
  // An empty message is stored as an empty string and not as NULL: IS NULL gives 0 and the last
  // column is blank. A message that was never set is NULL, as seen above.
  EXPECT_EQ(raw.Query("SELECT status, message IS NULL, message FROM full_receipt"), "3|0|");
  ASSERT_EQ(raw.Exec("UPDATE full_receipt SET status_change_time = 'then', ack_file = x'aa'"), SQLITE_OK);
  // ...then stored again: new contents, New, message and status-change time cleared, ack kept.
  ASSERT_TRUE(db->NewFullReceipt(kDrive, "ZZ000000000001", 42, At(1704164646), 20, 2, 0, B("h2"), B("e2"), 9)
                  .has_value());
  // The count of 1 shows that the row was replaced and not added. The new TXID 9 has no journal
  // row, and the store still succeeds, so an update of the journal status that matches nothing is
  // no error.
  EXPECT_EQ(raw.Query("SELECT time, receipt_type, operation, header, file, id, status, status_change_time, message, "
                      "hex(ack_file), count(*) FROM full_receipt"),
            "2024-01-02 03:04:06|2|0|h2|e2|9|0|NULL|NULL|AA|1");
  // This variant finds the receipt by its TXID alone, here the 9 from the second store, without
  // drive, terminal or sequence number.
  ASSERT_TRUE(db->SetFullReceiptState2(9, StatusAcknowledged).has_value());
  EXPECT_EQ(raw.Query("SELECT status FROM full_receipt"), "2");
}

TEST(DbFullReceipt, AnyFailedStepRollsTheWholeStoreBack) {
  // Each step of the transaction fails once; a real engine refusal (a trigger) is the last row.
  const char* steps[] = {"failed to begin transaction",
                         "failed to prepare insert to full_receipt",
                         "failed to insert to full_receipt",
                         "failed to prepare update status of receipt_register_log",
                         "failed to update status of receipt_register_log",
                         "failed to commit transaction",
                         nullptr};
  // The step names serve twice: they tell the fault hook where to fail, and they are the context
  // expected in the returned error. The null entry injects nothing and uses a trigger instead.
  for (const char* step : steps) {
    SCOPED_TRACE(step ? step : "trigger");
    TempDir tmp;
    // The hook holds a reference, so the fault can be armed and cleared while the database is
    // open. An empty text matches none of the step names, which lets the preparation below run
    // normally.
    std::string failing;  // armed only for the store under test
    Options o;
    o.fault = [&failing](std::string_view s) { return s == failing ? SQLITE_IOERR : 0; };
    auto db = Open(tmp.Path(), "", std::move(o));
    ASSERT_TRUE(db);
    const std::uint64_t txid = db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("A"), B("tb")).value();
    // An earlier version of the receipt is stored and must survive the failed replacement.
    ASSERT_TRUE(db->NewFullReceipt(kDrive, "ZZ000000000001", 5, At(0), 20, 0, 0, B("old"), B("old"), 0).has_value());
    ASSERT_TRUE(db->SetFullReceiptState(kDrive, "ZZ000000000001", 5, StatusError, "kept").has_value());
    Raw raw(tmp.Path() + "/zorb.db");
    if (!step) {
      // RAISE(ABORT) undoes only the statement that hit the trigger and leaves the transaction
      // open. The receipt replaced just before would still be pending, so it takes an explicit
      // rollback to bring the old version back.
      ASSERT_EQ(raw.Exec("CREATE TRIGGER refuse BEFORE UPDATE OF status ON receipt_register_log "
                         "BEGIN SELECT RAISE(ABORT, 'journal is read-only'); END"),
                SQLITE_OK);
    }
    failing = step ? step : "";
    // The call has to stay on the very next line. The error records its caller's file and line,
    // and anything placed between the two would make the expected site wrong.
    const int line = __LINE__ + 1;
    auto r = db->NewFullReceipt(kDrive, "ZZ000000000001", 5, At(1), 20, 0, 0, B("new"), B("new"), txid);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error()->CallLog.size(), 1u);
    EXPECT_EQ(r.error()->CallLog[0].Message, step ? step : "failed to update status of receipt_register_log");
    EXPECT_EQ(r.error()->CallLog[0].At, "db_test.cpp:" + std::to_string(line));  // the caller's site
    std::shared_ptr<const SQLiteError> engine;
    ASSERT_TRUE(errors::As(r.error(), engine));
    EXPECT_EQ(r.error().Text(), step ? "disk I/O error" : "journal is read-only");

    // The row as it was before the failed call: old header, TXID 0, status 4 for the error state
    // set above, and its message. The new contents, TXID and cleared message are all gone.
    EXPECT_EQ(raw.Query("SELECT header, id, status, message FROM full_receipt"), "old|0|4|kept");
    EXPECT_EQ(raw.Query("SELECT status FROM receipt_register_log"), "0");
    // Nothing stays locked: another connection writes at once, and so does the journal.
    EXPECT_EQ(raw.Exec("UPDATE receipt_register_log SET error = 'probe'"), SQLITE_OK);
    // With the fault and the trigger removed, the same call on the same connection must succeed,
    // so a failed store leaves no open transaction or half-run statement behind.
    failing.clear();
    raw.Exec("DROP TRIGGER IF EXISTS refuse");
    ASSERT_TRUE(db->NewFullReceipt(kDrive, "ZZ000000000001", 5, At(1), 20, 0, 0, B("new"), B("new"), txid).has_value());
    EXPECT_EQ(raw.Query("SELECT header, status FROM full_receipt"), "new|0");
    EXPECT_EQ(raw.Query("SELECT status FROM receipt_register_log"), "1");
  }
}

// Counts the commits of the journal's connection.
int CountCommit(void* n) {
  ++*static_cast<int*>(n);
  // A commit hook that returns nonzero would turn the commit into a rollback, so counting has to
  // return 0.
  return 0;
}

// Checks that a registration is written as one transaction, and that when a later step fails the
// drive's answer is still saved by a further write. A failure at the beginning or in updating the
// answer itself leaves nothing saved.
TEST(DbRegistration, AnswerAndFullReceiptInOneCommitAndTheAnswerSurvivesAFailedStore) {
  struct Case {
    const char* failing;   // the step that fails, empty for none
    bool answer_kept;      // the registration columns hold the drive's answer afterwards
    const char* message;   // the context of the returned failure
  };
  const Case cases[] = {
      {"", true, ""},
      {"failed to begin transaction", false, "failed to begin transaction"},
      {"failed to update receipt_register_log", false, "failed to update receipt_register_log"},
      {"failed to prepare insert to full_receipt", true, "failed to prepare insert to full_receipt"},
      {"failed to insert to full_receipt", true, "failed to insert to full_receipt"},
      {"failed to update status of receipt_register_log", true, "failed to update status of receipt_register_log"},
      {"failed to commit transaction", true, "failed to commit transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    TempDir tmp;
    std::string failing;
    int commits = 0;
    Options o;
    // The fault fires once and disarms itself. The rescue write can pass through steps of the same
    // names, and with a lasting fault it would fail as well, so the kept answer could not be
    // observed.
    o.fault = [&failing](std::string_view s) {
      if (s != failing) return 0;
      failing.clear();  // once: a later step of the same name runs
      return SQLITE_IOERR;
    };
    o.opened = [&commits](sqlite3* d) { sqlite3_commit_hook(d, CountCommit, &commits); };
    auto db = Open(tmp.Path(), "", std::move(o));
    ASSERT_TRUE(db);
    const std::uint64_t txid = db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("A"), B("tb")).value();
    Raw raw(tmp.Path() + "/zorb.db");
    // Creating the tables and inserting the journal row have already committed on this connection,
    // so the counter is reset to cover only the registration.
    commits = 0;
    failing = c.failing;
    const bool ok = *c.failing == '\0';
    auto r = db->StoreRegistration(kDrive, txid, B("answer"), "ZZ000000000001", 7, At(1704164645), 20, 0, 0,
                                   B("head"), B("file"));
    ASSERT_EQ(r.has_value(), ok);
    if (!ok) {
      ASSERT_EQ(r.error()->CallLog.size(), 1u);
      EXPECT_EQ(r.error()->CallLog[0].Message, c.message);
      EXPECT_EQ(r.error().Text(), "disk I/O error");
    }
    // 616E73776572 is "answer" in hex. hex() of NULL is an empty string, so a row without an
    // answer begins with the separator. Status stays 0 in all failing cases, because the full
    // receipt was not stored.
    EXPECT_EQ(raw.Query("SELECT hex(fiscal_sign_info), terminal_id, receipt_seq, status FROM receipt_register_log"),
              ok ? "616E73776572|ZZ000000000001|7|1"
                 : (c.answer_kept ? "616E73776572|ZZ000000000001|7|0" : "|NULL|NULL|0"));
    EXPECT_EQ(raw.Query("SELECT terminal_id, receipt_seq, header, file, id, status FROM full_receipt"),
              ok ? "ZZ000000000001|7|head|file|1|0" : "");
    if (ok) {
      EXPECT_EQ(commits, 1);
    }
    // Nothing stays locked.
    EXPECT_EQ(raw.Exec("BEGIN IMMEDIATE; ROLLBACK"), SQLITE_OK);
  }
}

// Runs each operation in three rounds, successful, failing and successful again, and inspects the
// connection's statements after each one. A statement left unreset would keep its transaction open
// and could block other connections.
TEST(DbStatements, PreparedOnceAndNoneBusyAfterAnyOperation) {
  TempDir tmp;
  sqlite3* conn = nullptr;
  std::string failing;
  Options o;
  o.opened = [&conn](sqlite3* d) { conn = d; };
  o.fault = [&failing](std::string_view s) { return s == failing ? SQLITE_IOERR : 0; };
  auto db = Open(tmp.Path(), "", std::move(o));
  ASSERT_TRUE(db && conn);
  Raw raw(tmp.Path() + "/zorb.db");
  // With no waiting time, a lock still held is reported at once as busy instead of being hidden by
  // a retry.
  ASSERT_EQ(raw.Exec("PRAGMA busy_timeout = 0"), SQLITE_OK);
  const std::uint64_t seqs[] = {1, 2, 3};
  // Every operation, once with success and once failing after its statement began to run.
  struct Op {
    // The step at which the fault is injected in the second round. Several operations share a step
    // name, which works because only one of them runs while it is armed.
    const char* fails_at;
    std::function<bool()> run;
  };
  // Set by the first operation and used by those after it, so the order of the list matters. It
  // keeps its value when that operation fails in the second round, and the same body yields the
  // same TXID in the others.
  std::uint64_t txid = 0;
  const std::vector<Op> ops = {
      {"failed to fetch rows from receipt_register_log",
       [&] {
         auto r = db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("A"), B("tb"));
         if (r) txid = *r;
         return r.has_value();
       }},
      {"failed to fetch rows from receipt_register_log",
       [&] { return db->GetReceiptRegisterLog(kDrive, txid).has_value(); }},
      {"failed to insert to full_receipt",
       [&] {
         return db->StoreRegistration(kDrive, txid, B("a"), "ZZ000000000001", 1, At(0), 20, 0, 0, B("h"), B("f"))
             .has_value();
       }},
      {"failed to update status of receipt_register_log",
       [&] {
         return db->NewFullReceipt(kDrive, "ZZ000000000001", 2, At(0), 20, 0, 0, B("h"), B("f"), txid).has_value();
       }},
      {"failed to update receipt_register_log",
       [&] { return db->UpdateReceiptRegisterLog(kDrive, txid, B("a"), "ZZ000000000001", 1).has_value(); }},
      {"failed to update receipt_register_log",
       [&] { return db->UpdateReceiptRegisterLogError(kDrive, txid, "refused").has_value(); }},
      {"failed to update full_receipt",
       [&] { return db->SetFullReceiptState(kDrive, "ZZ000000000001", 1, StatusSent, "m").has_value(); }},
      {"failed to update full_receipt", [&] { return db->SetFullReceiptState2(txid, StatusNew).has_value(); }},
      {"failed to fetch rows from full_receipt",
       [&] { return db->ListFullReceipt(kDrive, StatusNew, 1, 0).has_value(); }},
      {"failed to fetch rows from full_receipt",
       [&] { return db->ListFullReceiptWithReceiptSeqList(kDrive, seqs).has_value(); }},
      {"failed to fetch rows from full_receipt", [&] { return db->CountFullReceipt(kDrive, StatusNew).has_value(); }},
      {"failed to fetch rows from full_receipt", [&] { return db->CountAllFullReceipt(StatusNew).has_value(); }},
      {"failed to fetch rows from full_receipt",
       [&] { return db->GetFullReceipt(kDrive, "ZZ000000000001", 1).has_value(); }},
  };
  // Walks the statements the connection currently owns, checks that none of them is in the middle
  // of a run, and returns how many there are.
  auto statements = [&] {
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(conn, nullptr); st != nullptr; st = sqlite3_next_stmt(conn, st)) {
      ++n;
      EXPECT_FALSE(sqlite3_stmt_busy(st)) << sqlite3_sql(st);
    }
    return n;
  };
  int prepared = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " op " << i);
      // Only the round numbered 1 arms a fault, so an operation must succeed exactly when the
      // round is not 1. The last round shows that statements which failed can be used again.
      failing = round == 1 ? ops[i].fails_at : "";
      EXPECT_EQ(ops[i].run(), round != 1);
      statements();
      EXPECT_EQ(raw.Exec("BEGIN IMMEDIATE; ROLLBACK"), SQLITE_OK) << "a second connection cannot write";
    }
    // The first round prepared every statement; later rounds prepare none (the IN list's
    // statement is made per call and is gone again).
    if (round == 0) prepared = statements();
    EXPECT_EQ(statements(), prepared);
  }
  // Guards the comparison above: equal counts would mean little if the walk had found hardly any
  // statements.
  EXPECT_GT(prepared, 10);
}

TEST(DbFullReceipt, ListsPageInAStableOrderAndCount) {
  TempDir tmp;
  auto db = Open(tmp.Path());
  ASSERT_TRUE(db);
  // Stored out of order, over two terminals and two drives.
  const std::uint64_t seqs[] = {9, 3, 12, 1, 7, 5, 2};
  for (std::uint64_t s : seqs) {
    // Odd sequence numbers go to the terminal ending in 2 and even ones to the terminal ending in
    // 1. TXIDs are the sequence number plus 100, so the two cannot be mistaken for each other in
    // the results.
    const std::string term = s % 2 ? "ZZ000000000002" : "ZZ000000000001";
    ASSERT_TRUE(db->NewFullReceipt(kDrive, term, s, At(0), 20, 0, 0, B("h"), B("f"), s + 100).has_value());
  }
  ASSERT_TRUE(db->NewFullReceipt(kOther, "ZZ000000000009", 1, At(0), 20, 0, 0, B("h"), B("f"), 1).has_value());
  ASSERT_TRUE(db->SetFullReceiptState(kDrive, "ZZ000000000002", 9, StatusSent, "ack failed").has_value());

  std::vector<std::uint64_t> paged;
  // Pages of two at offsets 0, 2 and 4 return the six new receipts, and offset 6 returns an empty
  // page, which ends the loop. Nothing changes status in between; otherwise the offsets would
  // shift and rows could be skipped.
  for (std::uint32_t off = 0;; off += 2) {
    auto page = db->ListFullReceipt(kDrive, StatusNew, 2, off).value();
    if (page.empty()) break;
    for (const auto& r : page) paged.push_back(r.ReceiptSeq);
  }
  // The first terminal holds 2 and 12, the second 1, 3, 5 and 7. Number 9 is missing because its
  // status was changed to sent above.
  EXPECT_EQ(paged, (std::vector<std::uint64_t>{2, 12, 1, 3, 5, 7}));  // by terminal, then sequence
  EXPECT_TRUE(db->ListFullReceipt(kDrive, StatusNew, 0, 0).value().empty());

  auto sent = db->ListFullReceipt(kDrive, StatusSent, 10, 0).value();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].TXID, 109u);
  EXPECT_EQ(sent[0].TerminalID, "ZZ000000000002");
  EXPECT_EQ(sent[0].Message, "ack failed");
  EXPECT_EQ(sent[0].Status, StatusSent);
  // Setting a state writes the status and the message but leaves the status-change time unset.
  EXPECT_FALSE(sent[0].StatusChangeTime.has_value());
  auto one = db->ListFullReceipt(kDrive, StatusNew, 1, 0).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].Message.has_value());

  EXPECT_TRUE(db->ListFullReceiptWithReceiptSeqList(kDrive, {}).value().empty());
  // The list is unordered and holds a number that was never stored. Unknown numbers are left out
  // without an error, the rest come back in ascending order, and the status plays no part in the
  // selection.
  const std::uint64_t wanted[] = {7, 1, 1000, 9};
  std::vector<std::uint64_t> got;
  const auto listed = db->ListFullReceiptWithReceiptSeqList(kDrive, wanted).value();
  std::vector<int> statuses;
  for (const auto& r : listed) {
    got.push_back(r.ReceiptSeq);
    statuses.push_back(r.Status);
  }
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 7, 9}));
  EXPECT_EQ(statuses, (std::vector<int>{StatusNew, StatusNew, StatusSent}));
  // Longer lists than one statement takes.
  std::vector<std::uint64_t> many(1200);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 1000 + i;
  // The only number that exists is put last, behind 1199 unknown ones, so a look-up that handled
  // just the first part of the list would find nothing.
  many.back() = 12;
  ASSERT_EQ(db->ListFullReceiptWithReceiptSeqList(kDrive, many).value().size(), 1u);

  EXPECT_EQ(db->CountFullReceipt(kDrive, StatusNew).value(), 6);
  EXPECT_EQ(db->CountFullReceipt(kOther, StatusSent).value(), 0);
  // The total count is grouped by drive. A drive without receipts of the status has no entry,
  // whereas the count for a single drive gives 0, so readers of the map must treat a missing key
  // as zero.
  EXPECT_EQ(db->CountAllFullReceipt(StatusNew).value(),
            (std::map<std::string, std::int64_t>{{kDrive, 6}, {kOther, 1}}));
  EXPECT_EQ(db->CountAllFullReceipt(StatusSent).value(), (std::map<std::string, std::int64_t>{{kDrive, 1}}));
  EXPECT_TRUE(db->CountAllFullReceipt(StatusRejected).value().empty());
}

// Virtual-machine steps of every run of the statements whose text holds `marker`, as the
// engine counts them: its measure of the rows a statement looked at.
struct StepCount {
  std::string marker;
  std::int64_t steps = 0;
  int runs = 0;
};

// Called by the engine when a statement finishes; for this kind of event the third argument is the
// statement. It runs on the traced connection for all its statements, hence the filter on the
// text.
int CountSteps(unsigned, void* ctx, void* p, void*) {
  auto* c = static_cast<StepCount*>(ctx);
  auto* st = static_cast<sqlite3_stmt*>(p);
  if (std::string_view(sqlite3_sql(st)).find(c->marker) == std::string_view::npos) return 0;
  // The last argument resets the engine's counter after reading. Without it, a reused statement
  // would report its earlier runs again and the sum would be too large.
  const int n = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
  c->steps += n;
  ++c->runs;
  return 0;
}

// A resend names its rows by sequence number: finding them reads those rows only, however many
// acknowledged rows the never-pruned journal holds before them.
TEST(DbFullReceipt, SequenceListLookUpDoesNotGrowWithTheJournal) {
  // One total for each journal size, compared at the end. Steps of the engine's virtual machine
  // are counted rather than time, so the result does not depend on the speed or load of the
  // machine.
  std::vector<std::int64_t> steps;
  for (std::uint64_t rows : {100u, 5000u}) {
    SCOPED_TRACE(rows);
    TempDir tmp;
    StepCount count{"receipt_seq IN ("};
    Options o;
    // The trace is attached to the database's own connection, so the rows inserted through Raw
    // below are not counted.
    o.opened = [&count](sqlite3* d) { sqlite3_trace_v2(d, SQLITE_TRACE_PROFILE, CountSteps, &count); };
    auto db = Open(tmp.Path(), "", std::move(o));
    ASSERT_TRUE(db);
    {
      Raw raw(tmp.Path() + "/zorb.db");
      // One transaction for all the rows; otherwise each insert would be a commit of its own,
      // 10000 of them in the larger case.
      ASSERT_EQ(raw.Exec("BEGIN"), SQLITE_OK);
      // Two terminal ids of the drive and another drive, all acknowledged.
      for (std::uint64_t i = 1; i <= rows; ++i) {
        const std::string term = i % 2 ? "ZZ000000000002" : "ZZ000000000001";
        // Both drives get the same sequence numbers, so the look-up has to narrow by drive as well
        // as by number to find just two rows.
        for (const std::string& drive : {kDrive, kOther}) {
          ASSERT_EQ(raw.Exec("INSERT INTO full_receipt (factory_id, terminal_id, receipt_seq, time, receipt_version, "
                             "receipt_type, operation, header, file, id, status) VALUES ('" + drive + "', '" + term +
                             "', " + std::to_string(i) + ", 't', 20, 0, 0, x'01', x'02', " + std::to_string(i) +
                             ", 2)"),
                    SQLITE_OK);
        }
      }
      ASSERT_EQ(raw.Exec("COMMIT"), SQLITE_OK);
    }
    const std::uint64_t newest[] = {rows, rows - 1};
    const auto got = db->ListFullReceiptWithReceiptSeqList(kDrive, newest).value();
    ASSERT_EQ(got.size(), 2u);
    // Neighbouring numbers fall to different terminals, so the order of the two results is left
    // open and their sum is checked: for 5000 rows, 5000 + 4999 = 9999.
    EXPECT_EQ(got[0].ReceiptSeq + got[1].ReceiptSeq, 2 * rows - 1);
    for (const auto& r : got) EXPECT_EQ(r.Status, StatusAcknowledged);
    // Exactly one traced run must match the marker. No match would leave the total at 0 for both
    // sizes and make the final comparison pass for nothing.
    ASSERT_EQ(count.runs, 1);
    steps.push_back(count.steps);
  }
  // The step counts must be equal, not just close: fifty times as many rows must not add a single
  // step.
  EXPECT_EQ(steps[0], steps[1]);
}

TEST(DbErrors, EngineFailuresCarryStepAndCallerSite) {
  TempDir tmp;
  auto db = Open(tmp.Path());
  ASSERT_TRUE(db);
  {
    Raw raw(tmp.Path() + "/zorb.db");
    ASSERT_EQ(raw.Exec("DROP TABLE full_receipt"), SQLITE_OK);
  }
  // The call has to follow on the next line, since the error records the line of its caller and
  // the check below compares it with this number.
  const int line = __LINE__ + 1;
  auto r = db->ListFullReceipt(kDrive, 0, 10, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no such table: full_receipt");
  ASSERT_EQ(r.error()->CallLog.size(), 1u);
  // The connection learns of the dropped table when it runs the statement.
  EXPECT_EQ(r.error()->CallLog[0].Message, "failed to fetch rows from full_receipt");
  EXPECT_EQ(r.error()->CallLog[0].At, "db_test.cpp:" + std::to_string(line));
  std::shared_ptr<const SQLiteError> engine;
  ASSERT_TRUE(errors::As(r.error(), engine));
  EXPECT_EQ(engine->Code(), SQLITE_ERROR);

  // Each operation returns its error without first testing for success, which is only meaningful
  // because the table has been dropped and the calls must fail. The message tells which step
  // noticed it: running a select, or already preparing a write.
  struct Case {
    std::function<errors::Error()> op;
    const char* msg;
  };
  const Case cases[] = {
      {[&] { return db->CountFullReceipt(kDrive, 0).error(); }, "failed to select from full_receipt"},
      {[&] { return db->SetFullReceiptState2(1, 0).error(); }, "failed to prepare update full_receipt"},
      {[&] { return db->NewFullReceipt(kDrive, "T", 1, At(0), 20, 0, 0, {}, {}, 1).error(); },
       "failed to prepare insert to full_receipt"},
  };
  for (const auto& c : cases) {
    errors::Error e = c.op();
    ASSERT_FALSE(e.IsNil());
    EXPECT_EQ(e->CallLog.back().Message, c.msg);
  }
  // After closing, calls return an error instead of using the connection, and a second close is
  // accepted. The destructor still runs at the end of the test.
  db->Close();
  EXPECT_FALSE(db->NewReceiptRegisterLog(kDrive, 20, 0, 0, B("A"), B("tb")).has_value());
  db->Close();
}

TEST(DbErrors, AnswerRecordsTellNotFoundFromEngineFailures) {
  TempDir tmp;
  auto db = Open(tmp.Path());
  ASSERT_TRUE(db);
  auto missing = db->GetReceiptRegisterLog(kDrive, 1);
  ASSERT_FALSE(missing.has_value());
  // The not-found error arrives with an empty call log, so the one entry in the JSON is the text
  // added here. It carries no source position, and accordingly the JSON shows none.
  dto::ErrorMessage m = dto::NewErrorMessage(missing.error()).AddDetails("failed to get receipt data by txid");
  EXPECT_EQ(m.MarshalJSON(), R"({"Reason":"sql: no rows in result set","Type":"*errors.PlainCause",)"
                             R"("CallLog":[{"Message":"failed to get receipt data by txid"}]})");
  EXPECT_EQ(m.Err, ErrNoRows.reason());  // what the HTTP layer compares for 404
  EXPECT_TRUE(m.Is(ErrNoRows));

  {
    Raw raw(tmp.Path() + "/zorb.db");
    ASSERT_EQ(raw.Exec("DROP TABLE receipt_register_log"), SQLITE_OK);
  }
  auto broken = db->GetReceiptRegisterLog(kDrive, 1);
  ASSERT_FALSE(broken.has_value());
  dto::ErrorMessage e = dto::NewErrorMessage(broken.error());
  EXPECT_EQ(e.Type, "*db.SQLiteError");
  // Both failures come from the same call, so a caller can only tell them apart by the reason. An
  // engine failure must not pass for a missing row, or a broken database would be answered as "not
  // found".
  EXPECT_FALSE(e.Is(ErrNoRows));
  ASSERT_EQ(e.CallLog.size(), 1u);
  // Either step is accepted, because the missing table may be noticed when the statement is
  // prepared or only when it is run.
  EXPECT_TRUE(e.CallLog[0].Message == "failed to select from receipt_register_log" ||
              e.CallLog[0].Message == "failed to fetch rows from receipt_register_log")
      << e.CallLog[0].Message;
}

// ---- durability ----

// The child: writes journal rows and full receipts until killed, reporting each write that
// returned as one line ("L <txid>" or "F <txid>") on the pipe.
[[noreturn]] void WriteUntilKilled(const std::string& dir, int round, int fd) {
  auto opened = New(dir, "");
  // Each kind of failure has its own exit code: 2 for opening, 3 for a journal row, 4 for the pipe
  // and 5 for a full receipt. _exit skips the cleanup inherited from the test process, such as
  // flushing its buffered output a second time.
  if (!opened.has_value()) _exit(2);
  auto& db = *opened;
  // Seeded by the round, so the bodies of a given round are the same in each run of the test; the
  // moment of the kill is what varies.
  std::mt19937 rng(static_cast<unsigned>(round) * 7919u);
  for (int i = 0; i < 100000; ++i) {
    std::vector<std::uint8_t> body(200 + rng() % 3000);
    for (auto& b : body) b = static_cast<std::uint8_t>(rng());
    // The tag, such as "3:17" for round 3 and row 17, is put in front of the random bytes, which
    // number 200 to 3199. It makes each body unique, so that each call inserts a new row instead
    // of finding an existing TXID.
    std::string tag = std::to_string(round) + ":" + std::to_string(i);
    body.insert(body.begin(), tag.begin(), tag.end());
    auto txid = db->NewReceiptRegisterLog(kDrive, 20, 0, 0, body, B("total block"));
    if (!txid.has_value()) _exit(3);
    std::string line = "L " + std::to_string(*txid) + "\n";
    // The report is sent only after the call has returned, so whatever the parent reads was
    // already answered. A line this short goes into a pipe in one piece and is never split by the
    // kill.
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    if (i % 3 == 2) continue;  // some journal rows stay unregistered
    // Both ways a full receipt is stored: alone, and with the drive's answer.
    const auto now = std::chrono::system_clock::now();
    // The TXID also serves as the sequence number, which keeps the primary key unique across all
    // rounds.
    auto stored = i % 3 == 0 ? db->NewFullReceipt(kDrive, "ZZ000000000001", *txid, now, 20, 0, 0, body, body, *txid)
                             : db->StoreRegistration(kDrive, *txid, B("answer"), "ZZ000000000001", *txid, now, 20, 0,
                                                     0, body, body);
    if (!stored.has_value()) _exit(5);
    line = "F " + std::to_string(*txid) + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  }
  _exit(0);
}

TEST(DbDurability, EveryAnsweredWriteSurvivesSigkill) {
  TempDir tmp;
  // The sets and the directory are kept over all rounds, so rows answered in the first round are
  // checked again after each later kill and recovery.
  std::set<std::uint64_t> journaled, stored;
  std::mt19937 rng(std::random_device{}());
  int hot_journals = 0;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // No database is open in the parent at this point, since each round's handle is destroyed at
    // the end of the round. SQLite connections must not be carried across a fork.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      WriteUntilKilled(tmp.Path(), round, fds[1]);
    }
    // The parent has to close its copy of the writing end. While it stays open, read would wait
    // forever after the child's death instead of reporting the end of the data.
    close(fds[1]);
    // Let it answer a random number of writes, then kill it at a random point of the next one.
    const int reports_before_kill = 1 + static_cast<int>(rng() % 40);
    std::string pending;
    int reports = 0;
    char buf[4096];
    bool killed = false;
    auto take = [&](std::string_view chunk) {
      pending.append(chunk);
      // A read may end in the middle of a line, so the remainder waits in the buffer for the next
      // chunk. For "L 12" the newline is at index 4, and two characters from index 2 give the
      // number 12.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::uint64_t id = std::stoull(pending.substr(2, nl - 2));
        (pending[0] == 'L' ? journaled : stored).insert(id);
        ++reports;
      }
    };
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      take(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!killed && reports >= reports_before_kill) {
        // A busy wait of 0 to 2999 microseconds, as a sleep would be too coarse to spread the
        // kills over the different moments of a single write.
        const auto spin = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 3000);
        while (std::chrono::steady_clock::now() < spin) {
        }
        kill(pid, SIGKILL);
        killed = true;  // keep reading: every report written before death counts
      }
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that exited by itself hit an error or ran out of work, and then the round would
    // prove nothing about being killed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
    if (fs::exists(tmp.Path() + "/zorb.db-journal")) ++hot_journals;

    // Opening recovers the interrupted write; then every answered write must be there.
    auto db = Open(tmp.Path());
    ASSERT_TRUE(db);
    Raw raw(tmp.Path() + "/zorb.db");
    ASSERT_EQ(raw.Query("PRAGMA integrity_check"), "ok") << "round " << round;
    std::set<std::uint64_t> ids, full, status1;
    std::stringstream rows(raw.Query("SELECT id, status FROM receipt_register_log"));
    for (std::string l; std::getline(rows, l);) {
      // The conversion stops at the first character that is no digit, so "17|1" gives the id 17;
      // the status is taken from behind the separator.
      const std::uint64_t id = std::stoull(l);
      ids.insert(id);
      if (l.substr(l.find('|') + 1) == "1") status1.insert(id);
    }
    std::stringstream frows(raw.Query("SELECT id FROM full_receipt"));
    for (std::string l; std::getline(frows, l);) full.insert(std::stoull(l));
    // Only a missing row is an error, not an additional one. The child can be killed after a write
    // is committed but before its report is sent, so the file may hold more than was reported.
    for (std::uint64_t id : journaled) EXPECT_TRUE(ids.count(id)) << "lost journal row " << id;
    for (std::uint64_t id : stored) EXPECT_TRUE(full.count(id)) << "lost full receipt " << id;
    // The store is all or nothing: a full receipt exactly where the journal says status 1.
    EXPECT_EQ(full, status1) << "round " << round;
    // Reads the rows through the database itself as well, so the recovered file has to work for
    // its normal user and not only for the plain connection.
    for (std::uint64_t id : journaled) {
      auto row = db->GetReceiptRegisterLog(kDrive, id);
      ASSERT_TRUE(row.has_value()) << id;
      EXPECT_EQ(row->TotalBlock, B("total block"));
    }
  }
  // More than one answered row per round on average must have been seen; otherwise the checks
  // above would have had too little to compare.
  EXPECT_GT(journaled.size(), static_cast<std::size_t>(kRounds));
  RecordProperty("hot_journals", hot_journals);
}

}  // namespace
}  // namespace quorvel::db
