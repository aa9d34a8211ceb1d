// The encrypted full-receipt pipeline of file versions 1 and 5 to 10 (`HandleFullReceipt`): one
// procedure driven by the row of the full-receipt version table (the receipt format, the tag
// table, the document and the metric name "full-receiptN"), bound to the service frame's
// "receipt.encrypted.full.N" rows.
//
// Road of one file (the first failing step ends the run through the frame's failure protocol,
// frame/handler.h; subjects "error.receipt.full.<step>", no version in them):
//   header: DecodeFullReceiptHeaderOnly of File.Header ("decode header fail",
//     "decode.header"; fields "encryptedReceiptHeader", "file.version")
//   trace line "procssing receipt %v-%v" (terminal id text, sequence number)
//   drive key: ToPublicKey of CardPublicKey on the curve of KeyType (9: test set, other:
//     CryptoPro-C) ("decode public key fail", "decode.publickey"; "public.key")
//   terminal: request TerminalID == header terminal id text, byte for byte ("message request
//     terminal id mismatch", "mismatch.terminalid"; "seri")
//   DecryptVerifyHeader with the first 16 bytes of DHkey (a shorter DHkey is refused by the
//     cipher): error -> "decrypt header fail", "decrypt.header"; false verdict -> "header
//     verification fail", "signature", "signature is not valid" (both "seri", "rrr")
//   NewDecryptedReceiptInfo ("decode receipt info fail", "decode.receipt.info";
//     "receipt.info")
//   DecryptKey, Decrypt of File.Body ("decrypt blocks fail", "decrypt";
//     "encryptedReceiptBody", "file.version" + the receipt fields)
//   the shared steps (steps.h): DecodeReceipt ("decode receipt fail", "decode"), the tag check
//     (counted by the check, "vaidate.tlv"), Validate ("validation error",
//     "vaidate.receipt"), each with "encodedReceiptBody" + the receipt fields
//   CalcHash of the whole deciphered body == ReceiptHash ("hashes mismatch", "vaidate.hash"),
//     then the total block ("totalblocks mismatch", "vaidate.totalblock")
//   fiscal sign check text, document, indented JSON ("json marshal fail", "marshal.json";
//     "encodedReceiptBody" only), printed at debug level
//   MakeServerAckMessage(DHkey, terminal id, sequence bytes) (its error, unreachable once the
//     header deciphered, fails as "decrypt header fail"); "receiptseq.stats"; answer
//     FileExt "ef4", SeqNum the sequence number in decimal, acknowledgement Status 0 with
//     Header = terminal id bytes + the 8 stored sequence bytes, Body = the 48-byte message.
// Receipt fields: "terminalID", "receiptSeq", "dateTime" (timetext::Long), "header" ("\n" and
// DecryptedReceiptInfo::String). "seri" and "rrr" are "\n" and the records' RecordText.
//
// Secrets: DHkey, its AES part, the seed and the body's cipher key appear in no log line,
// report or error text (the header's hex in "encryptedReceiptHeader" has the place of a clear
// cipher key zeroed, decoder0300::WithoutClearKey); the deciphered body does (as
// "encodedReceiptBody").
// Thread safety: no state of its own; runs concurrently, one call per message.
#pragma once

#include <string>

#include "orvane/bus/bus/records.h"
#include "orvane/full-receipt/document/document.h"
#include "orvane/processor/frame/handler.h"

namespace orvane::full_receipt::handler {

namespace frame = ::orvane::processor::frame;
namespace bus = ::orvane::bus::bus;
namespace document = ::orvane::full_receipt::document;

// "full-receipt" and the row's package number: the counts' receipt_type, the reports' "metric"
// and the name handed to the tag check.
std::string FullMetric(const document::Row& row);

bus::ProcessFileResponse HandleFullReceipt(const document::Row& row, const frame::ProcessReceiptHandler& h,
                                           const bus::ProcessFileRequest& req);

}  // namespace orvane::full_receipt::handler
