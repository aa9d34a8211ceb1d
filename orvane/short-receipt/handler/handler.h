// The short-receipt processors of file versions 0, 1 and 2: the drive's signed record of one
// registered receipt (terminal id, sequence number, totals, time, sale or refund; no body)
// becomes the operator's JSON document and the acknowledgement the drive waits for. One
// procedure serves the three versions; they differ only in their rows of `Versions`.
//
// Road of one file (each failing step follows the frame's failure protocol, frame/handler.h,
// with the failure acknowledgement's Tag left empty):
//   signed record -> drive's public key -> request terminal id against the record's -> AES
//   decryption under DHkey's first 16 bytes and signature check -> document -> acknowledgement
//   -> "receiptseq.stats" -> accepted.
//   Versions 0 and 1: the older applet's 159-byte receipt info (applet0300), from the legacy
//   file's Data or from File.Header. Version 2: the 0400 applet's receipt file, a TLV record in
//   File.Header, read as the header of a version-20 receipt (header0400::Read: unknown tags
//   refused, the sequence number taken from the decrypted info).
//
// Failure rows (fail_type; subject "error.receipt.short." + ...):
//   D  "decode header fail"                    decode.header         record fields
//   D0 (version 2, no TLV value at all; Err "tvs size is 0", report without "error" header)
//   U  "unrecognized tlv tag" (version 2)      vaidate.tlv           record fields, "unrecognized.tags"
//   K  "decode public key fail"                decode.publickey      "public.key"
//   T  "message request terminal id mismatch"  mismatch.terminalid   "rd" / "short.receipt.file.tlv"
//   V  "decrypt header fail"                   decrypt.header        "rd" / "short.receipt.file.tlv"
//   J  "json marshal fail"                     marshal.json          "rd" / the tlv and "short.receipt.info"
// Record fields: the record bytes in hex under the row's `HeaderKey` and "file.version"; version
// 0 adds "file.version" ("0") and "proto.version" to every report. On T, versions 1 and 2 also
// log the warning and send "ip.stats" (header0400::ReportMismatch).
//
// Accepted: FileExt of the row, SeqNum the packed sequence number's decimal text ("0" for
// zero), the document and its length, Err empty, exactly one "receiptseq.stats"; the
// acknowledgement is, for version 0, a legacy file of Type 32 holding the 48-byte older
// acknowledgement, and for versions 1 and 2 Status 0, Header = terminal id and the 8 packed
// sequence bytes, Body = the acknowledgement (48 bytes; version 2: the 64-byte receipt
// acknowledgement, fix flag for applet 0x0400 only), Tag = the request file's Tag.
// At debug level the document and a line feed are written to standard output.
//
// Secrets: DHkey, its AES part and the record's cipher key appear in no log line, report, error
// text or standard output (the "rd" and "short.receipt.info" texts leave them out, and the hex of
// an older record refused for its size, which may be a register answer, has the place of its
// clear cipher key zeroed: decoder0300::WithoutClearKey).
// Thread safety: no state; calls run concurrently (the frame calls one per message).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/processor/frame/entries.h"
#include "orvane/processor/frame/handler.h"

namespace orvane::short_receipt::handler {

namespace frame = ::orvane::processor::frame;
namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;

// How the signed record is read, checked and decrypted.
enum class Record : std::uint8_t {
  SignedInfo0300,    // applet0300 `ReceiptInfoDecrypter` of 159 bytes
  ShortReceipt0400,  // shortreceipt0400 `ShortReceiptFile` in a TLV header
};
// The JSON document made.
enum class Document : std::uint8_t { Post2, Post3, Post20 };
// The acknowledgement builder and the record it travels in.
enum class Ack : std::uint8_t {
  Older48Legacy,  // MakeServerAckMessage in a `LegacyFile` of Type 32
  Older48File,    // MakeServerAckMessage in an `AckFile`
  Receipt0400,    // MakeServerAckMessageReceipt0400 in an `AckFile`
};

// What tells the three processors apart.
struct Version {
  std::uint8_t Number;         // 0, 1, 2
  std::string_view Subject;    // "receipt.encrypted.short.0"
  std::string_view Metric;     // "short-receipt0": counter label receipt_type and field "metric"
  std::string_view FileExt;    // "esr"
  std::string_view HeaderKey;  // field of the record bytes, "encryptedReceiptHeader"
  handler::Record Record;
  bool TagCheck;               // unknown header tags refused
  bool MismatchExtras;         // a terminal-id mismatch also warns and sends "ip.stats"
  bool ReportsVersions;        // every report holds "file.version" ("0") and "proto.version"
  handler::Document Document;
  handler::Ack Ack;
};
const std::array<Version, 3>& Versions();

bus::ProcessLegacyFileResponse HandleReceipt0(const frame::ProcessReceiptHandler& h,
                                              const bus::ProcessLegacyFileRequest& req);
bus::ProcessFileResponse HandleReceipt1(const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req);
bus::ProcessFileResponse HandleReceipt2(const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req);

// Binds the subjects of the three short-receipt services.
errors::Result<void> Bind(frame::EntryPoints& e);

}  // namespace orvane::short_receipt::handler
