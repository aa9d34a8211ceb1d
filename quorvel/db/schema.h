// The table definitions of the receipt journal "zorb.db", shared by the journal and its tests.
//
// receipt_register_log: one row per distinct receipt body of a drive; id is the TXID.
//   status 0 = journaled (TXID issued), 1 = full receipt stored.
// full_receipt: one row per registered receipt, keyed by drive, terminal id and sequence
//   number; status as `FullReceiptStatus`; status_change_time and ack_file are kept for the
//   file format's sake and never filled.
#pragma once

#include <string_view>

namespace quorvel::db {

inline constexpr std::string_view kCreateReceiptRegisterLog =
    "CREATE TABLE IF NOT EXISTS receipt_register_log ("
    "id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "factory_id TEXT NOT NULL, "
    "ts TEXT NOT NULL DEFAULT current_timestamp, "
    "receipt_version INTEGER NOT NULL, "
    "receipt_type INTEGER NOT NULL, "
    "operation INTEGER NOT NULL, "
    "tlv_receipt_body BLOB NOT NULL, "
    "total_block BLOB NOT NULL, "
    "error TEXT, "
    "fiscal_sign_info BLOB, "
    "tlv_receipt_body_hash TEXT NOT NULL, "
    "terminal_id TEXT, "
    "receipt_seq INTEGER, "
    "status INTEGER NOT NULL DEFAULT 0)";

inline constexpr std::string_view kCreateFullReceipt =
    "CREATE TABLE IF NOT EXISTS full_receipt ("
    "factory_id TEXT NOT NULL, "
    "terminal_id TEXT NOT NULL, "
    "receipt_seq INTEGER NOT NULL, "
    "time TEXT NOT NULL, "
    "receipt_version INTEGER NOT NULL, "
    "receipt_type INTEGER NOT NULL, "
    "operation INTEGER NOT NULL, "
    "header BLOB NOT NULL, "
    "file BLOB NOT NULL, "
    "id INTEGER, "
    "status INTEGER NOT NULL DEFAULT 0, "
    "status_change_time TEXT, "
    "message TEXT, "
    "ack_file BLOB, "
    "PRIMARY KEY (factory_id, terminal_id, receipt_seq))";

// Finding the TXID of a body must not scan a journal that is never pruned: an index on the
// look-up's leading columns. Files without it stay readable; it is added when missing.
inline constexpr std::string_view kCreateReceiptRegisterLogHashIndex =
    "CREATE INDEX IF NOT EXISTS receipt_register_log_body_hash "
    "ON receipt_register_log (factory_id, tlv_receipt_body_hash)";

// A resend names full receipts of a drive by their sequence numbers, whatever their terminal
// id: an index on those two columns, so that finding them does not read the drive's whole
// journal. Added when missing, like the one above.
inline constexpr std::string_view kCreateFullReceiptSeqIndex =
    "CREATE INDEX IF NOT EXISTS full_receipt_receipt_seq ON full_receipt (factory_id, receipt_seq)";

// A sync lists a drive's receipts of one status in the order of the primary key: the new ones
// are few, the acknowledged ones grow for ever. An index led by the status reads only the rows
// listed, whatever the size of the journal. Added when missing, like the ones above.
inline constexpr std::string_view kCreateFullReceiptStatusIndex =
    "CREATE INDEX IF NOT EXISTS full_receipt_status "
    "ON full_receipt (factory_id, status, terminal_id, receipt_seq)";

}  // namespace quorvel::db
