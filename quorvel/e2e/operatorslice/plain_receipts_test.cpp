// Plain advance receipts of older drives through the real operator: the device's exchange client
// sends them over TCP to the gateway, the API service has the plain processors turn them into
// documents and the file saver store them. Such receipts take their receipt time as sequence
// text, so two of one second share a stored name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/receipt/older/body_writer_test.h"
#include "orvane/common/lib/receipt/older/format.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/composition/wiring/wiring.h"
#include "quorvel/sender/sender.h"

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wiring = ::orvane::composition::wiring;
namespace codec = ::orvane::common::lib::codec;
namespace netio = ::orvane::common::lib::netio;
namespace older = ::orvane::common::lib::receipt::older;
namespace testenv = ::orvane::common::lib::testenv;
namespace message6 = ::orvane::gw::message::message6;
using Bytes = std::vector<std::uint8_t>;

// A sale of one item of `price` (12% VAT) at `time`, paid in cash.
older::Receipt Sale(std::chrono::sys_seconds time, std::uint64_t price) {
  older::Receipt r;
  r.Time = time;
  r.Items.push_back(older::testing::SampleItem("Mahsulot", price));
  r.ReceivedCash = price;
  return r;
}

// One advance receipt file of `version` (receipt format 4 for file version 1, else the version).
class AdvanceItem final : public ::quorvel::sender::SyncItem {
 public:
  AdvanceItem(std::uint8_t version, const older::Receipt& r)
      : version_(version), body_(older::testing::BodyWriter(*older::FormatOf(version == 1 ? 4 : version)).Body(r)) {}
  const message6::AckFile* GetAckFile() const override { return af_ ? &*af_ : nullptr; }
  message6::File GetFile() const override {
    return message6::File{.Type = 4, .Version = version_, .Header = {}, .Body = body_, .CryptoParamSet = 0,
                          .Tag = {0xA0, version_}};
  }
  void SetAckFile(message6::AckFile af) override { af_ = std::move(af); }

 private:
  std::uint8_t version_;
  Bytes body_;
  std::optional<message6::AckFile> af_;
};

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two advance receipts of one second from one drive (file versions 10 and 1, as an older
// drive's device sends them) are both stored with their documents, sent at once or one after
// the other; sent again they are not stored again.
TEST(E2EOperatorSlice, PlainReceiptsOfOneSecondAreAllStored) {
  testenv::TempDir dir;
  wiring::Settings settings;
  settings.Listener = netio::Listener::Listen("127.0.0.1:0").value();
  settings.Bind = settings.Listener->Addr();
  settings.Storage = dir.Path() + "/storage";
  auto op = wiring::Operator::Start(settings);
  ASSERT_TRUE(op.has_value()) << op.error().Text();

  ::quorvel::sender::Settings s;
  s.Info = std::make_shared<message6::SenderInfo>(message6::SenderInfo{"Quorvel", "0123abcd", "1.2.3"});
  s.Addresses = std::make_shared<std::vector<std::string>>(std::vector<std::string>{(*op)->Addr()});
  s.ReadWriteTimeout = 30s;
  ::quorvel::sender::TCPSender device(s);
  const auto tid = codec::NewTerminalIDFromString("AB000000000001");
  ASSERT_TRUE(tid.has_value());

  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  AdvanceItem v10(10, Sale(second, 10000)), v1(1, Sale(second, 20000)), v7(7, Sale(second, 30000));
  auto send = [&](std::vector<::quorvel::sender::SyncItem*> items) {
    auto status = device.SyncItems(*tid, items);
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ((*status)->StatusCode, 0);
    for (const auto* it : items) {
      ASSERT_NE(it->GetAckFile(), nullptr);
      EXPECT_EQ(it->GetAckFile()->Status, 0);
    }
  };
  // What the storage holds: the versions of the stored advance receipts' documents. Every
  // stored advance receipt has its document beside it under the same name, no directory holds
  // one device file twice (each save's minute makes its own directory, so a resend in a later
  // minute is stored there once more), no hidden name stays and nothing was refused.
  auto stored = [&] {
    std::map<std::string, std::set<std::string>> devices_by_dir;  // directory -> device file bytes
    std::set<std::string> versions;
    for (const auto& e : fs::recursive_directory_iterator(settings.Storage)) {
      const std::string path = e.path().string(), name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".")) << "a hidden name stayed: " << path;
      EXPECT_NE(fs::relative(e.path(), settings.Storage).string().rfind("errors", 0), 0u) << path;
      if (e.is_regular_file() && name.ends_with(".json")) {
        EXPECT_TRUE(fs::exists(path.substr(0, path.size() - 5))) << "a document without its file: " << path;
      }
      if (!e.is_regular_file() || !name.ends_with(".ar4")) continue;
      EXPECT_TRUE(name.starts_with("AB000000000001-")) << name;
      EXPECT_TRUE(devices_by_dir[e.path().parent_path().string()].insert(Read(e.path())).second)
          << "stored twice: " << path;
      const auto doc = nlohmann::json::parse(Read(path + ".json"), nullptr, false);
      EXPECT_FALSE(doc.is_discarded()) << path;
      if (!doc.is_discarded()) versions.insert(doc.value("Version", ""));
    }
    return versions;
  };
  send({&v10, &v1});  // side by side at once
  ASSERT_TRUE((*op)->Drain(10s));
  EXPECT_EQ(stored().size(), 2u);
  send({&v7});  // one more of the same second, later
  ASSERT_TRUE((*op)->Drain(10s));
  EXPECT_EQ(stored().size(), 3u);
  send({&v1, &v10});  // resends
  send({&v7});
  ASSERT_TRUE((*op)->Drain(10s));
  EXPECT_EQ(stored().size(), 3u);

  (*op)->StopAccepting();
  EXPECT_TRUE((*op)->Drain(10s));
  (*op)->Stop();
}

}  // namespace
}  // namespace quorvel::e2e
