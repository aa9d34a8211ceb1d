// The journal and sync routes under /DataBase/Files: list, count and reset the journal's full
// receipts, and deliver files to the operator (journal full receipts, chosen ones again, the
// drive's receipt files and its unacknowledged Z-report files), handing every acknowledgement
// back to the drive and the outcome to the answer and, for journal receipts, to the journal.
//
// A sync runs in three stages: gather (journal, or a first drive transaction), exchange with
// the operator while no drive transaction is open, then a second drive transaction for the
// acknowledgements.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "orvane/common/lib/applet/applet0400/types/types.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "quorvel/rest/api.h"
#include "quorvel/rest/db_files.h"
#include "quorvel/sender/sender.h"

namespace quorvel::rest {
namespace {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace message6 = ::orvane::gw::message::message6;
namespace types = ::orvane::common::lib::applet::applet0400::types;
using ::orvane::common::lib::shortreceipt::shortreceipt0400::ShortReceiptFile;
using ::orvane::common::lib::zreport::zreport0400::ZReportFile;

constexpr std::uint16_t kNotFound = 0x9020;

std::string TerminalText(const std::optional<codec::TerminalID>& id) {
  return dto::TerminalIDString(id).value_or(std::string());
}

errors::Error Validation(std::string field, std::string tag, std::string param) {
  std::vector<valid::FieldError> e{{field, field, std::move(tag), std::move(param)}};
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = std::make_shared<valid::ValidationErrors>(std::move(e));
  return errors::Error(std::move(info));
}

// The form field "ItemsCount": 0 to 255.
std::expected<std::uint8_t, errors::CausePtr> ItemsCountField(const Context& c) {
  auto v = ParseUint(c.FormValue("ItemsCount"), 10, 8);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

// "1", "on", "yes", "true" in any letter case.
bool AckField(const Context& c) {
  std::string v = c.FormValue("Ack");
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// The outcome of one delivered file: counts, answer text and the journal update.
struct Outcome {
  int status = -1;  // the journal status to write; -1: none
  std::string message;
};

Outcome Judge(SyncLog& log, SyncLogItem& li, const message6::AckFile& ack, applet0400::AppletImpl* drive,
              std::optional<std::int16_t> index) {
  li.Status = ack.Status;
  const std::string header(ack.Header.begin(), ack.Header.end());
  Outcome o;
  switch (ack.Status) {
    case 0:
      ++log.SuccessfulsCount;
      if (drive == nullptr) {
        li.StatusText = "Sent";
        break;
      }
      if (auto r = drive->AckFast(ack.Body, index); r) {
        li.StatusText = "Acknowledged";
        o = {db::StatusAcknowledged, "Acknowledged"};
      } else {
        std::shared_ptr<const applet0400::SWError> sw;
        li.StatusText = errors::As(r.error(), sw) && sw->SW == kNotFound
                            ? "Item is not found in Fiscal Drive"
                            : format::Sprintf("Failed to acknowledge: %v", r.error());
        o = {db::StatusSent, li.StatusText};
      }
      break;
    case 1:
      ++log.FailsCount;
      li.StatusText = "Sync item rejected, ask technical support";
      o = {db::StatusRejected, ""};
      break;
    case 2:
      ++log.FailsCount;
      li.StatusText = format::Sprintf("Sync item error, ask technical support, error reason is in trace file: %v", header);
      o = {db::StatusError, header};
      break;
    case 3:
      ++log.FailsCount;
      li.StatusText = "Sync item type is not supported, see docs";
      o = {db::StatusError, header};
      break;
    default:
      ++log.FailsCount;
      li.StatusText = "Unknown error";
      o = {db::StatusRejected, "Unknown error"};
      break;
  }
  return o;
}

errors::Error NotConfigured() { return errors::Errorf("operator exchange client is not configured"); }

// The drive's answer lacks an item the route needs.
errors::Error Missing(std::string_view what) { return errors::Errorf("drive answered no %v", what); }

// One exchange of the journal routes: rows of one terminal id, read into sync items
// (items[i] is the file of rows[i]).
struct Batch {
  codec::TerminalID tid;
  std::vector<db::FullReceiptFileInfo> rows;
  std::vector<sender::ReceiptSyncItem> items;
};

// The outcome pass of the journal routes: every delivered receipt of the batch into the log and
// its journal row, acknowledged to the drive when `drive` is given. A row the drive has
// acknowledged already keeps that status whatever the new outcome: the drive's acknowledgement
// stands (a repeated one changes nothing there), and only the answer tells this outcome.
void parseSyncItems(db::DB& sdb, Batch& batch, applet0400::AppletImpl* drive, const std::string& factory,
                    SyncLog& log) {
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    sender::ReceiptSyncItem& item = batch.items[i];
    const message6::AckFile* ack = item.GetAckFile();
    if (ack == nullptr) continue;
    SyncLogItem li;
    li.TerminalID = TerminalText(item.Header.TerminalID);
    li.ReceiptSeq = item.Header.ReceiptSeq;
    const Outcome o = Judge(log, li, *ack, drive, item.Header.Index);
    log.Items.push_back(li);
    if (o.status < 0) continue;
    const db::FullReceiptFileInfo& row = batch.rows[i];
    if (row.Status == db::StatusAcknowledged && o.status != db::StatusAcknowledged) continue;
    // The row this item was read from (its terminal id and sequence number are the file's own).
    if (auto r = sdb.SetFullReceiptState(factory, row.TerminalID, row.ReceiptSeq, o.status, o.message); !r) {
      logger::Warnf("failed to update full receipt state: %v", r.error());
    }
  }
}

// The exchange stage of every sync route: `items` in one request for terminal `tid`, then the
// operator's status checked. True when the outcome stage follows, false when the operator was
// not asked (nothing to deliver); the failure answer otherwise.
template <class Item>
std::expected<bool, HTTPError> Exchange(Api& api, sender::Sender& fileSender, const codec::TerminalID& tid,
                                        std::vector<Item>& items, std::string_view failure) {
  std::vector<sender::SyncItem*> ptrs;
  for (auto& it : items) ptrs.push_back(&it);
  auto status = fileSender.SyncItems(tid, ptrs);
  if (!status) return Fail(status.error(), failure);
  if (!status->has_value()) return false;
  if (auto r = api.parseStatusInfo(tid.String(), **status); !r) return Fail(r.error());
  return true;
}

// The outcome stage of the drive routes, in one drive transaction: every delivered file's
// acknowledgement handed to the drive and its line into the answer. `describe(item, line)`
// fills the line's file fields and returns the file's index on the drive.
template <class Item, class Describe>
Reply AckOnDrive(Context& c, const codec::FactoryID& id, std::vector<Item>& items, Describe describe) {
  SyncLog log;
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    // The terminal layer may run this again after a power cycle: each attempt starts clean.
    log = SyncLog{};
    for (auto& item : items) {
      const message6::AckFile* ack = item.GetAckFile();
      if (ack == nullptr) continue;
      SyncLogItem li;
      const std::optional<std::int16_t> index = describe(item, li);
      Judge(log, li, *ack, &a, index);
      log.Items.push_back(std::move(li));
    }
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.JSON(dto::ToJSON(log));
  return {};
}

}  // namespace

Reply Api::ListFiles(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  auto limit = ParseUint(c.Param("Limit"), 10, 32);
  if (!limit) return Fail(limit.error(), "invalid Limit field value");
  auto offset = ParseUint(c.Param("Offset"), 10, 32);
  if (!offset) return Fail(offset.error(), "invalid Offset field value");
  auto status = ParseUint(c.FormValue("Status"), 10, 31);
  if (!status) return Fail(status.error(), "invalid Status field value");
  auto rows = sdb->ListFullReceipt(FactoryText(id), static_cast<int>(*status), static_cast<std::uint32_t>(*limit),
                                   static_cast<std::uint32_t>(*offset));
  if (!rows) return Fail(rows.error(), "failed to list receipt files");
  std::vector<ReceiptFileInfo> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back({r.TXID, r.TerminalID, r.ReceiptSeq, r.Time, r.ReceiptVersion,
                   types::String(static_cast<types::ReceiptType>(r.ReceiptType)),
                   types::String(static_cast<types::OperationType>(r.OperationType)), std::nullopt, r.Message});
  }
  c.JSON(dto::ToJSON(out));
  return {};
}

Reply Api::StatusReset(Context& c) {
  std::lock_guard hold(*lock);
  auto txid = ParseUint(c.FormValue("TXID"), 10, 64);
  if (!txid) return Fail(txid.error(), "invalid TXID field value");
  if (auto r = sdb->SetFullReceiptState2(*txid, db::StatusNew); !r) {
    return Fail(r.error(), "failed to set receipt file status");
  }
  c.OK();
  return {};
}

Reply Api::CountFiles(Context& c) {
  std::lock_guard hold(*lock);
  auto status = ParseUint(c.FormValue("Status"), 10, 31);
  if (!status) return Fail(status.error(), "invalid Status field value");
  auto counts = sdb->CountAllFullReceipt(static_cast<int>(*status));
  if (!counts) return Fail(counts.error(), "failed to list receipt files");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [factory, n] : *counts) out[factory] = n;
  c.JSON(out);
  return {};
}

namespace {

// Reads the stored files of `rows`, all of one terminal id, into a batch.
std::expected<Batch, HTTPError> Gather(Api& api, db::DB& sdb, const std::string& factory,
                                       std::vector<db::FullReceiptFileInfo> rows) {
  Batch b;
  auto tid = codec::NewTerminalIDFromString(rows.front().TerminalID);
  if (!tid) return Fail(tid.error(), "failed to parse TerminalID");
  b.tid = *tid;
  b.items.reserve(rows.size());
  for (const auto& row : rows) {
    auto stored = sdb.GetFullReceipt(factory, row.TerminalID, row.ReceiptSeq);
    if (!stored) return Fail(stored.error(), "failed to get full receipt file");
    if (!stored->File) {
      return Fail(errors::Errorf("full receipt %v of %v is not found", row.ReceiptSeq, row.TerminalID),
                  "failed to get full receipt file");
    }
    auto header = api.parseReceipt(stored->Header);
    if (!header) return Fail(header.error(), "failed to parse short receipt");
    ShortReceiptFile file;
    static_cast<applet0400::ReceiptFile&>(file) = std::move(*header);
    file.File = std::move(stored->Header);
    b.items.emplace_back(std::move(file), std::move(stored->File));
  }
  b.rows = std::move(rows);
  return b;
}

// The delivery of the journal routes: each batch in an exchange of its own, then the outcome of
// every delivered receipt to the drive (with `ack`), the journal and the answer. All exchanges
// come first: a failed one leaves drive and journal as they were, so the POS may repeat the route.
Reply SyncJournal(Api& api, db::DB& sdb, sender::Sender& fileSender, Context& c, const codec::FactoryID& id,
                  std::vector<Batch> batches, bool ack) {
  const std::string factory = FactoryText(id);
  std::vector<Batch*> delivered;
  for (Batch& b : batches) {
    if (TRY(Exchange(api, fileSender, b.tid, b.items, "failed to sync Receipts"))) delivered.push_back(&b);
  }
  SyncLog log;
  if (ack && !delivered.empty()) {
    auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
      // The terminal layer may run this again after a power cycle: each attempt starts clean.
      log = SyncLog{};
      for (Batch* b : delivered) parseSyncItems(sdb, *b, &a, factory, log);
      return {};
    });
    if (!r) return Fail(r.error(), kDriveFailed);
  } else {
    for (Batch* b : delivered) parseSyncItems(sdb, *b, nullptr, factory, log);
  }
  c.JSON(dto::ToJSON(log));
  return {};
}

}  // namespace

Reply Api::SyncFullReceiptFiles(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  auto count = ItemsCountField(c);
  if (!count) return Fail(count.error(), "invalid ItemsCount field value");
  if (*count == 0) {
    c.JSON(dto::ToJSON(SyncLog{}));
    return {};
  }
  if (!fileSender) return Fail(NotConfigured(), "failed to sync Receipts");
  const std::string factory = FactoryText(id);
  auto rows = sdb->ListFullReceipt(factory, db::StatusNew, *count, 0);
  if (!rows) return Fail(rows.error(), "failed to get list of files");
  if (rows->empty()) {
    c.JSON(dto::ToJSON(SyncLog{}));
    return {};
  }
  // One request names one terminal: this batch holds the rows of the first row's terminal id
  // (the list is ordered by terminal id); rows of another one stay new for a later sync.
  const std::string first = rows->front().TerminalID;
  std::erase_if(*rows, [&](const db::FullReceiptFileInfo& r) { return r.TerminalID != first; });
  std::vector<Batch> batches;
  batches.push_back(TRY(Gather(*this, *sdb, factory, std::move(*rows))));
  return SyncJournal(*this, *sdb, *fileSender, c, id, std::move(batches), true);
}

Reply Api::ResendFullReceiptFiles(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  const std::string field = c.FormValue("Numbers");
  std::vector<std::string> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t blank = field.find(' ', at);
    pieces.push_back(field.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  if (pieces.size() > kMaxResendNumbers) {
    return Fail(Validation("Numbers", "max", std::to_string(kMaxResendNumbers)),
                format::Sprintf("values count in Numbers field exceeds %v", kMaxResendNumbers));
  }
  std::set<std::uint64_t> numbers;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.remove_prefix(1);
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.remove_suffix(1);
    if (p.empty()) continue;
    auto n = ParseUint(p, 10, 64);
    if (!n) return Fail(n.error(), format::Sprintf("invalid Number value in #%v line", i + 1));
    numbers.insert(*n);
  }
  const bool ack = AckField(c);
  if (!fileSender) return Fail(NotConfigured(), "failed to sync Receipts");
  const std::string factory = FactoryText(id);
  const std::vector<std::uint64_t> list(numbers.begin(), numbers.end());
  auto rows = sdb->ListFullReceiptWithReceiptSeqList(factory, list);
  if (!rows) return Fail(rows.error(), "failed to get list of files");
  // Every chosen row, whatever its status; one request names one terminal, so the rows of each
  // terminal id of the drive go in an exchange of their own.
  std::map<std::string, std::vector<db::FullReceiptFileInfo>> byTerminal;
  for (auto& r : *rows) byTerminal[r.TerminalID].push_back(std::move(r));
  std::vector<Batch> batches;
  for (auto& [tid, group] : byTerminal) batches.push_back(TRY(Gather(*this, *sdb, factory, std::move(group))));
  return SyncJournal(*this, *sdb, *fileSender, c, id, std::move(batches), ack);
}

Reply Api::SyncReceipts(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  auto count = ItemsCountField(c);
  if (!count) return Fail(count.error(), "invalid ItemsCount field value");
  if (!fileSender) return Fail(NotConfigured(), "failed to sync Receipts");
  codec::TerminalID tid;
  std::vector<sender::ReceiptSyncItem> items;
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    // The terminal layer may run this again after a power cycle: each attempt starts clean.
    items.clear();
    static constexpr std::uint8_t kTags[] = {0x01, 0x06};
    const applet0400::FiscalMemoryInfo info = TRY(a.GetFiscalMemoryInfo(kTags));
    if (!info.TerminalID) return Missing("terminal id");
    if (!info.ReceiptsCount) return Missing("receipts count");
    tid = *info.TerminalID;
    const int n = std::min<int>(*count, *info.ReceiptsCount);
    // The drive counts an index from the receipt file it gave last in this session: 0 is the
    // newest unacknowledged one, 1 each next one after that.
    for (int i = 0; i < n; ++i) {
      auto file = a.GetReceiptFile(static_cast<std::int16_t>(i == 0 ? 0 : 1));
      if (!file.Record) return std::move(file.Record).error();
      ShortReceiptFile f;
      static_cast<applet0400::ReceiptFile&>(f) = std::move(*file.Record);
      f.File = std::move(file.Data);
      items.emplace_back(std::move(f), std::nullopt);
    }
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  if (!TRY(Exchange(*this, *fileSender, tid, items, "failed to sync Receipts"))) {
    c.JSON(dto::ToJSON(SyncLog{}));
    return {};
  }
  return AckOnDrive(c, id, items, [](const sender::ReceiptSyncItem& item, SyncLogItem& li) {
    li.TerminalID = TerminalText(item.Header.TerminalID);
    li.ReceiptSeq = item.Header.ReceiptSeq;
    return item.Header.Index;
  });
}

Reply Api::SyncZReports(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  auto count = ItemsCountField(c);
  if (!count) return Fail(count.error(), "invalid ItemsCount field value", c.FormValue("ItemsCount"));
  if (!fileSender) return Fail(NotConfigured(), "failed to sync ZReports");
  codec::TerminalID tid;
  std::vector<sender::ZReportSyncItem> items;
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    // The terminal layer may run this again after a power cycle: each attempt starts clean.
    items.clear();
    static constexpr std::uint8_t kTags[] = {0x01};
    const applet0400::FiscalMemoryInfo info = TRY(a.GetFiscalMemoryInfo(kTags));
    if (!info.TerminalID) return Missing("terminal id");
    tid = *info.TerminalID;
    const std::vector<std::int16_t> indexes = TRY(a.GetUnackowledgedZReportsIndexes());
    const std::size_t n = std::min<std::size_t>(*count, indexes.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto file = a.GetZReportFile(indexes[i]);
      if (!file.Record) return std::move(file.Record).error();
      ZReportFile f;
      static_cast<applet0400::ZReportFile&>(f) = std::move(*file.Record);
      f.File = std::move(file.Data);
      items.emplace_back(std::move(f));
    }
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  if (!TRY(Exchange(*this, *fileSender, tid, items, "failed to sync ZReports"))) {
    c.JSON(dto::ToJSON(SyncLog{}));
    return {};
  }
  return AckOnDrive(c, id, items, [](const sender::ZReportSyncItem& item, SyncLogItem& li) {
    li.TerminalID = TerminalText(item.File.TerminalID);
    if (item.File.CloseTime) li.CloseTime = DateTime(*item.File.CloseTime);
    return item.File.Index;
  });
}

}  // namespace quorvel::rest
