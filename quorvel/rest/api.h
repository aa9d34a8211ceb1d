// `Api`: the handler set of the REST service. Every route is one method (frame.h gives the
// shape every method follows); routes.cpp binds them to their paths.
//
// Concurrency: `lock` makes the handlers strictly one at a time, from their first step to the
// made answer, so drive commands, journal writes and operator exchanges of different requests
// never overlap. The HTTP layer reads a request's body before the handler runs and sends the
// answer after it returns, so neither a slow sender nor a slow reader holds the lock. Inside,
// the terminal layer takes its card lock (always after `lock`). The two operator exchange
// clients keep try-locks of their own.
//
// Ownership: an Api is built once at start-up and lives for the process; it shares the
// journal, the exchange clients and the QR generator with nobody else.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/applet/applet0400/receipt_file/receipt_file.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/gw/message/message6/message6.h"
#include "quorvel/db/db.h"
#include "quorvel/qrcode/qrcode.h"
#include "quorvel/rest/frame.h"
#include "quorvel/sender/sender.h"
#include "quorvel/valid/valid.h"

namespace quorvel::rest {

class Api {
 public:
  // Any of the four may be null until its subsystem is configured; a handler that needs an
  // absent one fails with "... is not configured". `file_sender` serves the sync routes and
  // the state sync, `refund_info_validator` (a second, separate client) only refund checks.
  Api(std::shared_ptr<db::DB> sdb, std::shared_ptr<sender::Sender> file_sender,
      std::shared_ptr<valid::RefundInfoValidator> refund_info_validator, std::shared_ptr<qrcode::Generator> qrgen);

  // Drive information (drive.cpp).
  Reply List(Context& c);
  Reply Info(Context& c);
  Reply SyncState(Context& c);
  Reply FiscalMemoryInfo(Context& c);
  Reply GetReceiptInfo(Context& c);
  // Z-reports (zreport.cpp).
  Reply GetUnackowledgedZReportsIndexes(Context& c);
  Reply OpenZReport(Context& c);
  Reply CloseZReport(Context& c);
  Reply GetZReportInfo(Context& c);
  // POS authentication (pos.cpp).
  Reply POSLock(Context& c);
  Reply POSChallenge(Context& c);
  Reply POSAuth(Context& c);
  // The receipt road (receipt_road.cpp).
  Reply GetReceiptTXID(Context& c);
  Reply RegisterReceiptTXID(Context& c);
  // The journal, sync and challenge routes (db_files.cpp, auth.cpp).
  Reply ListFiles(Context& c);
  Reply StatusReset(Context& c);
  Reply CountFiles(Context& c);
  Reply SyncFullReceiptFiles(Context& c);
  Reply ResendFullReceiptFiles(Context& c);
  Reply SyncZReports(Context& c);
  Reply SyncReceipts(Context& c);
  Reply SignChallenge(Context& c);

  // The operator's status record of a format-6 answer (status.cpp): nothing for 0 and 1 (1
  // logs the notice), an error naming the problem otherwise (sender::ErrTryLater for codes
  // it does not know).
  errors::Result<void> parseStatusInfo(std::string_view terminal_id, const ::orvane::gw::message::message6::StatusInfo& s);
  // The drive's stored receipt file (one A5 container) decoded.
  errors::Result<applet0400::ReceiptFile> parseReceipt(std::span<const std::uint8_t> b);

 private:
  // OpenZReport and CloseZReport.
  Reply ZReportCommand(Context& c, bool open);

  std::shared_ptr<std::mutex> lock;
  std::shared_ptr<db::DB> sdb;
  std::shared_ptr<sender::Sender> fileSender;
  std::shared_ptr<valid::RefundInfoValidator> refundInfoValidator;
  std::shared_ptr<qrcode::Generator> qrgen;
};

}  // namespace quorvel::rest
