// The plain advance, credit and lost receipt pipelines of file versions 1 and 5 to 10
// (`HandleAdvanceReceipt`, `HandleCreditReceipt`, `HandleLostReceipt`): one procedure driven by a
// row of the kind table below and a row of the full-receipt version table (document.h), bound to
// the service frame's "receipt.plain.<kind>.N" rows (21 of them).
//
// A drive sends these receipts unencrypted: the file's Body is the receipt's TLV body; its
// Header, Type and Version and the request's keys are not read.
//
//   kind     entry point            metric name          FileExt  ReceiptType
//   advance  HandleAdvanceReceipt   "advance-receipt"+K   "ar4"        1
//   credit   HandleCreditReceipt    "credit-receipt"+K    "cr4"        2
//   lost     HandleLostReceipt      "lost-receipt"+K      "rb4"        1
//
// K is the row's package number ("4" for file version 1). The metric name is the counts'
// receipt_type, the reports' "metric" and the name handed to the tag check.
//
// Road of one file (the first failing step ends the run through the frame's failure protocol,
// frame/handler.h; subjects "error.receipt.<kind>.<step>", no version in them):
//   the failure acknowledgement is preset (Status 2, Header = the trace-file path, the file's Tag)
//   no File, or a TerminalID that NewTerminalIDFromString refuses: `Err` = the error's text,
//     nothing counted or reported (no fail type or subject exists for these)
//   the shared steps (steps.h): DecodeReceipt of Body ("decode receipt fail", "decode"), the tag
//     check (counted by the check as "unrecognized tlv tag", "vaidate.tlv"), Validate
//     ("validation error", "vaidate.receipt": every error in one report, the first as `Err`),
//     each reporting "encodedReceiptBody" (Body in hex) and "terminalID"
//   SeqNum: PackTime of the receipt's Time as 16 lower-case hex digits (the same text for two
//     receipts of one second)
//   document with the kind's receipt type, ReceiptSeq 0, no fiscal sign hash, the sale flag set;
//     indented JSON ("json marshal fail", "marshal.json"; "encodedReceiptBody" only), printed at
//     debug level
//   answer: FileExt of the kind, acknowledgement Status 0 with an empty Header and Body, the Tag
//     kept. No fiscal sign, no "receiptseq.stats", no count for an accepted receipt.
//
// Thread safety: the kind table is constant; the pipeline has no state of its own and runs
// concurrently, one call per message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/bus/subjects.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/receipt/older/records.h"
#include "orvane/full-receipt/document/document.h"
#include "orvane/processor/frame/entries.h"
#include "orvane/processor/frame/handler.h"

namespace orvane::full_receipt::handler {

namespace frame = ::orvane::processor::frame;
namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;
namespace document = ::orvane::full_receipt::document;
namespace older = ::orvane::common::lib::receipt::older;

// One kind of plain receipt.
struct Kind {
  std::string_view Word;       // "advance": the metric's word
  bus::FileType Type;          // the file type of its processor subjects
  std::string_view Entry;      // "HandleAdvanceReceipt"
  std::string_view FileExt;    // "ar4"
  std::uint8_t ReceiptType;    // the document's Receipt.ReceiptType
  frame::Step Decode;          // "decode receipt fail", "error.receipt.advance.decode"
  frame::Step Tags;            // counted by the tag check
  frame::Step Validate;        // "validation error", "...vaidate.receipt"
  frame::Step Marshal;         // "json marshal fail", "...marshal.json"
};

inline constexpr std::array<Kind, 3> kKinds{{
    {"advance", bus::FileType::AdvanceReceipt, "HandleAdvanceReceipt", "ar4", 1,
     {"decode receipt fail", "error.receipt.advance.decode"},
     {"unrecognized tlv tag", "error.receipt.advance.vaidate.tlv", true},
     {"validation error", "error.receipt.advance.vaidate.receipt"},
     {"json marshal fail", "error.receipt.advance.marshal.json"}},
    {"credit", bus::FileType::CreditReceipt, "HandleCreditReceipt", "cr4", 2,
     {"decode receipt fail", "error.receipt.credit.decode"},
     {"unrecognized tlv tag", "error.receipt.credit.vaidate.tlv", true},
     {"validation error", "error.receipt.credit.vaidate.receipt"},
     {"json marshal fail", "error.receipt.credit.marshal.json"}},
    {"lost", bus::FileType::LostReceipt, "HandleLostReceipt", "rb4", 1,
     {"decode receipt fail", "error.receipt.lost.decode"},
     {"unrecognized tlv tag", "error.receipt.lost.vaidate.tlv", true},
     {"validation error", "error.receipt.lost.vaidate.receipt"},
     {"json marshal fail", "error.receipt.lost.marshal.json"}},
}};

inline const Kind& kAdvance = kKinds[0];
inline const Kind& kCredit = kKinds[1];
inline const Kind& kLost = kKinds[2];

// The kind's word, "-receipt" and the row's package number ("lost-receipt10").
std::string PlainMetric(const Kind& kind, const document::Row& row);

// The receipt's time packed (8 bytes) as 16 lower-case hex digits.
std::string PlainSeqNum(const older::Receipt& r);

bus::ProcessFileResponse HandlePlainReceipt(const Kind& kind, const document::Row& row,
                                            const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req);

bus::ProcessFileResponse HandleAdvanceReceipt(const document::Row& row, const frame::ProcessReceiptHandler& h,
                                              const bus::ProcessFileRequest& req);
bus::ProcessFileResponse HandleCreditReceipt(const document::Row& row, const frame::ProcessReceiptHandler& h,
                                             const bus::ProcessFileRequest& req);
bus::ProcessFileResponse HandleLostReceipt(const document::Row& row, const frame::ProcessReceiptHandler& h,
                                           const bus::ProcessFileRequest& req);

// Binds "receipt.plain.<kind>.N" of every kind and every row of the version table.
errors::Result<void> BindPlain(frame::EntryPoints& e);

}  // namespace orvane::full_receipt::handler
