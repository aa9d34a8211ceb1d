/*
 * Checks what the frame handlers and pipelines publish, count and answer when a receipt or
 * Z-report fails, using an in-process bus. Tests that inspect messages create a `Catcher` before
 * the handler publishes, because a message without a subscriber is lost. `Wait` then blocks until
 * the expected number has arrived and hands back copies. The checks do not rely on arrival order:
 * messages are told apart by subject, sorted, or all held to the same expectations. The error
 * counters outlive a single pipeline, so they are compared as before and after values.
 */
#include "orvane/processor/frame/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::processor::frame {
namespace {

using namespace std::chrono_literals;
namespace logger = ::orvane::common::lib::logger;
namespace logtest = ::orvane::common::lib::logger::logtest;

// A message as a subscriber received it.
struct Got {
  std::string subject;
  // Lists of values, so that a missing header (empty list) differs from a header sent with an
  // empty value (a list holding one empty string).
  std::vector<std::string> addr, path, errs, tid, seq;
  std::string body;
};

// Subscribes `pattern` on the bus and keeps what arrives.
class Catcher {
 public:
  Catcher(pubsub::Bus& b, std::string_view pattern) {
    // The callback keeps a raw `this`, so the object must stay where it is; the mutex member
    // already rules out copying and moving. Subscribing in the constructor body means `mu_`, `cv_`
    // and `got_` exist before the first message can arrive.
    sub_ = *b.Subscribe(pattern, [this](const pubsub::MessagePtr& m) {
      Got g{m->GetSubject(),          m->GetHeaders("client-tcp-addr"), m->GetHeaders("trace-file-path"),
            m->GetHeaders("error"),   m->GetHeaders("terminal-id"),     m->GetHeaders("receipt-seq"),
            std::string(m->GetBody().begin(), m->GetBody().end())};
      // The message is copied before the lock is taken, so the lock covers only the append and the
      // wake-up.
      std::lock_guard l(mu_);
      got_.push_back(std::move(g));
      cv_.notify_all();
    });
  }
  // Unsubscribes in the destructor body, while the members the callback uses still exist.
  ~Catcher() { (void)sub_->Unsubscribe(); }
  // Waits for `n` messages (at most 10 s) and returns what arrived.
  std::vector<Got> Wait(std::size_t n) {
    std::unique_lock l(mu_);
    // The predicate counts from construction, since `got_` is not emptied between calls: a second
    // wait for two more messages would have to pass the total. On timeout the shorter list is
    // returned, which is why callers assert the size before indexing.
    cv_.wait_for(l, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  pubsub::SubscriptionPtr sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

// Splits at line feeds and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and an empty text
// gives one empty line.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // `<=` lets the loop run once more when `i` equals the size, which yields the empty piece after
  // a final line feed.
  while (i <= s.size()) {
    const auto nl = s.find('\n', i);
    if (nl == std::string::npos) {
      out.push_back(s.substr(i));
      break;
    }
    out.push_back(s.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

TEST(ProcessorFrameReport, HeadersAndBody) {
  auto b = test_server::service::NewLocalBus();
  // Declared after the bus, so it is destroyed first and unsubscribes while the bus is still
  // there.
  Catcher c(*b, "error.>");
  const auto h = NewProcessReceiptHandler("10.1.2.3:4567", b);
  const Fields fields = {{"metric", "full-receipt10"}, {"encodedReceiptBody", "0a0b"}, {"terminalID", "ZZ000000000000"}};
  // `%x` on a string prints its bytes in hex: 'z' is 0x7a, so the text ends in 7a7a. The path
  // comes before the address here, and the header checks below would show a swap.
  h.sendToErrorQueueMap("error.receipt.full.decode", "2026/x-error.txt", h.clientTCPAddr,
                        errors::Errorf("bad terminal id value %x", std::string("zz")), fields);
  // Three errors with the second nil; an empty field map; empty address and path.
  h.sendToErrorQueueMap2("error.receipt.full.vaidate.receipt", "", "",
                         {errors::Errorf("first"), errors::Error(), errors::Errorf("third")}, {});
  const auto got = c.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  // Both reports match the pattern, so the subject decides which is which, not the position.
  const Got& one = got[0].subject == "error.receipt.full.decode" ? got[0] : got[1];
  const Got& two = got[0].subject == "error.receipt.full.decode" ? got[1] : got[0];
  EXPECT_EQ(one.addr, std::vector<std::string>{"10.1.2.3:4567"});
  EXPECT_EQ(one.path, std::vector<std::string>{"2026/x-error.txt"});
  EXPECT_EQ(one.errs, std::vector<std::string>{"bad terminal id value 7a7a"}) << "the reason text, no call log";
  const auto lines = Lines(one.body);
  // Three field lines, the empty separator, then at least one stack frame of two lines.
  ASSERT_GE(lines.size(), 6u);
  // Sorted before comparing, so the test does not fix the order in which fields are written.
  std::vector<std::string> fieldLines(lines.begin(), lines.begin() + 3);
  std::sort(fieldLines.begin(), fieldLines.end());
  EXPECT_EQ(fieldLines, (std::vector<std::string>{"encodedReceiptBody = 0a0b", "metric = full-receipt10",
                                                  "terminalID = ZZ000000000000"}));
  EXPECT_EQ(lines[3], "");
  EXPECT_NE(lines[4].find("sendToErrorQueueMap"), std::string::npos) << "the stack begins at the reporting point:\n"
                                                                       << one.body;
  // GoogleTest builds this class name from the suite and test names, so renaming the test means
  // changing this string.
  EXPECT_NE(one.body.find("ProcessorFrameReport_HeadersAndBody_Test::TestBody"), std::string::npos) << one.body;

  // An empty address or path still produces its header, with an empty value.
  EXPECT_EQ(two.addr, std::vector<std::string>{""});
  EXPECT_EQ(two.path, std::vector<std::string>{""});
  // The nil error in the middle adds no header value, and the other two keep their order.
  EXPECT_EQ(two.errs, (std::vector<std::string>{"first", "third"}));
  ASSERT_FALSE(two.body.empty());
  EXPECT_EQ(two.body[0], '\n') << "no fields: the body begins with the line feed";
  EXPECT_NE(two.body.find("sendToErrorQueueMap2"), std::string::npos);
}

TEST(ProcessorFrameReport, NoErrorGivesNoErrorHeader) {
  auto b = test_server::service::NewLocalBus();
  Catcher c(*b, "error.>");
  const auto h = NewProcessZReportHandler("", b);
  h.sendToErrorQueueMap("error.zreport.invalid", "p", "a", errors::Error(), {{"metric", "zreport2"}});
  // The same rule for the variant that takes a list of errors and a ready-made body: an empty list
  // must add no error header.
  h.sendToErrorQueue("error.zreport.invalid", "p", "a", {}, bus::Bytes{'x'});
  const auto got = c.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) {
    EXPECT_TRUE(g.errs.empty());
    // Address and path are sent exactly once even when there is no error to report.
    EXPECT_EQ(g.addr.size(), 1u);
    EXPECT_EQ(g.path.size(), 1u);
  }
}

TEST(ProcessorFrameReport, ReceiptSeqStatistic) {
  auto b = test_server::service::NewLocalBus();
  Catcher c(*b, "receiptseq.stats");
  const auto h = NewProcessReceiptHandler("", b);
  h.sendReceiptSeq("ZZ000000000000", 0);
  // The largest unsigned 64-bit value; formatting it as signed would give -1.
  h.sendReceiptSeq("AB123456789012", 18446744073709551615u);
  auto got = c.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](const Got& x, const Got& y) { return x.tid < y.tid; });
  EXPECT_EQ(got[0].tid, std::vector<std::string>{"AB123456789012"});
  EXPECT_EQ(got[0].seq, std::vector<std::string>{"18446744073709551615"});
  EXPECT_EQ(got[1].tid, std::vector<std::string>{"ZZ000000000000"});
  EXPECT_EQ(got[1].seq, std::vector<std::string>{"0"});
  for (const auto& g : got) {
    EXPECT_EQ(g.subject, "receiptseq.stats");
    EXPECT_TRUE(g.body.empty());
    // The statistic carries its data in headers alone and has none of the report headers.
    EXPECT_TRUE(g.addr.empty() && g.path.empty() && g.errs.empty());
  }
}

TEST(ProcessorFrameReport, SendWithoutSubscriberWritesOnlyTheDebugLine) {
  auto b = test_server::service::NewLocalBus();
  const auto h = NewProcessReceiptHandler("", b);
  {
    // The inner block ends this capture before the one at info level starts.
    logtest::Lines log(logger::DebugLevel);
    h.sendReceiptSeq("ZZ000000000000", 7);
    h.sendToErrorQueueMap("error.receipt.full.decode", "p", "", errors::Errorf("x"), {});
    // Read straight after the calls, so the lines must be written before the send functions
    // return. The wording is the same for the statistic and the report.
    EXPECT_EQ(log.Get(), (std::vector<std::string>{
                             "debug: failed to publish error message to nats: no handler for subject: receiptseq.stats",
                             "debug: failed to publish error message to nats: no handler for subject: "
                             "error.receipt.full.decode"}));
  }
  logtest::Lines info(logger::InfoLevel);
  h.sendReceiptSeq("ZZ000000000000", 7);
  EXPECT_TRUE(info.Get().empty()) << "below debug the loss leaves no line";
}

// What the failure protocol leaves: the ack, the count, the report and Err.
TEST(ProcessorFrameFailure, FileProtocol) {
  auto b = test_server::service::NewLocalBus();
  Catcher c(*b, "error.>");
  const auto h = NewProcessReceiptHandler("peer 192.168.7.9:41000", b);
  bus::ProcessFileRequest req;
  req.TerminalID = "ZZ000000000000";
  req.ProtoVersion = 6;
  req.File = bus::File{};
  req.File->Tag = {1, 2, 3};
  // Label order is pipeline name, failure text, protocol version as text.
  const std::vector<std::string> labels = {"full-receipt10", "decode header fail", "6"};
  const double before = ErrorCount().Value(labels);

  FilePipeline p(h, req, "full-receipt10");
  EXPECT_EQ(p.IP(), "192.168.7.9");
  EXPECT_TRUE(p.TracePath().ends_with("-192.168.7.9-ZZ000000000000-error.txt")) << p.TracePath();
  // The failure acknowledgement is in place from construction, before any step has failed, and its
  // header holds the trace path.
  ASSERT_TRUE(p.Response().AckFile);
  EXPECT_EQ(p.Response().AckFile->Status, 2);
  EXPECT_EQ(std::string(p.Response().AckFile->Header.begin(), p.Response().AckFile->Header.end()), p.TracePath());
  EXPECT_EQ(p.Response().AckFile->Tag, (bus::Bytes{1, 2, 3}));
  EXPECT_TRUE(p.Response().AckFile->Body.empty());
  // Taken before `Fail`, to show that the report names the same path the acknowledgement already
  // carries.
  const std::string path = p.TracePath();
  const auto resp = p.Fail({"decode header fail", "error.receipt.full.decode.header"},
                           errors::Errorsf(errors::Errorf("short header"), "decoding header"), {{"header", "00"}});
  // Only the inner error's text is answered; the added "decoding header" appears neither here nor
  // in the error header.
  EXPECT_EQ(resp.Err, "short header");
  EXPECT_TRUE(resp.FileExt.empty() && resp.SeqNum.empty() && resp.JsonContent.empty());
  EXPECT_EQ(resp.AckFile->Status, 2);
  EXPECT_EQ(ErrorCount().Value(labels), before + 1);
  const auto got = c.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "error.receipt.full.decode.header");
  EXPECT_EQ(got[0].path, std::vector<std::string>{path});
  EXPECT_EQ(got[0].addr, std::vector<std::string>{"peer 192.168.7.9:41000"});
  EXPECT_EQ(got[0].errs, std::vector<std::string>{"short header"});
  // The caller passed only `header`; the pipeline adds its own name as `metric`. This check does
  // fix the order of the fields.
  EXPECT_TRUE(got[0].body.starts_with("header = 00\nmetric = full-receipt10\n\n")) << got[0].body;

  // Short-receipt and Z-report pipelines leave the Tag empty; no address gives 0.0.0.0.
  const auto h2 = NewProcessZReportHandler("", b);
  FilePipeline z(h2, req, "zreport2", AckTag::Empty);
  // The request still holds the tag 1, 2, 3, so the empty result comes from `AckTag::Empty`.
  EXPECT_TRUE(z.Response().AckFile->Tag.empty());
  EXPECT_TRUE(z.TracePath().ends_with("-0.0.0.0-ZZ000000000000-error.txt")) << z.TracePath();
  // A request without a file still gets the preset acknowledgement.
  bus::ProcessFileRequest bare;
  FilePipeline nofile(h2, bare, "full-receipt8");
  EXPECT_EQ(nofile.Response().AckFile->Status, 2);
  EXPECT_TRUE(nofile.Response().AckFile->Tag.empty());
}

TEST(ProcessorFrameFailure, ListsCountedStepsAndLegacy) {
  auto b = test_server::service::NewLocalBus();
  Catcher c(*b, "error.>");
  const auto h = NewProcessReceiptHandler("1.2.3.4:5", b);
  bus::ProcessLegacyFileRequest req;
  req.TerminalID = "ZZ000000000000";
  req.ProtoVersion = 4;
  const std::vector<std::string> tag = {"short-receipt0", "unrecognized tlv tag", "4"};
  const std::vector<std::string> val = {"short-receipt0", "validation error", "4"};
  // Two label sets, because one failure must leave its counter alone and the other must raise it.
  const double tagBefore = ErrorCount().Value(tag), valBefore = ErrorCount().Value(val);

  LegacyPipeline p(h, req, "short-receipt0");
  ASSERT_TRUE(p.Response().AckFile);
  // The legacy acknowledgement has a type and carries the trace path as its data.
  EXPECT_EQ(p.Response().AckFile->Type, 255);
  EXPECT_EQ(std::string(p.Response().AckFile->Data.begin(), p.Response().AckFile->Data.end()), p.TracePath());
  // The tag check counted already: reported, not counted again.
  auto r1 = p.Fail({"unrecognized tlv tag", "error.receipt.short.vaidate.tlv", true}, errors::Errorf("illegal data format"));
  EXPECT_EQ(r1.Err, "illegal data format");
  // The third member of the step, `true`, marks it as counted; the report is still sent, as the
  // wait for three messages below confirms.
  EXPECT_EQ(ErrorCount().Value(tag), tagBefore);

  LegacyPipeline q(h, req, "short-receipt0");
  auto r2 = q.Fail({"validation error", "error.receipt.short.vaidate.tlv"},
                   std::vector<errors::Error>{errors::Error(), errors::Errorf("second"), errors::Errorf("third")});
  EXPECT_EQ(r2.Err, "second") << "the first present error";
  // Two errors are present, but the failed run counts once.
  EXPECT_EQ(ErrorCount().Value(val), valBefore + 1);

  LegacyPipeline e(h, req, "short-receipt0");
  // With no error to quote, the answer falls back to the step's own failure text.
  auto r3 = e.Fail({"validation error", "error.receipt.short.vaidate.tlv"}, std::vector<errors::Error>{});
  EXPECT_EQ(r3.Err, "validation error") << "a failed run never answers an empty Err";

  // One report per failed run, including the already counted one and the one without errors.
  const auto got = c.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) {
    EXPECT_EQ(g.subject, "error.receipt.short.vaidate.tlv");
    EXPECT_NE(g.body.find("metric = short-receipt0\n\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::processor::frame
