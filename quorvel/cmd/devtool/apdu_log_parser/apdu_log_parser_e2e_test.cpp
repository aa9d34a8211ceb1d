// The parser on a real log: `quorvel api` at trace level against the emulator and the test
// operator writes its log file while the POS walks a short road (a generated receipt included);
// the parser copies the log and annotates the applet's traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/cmd/devtool/runtool_test.h"
#include "quorvel/rest/roadtest/road_fixture_test.h"
#include "quorvel/rest/roadtest/road_flow_test.h"
#include "quorvel/sender/fakeoperator/fakeoperator.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::cmd::devtool::apdu_log_parser {
namespace {

namespace road = ::quorvel::rest::road;
namespace fakeoperator = ::quorvel::sender::fakeoperator;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ApduLogParserEndToEnd, AnnotatesTheServiceLog) {
  auto op = fakeoperator::Operator::New();
  ASSERT_TRUE(op.has_value());
  auto server = fakeoperator::Server::Start([&](const fakeoperator::Received& r) { return (*op)->Handle(r); });
  ASSERT_TRUE(server.has_value());
  road::Emulator emu;
  ASSERT_FALSE(emu.Address().empty());

  road::TempDir dir;
  const std::string ini = dir.Path() + "/api.ini", log = dir.Path() + "/api.log";
  std::ofstream(ini) << "[db]\ndir = " << dir.Path() << "/db\n"
                     << "[server]\naddress.0 = " << (*server)->Address() << "\n"
                     << "[sender]\nconnect_timeout = 5\nread_write_timeout = 10\n";
  const int port = road::FreePort();
  road::Child api({ORV_QUORVEL_BIN, "api", "-l", "127.0.0.1:" + std::to_string(port), "-e", "6", "-o", log,
                   "--use-fiscal-drive-emulator-address", emu.Address(), ini});
  road::Pos pos(port);
  // The service logs into its file; wait until it answers.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  road::Pos::Answer list;
  for (;;) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    if (auto r = c.Post("/FiscalDrive/List"); r) {
      list = {r->status, road::Json::parse(r->body, nullptr, false)};
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << api.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(list.Status, 200) << list.Body.dump();
  ASSERT_TRUE(list.Body.is_array() && !list.Body.empty()) << list.Body.dump();
  const std::string fid = list.Body[0].value("FactoryID", "");

  ASSERT_EQ(pos.Form("/FiscalDrive/Info/" + fid).Status, 200);
  ASSERT_EQ(pos.Form("/FiscalDrive/FiscalMemory/Info/" + fid).Status, 200);
  auto sync = pos.Form("/FiscalDrive/State/Sync/" + fid);
  ASSERT_EQ(sync.Status, 200) << sync.Body.dump();
  const std::time_t now = ::orvane::common::lib::testenv::Now();
  auto open = pos.Form("/FiscalDrive/ZReport/Open/" + fid, {{"DateTime", road::TimeText(now + 1)}});
  ASSERT_EQ(open.Status, 200) << open.Body.dump();
  // A generated sale, timed after the opening, gets a TXID and is registered.
  while (::orvane::common::lib::testenv::Now() <= now + 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto gen = runtool::Quorvel({"devtool", "receipt", "gen", "-s", "12345"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  auto txid = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, road::Json::parse(gen.out));
  ASSERT_EQ(txid.Status, 200) << txid.Body.dump() << gen.out;
  ASSERT_TRUE(txid.Body.is_number_unsigned()) << txid.Body.dump();
  auto reg = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid,
                      {{"TXID", std::to_string(txid.Body.get<std::uint64_t>())}});
  ASSERT_EQ(reg.Status, 200) << reg.Body.dump();

  const auto r = runtool::Quorvel({"devtool", "alp", "-i", log});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("CipherKey"), std::string::npos);

  // Every line of the log is copied in order; the added blocks are a heading and, for the
  // reading commands, one JSON record.
  const auto in = Lines(runtool::Slurp(log));
  const auto out = Lines(r.out);
  std::vector<std::string> headings;
  std::size_t i = 0, o = 0;
  bool sawSelect = false;
  while (o < out.size()) {
    if (i < in.size() && out[o] == in[i]) {
      ++i, ++o;
      continue;
    }
    ASSERT_TRUE(out[o].starts_with("---INS_")) << out[o];
    ASSERT_GT(i, 0u);
    // Nothing is added after the applet selection's answer.
    const bool afterSelect = i >= 2 && in[i - 2].find("00 A4 04 00") != std::string::npos;
    EXPECT_FALSE(afterSelect) << in[i - 1];
    headings.push_back(out[o++]);
    if (o < out.size() && (i >= in.size() || out[o] != in[i])) {
      // The record: one line (a number) or an object or list up to its closing line.
      std::string json = out[o++];
      if (json == "{" || json == "[") {
        const std::string close = json == "{" ? "}" : "]";
        while (o < out.size() && out[o] != close) json += "\n" + out[o++];
        ASSERT_LT(o, out.size());
        json += "\n" + out[o++];
      }
      const auto j = road::Json::parse(json, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << json;
      EXPECT_FALSE(j.is_object() && j.contains("CipherKey"));
      if (headings.back() == "---INS_RECEIPT.RECEIPT_REGISTER---") {
        EXPECT_EQ(j.value("ReceiptSeq", std::uint64_t{0}), reg.Body.value("ReceiptSeq", std::uint64_t{1})) << json;
      }
    }
  }
  EXPECT_EQ(i, in.size());
  for (const auto& l : in) sawSelect |= l.find("00 A4 04 00") != std::string::npos;
  EXPECT_TRUE(sawSelect);
  for (const char* h : {"---INS_GET_INFO.GET_INFO---", "---INS_GET_INFO.GET_FISCAL_MEMORY_INFO---",
                        "---INS_RECEIPT.RECEIPT_REGISTER---", "---INS_ZREPORT.ZREPORT_OPEN---", "---INS_SYNC---"}) {
    EXPECT_NE(std::find(headings.begin(), headings.end(), h), headings.end()) << h << "\n" << r.out;
  }
}

}  // namespace
}  // namespace quorvel::cmd::devtool::apdu_log_parser
