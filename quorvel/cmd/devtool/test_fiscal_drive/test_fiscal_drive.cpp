#include "quorvel/cmd/devtool/test_fiscal_drive/test_fiscal_drive.h"

#include <memory>
#include <thread>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/common/lib/seeded/seeded.h"
#include "orvane/test-server/service/key_service.h"
#include "quorvel/cmd/command/command.h"
#include "quorvel/cmd/devtool/options.h"

namespace quorvel::cmd::devtool::test_fiscal_drive {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;
namespace codec = ::orvane::common::lib::codec;
namespace bcd = ::orvane::common::lib::bcd;
namespace seeded = ::orvane::common::lib::seeded;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace sc = ::orvane::common::lib::smartcard;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kChallengeTags[] = {3, 4};     // TerminalID, SyncChallenge
constexpr std::uint8_t kCountTags[] = {1, 6};         // TerminalID, ReceiptsCount
constexpr std::uint64_t kMaxSeq = 9999999999999999;  // 16 digits

void Put(std::FILE* out, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

struct ReceiptCount {
  codec::TerminalID TerminalID;
  std::int16_t Count;
};

errors::Result<ReceiptCount> ReadCount(applet0400::Applet& a) {
  const auto fm = TRY(a.GetFiscalMemoryInfo(kCountTags));
  if (!fm.TerminalID) return drivetool::MissingField("fiscal memory info", "TerminalID");
  if (!fm.ReceiptsCount) return drivetool::MissingField("fiscal memory info", "ReceiptsCount");
  return ReceiptCount{*fm.TerminalID, *fm.ReceiptsCount};
}

struct receiptFile {
  std::uint64_t seq = 0;
  std::optional<std::int16_t> index;
  Bytes ack;
};

struct zreportFile {
  std::chrono::sys_seconds seq{};
  std::optional<std::int16_t> index;
  Bytes ack;
};

}  // namespace

receipt20::Receipt MakeReceipt(std::chrono::sys_seconds t) {
  receipt20::Receipt r;
  r.ReceivedCash = (seeded::Uniform(9) + 1) * 1000;
  r.ReceivedCard = (seeded::Uniform(9) + 1) * 1000;
  r.Time = t;
  r.Type = receipt20::ReceiptType::Purchase;
  r.Operation = receipt20::OperationType::Sale;
  receipt20::ReceiptItem item;
  item.Name = "Test";
  item.Units = 1;
  item.Price = r.ReceivedCash + r.ReceivedCard;
  item.VATPercent = 12;
  item.VAT = (seeded::Uniform(9) + 1) * 100;
  item.Amount = 1000;
  r.Items.push_back(std::move(item));
  return r;
}

void Soak::Wait() const {
  if (o_.Wait.count() > 0) std::this_thread::sleep_for(o_.Wait);
}

errors::Result<void> Soak::Guard(applet0400::Applet& a, drivetool::Stop& stop, std::string* block) {
  const auto info = TRY(drivetool::PrintInfo(a));
  if (!info.Record.TerminalID || info.Record.TerminalID->String() != kTestTerminalID) {
    return stop.Fatal(errors::Errorf("only test fiscal drive can be tested"));
  }
  if (block != nullptr) *block = info.Block;
  return {};
}

errors::Result<Bytes> Soak::DriveKey(applet0400::Applet& a) {
  const Bytes pub = TRY(a.DumpPublicKey());
  auto key = TRY(keys_.GenerateDHKey(format::Sprintf("%x", pub), "0000"));
  return std::move(key.DHkey);
}

errors::Result<void> Soak::AckAllReceipts(applet0400::Applet& a, bool strict, drivetool::Stop& stop) {
  const Bytes key = TRY(DriveKey(a));
  for (int pass = 0; pass < kMaxReceiptPasses; ++pass) {
    const ReceiptCount stored = TRY(ReadCount(a));
    if (stored.Count == 0) return {};
    logger::Infof("getting receipt files ...");
    std::vector<receiptFile> files;
    const int n = std::min<int>(stored.Count, kReceiptBatch);
    for (int i = 0; i < n; ++i) {
      // The drive counts a file index from the file it gave last: 0 is that file (or, after a
      // select or a registration, the newest), 1 the next unacknowledged one before it. So 0,
      // then 1 for every further file, walks the stored receipts one by one.
      auto file = a.GetReceiptFile(i == 0 ? 0 : 1);
      if (!file.Record) return file.Record.error();
      files.push_back({file.Record->ReceiptSeq, file.Record->Index, {}});
    }
    logger::Infof("making ack files ...");
    for (auto& f : files) {
      if (f.seq > kMaxSeq) return errors::Errorf("bad receipt seq value %v", f.seq);
      const bcd::BCD8 seq = bcd::NewBCD8fromLong(f.seq);
      f.ack = TRY(codec::MakeServerAckMessageReceipt0400(key, stored.TerminalID, seq, /*change_lock_state=*/true,
                                                         /*lock=*/false, o_.DoFix, o_.Now()));
    }
    logger::Infof("acking ...");
    for (const auto& f : files) {
      const std::int16_t before = TRY(ReadCount(a)).Count;
      TRY(a.AckFast(f.ack, f.index));
      const std::int16_t after = TRY(ReadCount(a)).Count;
      const auto less = static_cast<std::int16_t>(before - 1);
      if (after != less && (strict || after != before)) {
        return stop.Exit(errors::Errorf("countBeforeAck = %v, countAfterAck = %v", before, after), 2);
      }
      if (o_.TestRepeatAck) {
        TRY(a.AckFast(f.ack, f.index));
        const std::int16_t again = TRY(ReadCount(a)).Count;
        if (again != after) {
          return stop.Exit(errors::Errorf("countAfter2ndAck = %v, countAfterAck = %v", again, after), 2);
        }
      }
    }
  }
  return stop.Fatal(errors::Errorf("receipts still stored after %v passes", kMaxReceiptPasses));
}

errors::Result<void> Soak::AckZReports(applet0400::Applet& a, std::span<const std::uint8_t> key,
                                       const std::vector<std::int16_t>& indexes) {
  logger::Infof("getting zreport files ...");
  std::vector<zreportFile> files;
  std::optional<codec::TerminalID> tid;
  for (std::int16_t i : indexes) {
    auto file = a.GetZReportFile(i);
    if (!file.Record) return file.Record.error();
    if (!file.Record->CloseTime) return drivetool::MissingField("zreport file", "CloseTime");
    Put(out_, "  " + timetext::Long(*file.Record->CloseTime) + "\n");
    files.push_back({*file.Record->CloseTime, file.Record->Index, {}});
    tid = file.Record->TerminalID;
  }
  if (files.empty()) return {};
  if (!tid) return drivetool::MissingField("zreport file", "TerminalID");
  logger::Infof("making ack files ...");
  for (auto& f : files) {
    const bcd::PackedTime packed = bcd::PackTime(f.seq);
    Put(out_, format::Sprintf("  %x\n", packed));
    f.ack = TRY(codec::MakeServerAckMessageZReport0400(key, *tid, packed, /*change_lock_state=*/true, /*lock=*/false,
                                                       o_.Now()));
  }
  logger::Infof("acking ...");
  for (const auto& f : files) TRY(a.AckFast(f.ack, f.index));
  return {};
}

errors::Result<void> Soak::SendAllZReports(applet0400::Applet& a, drivetool::Stop& stop) {
  const Bytes key = TRY(DriveKey(a));
  for (int pass = 0; pass < kMaxZReportPasses; ++pass) {
    logger::Infof("getting unack zreport indexes ...");
    const auto indexes = TRY(a.GetUnackowledgedZReportsIndexes());
    if (indexes.empty()) return {};
    TRY(AckZReports(a, key, indexes));
  }
  return stop.Fatal(errors::Errorf("zreports still unacknowledged after %v passes", kMaxZReportPasses));
}

errors::Result<void> Soak::SyncWith(applet0400::Applet& a, bool change_lock_state, bool shrink, const char* log) {
  const auto info = TRY(a.GetInfo(kChallengeTags));
  if (!info.TerminalID) return drivetool::MissingField("info", "TerminalID");
  const Bytes key = TRY(DriveKey(a));
  const Bytes sync = TRY(codec::MakeServerSyncState0400(key, *info.TerminalID, info.SyncChallenge, change_lock_state,
                                                        /*lock=*/false, shrink, /*update_time=*/true,
                                                        /*pos_unlock=*/false, /*fix=*/false,
                                                        /*maintenance=*/false, o_.Now()));
  logger::Infof("%v", log);
  return a.Sync(sync);
}

errors::Result<void> Soak::OpenZReport(applet0400::Applet& a) {
  logger::Infof("opening zreport ...");
  if (auto opened = a.OpenZReport(o_.Now()); !opened) {
    logger::Warn(opened.error());
    return opened.error();
  }
  logger::Infof("getting zreport info ...");
  auto z = a.GetZReportInfo(0, {});
  if (!z) {
    logger::Warn(z.error());
    return z.error();
  }
  columns_.Add(drivetool::Block(*z));
  return {};
}

errors::Result<void> Soak::React(applet0400::Applet& a, const errors::Error& refusal, drivetool::Stop& stop) {
  std::shared_ptr<const applet0400::SWError> sw;
  if (!errors::As(refusal, sw)) return refusal;
  switch (static_cast<std::uint16_t>(sw->SW)) {
    case 0x6F00:
      (void)drivetool::PrintFiscalMemoryInfo(a);
      return refusal;
    case 0x9021:
    case 0x9023:
      return OpenZReport(a);
    case 0x9090:
      logger::Infof("getting challange ...");
      return SyncWith(a, /*change_lock_state=*/true, /*shrink=*/false, "unlocking ...");
    case 0x90F1:
    case 0x90FF:
      return AckAllReceipts(a, /*strict=*/true, stop);
    default:
      return refusal;
  }
}

errors::Result<bool> Soak::SetUp(sc::Card& card, std::uint16_t version, drivetool::Stop& stop) {
  TRY(drivetool::CheckVersion(version, stop));
  auto a = drivetool::OpenApplet(card);
  TRY(Guard(a, stop, nullptr));
  if (o_.SendAllReceipts) {
    TRY(AckAllReceipts(a, /*strict=*/false, stop));
    return true;
  }
  if (o_.SendAllZReports) {
    TRY(SendAllZReports(a, stop));
    return true;
  }
  if (o_.ShrinkZReport || o_.Unlock) {
    logger::Infof("getting challange ...");
    if (o_.ShrinkZReport) {
      TRY(SyncWith(a, /*change_lock_state=*/false, /*shrink=*/true, "shrinking ..."));
      logger::Infof("getting info ...");
      columns_.Add(TRY(drivetool::PrintFiscalMemoryInfo(a)).Block);
    } else {
      TRY(SyncWith(a, /*change_lock_state=*/true, /*shrink=*/true, "unlocking ..."));
      logger::Infof("getting info ...");
      if (auto info = a.GetInfo({}); info) {
        columns_.Add(drivetool::Block(*info));
      } else {
        logger::Warn(info.error());
      }
    }
    Print();
    return true;
  }
  if (o_.Info) {
    columns_.Add(TRY(drivetool::PrintInfo(a)).Block);
    columns_.Add(TRY(drivetool::PrintFiscalMemoryInfo(a)).Block);
    Print();
    return true;
  }
  return false;
}

errors::Result<void> Soak::Attempt(sc::Card& card, drivetool::Stop& stop) {
  auto a = drivetool::OpenApplet(card);
  std::string infoBlock;
  TRY(Guard(a, stop, &infoBlock));
  columns_.Add(std::move(infoBlock));
  logger::Infof("getting info ...");
  columns_.Add(TRY(drivetool::PrintFiscalMemoryInfo(a)).Block);
  Print();

  const auto encoded = receipt20::EncodeReceipt(MakeReceipt(std::chrono::floor<std::chrono::seconds>(o_.Now())));
  if (!encoded) return stop.Fatal(errors::Errorf("failed ebncode receipt: %v", encoded.error()));

  logger::Infof("getting zreport info ...");
  if (auto z = a.GetZReportInfo(0, {}); z) {
    columns_.Add(drivetool::Block(*z));
  } else {
    logger::Warn(z.error());
  }
  logger::Infof("registering receipt ...");
  auto signed_ = a.RegisterReceipt(encoded->TotalBlock);
  if (!signed_.Record) {
    logger::Warn(signed_.Record.error());
    return React(a, signed_.Record.error(), stop);
  }
  columns_.Add(drivetool::Block(*signed_.Record));
  columns_.Add(TRY(drivetool::PrintFiscalMemoryInfo(a)).Block);
  logger::Infof("getting receipt info ...");
  auto info = a.GetReceiptInfo(0, {});
  if (!info) {
    logger::Warn(info.error());
    return info.error();
  }
  columns_.Add(drivetool::Block(*info));

  if (++receipts_ < o_.ReopenAfter) {
    Print();
    return {};
  }
  receipts_ = 0;
  logger::Infof("closeing zreport ...");
  Wait();
  if (auto closed = a.CloseZReport(o_.Now()); !closed) {
    logger::Warn(closed.error());
    return closed.error();
  }
  logger::Infof("getting zreport info ...");
  auto z = a.GetZReportInfo(0, {});
  if (!z) {
    logger::Warn(z.error());
    return z.error();
  }
  columns_.Add(drivetool::Block(*z));

  if (++closed_ < o_.AckAfter) return {};
  closed_ = 0;
  const Bytes key = TRY(DriveKey(a));
  logger::Infof("getting unack zreport indexes ...");
  const auto indexes = TRY(a.GetUnackowledgedZReportsIndexes());
  return AckZReports(a, key, indexes);
}

errors::Result<void> Run(const Options& o, std::FILE* out) {
  if (o.TryRegisterReceipts < 1) return errors::Errorf("bad try-register-receipts value");
  if (o.FactoryID.empty()) return errors::Errorf("%s", kBadFactoryID);
  const codec::FactoryID id = TRY(drivetool::StartUp(o));

  ::orvane::test_server::service::KeyService keys;
  Soak soak(o, keys, out);
  bool handled = false;
  TRY(drivetool::Execute(id, [&](sc::Card& card, std::uint16_t version, drivetool::Stop& stop) -> errors::Result<> {
    handled = TRY(soak.SetUp(card, version, stop));
    return {};
  }));
  if (handled) return {};
  for (int i = 0; i < o.TryRegisterReceipts; ++i) {
    if (o.Wait.count() > 0) std::this_thread::sleep_for(o.Wait);
    TRY(drivetool::Execute(id, [&](sc::Card& card, std::uint16_t, drivetool::Stop& stop) {
      return soak.Attempt(card, stop);
    }));
  }
  soak.Blocks().Print(out);
  return {};
}

void Add(CLI::App* devtool) {
  CLI::App* app = command::Add(devtool, "test-fiscal-drive", "Test Connected Fiscal Drive", {"tfd"});
  app->group("");  // hidden
  command::AcceptAnyArguments(app);
  auto o = std::make_shared<Options>();
  app->add_option("-c,--try-register-receipts", o->TryRegisterReceipts, "Try register receipts to test purposes")
      ->capture_default_str();
  app->add_option("-z,--reopen-zreport-after-n-receipts", o->ReopenAfter, "Reopen zreport after N registered receipts")
      ->capture_default_str();
  app->add_option("-a,--ack-zreport-after-n-closed-zreports", o->AckAfter, "ack zreport after N closed zreports")
      ->capture_default_str();
  AddFactoryID(app, &o->FactoryID);
  AddSmartCardAPI(app, &o->SmartCardAPI);
  AddEmulatorAddress(app, &o->EmulatorAddress);
  AddLogLevel(app, &o->LogLevel);
  app->add_flag("--send-all-receipts", o->SendAllReceipts, "Send all receipts and quit");
  app->add_flag("--send-all-zreports", o->SendAllZReports, "Send all zreports and quit");
  app->add_flag("--info", o->Info, "Get info and quit");
  app->add_flag("--unlock", o->Unlock, "Unlock and quit");
  app->add_flag("--shrink-zreport", o->ShrinkZReport, "Shrink zreports and quit");
  app->add_flag("--test-repeat-ack", o->TestRepeatAck, "Repeat the same ack and check receipts count");
  app->add_flag("--do-fix", o->DoFix, "Send fix command in ack");
  command::SetRun(app, [o]() -> errors::Result<void> { return Run(*o); });
}

}  // namespace quorvel::cmd::devtool::test_fiscal_drive
