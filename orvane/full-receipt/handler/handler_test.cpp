#include "orvane/full-receipt/handler/handler.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/composition/processors/processors.h"
#include "orvane/full-receipt/handler/fixtures_test.h"
#include "orvane/processor/frame/app.h"
#include "orvane/processor/hostile/hostile.h"

namespace orvane::full_receipt::handler {
namespace {

namespace hostile = ::orvane::processor::hostile;
namespace logger = ::orvane::common::lib::logger;
namespace bus = ::orvane::bus::bus;

// Each version's subject is bound in the program's entry points and accepts its receipt through
// the frame's callback: BSON request in, BSON response out, the statistic on the service's bus.
TEST(FullReceiptHandlerBind, EveryVersionEndToEnd) {
  const auto bound = ::orvane::composition::processors::Bound();
  testutil::Maker m;
  for (int file : testutil::kFileVersions) {
    const std::string subject = "receipt.encrypted.full." + std::to_string(file);
    SCOPED_TRACE(subject);
    const auto* row = frame::FindSubject(subject);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(bound->Bound(subject));
    auto recorder = std::make_shared<testutil::RecordingBus>();
    frame::App app;
    app.Buz = recorder;
    app.Service = row->Service;
    app.Entries = bound;
    const testutil::FullReceipt f = m.Make(file, testutil::Sale());
    auto req = std::make_shared<hostile::Request>(subject, *bus::Marshal(f.Request));
    req->AddHeader("id", "e2e").AddHeader("client-tcp-addr", "127.0.0.1:40000");
    app.Callback(*row, req);
    ASSERT_EQ(req->Replies(), 1);
    ASSERT_TRUE(req->Reply()->GetHeaders("error").empty());
    auto resp = bus::Unmarshal<bus::ProcessFileResponse>(req->Reply()->GetBody());
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->Err, "");
    EXPECT_EQ(resp->FileExt, "ef4");
    EXPECT_EQ(resp->SeqNum, "42");
    ASSERT_TRUE(resp->AckFile);
    EXPECT_EQ(resp->AckFile->Status, 0);
    const auto sent = recorder->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Subject, "receiptseq.stats");
  }
}

// The document reaches standard output at debug level and above, never below; the trace line
// only at trace level.
TEST(FullReceiptHandlerBind, DocumentOnStandardOutputAtDebugLevel) {
  testutil::Maker m;
  const testutil::FullReceipt f = m.Make(10, testutil::Sale());
  const auto h = frame::NewProcessReceiptHandler("127.0.0.1:1", nullptr);
  const auto entries = std::make_shared<frame::EntryPoints>();
  ASSERT_TRUE(Bind(*entries));
  const frame::FileEntry& entry = *entries->File("receipt.encrypted.full.10");
  for (int level : {4, 5, 6}) {
    SCOPED_TRACE(level);
    logger::logtest::Lines log(level);
    ::testing::internal::CaptureStdout();
    const auto resp = entry(h, f.Request);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(resp.Err, "");
    const std::string json(resp.JsonContent.begin(), resp.JsonContent.end());
    EXPECT_EQ(out, level >= 5 ? json + "\n" : "");
    EXPECT_EQ(log.Get(), level >= 6 ? std::vector<std::string>{"trace: procssing receipt ZZ000000001234-42"}
                                    : std::vector<std::string>{})
        << log.Text();
  }
  // A header that does not decode fails before the trace line.
  testutil::FullReceipt bad = f;
  bad.Request.File->Header.resize(100);
  logger::logtest::Lines log(6);
  EXPECT_NE(entry(h, bad.Request).Err, "");
  EXPECT_TRUE(log.Get().empty()) << log.Text();
}

}  // namespace
}  // namespace orvane::full_receipt::handler
