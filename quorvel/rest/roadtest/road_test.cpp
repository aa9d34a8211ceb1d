// The receipt road, the journal and sync routes and the challenge signing, in this process:
// the routes of `Api` over the real journal, the real exchange client and the test operator,
// the drive being the emulator command.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "orvane/common/lib/applet/applet0400/logmask/logmask.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "quorvel/db/db.h"
#include "quorvel/qrcode/qrcode.h"
#include "quorvel/qrcode/render.h"
#include "quorvel/rest/api.h"
#include "quorvel/rest/roadtest/road_fixture_test.h"
#include "quorvel/rest/roadtest/road_flow_test.h"
#include "quorvel/rest/router.h"
#include "quorvel/rest/server.h"
#include "quorvel/sender/fakeoperator/fakeoperator.h"
#include "quorvel/sender/sender.h"
#include "quorvel/smartcard/relay/frame.h"
#include "quorvel/terminal/terminal.h"
#include "quorvel/usbcontrol/usbcontrol.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::rest::roadtest {
namespace {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace logmask = ::orvane::common::lib::applet::applet0400::logmask;
namespace logtest = ::orvane::common::lib::logger::logtest;
using road::Json;
using Bytes = std::vector<std::uint8_t>;
using sender::fakeoperator::Received;
using sender::fakeoperator::Reply;

constexpr const char* kURL = "https://check.example/?t={terminalID}&r={receiptSeq}&c={code}&s={sign}";

// The service in this process with the test operator at `address` (none: no server configured).
class LocalService {
 public:
  // `qr`: the QR generator (none: png images of 100 pixels of kURL).
  explicit LocalService(const std::string& emulator, std::vector<std::string> addresses, db::Options o = {},
                        std::shared_ptr<qrcode::Generator> qr = nullptr) {
    terminal::EmulatorAddress = emulator;
    terminal::AcceptUnknownJavacard = true;
    auto d = db::New(dir_.Path() + "/db", "", std::move(o));
    EXPECT_TRUE(d.has_value());
    db_ = std::shared_ptr<db::DB>(std::move(*d));
    sender::Settings s;
    s.Info = std::make_shared<const ::orvane::gw::message::message6::SenderInfo>(
        ::orvane::gw::message::message6::SenderInfo{"Quorvel", "test", "0"});
    s.Addresses = std::make_shared<const std::vector<std::string>>(std::move(addresses));
    s.ReadWriteTimeout = std::chrono::seconds(10);
    if (!qr) {
      auto made = qrcode::NewGenerator(true, kURL, "png", 100, "");
      EXPECT_TRUE(made.has_value());
      qr = std::move(*made);
    }
    api_ = std::make_unique<Api>(db_, std::make_shared<sender::TCPSender>(s), std::make_shared<sender::TCPSender>(s),
                                 std::move(qr));
    Router router;
    RegisterRoutes(router, *api_);
    server_ = std::make_unique<Server>(std::move(router), ServerOptions{});
    auto l = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LocalService() {
    server_->Stop();
    thread_.join();
  }
  road::Pos Pos() const { return road::Pos(server_->Port()); }
  db::DB& DB() { return *db_; }
  const std::string& Dir() const { return dir_.Path(); }

 private:
  road::TempDir dir_;
  std::shared_ptr<db::DB> db_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// An operator that answers like the test operator, unless `override` says otherwise.
struct Operator {
  Operator() {
    auto o = sender::fakeoperator::Operator::New();
    EXPECT_TRUE(o.has_value());
    op = std::move(*o);
    auto s = sender::fakeoperator::Server::Start([this](const Received& r) {
      if (override) {
        if (auto rep = override(r)) return *rep;
      }
      return op->Handle(r);
    });
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
  }
  std::unique_ptr<sender::fakeoperator::Operator> op;
  std::function<std::optional<Reply>(const Received&)> override;
  std::unique_ptr<sender::fakeoperator::Server> server;
};

std::string FactoryID(road::Pos& pos) {
  auto list = pos.Form("/FiscalDrive/List");
  EXPECT_EQ(list.Status, 200) << list.Body.dump();
  return list.Body.is_array() && !list.Body.empty() ? list.Body[0].value("FactoryID", "") : "";
}

// Unlocks the drive, opens a Z-report and registers `n` receipts; returns their sequence numbers.
std::vector<std::uint64_t> Prepare(road::Pos& pos, const std::string& fid, int n) {
  EXPECT_EQ(pos.Form("/FiscalDrive/State/Sync/" + fid).Status, 200);
  const std::time_t now = ::orvane::common::lib::testenv::Now();
  EXPECT_EQ(pos.Form("/FiscalDrive/ZReport/Open/" + fid, {{"DateTime", road::TimeText(now + 1)}}).Status, 200);
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < n; ++i) {
    auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, road::Receipt(road::TimeText(now + 2 + i), 1000 + i, "Tea"));
    EXPECT_EQ(t.Status, 200) << t.Body.dump();
    auto r = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", t.Body.dump()}});
    EXPECT_EQ(r.Status, 200) << r.Body.dump();
    seqs.push_back(r.Body.value("ReceiptSeq", std::uint64_t{0}));
  }
  return seqs;
}

TEST(RestRoad, WholeRoadInProcess) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  road::WalkTheRoad(pos, *op.op, svc.Dir());
}

// A plain connection of its own to the journal file: rows joined by '\n', columns by '|'.
class Raw {
 public:
  explicit Raw(const std::string& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK); }
  ~Raw() { sqlite3_close(db_); }
  std::string Query(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += "\n";
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        out += (i > 0 ? "|" : "") + std::string(t == nullptr ? "NULL" : t);
      }
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

int CountCommit(void* n) {
  ++*static_cast<std::atomic<int>*>(n);
  return 0;
}

// A registered receipt costs the journal two commits, one per request; a full receipt that
// cannot be stored leaves the drive's answer in the journal row and no full receipt.
TEST(RestRoad, TwoCommitsPerReceiptAndAFailedStoreKeepsTheAnswer) {
  road::Emulator emu;
  Operator op;
  std::atomic<int> commits{0};
  std::atomic<bool> refuse{false};
  db::Options o;
  o.opened = [&commits](sqlite3* d) { sqlite3_commit_hook(d, CountCommit, &commits); };
  o.fault = [&refuse](std::string_view step) {
    return refuse && step == "failed to insert to full_receipt" ? SQLITE_FULL : 0;
  };
  LocalService svc(emu.Address(), {op.server->Address()}, std::move(o));
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  Prepare(pos, fid, 1);
  const std::time_t now = ::orvane::common::lib::testenv::Now();
  for (int i = 0; i < 3; ++i) {
    commits = 0;
    auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid,
                          road::Receipt(road::TimeText(now + 10 + i), 2000 + i, "Tea"));
    ASSERT_EQ(t.Status, 200) << t.Body.dump();
    auto r = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", t.Body.dump()}});
    ASSERT_EQ(r.Status, 200) << r.Body.dump();
    EXPECT_EQ(commits, 2) << "receipt " << i;
  }
  Raw raw(svc.Dir() + "/db/zorb.db");
  const std::string before = raw.Query("SELECT count(*) FROM full_receipt");
  auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, road::Receipt(road::TimeText(now + 20), 3000, "Tea"));
  ASSERT_EQ(t.Status, 200) << t.Body.dump();
  refuse = true;
  auto r = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", t.Body.dump()}});
  refuse = false;
  EXPECT_EQ(r.Status, 500) << r.Body.dump();
  EXPECT_EQ(r.Body["CallLog"].back().value("Message", ""), "failed to update receipt log") << r.Body.dump();
  const std::string txid = t.Body.dump();
  EXPECT_EQ(raw.Query("SELECT length(fiscal_sign_info) > 0, terminal_id IS NOT NULL, receipt_seq IS NOT NULL, status "
                      "FROM receipt_register_log WHERE id = " + txid),
            "1|1|1|0");
  EXPECT_EQ(raw.Query("SELECT count(*) FROM full_receipt WHERE id = " + txid), "0");
  EXPECT_EQ(raw.Query("SELECT count(*) FROM full_receipt"), before);
  // Sent again, the drive answers from the receipt it stored and the road completes.
  auto again = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", txid}});
  EXPECT_EQ(again.Status, 200) << again.Body.dump();
  EXPECT_EQ(raw.Query("SELECT status FROM receipt_register_log WHERE id = " + txid), "1");
  EXPECT_EQ(raw.Query("SELECT count(*) FROM full_receipt WHERE id = " + txid), "1");
}

TEST(RestRoad, WithoutOperatorAddressSyncAndRefundCheckAnswer503) {
  road::Emulator emu;
  Operator op;  // only to unlock the drive through a second service
  std::string fid;
  {
    LocalService unlocker(emu.Address(), {op.server->Address()});
    road::Pos pos = unlocker.Pos();
    fid = FactoryID(pos);
    Prepare(pos, fid, 1);
  }
  LocalService svc(emu.Address(), {});
  road::Pos pos = svc.Pos();
  // The drive holds one receipt to deliver.
  auto a = pos.Form("/DataBase/Files/Sync/Receipts/" + fid, {{"ItemsCount", "5"}});
  EXPECT_EQ(a.Status, 503) << a.Body.dump();
  EXPECT_EQ(a.Body.value("Reason", ""), "server address list is empty");
  // Nothing to deliver is no failure: no closed Z-report, and this service's journal is empty.
  EXPECT_EQ(pos.Form("/DataBase/Files/Sync/ZReports/" + fid, {{"ItemsCount", "5"}}).Body, Json::object());
  EXPECT_EQ(pos.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "5"}}).Body, Json::object());

  Json refund = road::Receipt(road::TimeText(::orvane::common::lib::testenv::Now() + 30), 1000, "Tea");
  refund["Operation"] = 1;
  refund["RefundInfo"] = Json{{"TerminalID", "AB123456789012"},
                              {"ReceiptSeq", 1},
                              {"DateTime", "20250305090052"},
                              {"FiscalSign", "123456789012"}};
  auto r = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, refund);
  EXPECT_EQ(r.Status, 503) << r.Body.dump();
  EXPECT_EQ(r.Body.value("Reason", ""), "server address list is empty");
}

TEST(RestRoad, RefundOfAPurchaseIsCheckedWithTheOperator) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  ASSERT_EQ(pos.Form("/FiscalDrive/State/Sync/" + fid).Status, 200);
  const std::time_t now = ::orvane::common::lib::testenv::Now();
  ASSERT_EQ(pos.Form("/FiscalDrive/ZReport/Open/" + fid, {{"DateTime", road::TimeText(now + 1)}}).Status, 200);
  Json sale = road::Receipt(road::TimeText(now + 2), 1000, "Tea");
  auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, sale);
  auto s = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", t.Body.dump()}});
  ASSERT_EQ(s.Status, 200) << s.Body.dump();
  std::tm tm{};
  const std::string when = s.Body.value("DateTime", "");
  ::strptime(when.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  char compact[16];
  std::strftime(compact, sizeof compact, "%Y%m%d%H%M%S", &tm);

  Json refund = road::Receipt(road::TimeText(now + 3), 1000, "Tea");
  refund["Operation"] = 1;
  refund["RefundInfo"] = Json{{"TerminalID", s.Body["TerminalID"]},
                              {"ReceiptSeq", s.Body["ReceiptSeq"]},
                              {"DateTime", compact},
                              {"FiscalSign", s.Body["FiscalSign"]}};
  auto ok = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, refund);
  EXPECT_EQ(ok.Status, 200) << ok.Body.dump();

  refund["RefundInfo"]["FiscalSign"] = "000000000000";
  auto bad = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, refund);
  EXPECT_EQ(bad.Status, 500) << bad.Body.dump();
  EXPECT_EQ(bad.Body.value("Reason", ""), "invalid RefundInfo");
}

// The drive counts a receipt file's index from the file it gave last in the session: one sync
// of six stored receipts delivers each of them once, in the drive's order.
TEST(RestRoad, SyncOfManyReceiptFilesDeliversEachOnce) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  ASSERT_EQ(pos.Form("/FiscalDrive/State/Sync/" + fid).Status, 200);
  const std::time_t now = ::orvane::common::lib::testenv::Now();
  ASSERT_EQ(pos.Form("/FiscalDrive/ZReport/Open/" + fid, {{"DateTime", road::TimeText(now + 1)}}).Status, 200);
  std::set<std::uint64_t> registered;
  for (int i = 0; i < 6; ++i) {
    auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid,
                          road::Receipt(road::TimeText(now + 2 + i), 1000 + static_cast<std::uint64_t>(i), "Tea"));
    ASSERT_EQ(t.Status, 200) << t.Body.dump();
    auto s = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", t.Body.dump()}});
    ASSERT_EQ(s.Status, 200) << s.Body.dump();
    registered.insert(s.Body.value("ReceiptSeq", std::uint64_t{0}));
  }
  ASSERT_EQ(road::ReceiptsCount(pos, fid), 6);
  auto files = pos.Form("/DataBase/Files/Sync/Receipts/" + fid, {{"ItemsCount", "10"}});
  ASSERT_EQ(files.Status, 200) << files.Body.dump();
  EXPECT_EQ(files.Body.value("SuccessfulsCount", 0), 6) << files.Body.dump();
  std::set<std::uint64_t> delivered;
  for (const auto& item : files.Body["Items"]) {
    EXPECT_EQ(item.value("StatusText", ""), "Acknowledged") << item.dump();
    delivered.insert(item.value("ReceiptSeq", std::uint64_t{0}));
  }
  EXPECT_EQ(delivered, registered);
  EXPECT_EQ(road::ReceiptsCount(pos, fid), 0);
}

TEST(RestRoad, OperatorStatusTwoTouchesNeitherDriveNorJournal) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  Prepare(pos, fid, 1);
  op.override = [](const Received& r) -> std::optional<Reply> { return Reply::Status(2, r.Request.Files.size()); };
  auto a = pos.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "5"}});
  EXPECT_EQ(a.Status, 500) << a.Body.dump();
  EXPECT_EQ(a.Body.value("Reason", ""), "Retry sync after some time");
  EXPECT_EQ(road::ReceiptsCount(pos, fid), 1);
  EXPECT_EQ(pos.Form("/DataBase/Files/Count", {{"Status", "0"}}).Body.value(fid, 0), 1);
}

TEST(RestRoad, ItemOutcomesGoToAnswerAndJournal) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  const auto seqs = Prepare(pos, fid, 3);
  // Accepted, failed with a reason, of an unknown status.
  op.override = [](const Received& r) -> std::optional<Reply> {
    if (r.Request.Files.size() != 3) return std::nullopt;
    Reply rep = Reply::Status(0, 0);
    rep.Response.AckFiles = {{.Status = 0}, {.Status = 2, .Header = {'a', 'b', 'c'}}, {.Status = 9}};
    return rep;
  };
  auto a = pos.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "10"}});
  ASSERT_EQ(a.Status, 200) << a.Body.dump();
  EXPECT_EQ(a.Body.value("SuccessfulsCount", 0), 1);
  EXPECT_EQ(a.Body.value("FailsCount", 0), 2);
  const Json& items = a.Body["Items"];
  ASSERT_EQ(items.size(), 3u);
  // The acknowledgement body was empty: the drive refuses it, the operator still accepted it.
  EXPECT_TRUE(items[0].value("StatusText", "").starts_with("Failed to acknowledge: ")) << items[0].dump();
  EXPECT_FALSE(items[0].contains("Status"));
  EXPECT_EQ(items[1].value("StatusText", ""),
            "Sync item error, ask technical support, error reason is in trace file: abc");
  EXPECT_EQ(items[1].value("Status", 0), 2);
  EXPECT_EQ(items[2].value("StatusText", ""), "Unknown error");
  auto sent = pos.Form("/DataBase/Files/List/" + fid + "/10/0", {{"Status", "1"}});
  ASSERT_EQ(sent.Body.size(), 1u);
  EXPECT_EQ(sent.Body[0].value("ReceiptSeq", std::uint64_t{0}), seqs[0]);
  auto error = pos.Form("/DataBase/Files/List/" + fid + "/10/0", {{"Status", "4"}});
  ASSERT_EQ(error.Body.size(), 1u);
  EXPECT_EQ(error.Body[0].value("Message", ""), "abc");
  auto rejected = pos.Form("/DataBase/Files/List/" + fid + "/10/0", {{"Status", "3"}});
  ASSERT_EQ(rejected.Body.size(), 1u);
  EXPECT_EQ(rejected.Body[0].value("Message", ""), "Unknown error");
  // Reset: the row is new again; an unknown TXID changes nothing and is "OK" too.
  auto txids = pos.Form("/DataBase/Files/List/" + fid + "/10/0", {{"Status", "4"}});
  auto reset = pos.Form("/DataBase/Files/Status/Reset", {{"TXID", std::to_string(txids.Body[0].value("TXID", 0))}});
  EXPECT_EQ(reset.Body, "OK");
  EXPECT_EQ(pos.Form("/DataBase/Files/Status/Reset", {{"TXID", "999999"}}).Body, "OK");
  EXPECT_EQ(pos.Form("/DataBase/Files/Count", {{"Status", "0"}}).Body.value(fid, 0), 1);
}

TEST(RestRoad, ResendParsesNumbersAndSendsAcknowledgedRowsAgain) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  const auto seqs = Prepare(pos, fid, 2);
  const std::string a = std::to_string(seqs[0]), b = std::to_string(seqs[1]);

  // Without Ack an accepted receipt reads "Sent" and its row stays as it was.
  auto sent = pos.Form("/DataBase/Files/Resend/FullReceipts/" + fid, {{"Numbers", a + "  " + a + " " + b}, {"Ack", "no"}});
  ASSERT_EQ(sent.Status, 200) << sent.Body.dump();
  ASSERT_EQ(sent.Body["Items"].size(), 2u);
  for (const auto& i : sent.Body["Items"]) EXPECT_EQ(i.value("StatusText", ""), "Sent");
  EXPECT_EQ(pos.Form("/DataBase/Files/Count", {{"Status", "0"}}).Body.value(fid, 0), 2);

  // With Ack the first is acknowledged ...
  auto first = pos.Form("/DataBase/Files/Resend/FullReceipts/" + fid, {{"Numbers", a}, {"Ack", "TRUE"}});
  ASSERT_EQ(first.Status, 200) << first.Body.dump();
  EXPECT_EQ(first.Body["Items"][0].value("StatusText", ""), "Acknowledged");
  // ... and sent again with the other one: the drive takes the repeated acknowledgement.
  const std::size_t before = op.server->Requests().size();
  auto again = pos.Form("/DataBase/Files/Resend/FullReceipts/" + fid, {{"Numbers", a + " " + b}, {"Ack", "On"}});
  ASSERT_EQ(again.Status, 200) << again.Body.dump();
  ASSERT_EQ(again.Body["Items"].size(), 2u) << again.Body.dump();
  EXPECT_EQ(again.Body.value("SuccessfulsCount", 0), 2);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again.Body["Items"][i].value("ReceiptSeq", std::uint64_t{0}), seqs[i]);
    EXPECT_EQ(again.Body["Items"][i].value("StatusText", ""), "Acknowledged");
  }
  const auto requests = op.server->Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().Request.Files.size(), 2u);
  EXPECT_EQ(pos.Form("/DataBase/Files/Count", {{"Status", "2"}}).Body.value(fid, 0), 2);

  // Field refusals.
  std::string many;
  for (int i = 0; i < 33; ++i) many += (i ? " " : "") + std::to_string(i + 1);
  auto tooMany = pos.Form("/DataBase/Files/Resend/FullReceipts/" + fid, {{"Numbers", many}});
  EXPECT_EQ(tooMany.Status, 400) << tooMany.Body.dump();
  EXPECT_EQ(tooMany.Body["CallLog"].back().value("Message", ""), "values count in Numbers field exceeds 32");
  auto letter = pos.Form("/DataBase/Files/Resend/FullReceipts/" + fid, {{"Numbers", "5 x"}});
  EXPECT_EQ(letter.Status, 400);
  EXPECT_EQ(letter.Body["CallLog"].back().value("Message", ""), "invalid Number value in #2 line");
  auto empty = pos.Form("/DataBase/Files/Resend/FullReceipts/" + fid, {{"Numbers", ""}});
  EXPECT_EQ(empty.Body, Json::object());
}

TEST(RestRoad, JournalBatchHoldsTheRowsOfOneTerminalOnly) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  const auto seqs = Prepare(pos, fid, 1);
  auto rows = svc.DB().ListFullReceipt(fid, 0, 10, 0);
  ASSERT_TRUE(rows.has_value() && rows->size() == 1);
  const std::string tid = (*rows)[0].TerminalID;
  // A row of another terminal id of the same drive (listed first).
  auto real = svc.DB().GetFullReceipt(fid, tid, seqs[0]);
  ASSERT_TRUE(real.has_value() && real->File);
  ASSERT_TRUE(svc.DB()
                  .NewFullReceipt(fid, "AA000000000001", 1, std::chrono::system_clock::now(), 20, 0, 0, real->Header,
                                  real->File->File, 999)
                  .has_value());
  op.override = [](const Received& r) -> std::optional<Reply> {
    return Reply::Status(0, r.Request.Files.size(), 1);  // rejected: nothing goes to the drive
  };
  for (const std::string& want : std::vector<std::string>{"AA000000000001", tid}) {
    const std::size_t before = op.server->Requests().size();
    auto a = pos.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "10"}});
    ASSERT_EQ(a.Status, 200) << a.Body.dump();
    ASSERT_EQ(a.Body["Items"].size(), 1u) << a.Body.dump();
    const auto got = op.server->Requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().Request.TerminalID.String(), want);
    EXPECT_EQ(got.back().Request.Files.size(), 1u);
  }
}

// A resend with Ack of a receipt the drive has acknowledged already sends it and answers its
// outcome; its row keeps status 2 whatever that outcome, while a new row beside it takes its
// outcome as a sync would.
TEST(RestRoad, ResendOfAcknowledgedReceiptsKeepsTheirStatus) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  const auto seqs = Prepare(pos, fid, 2);
  const std::string numbers = std::to_string(seqs[0]) + " " + std::to_string(seqs[1]);
  auto first = pos.Form("/DataBase/Files/Resend/FullReceipts/" + fid, {{"Numbers", std::to_string(seqs[0])}, {"Ack", "1"}});
  ASSERT_EQ(first.Status, 200) << first.Body.dump();
  ASSERT_EQ(first.Body["Items"][0].value("StatusText", ""), "Acknowledged");
  const auto rows = svc.DB().ListFullReceiptWithReceiptSeqList(fid, seqs).value();
  ASSERT_EQ(rows.size(), 2u);
  const std::string tid = rows[0].TerminalID;

  // Accepted files whose acknowledgement the drive cannot take (an empty body).
  const auto unusable = [](const Received& r) -> std::optional<Reply> { return Reply::Status(0, r.Request.Files.size()); };
  const auto rejected = [](const Received& r) -> std::optional<Reply> {
    return Reply::Status(0, r.Request.Files.size(), 1);
  };
  struct Case {
    std::string name;
    std::function<std::optional<Reply>(const Received&)> answer;  // none: the operator's own
    std::string ack;
    std::string text;    // of both items ("Failed to acknowledge" as a prefix)
    int successes;
    int newRowStatus;    // the acknowledged row stays 2 in every case
  } cases[] = {
      {"accepted", nullptr, "on", "Acknowledged", 2, db::StatusAcknowledged},
      {"acknowledgement refused", unusable, "yes", "Failed to acknowledge: ", 2, db::StatusSent},
      {"rejected", rejected, "true", "Sync item rejected, ask technical support", 0, db::StatusRejected},
      {"without Ack", nullptr, "0", "Sent", 2, db::StatusNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc.DB().SetFullReceiptState(fid, tid, seqs[1], db::StatusNew, "").has_value());
    op.override = c.answer;
    const std::size_t before = op.server->Requests().size();
    auto a = pos.Form("/DataBase/Files/Resend/FullReceipts/" + fid, {{"Numbers", numbers}, {"Ack", c.ack}});
    ASSERT_EQ(a.Status, 200) << a.Body.dump();
    const auto requests = op.server->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Request.Files.size(), 2u);
    ASSERT_EQ(a.Body["Items"].size(), 2u) << a.Body.dump();
    EXPECT_EQ(a.Body.value("SuccessfulsCount", 0), c.successes) << a.Body.dump();
    EXPECT_EQ(a.Body.value("FailsCount", 0), 2 - c.successes) << a.Body.dump();
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(a.Body["Items"][i].value("ReceiptSeq", std::uint64_t{0}), seqs[i]);
      EXPECT_TRUE(a.Body["Items"][i].value("StatusText", "").starts_with(c.text)) << a.Body.dump();
    }
    const auto now = svc.DB().ListFullReceiptWithReceiptSeqList(fid, seqs).value();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].Status, db::StatusAcknowledged);
    EXPECT_EQ(now[0].Message.value_or(""), "Acknowledged");
    EXPECT_EQ(now[1].Status, c.newRowStatus);
  }
  op.override = nullptr;
  EXPECT_EQ(road::ReceiptsCount(pos, fid), 0);
}

// A resend whose numbers name rows of two terminal ids of the drive sends the rows of each in
// an exchange of its own and answers every one.
TEST(RestRoad, ResendSpanningTwoTerminalIdsSendsEveryChosenRow) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  const auto seqs = Prepare(pos, fid, 1);
  auto rows = svc.DB().ListFullReceipt(fid, db::StatusNew, 10, 0);
  ASSERT_TRUE(rows.has_value() && rows->size() == 1);
  const std::string tid = (*rows)[0].TerminalID;
  auto real = svc.DB().GetFullReceipt(fid, tid, seqs[0]);
  ASSERT_TRUE(real.has_value() && real->File);
  // Rows of an earlier terminal id of the same drive: one with the same number, one other. Their
  // receipt files are the real one with terminal id and number rewritten (the test operator's
  // answers below do not look at signatures).
  const std::string old = "AA000000000001";
  ASSERT_NE(old, tid);
  const std::uint64_t other = seqs[0] + 70;
  for (std::uint64_t seq : {seqs[0], other}) {
    Bytes header = real->Header;
    const auto replace = [&](std::uint8_t tag, std::span<const std::uint8_t> from, std::span<const std::uint8_t> to) {
      Bytes pattern{tag, 8};
      pattern.insert(pattern.end(), from.begin(), from.end());
      auto at = std::search(header.begin(), header.end(), pattern.begin(), pattern.end());
      ASSERT_NE(at, header.end());
      std::copy(to.begin(), to.end(), at + 2);
    };
    const auto was = ::orvane::common::lib::bcd::NewBCD8fromLong(seqs[0]);
    const auto now = ::orvane::common::lib::bcd::NewBCD8fromLong(seq);
    replace(0x01, codec::NewTerminalIDFromString(tid)->Bytes(), codec::NewTerminalIDFromString(old)->Bytes());
    replace(0x02, was, now);
    ASSERT_TRUE(svc.DB()
                    .NewFullReceipt(fid, old, seq, std::chrono::system_clock::now(), 20, 0, 0, header,
                                    real->File->File, 900 + seq)
                    .has_value());
  }
  op.override = [](const Received& r) -> std::optional<Reply> { return Reply::Status(0, r.Request.Files.size()); };
  const std::size_t before = op.server->Requests().size();
  auto a = pos.Form("/DataBase/Files/Resend/FullReceipts/" + fid,
                    {{"Numbers", std::to_string(seqs[0]) + " " + std::to_string(other)}, {"Ack", "no"}});
  ASSERT_EQ(a.Status, 200) << a.Body.dump();
  const auto got = op.server->Requests();
  ASSERT_EQ(got.size(), before + 2);
  std::map<std::string, std::size_t> files;
  for (std::size_t i = before; i < got.size(); ++i) files[got[i].Request.TerminalID.String()] = got[i].Request.Files.size();
  EXPECT_EQ(files, (std::map<std::string, std::size_t>{{old, 2}, {tid, 1}}));
  EXPECT_EQ(a.Body.value("SuccessfulsCount", 0), 3) << a.Body.dump();
  std::multiset<std::pair<std::string, std::uint64_t>> answered;
  for (const auto& item : a.Body["Items"]) {
    EXPECT_EQ(item.value("StatusText", ""), "Sent");
    answered.insert({item.value("TerminalID", ""), item.value("ReceiptSeq", std::uint64_t{0})});
  }
  EXPECT_EQ(answered, (std::multiset<std::pair<std::string, std::uint64_t>>{
                          {old, seqs[0]}, {old, other}, {tid, seqs[0]}}));

  // A failed second exchange leaves drive and journal as they were.
  op.override = [&](const Received& r) -> std::optional<Reply> {
    if (r.Request.TerminalID.String() == tid) return Reply::Status(2, r.Request.Files.size());
    return Reply::Status(0, r.Request.Files.size(), 1);
  };
  auto failed = pos.Form("/DataBase/Files/Resend/FullReceipts/" + fid,
                         {{"Numbers", std::to_string(seqs[0]) + " " + std::to_string(other)}, {"Ack", "on"}});
  EXPECT_EQ(failed.Status, 500) << failed.Body.dump();
  EXPECT_EQ(failed.Body.value("Reason", ""), "Retry sync after some time");
  EXPECT_EQ(pos.Form("/DataBase/Files/Count", {{"Status", "0"}}).Body.value(fid, 0), 3);
  EXPECT_EQ(road::ReceiptsCount(pos, fid), 1);
}

// A card relay between the terminal layer and the emulator that hangs up once, on the `nth`
// command that `match` picks after `Arm`, before passing it on: the terminal layer meets an
// unresponsive card in the middle of a transaction. Connections are served one at a time.
class FlakyRelay {
 public:
  explicit FlakyRelay(std::string upstream) : upstream_(std::move(upstream)) {
    fd_ = ::orvane::common::lib::netio::ListenTCP("127.0.0.1:0").value();
    address_ = ::orvane::common::lib::netio::LocalAddr(fd_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FlakyRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& Address() const { return address_; }
  void Arm(std::function<bool(const Bytes&)> match, int nth) {
    std::lock_guard l(mu_);
    match_ = std::move(match);
    left_ = nth;
  }
  int HangUps() {
    std::lock_guard l(mu_);
    return hangUps_;
  }

 private:
  void Loop() {
    while (true) {
      auto c = ::orvane::common::lib::netio::AcceptTCP(fd_);
      if (!c) return;
      Serve(*c);
      ::close(*c);
    }
  }
  // True when this command is the one to hang up on.
  bool Trips(const Bytes& cmd) {
    std::lock_guard l(mu_);
    if (!match_ || !match_(cmd) || --left_ > 0) return false;
    match_ = nullptr;
    ++hangUps_;
    return true;
  }
  void Serve(int c) {
    namespace netio = ::orvane::common::lib::netio;
    namespace relay = ::quorvel::smartcard::relay;
    auto u = netio::DialTCP(upstream_, std::chrono::seconds(10));
    if (!u) return;
    const auto deadline = netio::FdStream::Clock::now() + std::chrono::seconds(60);
    netio::FdStream down(c), up(*u);
    down.SetDeadline(deadline);
    up.SetDeadline(deadline);
    if (auto atr = relay::Read(up); atr && relay::Write(down, *atr)) {
      while (true) {
        auto cmd = relay::Read(down);
        if (!cmd || Trips(*cmd) || !relay::Write(up, *cmd)) break;
        auto answer = relay::Read(up);
        if (!answer || !relay::Write(down, *answer)) break;
      }
    }
    ::close(*u);
  }

  std::string upstream_;
  int fd_ = -1;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::function<bool(const Bytes&)> match_;
  int left_ = 0;
  int hangUps_ = 0;
};

// USB power control whose commands write into a file of the test, and power-cycle waits that
// return at once; both settings restored at the end.
class PowerControl {
 public:
  explicit PowerControl(const std::string& file) : file_(file) {
    terminal::USBPowerControl = usbcontrol::NewUSBControl("echo off >> " + file, "echo on >> " + file);
    terminal::SleepFor = [](std::chrono::milliseconds) {};
  }
  ~PowerControl() {
    terminal::USBPowerControl.reset();
    terminal::SleepFor = nullptr;
  }
  std::string Calls() const {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string file_;
};

// The drive stops answering while the first drive transaction of a sync reads the files; the
// terminal layer cycles the USB power and runs the transaction again. Each file still goes to
// the operator once and counts once.
TEST(RestRoad, ForcedRetryOfASyncSendsEachFileOnce) {
  struct Case {
    std::string name;
    std::string route;
    std::uint8_t ins;  // the file reading command to hang up on, at its second use
    std::size_t files;
  } cases[] = {
      {"receipt files", "/DataBase/Files/Sync/Receipts/", 0x06, 3},
      {"Z-report files", "/DataBase/Files/Sync/ZReports/", 0x02, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    road::Emulator emu;
    FlakyRelay relay(emu.Address());
    Operator op;
    LocalService svc(relay.Address(), {op.server->Address()});
    road::Pos pos = svc.Pos();
    const std::string fid = FactoryID(pos);
    Prepare(pos, fid, 3);
    if (c.ins == 0x02) {
      // Two closed, unacknowledged Z-reports (a Z-report is closed only with a receipt in it).
      const std::time_t now = ::orvane::common::lib::testenv::Now();
      const auto zreport = [&](const std::string& route, int at) {
        auto r = pos.Form("/FiscalDrive/ZReport/" + route + "/" + fid, {{"DateTime", road::TimeText(now + at)}});
        ASSERT_EQ(r.Status, 200) << route << " " << r.Body.dump();
      };
      zreport("Close", 10);
      zreport("Open", 11);
      auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, road::Receipt(road::TimeText(now + 12), 4000, "Tea"));
      ASSERT_EQ(t.Status, 200) << t.Body.dump();
      ASSERT_EQ(pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", t.Body.dump()}}).Status, 200);
      zreport("Close", 13);
      auto unacked = pos.Form("/FiscalDrive/ZReport/UnackowledgedIndexes/" + fid);
      ASSERT_EQ(unacked.Body.size(), c.files) << unacked.Body.dump();
    }
    road::TempDir dir;
    PowerControl power(dir.Path() + "/power");
    const std::size_t before = op.server->Requests().size();
    relay.Arm([&](const Bytes& cmd) { return cmd.size() == 4 && cmd[1] == c.ins; }, 2);
    auto a = pos.Form(c.route + fid, {{"ItemsCount", "10"}});
    ASSERT_EQ(a.Status, 200) << a.Body.dump();
    EXPECT_EQ(relay.HangUps(), 1);
    EXPECT_EQ(power.Calls(), "off\non\n");
    // One request with each file once.
    const auto requests = op.server->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& files = requests.back().Request.Files;
    EXPECT_EQ(files.size(), c.files);
    std::set<Bytes> distinct;
    for (const auto& f : files) distinct.insert(f.Header);
    EXPECT_EQ(distinct.size(), files.size());
    // Each counted once.
    EXPECT_EQ(a.Body.value("SuccessfulsCount", 0), static_cast<int>(c.files)) << a.Body.dump();
    EXPECT_EQ(a.Body.value("FailsCount", 0), 0);
    ASSERT_EQ(a.Body["Items"].size(), c.files);
    std::set<std::string> lines;
    for (const auto& item : a.Body["Items"]) {
      EXPECT_EQ(item.value("StatusText", ""), "Acknowledged") << item.dump();
      lines.insert(item.value("ReceiptSeq", Json(0)).dump() + item.value("CloseTime", ""));
    }
    EXPECT_EQ(lines.size(), c.files);
  }
}

TEST(RestRoad, RegistrationAndFieldFailures) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  struct Case {
    std::string path;
    httplib::Params form;
    int status;
    std::string detail;
  } cases[] = {
      {"/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", "0"}}, 404, "failed to get receipt data by txid"},
      {"/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", "1a"}}, 400, "invalid TXID field value"},
      {"/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "256"}}, 400, "invalid ItemsCount field value"},
      {"/DataBase/Files/Sync/ZReports/" + fid, {{"ItemsCount", "x"}}, 400, "x"},
      {"/DataBase/Files/List/" + fid + "/a/0", {{"Status", "0"}}, 400, "invalid Limit field value"},
      {"/DataBase/Files/Count", {{"Status", "-1"}}, 400, "invalid Status field value"},
      {"/Auth/SignChallenge/" + fid, {{"AuthChallenge", "0g"}}, 400, "invalid AuthChallenge field value"},
      {"/Auth/SignChallenge/" + fid, {{"AuthChallenge", std::string(512, 'a')}}, 400, "invalid AuthChallenge field value"},
      {"/Auth/SignChallenge/" + fid, {{"AuthChallenge", "abc"}}, 500, "invalid AuthChallenge field value"},
  };
  for (const auto& c : cases) {
    auto a = pos.Form(c.path, c.form);
    EXPECT_EQ(a.Status, c.status) << c.path << " " << a.Body.dump();
    ASSERT_TRUE(a.Body.contains("CallLog")) << a.Body.dump();
    EXPECT_EQ(a.Body["CallLog"].back().value("Message", ""), c.detail) << c.path;
  }
  // 255 bytes still fit one command.
  auto fits = pos.Form("/Auth/SignChallenge/" + fid, {{"AuthChallenge", std::string(510, 'A')}});
  EXPECT_NE(fits.Status, 400) << fits.Body.dump();
  auto sign = pos.Form("/Auth/SignChallenge/" + fid, {{"AuthChallenge", "00112233445566778899AABBCCDDEEFF"}});
  EXPECT_EQ(sign.Status, 200) << sign.Body.dump();
  EXPECT_TRUE(sign.Body.is_string());
}

// At trace level the service logs every drive command and answer, and the emulator logs them
// too: neither shows the drive's cipher key (registration, receipt information) nor the
// X-POS-Auth bytes of a guarded registration; the lines still name the command and lengths.
TEST(RestRoad, TraceLogsShowNoCipherKeyAndNoPosAuthentication) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  logtest::Lines log(logger::TraceLevel);
  Prepare(pos, fid, 1);
  auto info = pos.Form("/FiscalDrive/Receipt/Info/" + fid, {{"Index", "0"}, {"Tags", "0C"}});
  EXPECT_EQ(info.Status, 200) << info.Body.dump();
  std::string auth;
  for (int i = 0; i < 32; ++i) auth += "A7";
  auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid,
                        road::Receipt(road::TimeText(::orvane::common::lib::testenv::Now() + 30), 1500, "Tea"));
  ASSERT_EQ(t.Status, 200) << t.Body.dump();
  (void)pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", t.Body.dump()}}, {{"X-POS-Auth", auth}});

  // The drive's registration answer, as the journal keeps it, holds the key.
  Bytes answer;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((svc.Dir() + "/db/" + std::string(db::kFileName)).c_str(), &raw, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT fiscal_sign_info FROM receipt_register_log WHERE fiscal_sign_info "
                                      "IS NOT NULL LIMIT 1", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
    answer.assign(b, b + sqlite3_column_bytes(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }
  const auto keys = logmask::CipherKeys(answer);
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys[0].Size, 32u);
  const std::string key = format::Sprintf(
      "%X", std::span<const std::uint8_t>(answer).subspan(keys[0].Offset, keys[0].Size));
  const std::string masked = "0C20" + std::string(64, '0');
  const std::string authLine = "00 0C 02 00 20 " + std::string(64, '*');
  // The emulator writes its command lines in batches, at least every 100 ms.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       emu.Process().Output().find(authLine) == std::string::npos && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct Log {
    std::string name, text;
  } logs[] = {{"service", log.Text()}, {"emulator", emu.Process().Output()}};
  for (const auto& l : logs) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(l.text.find(key.substr(0, 16)), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(key.substr(32, 16)), std::string::npos);
    EXPECT_EQ(l.text.find("A7A7A7A7"), std::string::npos);
    EXPECT_EQ(l.text.find("a7a7a7a7"), std::string::npos);
    EXPECT_NE(l.text.find(masked), std::string::npos);
    EXPECT_NE(l.text.find(authLine), std::string::npos);
    EXPECT_NE(l.text.find("00 17 00 00 "), std::string::npos);  // the registration, named
  }
}

// The drive signs only purchase receipts: advance and credit receipts come back with a sign
// of zeros, kept as answered, and without a QR code (its check could only fail).
TEST(RestRoad, UnsignedAdvanceAndCreditReceiptsGetNoQRCode) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  ASSERT_EQ(pos.Form("/FiscalDrive/State/Sync/" + fid).Status, 200);
  const std::time_t now = ::orvane::common::lib::testenv::Now();
  ASSERT_EQ(pos.Form("/FiscalDrive/ZReport/Open/" + fid, {{"DateTime", road::TimeText(now + 1)}}).Status, 200);
  for (int type : {0, 1, 2}) {
    SCOPED_TRACE("type " + std::to_string(type));
    Json receipt = road::Receipt(road::TimeText(now + 2 + type), 1000 + type, "Tea");
    receipt["Type"] = type;
    auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, receipt);
    ASSERT_EQ(t.Status, 200) << t.Body.dump();
    auto r = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", t.Body.dump()}});
    ASSERT_EQ(r.Status, 200) << r.Body.dump();
    const std::string sign = r.Body.value("FiscalSign", "");
    ASSERT_EQ(sign.size(), 12u) << r.Body.dump();
    if (type == 0) {
      EXPECT_NE(sign, "000000000000");
      EXPECT_NE(r.Body.value("QRCodeURL", "").find("&s=" + sign), std::string::npos) << r.Body.dump();
      EXPECT_TRUE(r.Body.contains("QRCodeImage64"));
    } else {
      EXPECT_EQ(sign, "000000000000");
      EXPECT_FALSE(r.Body.contains("QRCodeURL")) << r.Body.dump();
      EXPECT_FALSE(r.Body.contains("QRCodeImage64")) << r.Body.dump();
    }
  }
}

// The service's png generator of kURL with the image size a test sets between registrations.
class SizedGenerator : public qrcode::Generator {
 public:
  std::string Generate(std::string_view tid, std::string_view seq, std::string_view code,
                       std::string_view sign) const override {
    return Make()->Generate(tid, seq, code, sign);
  }
  std::string Url(std::string_view tid, std::string_view seq, std::string_view code,
                  std::string_view sign) const override {
    return Make()->Url(tid, seq, code, sign);
  }
  std::atomic<std::uint64_t> size{100};

 private:
  std::unique_ptr<qrcode::Generator> Make() const { return qrcode::NewGenerator(true, kURL, "png", size, "").value(); }
};

// The registration's QR image at the configured sizes 16, 50, 100 and 300: it reads back as the
// answer's check link, or, where the size cannot give each module of the link's symbol two
// pixels (16 and 50 for its 41 modules), the answer has the link and no image, and the service
// logs the generator's error line.
TEST(RestRoad, RegistrationQRImageReadsBackOrIsLeftOut) {
  road::Emulator emu;
  Operator op;
  auto qr = std::make_shared<SizedGenerator>();
  LocalService svc(emu.Address(), {op.server->Address()}, {}, qr);
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  Prepare(pos, fid, 0);
  logtest::Lines log(logger::InfoLevel);
  const std::time_t now = ::orvane::common::lib::testenv::Now();
  int i = 0;
  for (std::uint64_t size : {16, 50, 100, 300}) {
    SCOPED_TRACE(size);
    qr->size = size;
    auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, road::Receipt(road::TimeText(now + 2 + i), 1000 + i, "Tea"));
    ++i;
    ASSERT_EQ(t.Status, 200) << t.Body.dump();
    auto r = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", t.Body.dump()}});
    ASSERT_EQ(r.Status, 200) << r.Body.dump();
    const std::string url = r.Body.value("QRCodeURL", "");
    ASSERT_NE(url.find("&s=" + r.Body.value("FiscalSign", "")), std::string::npos) << r.Body.dump();
    const int m = qrcode::EncodeSymbol(url).value().Width;
    const bool fits = size >= static_cast<std::uint64_t>(qrcode::kMinModulePixels * m);
    ASSERT_EQ(fits, size >= 100) << m << " modules: " << url;
    const auto errors = log.Get("error");
    const std::string line = "error creating qrcode of url: " + url + ", size: " + std::to_string(size) + ": error: ";
    const bool logged = std::any_of(errors.begin(), errors.end(), [&](const std::string& e) { return e.starts_with(line); });
    if (!fits) {
      EXPECT_FALSE(r.Body.contains("QRCodeImage64")) << r.Body.dump();
      EXPECT_TRUE(logged) << log.Text();
    } else {
      EXPECT_EQ(road::DecodeQR(road::Base64Decode(r.Body.value("QRCodeImage64", "")), svc.Dir()), url);
      EXPECT_FALSE(logged) << log.Text();
    }
  }
}

// The operator's status codes as the POS sees them on the sync-state route, the journal sync
// and the refund check, each code answered without acknowledgements (as the operator refuses a
// request) and with them: acknowledgements count only when the files were taken (0 or 1).
TEST(RestRoad, OperatorStatusCodesReachThePosAsTheirTablesSay) {
  road::Emulator emu;
  Operator op;
  LocalService svc(emu.Address(), {op.server->Address()});
  road::Pos pos = svc.Pos();
  const std::string fid = FactoryID(pos);
  const auto seqs = Prepare(pos, fid, 1);
  auto rows = svc.DB().ListFullReceipt(fid, db::StatusNew, 10, 0);
  ASSERT_TRUE(rows.has_value() && rows->size() == 1);
  const std::string tid = (*rows)[0].TerminalID;
  const std::uint64_t seq = seqs[0];

  Json refund = road::Receipt(road::TimeText(::orvane::common::lib::testenv::Now() + 60), 1000, "Tea");
  refund["Operation"] = 1;
  refund["RefundInfo"] = Json{{"TerminalID", tid}, {"ReceiptSeq", seq}, {"DateTime", "20250305090052"},
                              {"FiscalSign", "123456789012"}};

  struct Want {
    int status;
    std::string reason;  // empty for 200
  };
  const Want ok{200, ""};
  const Want count{500, "request files count 1 is not equal response files count 0"};
  const Want later{503, "try later"};
  const Want inactive{500, "Fiscal drive " + tid + " is not active, notice: locked, reasonCode: 1"};
  const Want unknown{500, "Fiscal drive " + tid + " is not found"};
  auto plain = [](std::string r) { return Want{500, std::move(r)}; };
  struct Case {
    std::uint8_t code;
    bool acks;
    Want state, journal, refundCheck;
  };
  std::vector<Case> cases;
  for (bool acks : {false, true}) {
    cases.push_back({0, acks, acks ? ok : count, acks ? ok : count, acks ? ok : count});
    cases.push_back({1, acks, acks ? ok : count, acks ? ok : count, acks ? ok : count});
    cases.push_back({2, acks, later, plain("Retry sync after some time"), later});
    cases.push_back({3, acks, later, later, later});
    cases.push_back({10, acks, inactive, inactive, inactive});
    cases.push_back({11, acks, unknown, unknown, unknown});
    cases.push_back({100, acks, later, plain("Bad message syntax"), later});
    cases.push_back({101, acks, later, plain("Bad message struct"), later});
    cases.push_back({102, acks, later, plain("Too big message to sync, decrease sync items count"), later});
    cases.push_back({103, acks, later, plain("Bad message crc32"), later});
    cases.push_back({104, acks, later, plain("Too many files to sync, decrease sync items count"), later});
    cases.push_back({105, acks, later, later, later});
    cases.push_back({222, acks, later, later, later});
  }

  auto expect = [](const road::Pos::Answer& a, const Want& w, const std::string& what) {
    EXPECT_EQ(a.Status, w.status) << what << " " << a.Body.dump();
    if (w.status != 200) {
      EXPECT_EQ(a.Body.value("Reason", ""), w.reason) << what;
    }
  };
  for (const Case& c : cases) {
    const std::string name = "code " + std::to_string(c.code) + (c.acks ? " with" : " without") + " acks";
    SCOPED_TRACE(name);
    // The operator's own answer (real acknowledgements) under the case's status code; without
    // acknowledgements the status alone, as the operator refuses a request.
    op.override = [&](const Received& r) -> std::optional<Reply> {
      Reply rep = op.op->Handle(r);
      if (r.Request.Files.size() == 1 && r.Request.Files[0].Type == 1) {
        rep = Reply::Status(0, 1, 1);  // the journal receipt rejected: its row shows it was taken
      } else if (r.Request.Files.size() == 1 && r.Request.Files[0].Type == 200) {
        rep = Reply::Status(0, 1, 0);  // the refunded receipt is known
      }
      rep.Response.StatusInfo->StatusCode = c.code;
      rep.Response.StatusInfo->ReasonCode = 1;
      rep.Response.StatusInfo->Notice = "locked";
      if (!c.acks) rep.Response.AckFiles.clear();
      return rep;
    };
    const std::size_t before = op.server->Requests().size();
    expect(pos.Form("/FiscalDrive/State/Sync/" + fid), c.state, "sync state");
    auto a = pos.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "5"}});
    expect(a, c.journal, "full receipts");
    auto row = svc.DB().ListFullReceipt(fid, db::StatusNew, 10, 0);
    ASSERT_TRUE(row.has_value());
    if (c.journal.status == 200) {
      ASSERT_EQ(a.Body["Items"].size(), 1u) << a.Body.dump();
      EXPECT_EQ(a.Body["Items"][0].value("StatusText", ""), "Sync item rejected, ask technical support");
      EXPECT_TRUE(row->empty());
      ASSERT_TRUE(svc.DB().SetFullReceiptState(fid, tid, seq, db::StatusNew, "").has_value());
    } else {
      // Nothing taken: the row is as it was.
      ASSERT_EQ(row->size(), 1u);
      EXPECT_EQ((*row)[0].Message.value_or(""), "");
    }
    expect(pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, refund), c.refundCheck, "refund check");
    // One answer, whatever its code, is all each exchange took.
    EXPECT_EQ(op.server->Requests().size(), before + 3);
  }
}

}  // namespace
}  // namespace quorvel::rest::roadtest
