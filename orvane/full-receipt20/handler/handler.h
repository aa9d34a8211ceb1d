// The version-20 receipt processors: the drive's encrypted purchase, advance and credit
// receipts of applet 0400 become the operator's `post20` document and the acknowledgement the
// drive waits for. One procedure serves the three; they differ only in the rows of `Kinds`.
//
// Road of one file (failing steps follow the frame's failure protocol, frame/handler.h):
//   header (header0400::Read: TLV, record, unknown tags, public key, terminal id, decryption
//   and signature) -> body deciphered with the header's cipher key -> `DecodeReceipt` ->
//   unknown body tags refused -> `Validate` -> hash of the whole deciphered body against the
//   header's ItemsHash -> purchases only: `ValidateReceiptMath` against the header.
// A hash or arithmetic disagreement does not stop the road: each hash mismatch is counted
// ("hashes mismatch") and reported on "...vaidate.hash"; then a non-empty error list is counted
// ("math validation error"), reported with every error on "...vaidate.math.receipt", and the
// document is still made with its Errors and answered as FileExt "er5" with the failure
// acknowledgement, an empty Err, no fiscal sign and no statistics, so nothing the drive sent is
// lost. Otherwise the document carries the fiscal sign's check text, "receiptseq.stats" is
// published, and the acknowledgement (Status 0, Header = terminal id + packed sequence, Body =
// the 64-byte receipt acknowledgement; fix flag for applet 0x0400 only) goes back.
// At debug level the document and a line feed are written to standard output.
//
// Secrets: DHkey, its AES part and the body cipher key appear in no log line, report, error
// text or standard output.
// Thread safety: no state; calls run concurrently (the frame calls one per message).
#pragma once

#include <array>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/processor/frame/entries.h"
#include "orvane/processor/frame/handler.h"

namespace orvane::full_receipt20::handler {

namespace frame = ::orvane::processor::frame;
namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;

// What tells the three processors apart.
struct Kind {
  std::string_view Entry;      // "HandlePurchaseReceipt"
  std::string_view Subject;    // "receipt.encrypted.purchase.20"
  std::string_view Metric;     // "purchase-receipt20": counter label receipt_type and field "metric"
  std::string_view Word;       // "purchase", in the error subjects
  std::string_view HeaderKey;  // "encrypted.purchase.receipt.header"
  std::string_view TreeKey;    // "purchase.receipt.heade.file.tlv"
  bool Math;                   // the arithmetic check against the header
  std::string_view FileExt;    // "pr5"
};
const std::array<Kind, 3>& Kinds();

bus::ProcessFileResponse HandlePurchaseReceipt(const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req);
bus::ProcessFileResponse HandleAdvanceReceipt(const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req);
bus::ProcessFileResponse HandleCreditReceipt(const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req);

// Binds the three subjects of the full-receipt20 service.
errors::Result<void> Bind(frame::EntryPoints& e);

}  // namespace orvane::full_receipt20::handler
