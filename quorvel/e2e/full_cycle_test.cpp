// The whole receipt and report cycle with the real executables, each a child process: the
// fiscal drive emulator, the operator's test server and the `api` service against both. From
// the POS to the drive, to the operator and back to the drive: unlocking through the
// sync-state page, a Z-report opened, a sale, its refund (checked online) and an advance
// registered, their full receipts and receipt files synchronised, the Z-report closed and
// synchronised; then the drive, the journal and the operator's storage tree are looked into.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "orvane/common/lib/tlv/tlv.h"
#include "quorvel/e2e/fixture_test.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace tlv = ::orvane::common::lib::tlv;

constexpr const char* kTestTerminalID = "ZZ000000000000";

// "ZZ000000000000-0400-0000000000000007.pr5"
std::string StoredName(std::uint64_t seq, const std::string& kind) {
  const std::string n = std::to_string(seq);
  return std::string(kTestTerminalID) + "-0400-" + std::string(16 - n.size(), '0') + n + "." + kind;
}

// Whether `doc` holds the JSON value `v` anywhere in its document.
bool Holds(const Json& doc, const Json& v) {
  if (doc == v) return true;
  if (doc.is_structured()) {
    for (const auto& e : doc) {
      if (Holds(e, v)) return true;
    }
  }
  return false;
}

// The sync log's items must all be acknowledged; their sequence numbers.
std::set<std::uint64_t> AcknowledgedItems(const Answer& a) {
  std::set<std::uint64_t> seqs;
  EXPECT_EQ(a.Status, 200) << a.Body << a.Error;
  const Json log = a.JSON();
  for (const auto& item : log.value("Items", Json::array())) {
    EXPECT_EQ(item.value("StatusText", ""), "Acknowledged") << item.dump();
    seqs.insert(item.value("ReceiptSeq", std::uint64_t{0}));
  }
  return seqs;
}

// "YYYYMMDDhhmmss" of the answer's "YYYY-MM-DD hh:mm:ss".
std::string Compact(const std::string& when) {
  std::string out;
  for (char c : when) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

TEST(E2EFullCycle, PosDriveOperatorAndBack) {
  TempDir dir;
  const fs::path storage = fs::path(dir.Path()) / "storage";
  Emulator emu({"--nvm-size", "32"});  // and "-d 0ms": no delay
  TestServer ts(storage.string());
  ASSERT_FALSE(ts.Address().empty());
  Service svc(dir.Path(), emu.Address(), ts.Address());
  ASSERT_TRUE(svc.Start());
  Client pos = svc.POS();

  // The drive as the service lists it.
  const Json list = pos.Form("/FiscalDrive/List").JSON();
  ASSERT_TRUE(list.is_array() && list.size() == 1) << list.dump();
  const std::string fid = list[0].value("FactoryID", "");
  ASSERT_EQ(fid, emu.FactoryID());
  EXPECT_EQ(pos.Form("/FiscalDrive/Info/" + fid).JSON().value("Locked", false), true);

  // Unlock: the page's next sync-state answer unlocks (no Lock given: unlock).
  const Answer before = ts.Page("/state");
  EXPECT_NE(before.Body.find("LastSyncTime: <nil>"), std::string::npos) << before.Body;
  const Answer set = ts.Page("/state/set?ChangeLockState=true");
  EXPECT_EQ(set.Status, 307) << set.Error;
  const Answer sync = pos.Form("/FiscalDrive/State/Sync/" + fid);
  ASSERT_EQ(sync.Status, 200) << sync.Body << sync.Error;
  EXPECT_EQ(pos.Form("/FiscalDrive/Info/" + fid).JSON().value("Locked", true), false);
  const Answer after = ts.Page("/state");
  EXPECT_NE(after.Body.find(std::string("TerminalID: ") + kTestTerminalID), std::string::npos) << after.Body;
  EXPECT_EQ(after.Body.find("LastSyncTime: <nil>"), std::string::npos);
  EXPECT_NE(after.Body.find("IP-address: 127.0.0.1:"), std::string::npos);

  // The day opens; each operation a second after the one before.
  NextSecond();
  ASSERT_EQ(pos.Form("/FiscalDrive/ZReport/Open/" + fid, {{"DateTime", "now"}}).Status, 200);
  NextSecond();
  ReceiptClock clock(::orvane::common::lib::testenv::Now());

  // A sale, its refund (checked online with the operator) and an advance.
  const auto sale = Register(pos, fid, Receipt(clock.Next(), 5000));
  ASSERT_TRUE(sale.has_value());
  EXPECT_EQ(sale->TerminalID, kTestTerminalID);
  Json refund = Receipt(clock.Next(), 5000);
  refund["Operation"] = 1;
  refund["RefundInfo"] = Json{{"TerminalID", sale->TerminalID},
                              {"ReceiptSeq", sale->ReceiptSeq},
                              {"DateTime", Compact(sale->DateTime)},
                              {"FiscalSign", sale->FiscalSign}};
  const auto refunded = Register(pos, fid, refund);
  ASSERT_TRUE(refunded.has_value());
  Json advance_receipt = Receipt(clock.Next(), 3000);
  advance_receipt["Type"] = 1;
  const auto advance = Register(pos, fid, advance_receipt);
  ASSERT_TRUE(advance.has_value());

  // The full receipts of the sale and the refund: "pr5"; a full receipt's sync acknowledges the
  // receipt on the drive.
  EXPECT_EQ(AcknowledgedItems(pos.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "2"}})),
            (std::set<std::uint64_t>{sale->ReceiptSeq, refunded->ReceiptSeq}));
  // The drive's receipt files still unacknowledged: only the advance's, "sr5".
  EXPECT_EQ(AcknowledgedItems(pos.Form("/DataBase/Files/Sync/Receipts/" + fid, {{"ItemsCount", "10"}})),
            (std::set<std::uint64_t>{advance->ReceiptSeq}));
  // Then the advance's full receipt: "ar5".
  EXPECT_EQ(AcknowledgedItems(pos.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "10"}})),
            (std::set<std::uint64_t>{advance->ReceiptSeq}));

  // The day closes after the last receipt; its Z-report goes to the operator: "zr5".
  const std::string closing = clock.Next();
  while (TimeText(::orvane::common::lib::testenv::Now()) < closing) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Answer closed = pos.Form("/FiscalDrive/ZReport/Close/" + fid, {{"DateTime", closing}});
  ASSERT_EQ(closed.Status, 200) << closed.Body << closed.Error;
  const Answer zr = pos.Form("/DataBase/Files/Sync/ZReports/" + fid, {{"ItemsCount", "10"}});
  ASSERT_EQ(zr.Status, 200) << zr.Body;
  const Json zlog = zr.JSON();
  ASSERT_EQ(zlog.value("Items", Json::array()).size(), 1u) << zr.Body;
  EXPECT_EQ(zlog["Items"][0].value("StatusText", ""), "Acknowledged") << zr.Body;

  // The drive: nothing left unacknowledged.
  const Json memory = pos.Form("/FiscalDrive/FiscalMemory/Info/" + fid, {{"Tags", "6"}}).JSON();
  EXPECT_EQ(memory.value("ReceiptsCount", -1), 0) << memory.dump();
  const Answer indexes = pos.Form("/FiscalDrive/ZReport/UnackowledgedIndexes/" + fid);
  EXPECT_EQ(indexes.JSON(), Json::array()) << indexes.Body;

  // The journal: the three full receipts acknowledged.
  {
    Journal journal(svc.DBPath());
    const auto rows = journal.Query("SELECT receipt_seq, status FROM full_receipt ORDER BY receipt_seq");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_EQ(row[1], "2") << "receipt " << row[0];
  }

  // The storage tree: storage/Y/M/D/h/m/ZZ000000000000/, a document and a device file each.
  const auto stored = StoredFiles(storage);
  struct Want {
    std::uint64_t seq;
    std::string kind;
  };
  std::vector<Want> want = {{sale->ReceiptSeq, "pr5"},
                            {refunded->ReceiptSeq, "pr5"},
                            {advance->ReceiptSeq, "sr5"},
                            {advance->ReceiptSeq, "ar5"}};
  // The Z-report's name carries its own number: find it by its kind.
  std::string zname;
  for (const auto& [name, _] : stored) {
    if (name.ends_with(".zr5")) zname = name;
  }
  EXPECT_FALSE(zname.empty()) << "no Z-report stored";
  EXPECT_EQ(stored.size(), 2 * (want.size() + 1));
  for (const Want& w : want) {
    const std::string name = StoredName(w.seq, w.kind);
    SCOPED_TRACE(name);
    ASSERT_TRUE(stored.contains(name) && stored.contains(name + ".json"));
    const fs::path path = stored.at(name);
    // storage/YYYY/MM/DD/hh/mm/ZZ000000000000/name
    const fs::path rel = fs::relative(path, storage);
    EXPECT_EQ(std::distance(rel.begin(), rel.end()), 7);
    EXPECT_EQ(path.parent_path().filename(), kTestTerminalID);
    const Json doc = Json::parse(Slurp(stored.at(name + ".json")), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_TRUE(Holds(doc, kTestTerminalID)) << doc.dump();
    EXPECT_TRUE(Holds(doc, w.seq) || Holds(doc, std::to_string(w.seq))) << doc.dump();
    const std::string file = Slurp(path);
    EXPECT_TRUE(tlv::Decode(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size())).has_value());
  }
  if (!zname.empty()) {
    const Json doc = Json::parse(Slurp(stored.at(zname + ".json")), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_TRUE(Holds(doc, kTestTerminalID)) << doc.dump();
  }
  EXPECT_TRUE(FilesBelow(storage / "errors").empty());

  // All three end cleanly.
  ts.Proc().Signal(SIGINT);
  const int ts_status = ts.Proc().Wait();
  EXPECT_TRUE(WIFEXITED(ts_status) && WEXITSTATUS(ts_status) == 0) << ts_status << ts.Proc().Output();
  const int api_status = svc.Kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(api_status) ? WEXITSTATUS(api_status) == 0 : WTERMSIG(api_status) == SIGTERM) << api_status;
  emu.Proc().Signal(SIGTERM);
  const int emu_status = emu.Proc().Wait();
  EXPECT_TRUE(WIFEXITED(emu_status) ? WEXITSTATUS(emu_status) == 0 : WTERMSIG(emu_status) == SIGTERM) << emu_status;
  const std::string out = ts.Proc().Output();
  EXPECT_EQ(out.find("level=error"), std::string::npos) << out;
  EXPECT_EQ(out.find("level=fatal"), std::string::npos) << out;
}

}  // namespace
}  // namespace quorvel::e2e
