// Every subject of the operator bus, named once: publishers and subscribers both use these
// constants, so a device file can be followed by name from the gateway through the API service
// and the processors to the file saver and the error collector. The texts are the wire's own
// and never change.
//
// Kinds: "request" subjects are asked with `Call` (or `Ask`) and answered with `Respond`; their
// reply carries the failure text in header "error" (empty or absent on success) and the reply
// record as its body. "one-way" subjects go out with `Send` and have no reply. Bodies are the
// BSON records of records.h. A subject that ends in "*" is the pattern its subscriber uses; the
// published subject has the terminal id in place of the "*" (`ForTerminal`). Requests carry
// the headers "id" and, where a device address is known, "client-tcp-addr".
//
// The road of one device file: gateway -> kMessage6Request / kMessage5Request (API service) or
// kMessage4Request / kMessage3Request (legacy API service) -> kFMInfoState (fiscal-drive state
// service) -> the processor subject of the file's type and version (`ProcessorSubject`, or
// the version-0 legacy subjects) -> kSenderFileSave (file saver). Failures along it are
// reported one-way under "error." (the error collector's kErrorAll), refusals on kIPStats.
//
// Thread safety: constants and pure functions only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/pubsub/subscription.h"

namespace orvane::bus::bus {

namespace pubsub = ::orvane::bus::pubsub;

// Device requests, from the gateway's connection handlers.
//
// Request `Request` (Version 6), reply `Response`. Subscriber: the API service.
inline constexpr std::string_view kMessage6Request = "message6.request";
// Request `Request` (Version 5), reply `Response`. Subscriber: the API service.
inline constexpr std::string_view kMessage5Request = "message5.request";
// Request `LegacyMessage` (Version 4), reply `LegacyMessage`. Subscriber: the legacy API service.
inline constexpr std::string_view kMessage4Request = "message4.request";
// Request `LegacyMessage` (Version 3), reply `LegacyMessage`. Subscriber: the legacy API service.
inline constexpr std::string_view kMessage3Request = "message3.request";

// The fiscal-drive state service.
//
// Request with no body, reply `FiscalDriveStateInfo`. Asked by the API and legacy API services
// and the validation service.
inline constexpr std::string_view kFMInfoState = "fm.info.state.*";
// One-way, no body, no reply: drop the cached state of a drive. No publisher in this system.
inline constexpr std::string_view kFMFlushState = "fm.flush.state.*";

// The API service's lock table: one-way, no body, no reply. Only the two "unset" subjects are
// published in this system (by the lock table itself).
inline constexpr std::string_view kFMStateSetLock = "fm.state.set.lock.*";
inline constexpr std::string_view kFMStateSetUnlock = "fm.state.set.unlock.*";
inline constexpr std::string_view kFMStateUnset = "fm.state.unset.*";
inline constexpr std::string_view kFMPOSUnlockSet = "fm.posunlock.set.*";
inline constexpr std::string_view kFMPOSUnlockUnset = "fm.posunlock.unset.*";

// Processor subjects of the files of formats 5 and 6: request `ProcessFileRequest`, reply
// `ProcessFileResponse`; asked by the API service, one processor service each.
inline constexpr std::string_view kReceiptEncryptedFull1 = "receipt.encrypted.full.1";
inline constexpr std::string_view kReceiptEncryptedFull5 = "receipt.encrypted.full.5";
inline constexpr std::string_view kReceiptEncryptedFull6 = "receipt.encrypted.full.6";
inline constexpr std::string_view kReceiptEncryptedFull7 = "receipt.encrypted.full.7";
inline constexpr std::string_view kReceiptEncryptedFull8 = "receipt.encrypted.full.8";
inline constexpr std::string_view kReceiptEncryptedFull9 = "receipt.encrypted.full.9";
inline constexpr std::string_view kReceiptEncryptedFull10 = "receipt.encrypted.full.10";
inline constexpr std::string_view kReceiptPlainAdvance1 = "receipt.plain.advance.1";
inline constexpr std::string_view kReceiptPlainAdvance5 = "receipt.plain.advance.5";
inline constexpr std::string_view kReceiptPlainAdvance6 = "receipt.plain.advance.6";
inline constexpr std::string_view kReceiptPlainAdvance7 = "receipt.plain.advance.7";
inline constexpr std::string_view kReceiptPlainAdvance8 = "receipt.plain.advance.8";
inline constexpr std::string_view kReceiptPlainAdvance9 = "receipt.plain.advance.9";
inline constexpr std::string_view kReceiptPlainAdvance10 = "receipt.plain.advance.10";
inline constexpr std::string_view kReceiptPlainCredit1 = "receipt.plain.credit.1";
inline constexpr std::string_view kReceiptPlainCredit5 = "receipt.plain.credit.5";
inline constexpr std::string_view kReceiptPlainCredit6 = "receipt.plain.credit.6";
inline constexpr std::string_view kReceiptPlainCredit7 = "receipt.plain.credit.7";
inline constexpr std::string_view kReceiptPlainCredit8 = "receipt.plain.credit.8";
inline constexpr std::string_view kReceiptPlainCredit9 = "receipt.plain.credit.9";
inline constexpr std::string_view kReceiptPlainCredit10 = "receipt.plain.credit.10";
inline constexpr std::string_view kReceiptPlainLost1 = "receipt.plain.lost.1";
inline constexpr std::string_view kReceiptPlainLost5 = "receipt.plain.lost.5";
inline constexpr std::string_view kReceiptPlainLost6 = "receipt.plain.lost.6";
inline constexpr std::string_view kReceiptPlainLost7 = "receipt.plain.lost.7";
inline constexpr std::string_view kReceiptPlainLost8 = "receipt.plain.lost.8";
inline constexpr std::string_view kReceiptPlainLost9 = "receipt.plain.lost.9";
inline constexpr std::string_view kReceiptPlainLost10 = "receipt.plain.lost.10";
inline constexpr std::string_view kReceiptEncryptedPurchase20 = "receipt.encrypted.purchase.20";
inline constexpr std::string_view kReceiptEncryptedAdvance20 = "receipt.encrypted.advance.20";
inline constexpr std::string_view kReceiptEncryptedCredit20 = "receipt.encrypted.credit.20";
inline constexpr std::string_view kReceiptEncryptedShort1 = "receipt.encrypted.short.1";
inline constexpr std::string_view kReceiptEncryptedShort2 = "receipt.encrypted.short.2";
inline constexpr std::string_view kZReportEncrypted1 = "zreport.encrypted.1";
inline constexpr std::string_view kZReportEncrypted2 = "zreport.encrypted.2";

// Processor subjects of the legacy files (formats 3 and 4): request
// `ProcessLegacyFileRequest`, reply `ProcessLegacyFileResponse`; asked by the legacy API
// service. The two full-receipt subjects have no subscriber in this system.
inline constexpr std::string_view kReceiptEncryptedShort0 = "receipt.encrypted.short.0";
inline constexpr std::string_view kZReportEncrypted0 = "zreport.encrypted.0";
inline constexpr std::string_view kReceiptEncryptedFull0 = "receipt.encrypted.full.0";
inline constexpr std::string_view kReceiptEncryptedFullExt0 = "receipt.encrypted.full.ext.0";

// The file saver. Request `SaveFilesRequest`, reply `SavedFilePathsResponse`; asked by the API
// and legacy API services for every processed file.
inline constexpr std::string_view kSenderFileSave = "sender.file.save";

// Error reports (`ErrorQueueMessage`): one-way, no reply; headers "client-tcp-addr",
// "trace-file-path" (processor services only) and one "error" value per error; a text body.
// The error collector subscribes the pattern kErrorAll.
inline constexpr std::string_view kErrorAll = "error.>";
// The gateway's report of an unreadable legacy message (body: the bytes read).
inline constexpr std::string_view kErrorMessage3Read = "error.message3.read";
inline constexpr std::string_view kErrorMessage4Read = "error.message4.read";
// The processor services report under these prefixes, then the receipt kind (receipts) and
// the failing stage ("error.receipt.full.decode.header", "error.zreport.invalid"): one subject
// per failing step, spelled once in the step table of its processor (`frame::Step`) and read
// by nothing but kErrorAll.
inline constexpr std::string_view kErrorReceiptPrefix = "error.receipt.";
inline constexpr std::string_view kErrorZReportPrefix = "error.zreport.";

// Statistics: one-way, no body, no reply, no subscriber in this system.
//
// Headers "ip-addr", "closed-by" and at most a few more ("terminal-id", "error"): how a device
// connection or file went (ipstats.h).
inline constexpr std::string_view kIPStats = "ip.stats";
// Headers "terminal-id" and "receipt-seq": a receipt a processor accepted.
inline constexpr std::string_view kReceiptSeqStats = "receiptseq.stats";

// Liveness: one-way, no reply. "ping" (not read) is answered by every service that subscribes
// it with a "pong" of headers "name", "ping-accept-time" and "binds"; nothing in this system
// publishes "ping" or subscribes "pong".
inline constexpr std::string_view kPing = pubsub::kPingSubject;
inline constexpr std::string_view kPong = pubsub::kPongSubject;

// Every subject and pattern above, once.
inline constexpr std::array kSubjects{
    kMessage6Request,        kMessage5Request,         kMessage4Request,        kMessage3Request,
    kFMInfoState,            kFMFlushState,            kFMStateSetLock,         kFMStateSetUnlock,
    kFMStateUnset,           kFMPOSUnlockSet,          kFMPOSUnlockUnset,       kReceiptEncryptedFull1,
    kReceiptEncryptedFull5,  kReceiptEncryptedFull6,   kReceiptEncryptedFull7,  kReceiptEncryptedFull8,
    kReceiptEncryptedFull9,  kReceiptEncryptedFull10,  kReceiptPlainAdvance1,   kReceiptPlainAdvance5,
    kReceiptPlainAdvance6,   kReceiptPlainAdvance7,    kReceiptPlainAdvance8,   kReceiptPlainAdvance9,
    kReceiptPlainAdvance10,  kReceiptPlainCredit1,     kReceiptPlainCredit5,    kReceiptPlainCredit6,
    kReceiptPlainCredit7,    kReceiptPlainCredit8,     kReceiptPlainCredit9,    kReceiptPlainCredit10,
    kReceiptPlainLost1,      kReceiptPlainLost5,       kReceiptPlainLost6,      kReceiptPlainLost7,
    kReceiptPlainLost8,      kReceiptPlainLost9,       kReceiptPlainLost10,     kReceiptEncryptedPurchase20,
    kReceiptEncryptedAdvance20, kReceiptEncryptedCredit20, kReceiptEncryptedShort1, kReceiptEncryptedShort2,
    kZReportEncrypted1,      kZReportEncrypted2,       kReceiptEncryptedShort0, kZReportEncrypted0,
    kReceiptEncryptedFull0,  kReceiptEncryptedFullExt0, kSenderFileSave,        kErrorAll,
    kErrorMessage3Read,      kErrorMessage4Read,       kErrorReceiptPrefix,     kErrorZReportPrefix,
    kIPStats,                kReceiptSeqStats,         kPing,                   kPong,
};

// One processor subject of the files of formats 5 and 6.
struct ProcessorRoute {
  FileType Type;
  std::uint8_t Version;
  std::string_view Subject;
};

// Which processor subject takes a file of each type and version; every other pair has none
// (the fiscal-sign query and the sync state included).
inline constexpr std::array<ProcessorRoute, 35> kProcessorRoutes{{
    {FileType::FullReceipt, 1, kReceiptEncryptedFull1},
    {FileType::FullReceipt, 5, kReceiptEncryptedFull5},
    {FileType::FullReceipt, 6, kReceiptEncryptedFull6},
    {FileType::FullReceipt, 7, kReceiptEncryptedFull7},
    {FileType::FullReceipt, 8, kReceiptEncryptedFull8},
    {FileType::FullReceipt, 9, kReceiptEncryptedFull9},
    {FileType::FullReceipt, 10, kReceiptEncryptedFull10},
    {FileType::FullReceipt, 20, kReceiptEncryptedPurchase20},
    {FileType::AdvanceReceipt, 1, kReceiptPlainAdvance1},
    {FileType::AdvanceReceipt, 5, kReceiptPlainAdvance5},
    {FileType::AdvanceReceipt, 6, kReceiptPlainAdvance6},
    {FileType::AdvanceReceipt, 7, kReceiptPlainAdvance7},
    {FileType::AdvanceReceipt, 8, kReceiptPlainAdvance8},
    {FileType::AdvanceReceipt, 9, kReceiptPlainAdvance9},
    {FileType::AdvanceReceipt, 10, kReceiptPlainAdvance10},
    {FileType::AdvanceReceipt, 20, kReceiptEncryptedAdvance20},
    {FileType::CreditReceipt, 1, kReceiptPlainCredit1},
    {FileType::CreditReceipt, 5, kReceiptPlainCredit5},
    {FileType::CreditReceipt, 6, kReceiptPlainCredit6},
    {FileType::CreditReceipt, 7, kReceiptPlainCredit7},
    {FileType::CreditReceipt, 8, kReceiptPlainCredit8},
    {FileType::CreditReceipt, 9, kReceiptPlainCredit9},
    {FileType::CreditReceipt, 10, kReceiptPlainCredit10},
    {FileType::CreditReceipt, 20, kReceiptEncryptedCredit20},
    {FileType::LostReceipt, 1, kReceiptPlainLost1},
    {FileType::LostReceipt, 5, kReceiptPlainLost5},
    {FileType::LostReceipt, 6, kReceiptPlainLost6},
    {FileType::LostReceipt, 7, kReceiptPlainLost7},
    {FileType::LostReceipt, 8, kReceiptPlainLost8},
    {FileType::LostReceipt, 9, kReceiptPlainLost9},
    {FileType::LostReceipt, 10, kReceiptPlainLost10},
    {FileType::ZReport, 1, kZReportEncrypted1},
    {FileType::ZReport, 2, kZReportEncrypted2},
    {FileType::ShortReceipt, 1, kReceiptEncryptedShort1},
    {FileType::ShortReceipt, 2, kReceiptEncryptedShort2},
}};

// The processor subject of a file of `type` and `version` (formats 5 and 6); "" when none.
constexpr std::string_view ProcessorSubject(FileType type, std::uint8_t version) {
  for (const ProcessorRoute& r : kProcessorRoutes) {
    if (r.Type == type && r.Version == version) return r.Subject;
  }
  return {};
}

// The published subject of a per-terminal `pattern` (one that ends in "*"): the pattern with
// `terminal_id` in place of its "*" ("fm.info.state.*" -> "fm.info.state.UZ...").
inline std::string ForTerminal(std::string_view pattern, std::string_view terminal_id) {
  std::string s(pattern.substr(0, pattern.size() - 1));
  s += terminal_id;
  return s;
}

}  // namespace orvane::bus::bus
