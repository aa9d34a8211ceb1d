/*
 * Checks the shared handler helpers against a local bus, the default metrics registry and a small
 * private buffer pool. The error report test collects messages in a subscriber and compares them
 * after the bus has settled. The metric test reads the rendered exposition text, and compares
 * bucket counts with earlier readings because the registry is shared by the whole process.
 */
#include "orvane/gw/handler/handler.h"

#include <gtest/gtest.h>

#include <regex>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/gw/handler/testkit_test.h"

namespace orvane::gw::handler {
namespace {

namespace logtest = ::orvane::common::lib::logger::logtest;

TEST(GwHandlerTranslateErrorMessage, Table) {
  struct Case {
    std::string text;
    std::string reason;
    std::string label;
  };
  const std::string p = "message6-request-process-";
  // The second text ends right after "code", so no number is needed for a reject; the others each
  // break the searched phrase in one way or are empty.
  const std::vector<Case> cases = {
      {"UZ123456789012 is locked, reason code: 2", p + "reject", "rejected to process request"},
      {"x is locked, reason code", p + "reject", "rejected to process request"},
      {"UZ123456789012 is locked", p + "error", "failed to process request"},
      {"is locked, reason code: 2", p + "error", "failed to process request"},  // no blank before it
      {"UZ123456789012 IS LOCKED, REASON CODE: 2", p + "error", "failed to process request"},
      {"", p + "error", "failed to process request"},
  };
  for (const Case& c : cases) {
    const auto [reason, label] = translateErrorMessage(errors::Error(c.text), p, "failed to process request");
    EXPECT_EQ(reason, c.reason) << c.text;
    EXPECT_EQ(label, c.label) << c.text;
  }
}

TEST(GwHandlerSendToErrorQueue, HeadersBodyAndNoSubscriber) {
  auto bus = service::NewLocalBus();
  // The callback may run on another thread, so it fills the list under this mutex.
  std::mutex mu;
  std::vector<std::pair<Headers, Bytes>> got;
  ASSERT_TRUE(bus->Subscribe("error.>", [&](const pubsub::MessagePtr& m) {
    std::lock_guard l(mu);
    got.emplace_back(HeadersOf(*m, {"client-tcp-addr", "error", "trace-file-path"}), m->GetBody());
  }).has_value());

  sendToErrorQueue(*bus, "error.message3.read", "10.0.0.1:5000", errors::Error(), {});
  auto err = errors::Errorf("bad size value %v", 0);
  // Adds context to the same error; the expected header "bad size value 0" proves that only the
  // root text is sent.
  errors::Errorsf(err, "context that the report leaves out");
  sendToErrorQueue(*bus, "error.message4.read", "10.0.0.1:5001", err, {'b'});
  ASSERT_TRUE(bus->Wait(5s));
  // Arrival order is not relied on: port 5000 sorts before 5001, which puts the report without an
  // error first.
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, (Headers{{"client-tcp-addr", {"10.0.0.1:5000"}}}));
  EXPECT_TRUE(got[0].second.empty());
  EXPECT_EQ(got[1].first, (Headers{{"client-tcp-addr", {"10.0.0.1:5001"}}, {"error", {"bad size value 0"}}}));
  EXPECT_EQ(got[1].second, Bytes{'b'});

  logtest::Lines logs(5);
  // A new bus has no subscriber, so the send fails, and the failure shows only as one debug line.
  sendToErrorQueue(*service::NewLocalBus(), "error.message3.read", "", err, {});
  EXPECT_EQ(logs.Count("debug: failed to publish error message to nats: "), 1u) << logs.Text();
}

// The count of the "message_read_duration_seconds" bucket `le` in the exposition.
double Bucket(const std::string& le) {
  const std::string text = metrics::Registry::Default().Render();
  // The plus of "+Inf" is a regex quantifier and must be escaped to match literally.
  const std::regex re("message_read_duration_seconds_bucket\\{le=\"" + std::regex_replace(le, std::regex("\\+"), "\\+") +
                      "\"\\} (\\d+)");
  std::smatch m;
  // A bucket line that is not found counts as 0.
  return std::regex_search(text, m, re) ? std::stod(m[1]) : 0;
}

TEST(GwHandlerMetrics, DurationsAreCutToMillisecondsAtTheBucketEdge) {
  using std::chrono::microseconds;
  MessageReadDuration().ObserveDuration({}, microseconds(1));  // the series exists
  const double le45 = Bucket("45"), inf = Bucket("+Inf");
  // 45,000,900 microseconds are cut to 45,000 ms, exactly 45 s, so the bucket with edge 45 still
  // counts them.
  MessageReadDuration().ObserveDuration({}, microseconds(45'000'900));
  EXPECT_EQ(Bucket("45"), le45 + 1);
  EXPECT_EQ(Bucket("+Inf"), inf + 1);
  // 45,001,000 microseconds are 45.001 s, past the edge, so only "+Inf" grows.
  MessageReadDuration().ObserveDuration({}, microseconds(45'001'000));
  EXPECT_EQ(Bucket("45"), le45 + 1);
  EXPECT_EQ(Bucket("+Inf"), inf + 2);

  const std::string text = metrics::Registry::Default().Render();
  EXPECT_NE(text.find("# HELP message_read_duration_seconds Message read duration seconds\n"), std::string::npos);
  ReadMessageErrorCount().Inc({"too many files"});
  EXPECT_NE(metrics::Registry::Default().Render().find("read_message_error_count{error=\"too many files\"}"),
            std::string::npos);
  EXPECT_EQ(&MethodProcessDuration(), &metrics::MethodDuration());
}

TEST(GwHandlerBufferPool, ReusesEmptiedBuffersAndDropsLargeOnes) {
  BufferPool pool(1024, 2);
  const std::uint8_t* kept = nullptr;
  {
    auto a = pool.Get();
    a->Bytes.assign(100, 1);
    // Remembers the storage address, to show later that the same allocation comes back.
    kept = a->Bytes.data();
  }
  EXPECT_EQ(pool.Idle(), 1u);
  {
    auto a = pool.Get();
    EXPECT_TRUE(a->Bytes.empty());
    EXPECT_GE(a->Bytes.capacity(), 100u);  // the grown buffer, capacity kept
    EXPECT_EQ(a->Bytes.data(), kept);
    a->Bytes.assign(4096, 1);  // grows over the limit: dropped when given back
  }
  EXPECT_EQ(pool.Idle(), 0u);
  {
    // The pool is empty here, so three buffers are made; when the leases end, two fill the idle
    // list and the third is freed.
    auto a = pool.Get(), b = pool.Get(), c = pool.Get();
  }
  EXPECT_EQ(pool.Idle(), 2u);  // at most two wait
}

}  // namespace
}  // namespace orvane::gw::handler
