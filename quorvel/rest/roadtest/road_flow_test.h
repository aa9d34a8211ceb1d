// The receipt's and the files' road as the POS walks it, against a service at a port, a drive
// (the emulator) and the test operator. Shared by the in-process test and the end-to-end test
// of the real `api` command.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "quorvel/rest/roadtest/road_fixture_test.h"
#include "quorvel/sender/fakeoperator/fakeoperator.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::rest::road {

// "YYYY-MM-DD hh:mm:ss" of now + `ahead` seconds, local time.
inline std::string TimeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

inline Json Receipt(const std::string& time, std::uint64_t price, const std::string& name) {
  return Json{{"ReceivedCash", price},
              {"ReceivedCard", 0},
              {"Time", time},
              {"Type", 0},
              {"Operation", 0},
              {"Items",
               Json::array({Json{{"Name", name},
                                 {"Barcode", "4780000000011"},
                                 {"Label", "L-1"},
                                 {"Labels", Json::array({"L-2", "L-1", "L-3"})},
                                 {"SPIC", "10999001001000000"},
                                 {"Units", 1},
                                 {"Price", price},
                                 {"VATPercent", 12},
                                 {"VAT", price * 12 / 112},
                                 {"Amount", 1000}}})}};
}

inline std::vector<std::uint8_t> Base64Decode(const std::string& s) {
  std::vector<std::uint8_t> out(s.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  if (!s.empty() && s.back() == '=') --len;
  if (s.size() > 1 && s[s.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// The text zbarimg reads from a PNG image.
inline std::string DecodeQR(const std::vector<std::uint8_t>& png, const std::string& dir) {
  const std::string file = dir + "/qr.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  const std::string cmd = "zbarimg --raw -q " + file;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  ::pclose(p);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline std::int64_t ReceiptsCount(Pos& pos, const std::string& fid) {
  auto a = pos.Form("/FiscalDrive/FiscalMemory/Info/" + fid, {{"Tags", "6"}});
  EXPECT_EQ(a.Status, 200) << a.Body.dump();
  return a.Body.value("ReceiptsCount", std::int64_t{0});
}

// Registers one receipt and checks the answer; returns its sequence number.
inline std::uint64_t Register(Pos& pos, const std::string& fid, const Json& receipt,
                              const sender::fakeoperator::Operator& op, const std::string& dir) {
  auto t1 = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, receipt);
  EXPECT_EQ(t1.Status, 200) << t1.Body.dump();
  // The same receipt (labels and all) is the same journal row.
  auto t2 = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, receipt);
  EXPECT_EQ(t2.Body, t1.Body);
  const std::uint64_t txid = t1.Body.get<std::uint64_t>();

  auto reg = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", std::to_string(txid)}});
  EXPECT_EQ(reg.Status, 200) << reg.Body.dump();
  const Json& s = reg.Body;
  const std::string tid = s.value("TerminalID", "");
  const std::uint64_t seq = s.value("ReceiptSeq", std::uint64_t{0});
  const std::string when = s.value("DateTime", "");
  EXPECT_EQ(when, receipt["Time"].get<std::string>());

  // The fiscal sign is the one the operator computes with its own seed.
  std::tm tm{};
  EXPECT_NE(::strptime(when.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
  tm.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  auto id = ::orvane::common::lib::codec::NewTerminalIDFromString(tid);
  EXPECT_TRUE(id.has_value()) << tid;
  if (id) {
    const auto sign = ::orvane::common::lib::codec::MakeFiscalSign(op.Seed, *id,
                                                                   ::orvane::common::lib::bcd::NewBCD8fromLong(seq), at);
    EXPECT_EQ(s.value("FiscalSign", ""), sign.String());
  }
  // The QR image carries the receipt's check link.
  const std::string url = s.value("QRCodeURL", "");
  EXPECT_NE(url.find(tid), std::string::npos) << url;
  EXPECT_NE(url.find(s.value("FiscalSign", "")), std::string::npos) << url;
  EXPECT_EQ(DecodeQR(Base64Decode(s.value("QRCodeImage64", "")), dir), url);

  // Registering the same TXID again gives the same receipt (the drive answers the repeat).
  auto again = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", std::to_string(txid)}});
  EXPECT_EQ(again.Status, 200) << again.Body.dump();
  EXPECT_EQ(again.Body.value("ReceiptSeq", std::uint64_t{0}), seq);
  EXPECT_EQ(again.Body.value("FiscalSign", ""), s.value("FiscalSign", ""));
  return seq;
}

// The whole road: unlock, open a Z-report, two receipts, their delivery through the journal
// and through the drive's receipt files, closing and delivering the Z-report.
inline void WalkTheRoad(Pos& pos, const sender::fakeoperator::Operator& op, const std::string& dir) {
  auto list = pos.Form("/FiscalDrive/List");
  ASSERT_EQ(list.Status, 200) << list.Body.dump();
  ASSERT_TRUE(list.Body.is_array() && !list.Body.empty()) << list.Body.dump();
  const std::string fid = list.Body[0].value("FactoryID", "");
  ASSERT_EQ(fid.size(), 36u);

  auto unlock = pos.Form("/FiscalDrive/State/Sync/" + fid);
  ASSERT_EQ(unlock.Status, 200) << unlock.Body.dump();

  const std::time_t now = ::orvane::common::lib::testenv::Now();
  auto open = pos.Form("/FiscalDrive/ZReport/Open/" + fid, {{"DateTime", TimeText(now + 1)}});
  ASSERT_EQ(open.Status, 200) << open.Body.dump();

  // A receipt not later than the drive's last operation is refused.
  auto past = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, Receipt(TimeText(now + 1), 5000, "Tea"));
  EXPECT_EQ(past.Status, 400) << past.Body.dump();
  EXPECT_EQ(past.Body.value("Reason", ""), "receipt time is in the past");

  const std::uint64_t seq1 = Register(pos, fid, Receipt(TimeText(now + 2), 5000, "Tea"), op, dir);
  const std::uint64_t seq2 = Register(pos, fid, Receipt(TimeText(now + 3), 7000, "Bread"), op, dir);
  EXPECT_EQ(seq2, seq1 + 1);
  EXPECT_EQ(ReceiptsCount(pos, fid), 2);

  // One full receipt from the journal: the operator deciphers and checks its body.
  auto full = pos.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "1"}});
  ASSERT_EQ(full.Status, 200) << full.Body.dump();
  EXPECT_EQ(full.Body.value("SuccessfulsCount", 0), 1) << full.Body.dump();
  ASSERT_EQ(full.Body["Items"].size(), 1u);
  EXPECT_EQ(full.Body["Items"][0].value("StatusText", ""), "Acknowledged");
  EXPECT_EQ(full.Body["Items"][0].value("ReceiptSeq", std::uint64_t{0}), seq1);
  EXPECT_EQ(ReceiptsCount(pos, fid), 1);

  // The other one as the drive's receipt file.
  auto files = pos.Form("/DataBase/Files/Sync/Receipts/" + fid, {{"ItemsCount", "5"}});
  ASSERT_EQ(files.Status, 200) << files.Body.dump();
  EXPECT_EQ(files.Body.value("SuccessfulsCount", 0), 1) << files.Body.dump();
  ASSERT_EQ(files.Body["Items"].size(), 1u);
  EXPECT_EQ(files.Body["Items"][0].value("ReceiptSeq", std::uint64_t{0}), seq2);
  EXPECT_EQ(files.Body["Items"][0].value("StatusText", ""), "Acknowledged");
  EXPECT_EQ(ReceiptsCount(pos, fid), 0);

  // The journal: the first receipt acknowledged, the second still new; delivering it from the
  // journal too brings its row to acknowledged.
  auto acked = pos.Form("/DataBase/Files/List/" + fid + "/10/0", {{"Status", "2"}});
  ASSERT_EQ(acked.Status, 200) << acked.Body.dump();
  ASSERT_EQ(acked.Body.size(), 1u) << acked.Body.dump();
  EXPECT_EQ(acked.Body[0].value("ReceiptSeq", std::uint64_t{0}), seq1);
  EXPECT_EQ(acked.Body[0].value("Message", ""), "Acknowledged");
  auto rest = pos.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "10"}});
  ASSERT_EQ(rest.Status, 200) << rest.Body.dump();
  EXPECT_EQ(rest.Body.value("SuccessfulsCount", 0), 1) << rest.Body.dump();
  auto count = pos.Form("/DataBase/Files/Count", {{"Status", "2"}});
  ASSERT_EQ(count.Status, 200);
  EXPECT_EQ(count.Body.value(fid, 0), 2) << count.Body.dump();
  auto fresh = pos.Form("/DataBase/Files/Count", {{"Status", "0"}});
  EXPECT_EQ(fresh.Body, Json::object()) << fresh.Body.dump();

  // Close the Z-report and deliver it.
  auto close = pos.Form("/FiscalDrive/ZReport/Close/" + fid, {{"DateTime", TimeText(now + 4)}});
  ASSERT_EQ(close.Status, 200) << close.Body.dump();
  auto before = pos.Form("/FiscalDrive/ZReport/UnackowledgedIndexes/" + fid);
  ASSERT_EQ(before.Status, 200);
  EXPECT_FALSE(before.Body.empty()) << before.Body.dump();
  auto z = pos.Form("/DataBase/Files/Sync/ZReports/" + fid, {{"ItemsCount", "5"}});
  ASSERT_EQ(z.Status, 200) << z.Body.dump();
  EXPECT_GE(z.Body.value("SuccessfulsCount", 0), 1) << z.Body.dump();
  EXPECT_EQ(z.Body.value("FailsCount", 0), 0) << z.Body.dump();
  for (const auto& item : z.Body["Items"]) {
    EXPECT_EQ(item.value("StatusText", ""), "Acknowledged");
    EXPECT_FALSE(item.value("CloseTime", "").empty());
  }
  auto after = pos.Form("/FiscalDrive/ZReport/UnackowledgedIndexes/" + fid);
  EXPECT_EQ(after.Body, Json::array()) << after.Body.dump();

  // Every file the operator saw was accepted.
  for (const auto& f : op.Files()) EXPECT_EQ(f.Status, 0) << int(f.Type) << ": " << f.Note;
}

}  // namespace quorvel::rest::road
