// The first road from a device to a stored operator record: the real operator (gateway, API
// services, state service, file saver, processors and error collector wired as the test server
// does, on one in-process bus) with the emulator and the `api` service as child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/composition/wiring/wiring.h"
#include "orvane/test-server/service/key_service.h"
#include "quorvel/e2e/fixture_test.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wiring = ::orvane::composition::wiring;
namespace service = ::orvane::test_server::service;
namespace codec = ::orvane::common::lib::codec;
namespace bcd = ::orvane::common::lib::bcd;
namespace netio = ::orvane::common::lib::netio;

// The fiscal sign the operator computes for a receipt, with the seed of its own key agreement
// with the drive key of its state store.
std::string OperatorSign(const Registered& r) {
  service::FmStateHandler states;
  service::KeyService keys;
  auto state = states.HandleStateInfo(r.TerminalID);
  EXPECT_TRUE(state.has_value());
  auto dh = keys.GenerateDHKey(state->PublicKey, state->ServerKeyID);
  EXPECT_TRUE(dh.has_value());
  auto tid = codec::NewTerminalIDFromString(r.TerminalID);
  EXPECT_TRUE(tid.has_value()) << r.TerminalID;
  std::tm tm{};
  EXPECT_NE(::strptime(r.DateTime.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << r.DateTime;
  tm.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  if (!dh || !tid) return {};
  return codec::MakeFiscalSign(dh->Seed, *tid, bcd::NewBCD8fromLong(r.ReceiptSeq), at).String();
}

// "YYYYMMDDhhmmss" of a "YYYY-MM-DD hh:mm:ss" text.
std::string Compact(std::string t) {
  t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '-' || c == ':' || c == ' '; }), t.end());
  return t;
}

// The regular files below `dir`, as paths relative to it.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(E2EOperatorSlice, ReceiptsTravelFromTheDriveToStoredOperatorRecords) {
  TempDir dir;
  wiring::Settings settings;
  settings.Listener = netio::Listener::Listen("127.0.0.1:0").value();
  settings.Bind = settings.Listener->Addr();
  settings.Storage = dir.Path() + "/storage";
  auto op = wiring::Operator::Start(settings);
  ASSERT_TRUE(op.has_value()) << op.error().Text();

  Emulator emu;
  ASSERT_FALSE(emu.Address().empty());
  const std::string fid = emu.FactoryID();
  Service api(dir.Path(), emu.Address(), (*op)->Addr());
  ASSERT_TRUE(api.Start());
  Client pos = api.POS();

  // The operator's fixed state is registered and unlocked: the sync-state answer unlocks.
  auto sync = pos.Form("/FiscalDrive/State/Sync/" + fid);
  ASSERT_EQ(sync.Status, 200) << sync.Body << sync.Error;
  auto info = pos.Form("/FiscalDrive/Info/" + fid);
  ASSERT_EQ(info.Status, 200) << info.Body;
  EXPECT_EQ(info.JSON().value("Locked", true), false) << info.Body;

  const std::time_t now = ::orvane::common::lib::testenv::Now();
  auto open = pos.Form("/FiscalDrive/ZReport/Open/" + fid, {{"DateTime", TimeText(now + 1)}});
  ASSERT_EQ(open.Status, 200) << open.Body;

  // A purchase, signed with the seed the operator shares with the drive.
  auto sale = Register(pos, fid, Receipt(TimeText(now + 2), 5000));
  ASSERT_TRUE(sale.has_value());
  EXPECT_EQ(sale->FiscalSign, OperatorSign(*sale));

  // Its refund passes the operator's online check (a lone file of type 200) and is registered.
  Json refund = Receipt(TimeText(now + 3), 5000);
  refund["Operation"] = 1;
  refund["RefundInfo"] = Json{{"TerminalID", sale->TerminalID},
                              {"ReceiptSeq", sale->ReceiptSeq},
                              {"DateTime", Compact(sale->DateTime)},
                              {"FiscalSign", sale->FiscalSign}};
  auto returned = Register(pos, fid, refund);
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(returned->ReceiptSeq, sale->ReceiptSeq + 1);
  // A refund whose sign the operator does not know is refused by the same check.
  Json forged = Receipt(TimeText(now + 4), 5000);
  forged["Operation"] = 1;
  forged["RefundInfo"] = refund["RefundInfo"];
  forged["RefundInfo"]["FiscalSign"] = "000000000000";
  auto refused = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, forged);
  EXPECT_EQ(refused.Status, 500) << refused.Body;
  EXPECT_EQ(refused.JSON().value("Reason", ""), "invalid RefundInfo");

  // Both full receipts go to the operator and come back accepted.
  auto full = pos.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "10"}});
  ASSERT_EQ(full.Status, 200) << full.Body;
  const Json answer = full.JSON();
  EXPECT_EQ(answer.value("SuccessfulsCount", 0), 2) << full.Body;
  EXPECT_EQ(answer.value("FailsCount", 0), 0) << full.Body;  // left out when 0
  std::set<std::uint64_t> acked;
  for (const auto& item : answer["Items"]) {
    EXPECT_EQ(item.value("StatusText", ""), "Acknowledged") << item.dump();
    acked.insert(item.value("ReceiptSeq", std::uint64_t{0}));
  }
  EXPECT_EQ(acked, (std::set<std::uint64_t>{sale->ReceiptSeq, returned->ReceiptSeq}));

  // The journal rows are acknowledged.
  {
    Journal j(api.DBPath());
    const auto rows = j.Query("SELECT receipt_seq, status FROM full_receipt WHERE factory_id = ? ORDER BY receipt_seq",
                              {fid});
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{std::to_string(sale->ReceiptSeq), "2"},
                                                           {std::to_string(returned->ReceiptSeq), "2"}}));
  }

  // Each receipt lies in the storage tree as its JSON document and its device file, under the
  // terminal id; no error report was written.
  ASSERT_TRUE((*op)->Drain(10s));
  const auto files = FilesBelow(settings.Storage);
  for (const auto& r : {*sale, *returned}) {
    char seq[17];
    std::snprintf(seq, sizeof seq, "%016llu", static_cast<unsigned long long>(r.ReceiptSeq));
    const std::string name = r.TerminalID + "-0400-" + seq + ".";
    int json = 0, device = 0;
    for (const auto& f : files) {
      if (f.find("/" + r.TerminalID + "/" + name) == std::string::npos) continue;
      if (f.ends_with(".json")) {
        ++json;
        std::ifstream in(settings.Storage + "/" + f);
        const Json doc = Json::parse(in, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << f;
      } else {
        ++device;
      }
    }
    EXPECT_EQ(json, 1) << name;
    EXPECT_EQ(device, 1) << name;
  }
  for (const auto& f : files) EXPECT_NE(f.rfind("errors/", 0), 0u) << f;

  // Stopping as the test server does on interrupt.
  (*op)->StopAccepting();
  EXPECT_TRUE((*op)->Drain(10s));
  (*op)->Stop();
}

}  // namespace
}  // namespace quorvel::e2e
