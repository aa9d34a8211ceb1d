/*
 * Checks the plain receipt pipelines by two roads: the end-to-end test sends BSON through the
 * frame's callback, and the other tests call HandlePlainReceipt through Process, which gives each
 * run a recording bus of its own. Request and BodyOf build a good input from the Sale fixture, and
 * the failure cases swap the body or change the request. The error counter is shared by all runs,
 * so tests compare its value before and after instead of expecting absolute numbers.
 */
#include "orvane/full-receipt/handler/plain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <thread>
#include <nlohmann/json.hpp>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/composition/processors/processors.h"
#include "orvane/full-receipt/handler/fixtures_test.h"
#include "orvane/processor/frame/app.h"
#include "orvane/processor/hostile/hostile.h"

namespace orvane::full_receipt::handler {
namespace {

namespace codec = ::orvane::common::lib::codec;
namespace logger = ::orvane::common::lib::logger;
namespace tlv = ::orvane::common::lib::tlv;
namespace hostile = ::orvane::processor::hostile;
using testutil::Bytes;
using testutil::Sent;

// Dereferences the lookup directly, so `file` has to be a version that the table holds.
const document::Row& RowOf(int file) { return *document::RowOf(file); }

// The phrases of the four steps in kKinds. AllCounts sums over this list, so a step counted under
// a new phrase goes unnoticed until it is added here.
const char* const kFailTypes[] = {"decode receipt fail", "unrecognized tlv tag", "validation error",
                                  "json marshal fail"};

// Reads one labelled series. The metric name keeps kinds and versions apart: a bad credit receipt
// of file version 6 moves "credit-receipt6" and leaves "lost-receipt6" alone.
double Count(const Kind& k, int file, std::string_view failType) {
  return frame::ErrorCount().Value({PlainMetric(k, RowOf(file)), std::string(failType), "5"});
}
double AllCounts(const Kind& k, int file) {
  double n = 0;
  for (const char* t : kFailTypes) n += Count(k, file, t);
  return n;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Encodes in the format of that file version, so the same Receipt fixture serves all of them.
Bytes BodyOf(int file, const older::Receipt& r) {
  return older::testing::BodyWriter(testutil::FormatOfFile(file)).Body(r);
}

// The operator's request for a plain receipt body, as the API service sends it.
bus::ProcessFileRequest Request(int file, Bytes body) {
  bus::ProcessFileRequest q;
  q.TerminalID = "ZZ000000001234";
  q.SenderInfo = bus::SenderInfo{"Quorvel", "0123abcd", "1.2.3"};
  q.ProtoVersion = 5;
  q.AppletVersion = 0x0321;
  // The type is AdvanceReceipt and the header two filler bytes whatever kind is under test. Credit
  // and lost runs pass with them too, because the kind comes from the subject and not from the
  // file.
  q.File = bus::File{bus::FileType::AdvanceReceipt, static_cast<std::uint8_t>(file), Bytes{0x01, 0x02}, std::move(body),
                     0, Bytes{0xA1, 0xB2, 0xC3}, {}};
  q.DHkey = Bytes(64, 0x11);
  return q;
}

// The packed local time in hex, written from the wall clock independently of the packer.
std::string PackedHex(std::chrono::sys_seconds t) {
  const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[16], clock[16];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::strftime(clock, sizeof clock, "%H%M%S", &tm);
  // Eight date digits, the fixed "54" and six clock digits make the 16: 2024-03-05 07:08:09 local
  // time gives "2024030554070809".
  return std::string(date) + "54" + clock;
}

// What one direct run leaves to check: the answer and the messages it put on its bus.
struct Outcome {
  bus::ProcessFileResponse Resp;
  std::vector<Sent> Published;
};

Outcome Process(const Kind& k, int file, const bus::ProcessFileRequest& req, std::string clientAddr = "10.1.2.3:5555") {
  auto b = std::make_shared<testutil::RecordingBus>();
  const auto h = frame::NewProcessReceiptHandler(std::move(clientAddr), b);
  Outcome r;
  r.Resp = HandlePlainReceipt(k, RowOf(file), h, req);
  r.Published = b->Take();
  return r;
}

// Every kind of every version is bound and accepts its receipt through the frame's callback
// (BSON in, BSON out): the kind's extension, the packed time as SeqNum, the empty success
// acknowledgement, the kind's receipt type, no sequence number, no fiscal sign, nothing
// published and nothing counted.
TEST(FullReceiptHandlerPlain, EveryKindOfEveryVersionEndToEnd) {
  // The entry points as the program composes them, so a kind left out of that composition fails
  // here even if its handler works.
  const auto bound = ::orvane::composition::processors::Bound();
  const older::Receipt sale = testutil::Sale();
  const std::string wantSeq = PackedHex(sale.Time);
  ASSERT_EQ(wantSeq.size(), 16u);
  int rows = 0;
  for (int file : testutil::kFileVersions) {
    for (const Kind& k : kKinds) {
      const std::string subject = "receipt.plain." + std::string(k.Word) + "." + std::to_string(file);
      SCOPED_TRACE(subject);
      const auto* row = frame::FindSubject(subject);
      ASSERT_NE(row, nullptr);
      ASSERT_TRUE(bound->Bound(subject));
      // The frame's subject table carries its own entry name and metric; these two checks keep it
      // in step with kKinds.
      EXPECT_EQ(row->Entry, k.Entry);
      EXPECT_EQ(hostile::Metric(*row), PlainMetric(k, RowOf(file)));
      ++rows;
      auto recorder = std::make_shared<testutil::RecordingBus>();
      frame::App app;
      app.Buz = recorder;
      app.Service = row->Service;
      app.Entries = bound;
      bus::ProcessFileRequest q = Request(file, BodyOf(file, sale));
      // Comparing addresses works because k and kLost both refer to the element kKinds[2]; a loop
      // over copies would never match.
      if (file == 8 && &k == &kLost) q.File->Tag.clear();  // an empty tag stays empty
      const double before = AllCounts(k, file);
      auto msg = std::make_shared<hostile::Request>(subject, *bus::Marshal(q));
      msg->AddHeader("id", "e2e").AddHeader("client-tcp-addr", "10.1.2.3:5555");
      app.Callback(*row, msg);
      ASSERT_EQ(msg->Replies(), 1);
      ASSERT_TRUE(msg->Reply()->GetHeaders("error").empty());
      auto resp = bus::Unmarshal<bus::ProcessFileResponse>(msg->Reply()->GetBody());
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->Err, "");
      EXPECT_EQ(resp->FileExt, k.FileExt);
      EXPECT_EQ(resp->SeqNum, wantSeq);
      EXPECT_EQ(resp->JsonContentSize, static_cast<int>(resp->JsonContent.size()));
      ASSERT_TRUE(resp->AckFile);
      EXPECT_EQ(resp->AckFile->Status, 0);
      EXPECT_TRUE(resp->AckFile->Header.empty());
      EXPECT_TRUE(resp->AckFile->Body.empty());
      EXPECT_EQ(resp->AckFile->Tag, q.File->Tag);
      const auto doc = nlohmann::json::parse(Text(resp->JsonContent));
      EXPECT_EQ(doc["Version"], std::string(RowOf(file).Version));
      EXPECT_EQ(doc["TerminalID"], "ZZ000000001234");
      EXPECT_EQ(doc["ReceiptSeq"], 0);
      EXPECT_FALSE(doc.contains("FiscalSignHash"));
      EXPECT_EQ(doc["ClientTCPAddress"]["IP"], "10.1.2.3");
      // The body is the same sale for all three kinds, so a differing ReceiptType can come only
      // from the kind row.
      EXPECT_EQ(doc["Receipt"]["ReceiptType"], k.ReceiptType);
      // The pipeline passes the sale flag as true whatever the kind, so a credit receipt shows 0
      // here as well.
      EXPECT_EQ(doc["Receipt"]["IsRefund"], 0);
      EXPECT_EQ(doc["Receipt"]["Items"].size(), 2u);
      EXPECT_TRUE(recorder->Take().empty());
      EXPECT_EQ(AllCounts(k, file), before);
    }
  }
  // Seven file versions times three kinds. The total catches a version or kind dropped from a
  // table, which the loops alone would pass over in silence.
  EXPECT_EQ(rows, 21);
  EXPECT_EQ(kAdvance.ReceiptType, 1);
  EXPECT_EQ(kCredit.ReceiptType, 2);
  EXPECT_EQ(kLost.ReceiptType, 1);
}

// Runs at once on several threads share only the tables and the counter: every receipt is
// accepted and every bad one counted once.
TEST(FullReceiptHandlerPlain, ConcurrentRuns) {
  std::vector<std::pair<int, bus::ProcessFileRequest>> good;
  for (int file : testutil::kFileVersions) good.emplace_back(file, Request(file, BodyOf(file, testutil::Sale(3))));
  // Two empty elements of the receipt's tag 0x8d, side by side at the top level; decoding refuses
  // them.
  const bus::ProcessFileRequest bad = Request(6, Bytes{0x8d, 0x00, 0x8d, 0x00});
  const double before = Count(kCredit, 6, "decode receipt fail");
  constexpr std::size_t kThreads = 4;
  // The slots exist before the threads start, so each thread writes its own elements without a
  // lock. Four threads, seven files and three kinds need 84 slots; thread 1 starts at 1 * 7 * 3 =
  // 21 and ends at 41. The expectations run after the join.
  std::vector<std::string> errs(kThreads * good.size() * kKinds.size());
  std::vector<std::string> badErrs(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::size_t n = t * good.size() * kKinds.size();
      for (const auto& [file, q] : good) {
        for (const Kind& k : kKinds) errs[n++] = Process(k, file, q).Resp.Err;
      }
      badErrs[t] = Process(kCredit, 6, bad).Resp.Err;
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errs) EXPECT_EQ(e, "");
  for (const auto& e : badErrs) EXPECT_EQ(e, "illegal data format");
  // Each thread sends one bad body, so the count must rise by exactly 4; a lost update would show
  // as less.
  EXPECT_EQ(Count(kCredit, 6, "decode receipt fail") - before, static_cast<double>(kThreads));
}

// A body of the receipt with an extra element of `tag` in the receipt.
Bytes BodyWith(int file, const older::Receipt& r, std::uint8_t tag) {
  older::testing::BodyWriter w(testutil::FormatOfFile(file));
  tlv::Builder b;
  b.Open(0x8d);
  w.Fields(b, r);
  // Added inside the receipt element, behind its real fields, so the body still decodes and the
  // refusal comes from the tag check.
  b.Add(tag, Bytes{1});
  b.Close();
  return *std::move(b).Finish();
}

// A body that fails at one step, with what the counter, the report and the answer must then show.
// The body is a function because its encoding depends on the file version.
struct FailCase {
  std::string name;
  std::function<Bytes(int file)> body;
  std::string failType;  // the count's phrase
  std::string step;      // the subject's end
  // False for the JSON step alone, whose fields hold just the body.
  bool terminalField;    // "terminalID" reported
  std::string err;
  // More than 1 for validation, which puts all its errors into one report.
  std::size_t errors = 1;  // "error" header values
};

std::vector<FailCase> FailCases() {
  return {
      {"two top-level elements",
       [](int file) {
         // Each half is a good body by itself, so what gets refused is the second top-level
         // element.
         Bytes b = BodyOf(file, testutil::Sale());
         Bytes twice = b;
         twice.insert(twice.end(), b.begin(), b.end());
         return twice;
       },
       "decode receipt fail", "decode", true, "illegal data format"},
      {"empty body", [](int) { return Bytes{}; }, "decode receipt fail", "decode", true, "illegal data format"},
      {"unknown tag path", [](int file) { return BodyWith(file, testutil::Sale(), 0x05); }, "unrecognized tlv tag",
       "vaidate.tlv", true, "illegal data format"},
      {"three validation errors",
       [](int file) {
         older::Receipt r = testutil::Sale();
         // One item is kept so that a second one cannot add errors of its own: three amounts are
         // set to 10^12 and the case expects exactly three errors.
         r.Items.resize(1);
         r.Items[0].Price = 1000000000000;
         r.Items[0].Units = 1000000000000;
         r.Items[0].VAT = 0;
         r.ReceivedCash = 1000000000000;
         r.ReceivedCard = 0;
         return BodyOf(file, r);
       },
       "validation error", "vaidate.receipt", true, "illegal data format", 3},
      {"NaN coordinate",
       [](int file) {
         older::Receipt r = testutil::Sale();
         // NaN survives decoding, the tag check and validation, but JSON has no way to write it.
         // That makes it a means of reaching the encoding step with a body that is otherwise good.
         r.Location->Latitude = std::numeric_limits<double>::quiet_NaN();
         return BodyOf(file, r);
       },
       "json marshal fail", "marshal.json", false, "json: unsupported value: NaN"},
  };
}

// The failures of every kind and version: one count (the tag check's own for a tag path), one
// report on the kind's subject with the step's fields, the failure acknowledgement whose header
// is the report's trace-file path.
TEST(FullReceiptHandlerPlain, FailureTable) {
  const std::vector<std::string> keys = {"metric", "encodedReceiptBody", "terminalID"};
  for (int file : testutil::kFileVersions) {
    for (const Kind& k : kKinds) {
      // Five cases for seven versions and three kinds, 105 runs in all. The body is encoded anew
      // for each version.
      for (const FailCase& c : FailCases()) {
        SCOPED_TRACE(std::string(k.Word) + " " + std::to_string(file) + ": " + c.name);
        const bus::ProcessFileRequest q = Request(file, c.body(file));
        const double before = Count(k, file, c.failType);
        const double all = AllCounts(k, file);
        const Outcome r = Process(k, file, q);
        EXPECT_EQ(Count(k, file, c.failType) - before, 1.0);
        // The sum over all phrases also rises by one, which shows that the failure was not counted
        // a second time under another step.
        EXPECT_EQ(AllCounts(k, file) - all, 1.0);
        EXPECT_EQ(r.Resp.Err, c.err);
        // Accept comes after the last step that can fail, so a refused file must show none of the
        // values it is given.
        EXPECT_EQ(r.Resp.FileExt, "");
        EXPECT_EQ(r.Resp.SeqNum, "");
        EXPECT_TRUE(r.Resp.JsonContent.empty());
        EXPECT_EQ(r.Resp.JsonContentSize, 0);
        ASSERT_TRUE(r.Resp.AckFile);
        EXPECT_EQ(r.Resp.AckFile->Status, 2);
        EXPECT_TRUE(r.Resp.AckFile->Body.empty());
        EXPECT_EQ(r.Resp.AckFile->Tag, q.File->Tag);
        ASSERT_EQ(r.Published.size(), 1u);
        const Sent& s = r.Published[0];
        EXPECT_EQ(s.Subject, "error.receipt." + std::string(k.Word) + "." + c.step);
        EXPECT_EQ(s.H("trace-file-path"), std::vector<std::string>{Text(r.Resp.AckFile->Header)});
        // Only the end of the path is compared. The port is dropped there, while the
        // client-tcp-addr header keeps the address as received.
        EXPECT_TRUE(Text(r.Resp.AckFile->Header).ends_with("-10.1.2.3-ZZ000000001234-error.txt"));
        EXPECT_EQ(s.H("client-tcp-addr"), std::vector<std::string>{"10.1.2.3:5555"});
        const auto errs = s.H("error");
        ASSERT_EQ(errs.size(), c.errors);
        // With several errors the answer carries the first, in the order of the report.
        EXPECT_EQ(errs[0], r.Resp.Err);
        EXPECT_EQ(s.Field("metric", keys), PlainMetric(k, RowOf(file)));
        // The expected hex comes from Sprintf and not from the Hex call that the pipeline uses.
        EXPECT_EQ(s.Field("encodedReceiptBody", keys), testutil::format::Sprintf("%x", q.File->Body));
        EXPECT_EQ(s.HasField("terminalID"), c.terminalField);
        if (c.terminalField) {
          EXPECT_EQ(s.Field("terminalID", keys), "ZZ000000001234");
        }
      }
    }
  }
}

// A request without a file or with a terminal id that does not parse: the failure
// acknowledgement and the error's text, nothing counted, nothing reported.
TEST(FullReceiptHandlerPlain, UnusableRequestNeitherCountedNorReported) {
  // One version is enough, since both refusals happen before the row's format is used.
  const int file = 10;
  struct Case {
    std::string name;
    std::function<void(bus::ProcessFileRequest&)> change;
    // Left empty when the text is to be taken from the terminal id parser.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no file", [](bus::ProcessFileRequest& q) { q.File.reset(); }, "request has no file"},
      {"lower-case letters", [](bus::ProcessFileRequest& q) { q.TerminalID = "zz000000001234"; }, ""},
      {"13 characters", [](bus::ProcessFileRequest& q) { q.TerminalID = "ZZ00000000123"; }, ""},
      {"empty", [](bus::ProcessFileRequest& q) { q.TerminalID = ""; }, ""},
      {"letter among the digits", [](bus::ProcessFileRequest& q) { q.TerminalID = "ZZ00000000123G"; }, ""},
  };
  for (const Kind& k : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.Word) + ": " + c.name);
      bus::ProcessFileRequest q = Request(file, BodyOf(file, testutil::Sale()));
      c.change(q);
      const double all = AllCounts(k, file);
      const Outcome r = Process(k, file, q);
      // Asking the parser for its text keeps this test valid when its wording changes; the missing
      // file has a fixed text of the pipeline's own.
      const std::string want = c.err.empty() ? codec::NewTerminalIDFromString(q.TerminalID).error().Text() : c.err;
      // Shows that the parser does give a text, so the pipeline's fallback "bad terminal id" plays
      // no part in these cases.
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(r.Resp.Err, want);
      EXPECT_TRUE(r.Published.empty());
      EXPECT_EQ(AllCounts(k, file), all);
      EXPECT_EQ(r.Resp.FileExt, "");
      EXPECT_TRUE(r.Resp.JsonContent.empty());
      ASSERT_TRUE(r.Resp.AckFile);
      EXPECT_EQ(r.Resp.AckFile->Status, 2);
      EXPECT_TRUE(Text(r.Resp.AckFile->Header).ends_with("-10.1.2.3-" + q.TerminalID + "-error.txt"));
      // Without a file there is no tag to carry over, and an empty one is expected.
      EXPECT_EQ(r.Resp.AckFile->Tag, q.File ? q.File->Tag : Bytes{});
    }
  }
}

// A client address without an IPv4 address and a port: 0.0.0.0 in the trace-file path and the
// document, the text as received in the report.
TEST(FullReceiptHandlerPlain, ClientAddressWithoutIPv4) {
  // An IPv6 address with a port, a text that is no address, and an empty text all have to take the
  // same fallback.
  for (const std::string addr : {"[::1]:8080", "nonsense", ""}) {
    SCOPED_TRACE(addr);
    Outcome r = Process(kCredit, 9, Request(9, BodyOf(9, testutil::Sale())), addr);
    ASSERT_EQ(r.Resp.Err, "");
    const auto doc = nlohmann::json::parse(Text(r.Resp.JsonContent));
    EXPECT_EQ(doc["ClientTCPAddress"]["IP"], "0.0.0.0");
    // The port falls to 0 together with the address, even for "[::1]:8080", where one was given.
    EXPECT_EQ(doc["ClientTCPAddress"]["Port"], 0);

    // An accepted receipt publishes nothing, so a second run with an empty body is made to fail
    // and produce a report whose headers can be read.
    r = Process(kCredit, 9, Request(9, Bytes{}), addr);
    ASSERT_EQ(r.Published.size(), 1u);
    EXPECT_TRUE(Text(r.Resp.AckFile->Header).ends_with("-0.0.0.0-ZZ000000001234-error.txt"));
    EXPECT_EQ(r.Published[0].H("trace-file-path"), std::vector<std::string>{Text(r.Resp.AckFile->Header)});
    EXPECT_EQ(r.Published[0].H("client-tcp-addr"), std::vector<std::string>{addr});
  }
}

// The document and a line feed reach standard output at debug level and above, never below;
// the log gets no line.
TEST(FullReceiptHandlerPlain, DocumentOnStandardOutputAtDebugLevel) {
  const bus::ProcessFileRequest q = Request(10, BodyOf(10, testutil::Sale()));
  // The levels on both sides of the threshold: 4 must print nothing, 5 the document.
  for (int level : {4, 5}) {
    SCOPED_TRACE(level);
    logger::logtest::Lines log(level);
    ::testing::internal::CaptureStdout();
    const Outcome r = Process(kLost, 10, q);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.Resp.Err, "");
    EXPECT_EQ(out, level >= 5 ? Text(r.Resp.JsonContent) + "\n" : "");
    // The document goes to standard output without passing through the logger, so the captured log
    // stays empty at level 5 too.
    EXPECT_TRUE(log.Get().empty()) << log.Text();
  }
}

}  // namespace
}  // namespace orvane::full_receipt::handler
