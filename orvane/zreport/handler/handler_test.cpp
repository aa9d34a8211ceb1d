/*
 * Exercises the three handlers against emulated drives that really encrypt and sign, so an
 * accepted report has passed the same cryptography as in service. Most tests go through `Call`,
 * which runs one handler on a recording bus and returns the response, the messages sent and the
 * document text together. Version 2 takes its file from the `ZReport2` fixture; versions 0 and 1
 * take a record assembled by `OlderZReport` and wrapped into requests by `Older`. The failure
 * tables start from a valid request and spoil one thing per row, sometimes two to pin down which
 * check comes first. The error counters are shared by the whole process, so tests compare them
 * before and after a call.
 */
#include "orvane/zreport/handler/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "orvane/common/lib/applet/applet0300/zreport_info.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/decoder/decoder0300/answer_builder_test.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/bus/pubsub/interrupt.h"
#include "orvane/full-receipt20/handler/fixtures_test.h"
#include "orvane/processor/frame/app.h"
#include "orvane/composition/processors/processors.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::zreport::handler {
namespace {

namespace tu = ::orvane::full_receipt20::handler::testutil;
namespace emu = ::orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace testkeys = ::orvane::common::lib::testkeys;
namespace dtest = ::orvane::common::lib::decoder::decoder0300::testing;
namespace codec = ::orvane::common::lib::codec;
namespace tlv = ::orvane::common::lib::tlv;
namespace format = ::orvane::common::lib::format;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace logger = ::orvane::common::lib::logger;
namespace pubsub = ::orvane::bus::pubsub;
namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;
using Bytes = std::vector<std::uint8_t>;
using tu::Hex;
using tu::Sent;

// The address has a colon and a port, so documents name the client and a version 2 mismatch
// publishes its extra message. Tests that want neither pass an empty address.
constexpr std::string_view kAddr = "127.0.0.1:40123";

// What one call left behind, gathered so that checks on the response, the bus and the document can
// stand side by side.
template <class Resp>
struct Outcome {
  Resp Resp_;
  std::vector<Sent> Sent_;
  std::string Doc;  // the document text, "" when none
};

// Both type parameters are deduced from the entry point, so the same helper serves the legacy and
// the newer request types.
template <class Req, class Resp>
Outcome<Resp> Call(Resp (*entry)(const frame::ProcessZReportHandler&, const Req&), const Req& req,
                   std::string_view addr = kAddr) {
  // A fresh bus for each call, so `Sent_` holds the messages of this call and no others.
  auto b = std::make_shared<tu::RecordingBus>();
  const auto h = frame::NewProcessZReportHandler(std::string(addr), b);
  Outcome<Resp> r;
  r.Resp_ = entry(h, req);
  r.Sent_ = b->Take();
  r.Doc.assign(r.Resp_.JsonContent.begin(), r.Resp_.JsonContent.end());
  return r;
}

// Reads the process-wide counter under its three labels; the last is the protocol version in
// decimal, such as "6". Earlier tests may have counted already, so the absolute value means
// nothing by itself.
double Failures(std::string_view metric, std::string_view failType, std::string_view proto) {
  return frame::ErrorCount().Value({std::string(metric), std::string(failType), std::string(proto)});
}

// ---- version 2: the emulated drive in process ----

struct ZReport2 {
  tu::Drive drive;  // unlocked, a Z-report open
  Bytes File;       // the drive's Z-report file, as the service sends it
  std::optional<std::int16_t> Index;
  emu::Seconds Opened, Closed;

  // Sells once, closes the report and fetches its file. Assertions that return cannot be used in a
  // constructor, so a failed step is recorded and then handled by hand; `File` may stay empty.
  ZReport2() {
    // The clock is read before the sale and serves as the expected open time.
    Opened = drive.d.now;
    // A sale of 150000 with 16071 of VAT; the document in the acceptance test shows these two
    // figures again. 0x9000 is the smart card status word for success.
    EXPECT_EQ(emu::SWOf(drive.d.Sale(150000, 16071)), 0x9000);
    EXPECT_EQ(drive.d.Close(), 0x9000);
    // Read right after closing, because the expected `CloseTime`, `SeqNum` and acknowledgement
    // header are all derived from it.
    Closed = drive.d.now;
    auto idx = drive.d.drive->GetUnackowledgedZReportsIndexes();
    EXPECT_TRUE(idx && idx->size() == 1);
    if (!idx || idx->empty()) return;
    auto f = drive.d.drive->GetZReportFile(idx->front());
    EXPECT_TRUE(f.Record.has_value());
    // The drive needs this index later, when the acknowledgement is handed to it.
    if (f.Record) Index = f.Record->Index;
    File = f.Data;
  }

  // As the service's Z-report sync item sends it: type 2, version 2, header = the file.
  bus::ProcessFileRequest Request(Bytes header) {
    // Ids and keys come from the drive fixture and only the file is replaced. The tag A1 B2 is
    // there so that a test can see it come back.
    auto req = drive.Request({}, {});
    req.File = bus::File{bus::FileType::ZReport, 2, std::move(header), {}, 0, Bytes{0xA1, 0xB2}, {}};
    return req;
  }
  bus::ProcessFileRequest Request() { return Request(File); }

  // The file's A4 container rebuilt with the children `keep` accepts and `extra` encoded elements.
  Bytes Rebuilt(const std::function<bool(std::uint8_t)>& keep, const Bytes& extra = {}) const {
    // Decodes the real file and encodes it again, so the lengths are right after a child is
    // dropped or added. Refusing tag 03 and passing a new 03 in `extra` replaces the signature.
    auto tvs = tlv::Decode(File);
    EXPECT_TRUE(tvs && tvs->size() == 1);
    tlv::Builder b;
    b.Open(0xA4);
    for (const tlv::TV& c : tvs->front().TVs) {
      if (keep(c.Tag)) b.Add(c.Tag, c.Value);
    }
    // `extra` goes in unencoded by the builder and before the container is closed, so it must
    // already be complete elements and becomes the last children.
    b.Raw(extra).Close();
    return *std::move(b).Finish();
  }

  std::size_t Unacknowledged() {
    auto idx = drive.d.drive->GetUnackowledgedZReportsIndexes();
    EXPECT_TRUE(idx.has_value());
    // The 99 stands for a failed query; it matches neither the 1 nor the 0 that tests expect.
    return idx ? idx->size() : 99;
  }
};

// The emulator's Z-report is accepted; the acknowledgement, handed to the drive as the service
// does it, empties the drive's list of unacknowledged Z-reports.
TEST(ZReportHandler2, EmulatorZReportIsAcceptedAndAcknowledgedByTheDrive) {
  ZReport2 z;
  // Stops here if the fixture could not get a file, since the checks below would then only repeat
  // that failure.
  ASSERT_FALSE(z.File.empty());
  // The expected bytes come from the drive's clock and not from the response under test.
  const tu::Bytes closeRaw = emu::Packed(z.Closed);
  auto req = z.Request();
  req.SenderInfo = bus::SenderInfo{};  // texts empty: "SenderInfo": {}
  // Taken before the call to show further down that an accepted report counts no decrypt failure.
  const double before = frame::ErrorCount().Value({"zreport2", "decrypt header fail", "6"});
  // The empty address is why the expected document below has no client address.
  const auto out = Call(HandleZReport2, req, "");

  const auto& r = out.Resp_;
  ASSERT_EQ(r.Err, "");
  EXPECT_TRUE(out.Sent_.empty());
  EXPECT_EQ(r.FileExt, "zr5");
  EXPECT_EQ(r.SeqNum, Hex(closeRaw));
  ASSERT_TRUE(r.AckFile);
  EXPECT_EQ(r.AckFile->Status, 0);
  const auto tid = z.drive.d.TID();
  const auto tb = tid.Bytes();
  Bytes header(tb.begin(), tb.end());
  // The expected header is built the way the handler should answer it: terminal id first, then the
  // packed close time.
  header.insert(header.end(), closeRaw.begin(), closeRaw.end());
  EXPECT_EQ(r.AckFile->Header, header);
  EXPECT_EQ(r.AckFile->Body.size(), 64u);
  EXPECT_EQ(r.AckFile->Tag, (Bytes{0xA1, 0xB2}));
  EXPECT_EQ(r.JsonContentSize, static_cast<int>(out.Doc.size()));
  EXPECT_EQ(frame::ErrorCount().Value({"zreport2", "decrypt header fail", "6"}), before);

  // Golden: TerminalID before Version, an empty sender info as {}, no client address.
  const std::string want = format::Sprintf(
      "{\n"
      "    \"DataSource\": 1,\n"
      "    \"TerminalID\": \"%s\",\n"
      "    \"Version\": \"20\",\n"
      "    \"SenderInfo\": {},\n"
      "    \"CloseTime\": \"%s\",\n"
      "    \"LastReceiptSeq\": 1,\n"
      "    \"FirstReceiptSeq\": 1,\n"
      "    \"OpenTime\": \"%s\",\n"
      "    \"TotalRefundVAT\": 0,\n"
      "    \"TotalRefundCard\": 0,\n"
      "    \"TotalRefundCash\": 0,\n"
      "    \"TotalRefundCount\": 0,\n"
      "    \"TotalSaleVAT\": 16071,\n"
      "    \"TotalSaleCard\": 0,\n"
      "    \"TotalSaleCash\": 150000,\n"
      "    \"TotalSaleCount\": 1,\n"
      "    \"ProtoVersion\": 6,\n"
      "    \"AppletVersion\": \"0400\"\n"
      "}",
      tid.String(), timetext::DateTime(z.Closed), timetext::DateTime(z.Opened));
  // The whole text is compared, so a change in key order, indentation or an omitted empty field
  // fails the test even if the JSON means the same.
  EXPECT_EQ(out.Doc, want);

  // Exactly one report waits before the acknowledgement and none after it. This lets the drive
  // itself judge the frame, beyond the size check above.
  ASSERT_EQ(z.Unacknowledged(), 1u);
  auto acked = z.drive.d.drive->AckFast(r.AckFile->Body, z.Index);
  ASSERT_TRUE(acked.has_value()) << errors::Detailed(acked.error());
  EXPECT_EQ(z.Unacknowledged(), 0u);
}

// A second top-level value after the Z-report file is ignored; the sender info's texts and the
// client address are written.
TEST(ZReportHandler2, SecondTopLevelValueIsIgnored) {
  ZReport2 z;
  Bytes header = z.File;
  const Bytes more = tlv::MustEncode(0x07, Bytes{1, 2, 3});
  // Appended behind the A4 container and not inside it, so decoding gives two top-level values, of
  // which the handler uses the first.
  header.insert(header.end(), more.begin(), more.end());
  const auto out = Call(HandleZReport2, z.Request(header));
  ASSERT_EQ(out.Resp_.Err, "");
  EXPECT_EQ(out.Resp_.AckFile->Status, 0);
  // Parsed into the ordered form, so the comparisons below also hold the order of the keys.
  const auto doc = nlohmann::ordered_json::parse(out.Doc);
  EXPECT_EQ(doc["SenderInfo"], nlohmann::ordered_json::parse(R"({"Name":"Quorvel","SN":"0123abcd","Version":"1.2.3"})"));
  EXPECT_EQ(doc["ClientTCPAddress"], nlohmann::ordered_json::parse(R"({"IP":"127.0.0.1","Port":40123})"));
}

// Every row of the failure table: the failure acknowledgement without a Tag, a non-empty Err,
// one count and one report on the row's subject.
TEST(ZReportHandler2, FailureTable) {
  ZReport2 z;
  const std::string tid = z.drive.d.TID().String();
  // The drive's id with its first two characters replaced by "zz": same length, same digits, but
  // no longer equal.
  std::string lower = tid;
  lower[0] = 'z';
  lower[1] = 'z';
  // Tag 03 is the signature's child element; dropping it makes the file incomplete, which is
  // refused while parsing.
  const auto noSignature = [](std::uint8_t t) { return t != 0x03; };
  const Bytes unknownChild = tlv::MustEncode(0x09, Bytes{0x01});
  const auto all = [](std::uint8_t) { return true; };
  // Has the right tag and a length of 64 bytes, so the file still parses and is refused only when
  // the signature is verified.
  const Bytes badSignature = [&] {
    Bytes sig(64, 0x11);
    return z.Rebuilt([](std::uint8_t t) { return t != 0x03; }, tlv::MustEncode(0x03, sig));
  }();

  // One row: what to spoil and what must come out. `change` gets a fresh valid request, so rows do
  // not affect each other.
  struct Case {
    std::string name;
    std::function<void(bus::ProcessFileRequest&)> change;
    std::string failType, subject, err;  // err: the whole Err, or its start when it ends in "*"
    std::vector<std::string> fields;
  };
  // The fields a report must have when the header could not be used.
  const std::vector<std::string> headerKeys = {"encrypted.zreport.header", "file.version"};
  // The first header, 01 05 00, announces five bytes of value and holds one, so decoding itself
  // fails. The bytes 00 00 decode without error but give no value, and so share the text of the
  // empty header.
  const std::vector<Case> cases = {
      {"bad tlv", [](auto& r) { r.File->Header = {0x01, 0x05, 0x00}; }, "decode header fail",
       "error.zreport.decode.header", "*", headerKeys},
      {"no value", [](auto& r) { r.File->Header = {}; }, "decode header fail", "error.zreport.decode.header",
       "tvs size is 0", headerKeys},
      {"zero tag first", [](auto& r) { r.File->Header = {0x00, 0x00}; }, "decode header fail",
       "error.zreport.decode.header", "tvs size is 0", headerKeys},
      {"no signature", [&](auto& r) { r.File->Header = z.Rebuilt(noSignature); }, "decode header fail",
       "error.zreport.decode.header", "illegal data format", headerKeys},
      // Refused before any key is read: the public key is not even a key here.
      {"unrecognized child",
       [&](auto& r) {
         r.File->Header = z.Rebuilt(all, unknownChild);
         // Three bytes cannot be a key. If the key were read first, this row would end in the
         // public key failure.
         r.CardPublicKey.resize(3);
       },
       "unrecognized tlv tag", "error.zreport.short.vaidate.tlv",
       "found unrecognized tlv tag oid (a4.09) in the file from 127.0.0.1:40123",
       {"encrypted.zreport.header", "file.version", "unrecognized.tags"}},
      // The key is checked before the terminal id.
      {"bad public key",
       [&](auto& r) {
         // One byte short of the 64 that a key has. The wrong terminal id set next to it would win
         // if the ids were compared first.
         r.CardPublicKey.resize(63);
         r.TerminalID = lower;
       },
       "decode public key fail", "error.zreport.decode.publickey", "Invalid public key length", {"public.key"}},
      {"terminal id case", [&](auto& r) { r.TerminalID = lower; }, "message request terminal id mismatch",
       "error.zreport.mismatch.terminalid",
       "message request terminal id values " + lower + " != file terminal id value " + tid, {"zreport.file.tlv"}},
      {"short DHkey", [](auto& r) { r.DHkey.resize(15); }, "decrypt header fail", "error.zreport.decrypt.header",
       "invalid aes key size 15", {"zreport.file.tlv"}},
      {"bad signature", [&](auto& r) { r.File->Header = badSignature; }, "decrypt header fail",
       "error.zreport.decrypt.header", "*", {"zreport.file.tlv"}},
      // The emulator signs on the test parameter set: CryptoPro-C does not verify it.
      {"key type 0", [](auto& r) { r.KeyType = 0; }, "decrypt header fail", "error.zreport.decrypt.header", "*",
       {"zreport.file.tlv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row; the lambdas may then change it freely.
    auto req = z.Request();
    c.change(req);
    const double before = Failures("zreport2", c.failType, "6");
    const auto out = Call(HandleZReport2, req);
    const auto& r = out.Resp_;
    // Exactly one more: a step that counted twice, or under another label, is caught here.
    EXPECT_EQ(Failures("zreport2", c.failType, "6"), before + 1);
    // A lone "*" leaves an empty prefix, which any text starts with, so the second condition is
    // what makes sure that some error was given.
    if (c.err.ends_with('*')) {
      EXPECT_TRUE(r.Err.starts_with(c.err.substr(0, c.err.size() - 1)) && !r.Err.empty()) << r.Err;
    } else {
      EXPECT_EQ(r.Err, c.err);
    }
    // A refused request must leave the success fields as empty as they started.
    EXPECT_EQ(r.FileExt, "");
    EXPECT_EQ(r.SeqNum, "");
    EXPECT_TRUE(r.JsonContent.empty());
    EXPECT_EQ(r.JsonContentSize, 0);
    ASSERT_TRUE(r.AckFile);
    // Status 2 marks the failure acknowledgement, against 0 for acceptance.
    EXPECT_EQ(r.AckFile->Status, 2);
    EXPECT_TRUE(r.AckFile->Body.empty());
    EXPECT_TRUE(r.AckFile->Tag.empty());
    std::vector<Sent> reports;
    // The mismatch row also publishes "ip.stats", since the default address has a colon. Leaving
    // it out lets one count of reports hold for the whole table.
    for (const auto& m : out.Sent_) {
      if (m.Subject != "ip.stats") reports.push_back(m);
    }
    ASSERT_EQ(reports.size(), 1u);
    const Sent& rep = reports[0];
    EXPECT_EQ(rep.Subject, c.subject);
    // The acknowledgement's header holds the trace path as text, and the report must name the same
    // path, so that an answer can be matched to its report.
    EXPECT_EQ(rep.H("trace-file-path"), std::vector<std::string>{std::string(r.AckFile->Header.begin(), r.AckFile->Header.end())});
    EXPECT_EQ(rep.Field("metric"), "zreport2");
    for (const auto& k : c.fields) EXPECT_NE(rep.Field(k), "<none>") << k;
    // Version 2 does not name the protocol version, unlike version 0.
    EXPECT_EQ(rep.Field("proto.version"), "<none>");
    // This failure has no error object behind it; its text is put into the response alone.
    if (c.err == "tvs size is 0") {
      EXPECT_TRUE(rep.H("error").empty());
    } else {
      EXPECT_EQ(rep.H("error").size(), 1u);
    }
    if (c.fields[0] == "encrypted.zreport.header") {
      // Compared with the header after the row's change, so the report shows what was received and
      // not the valid file.
      EXPECT_EQ(rep.Field("encrypted.zreport.header"), Hex(req.File->Header));
      EXPECT_EQ(rep.Field("file.version"), "2");
    }
    if (c.name == "unrecognized child") {
      EXPECT_EQ(rep.Field("unrecognized.tags"), "a4.09");
    }
    if (c.name == "bad public key") {
      EXPECT_EQ(rep.Field("public.key"), Hex(req.CardPublicKey));
    }
  }
}

// At debug level the document and a line feed go to standard output; at trace level first the
// header's leaves, one "%+v" line each, after the trace line naming the client address.
TEST(ZReportHandler2, PrintsDocumentAndHeaderLeaves) {
  ZReport2 z;
  const auto req = z.Request();
  // The expected leaves are decoded from the same file, so the test follows the emulator's content
  // without fixed bytes.
  const auto leaves = tlv::Decode(z.File)->Values();
  ASSERT_FALSE(leaves.empty());
  for (int level : {logger::InfoLevel, logger::DebugLevel, logger::TraceLevel}) {
    SCOPED_TRACE(level);
    // Sets the log level for this round and collects the lines; it must exist before the call.
    logtest::Lines log(level);
    ::testing::internal::CaptureStdout();
    const auto out = Call(HandleZReport2, req);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.Resp_.Err, "");
    std::string want;
    // The levels are ordered, so trace includes what debug prints. The leaves come first because
    // the handler prints them while it is still reading the header.
    if (level >= logger::TraceLevel) {
      for (const auto& leaf : leaves) want += format::Sprintf("%+v\n", leaf);
    }
    if (level >= logger::DebugLevel) want += out.Doc + "\n";
    EXPECT_EQ(printed, want);
    // One trace line at trace level and none below it.
    const auto traces = log.Get("trace");
    EXPECT_EQ(traces.size(), level >= logger::TraceLevel ? 1u : 0u);
    if (!traces.empty()) {
      EXPECT_EQ(traces[0], format::Sprintf("tlv header struct values list from socket %v", kAddr));
    }
  }
}

// Runs the zreport2 service on the in-process bus until the test ends.
class Service {
 public:
  // Starts the service in its own thread and returns once one more waiter for the interrupt is
  // seen, taken as the sign that it is running. A test can then send its message at once.
  explicit Service(std::shared_ptr<pubsub::Bus> b) {
    app_.Buz = std::move(b);
    app_.Service = frame::Service::ZReport2;
    app_.Entries = composition::processors::Bound();
    // Counted before the thread starts; otherwise the new waiter could already be included and the
    // loop would wait for one more that does not come.
    const int before = pubsub::Interrupts().Waiting();
    thread_ = std::thread([this] { ok_ = app_.Run().has_value(); });
    // Gives up after 5000 rounds of at least a millisecond each and carries on, so a service that
    // does not start shows up as a failed call and not as a hang here.
    for (int i = 0; pubsub::Interrupts().Waiting() < before + 1 && i < 5000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The notification has to come before the join, as it is what ends `Run`. Destroying the thread
  // unjoined would terminate the process.
  ~Service() {
    pubsub::Interrupts().Notify();
    thread_.join();
  }

 private:
  frame::App app_;
  std::thread thread_;
  std::atomic<bool> ok_{true};
};

// Over the bus through the frame: the bound entry point answers the emulator's Z-report and
// the drive takes the acknowledgement.
TEST(ZReportHandler2, ServiceAnswersOnTheBus) {
  ZReport2 z;
  auto buz = test_server::service::NewLocalBus();
  // Declared after the drive and the bus, so it is destroyed, and its thread joined, before they
  // go.
  Service svc(buz);
  // The subject must be the one in row 2 of `Versions`; it is written out so that a change there
  // fails this test.
  auto msg = buz->Message("zreport.encrypted.2");
  // Over the bus the client address travels as a header, where the other tests pass it to the
  // handler directly.
  msg->AddHeader("id", "one").AddHeader("client-tcp-addr", kAddr);
  msg->SetBody(*bus::Marshal(z.Request()));
  auto reply = msg->Call(std::chrono::seconds(10));
  ASSERT_TRUE(reply) << reply.error().Text();
  // An error header would mean that the call failed as a whole; a refusal by the handler shows in
  // `Err` of the decoded answer instead.
  EXPECT_TRUE((*reply)->GetHeaders("error").empty());
  auto resp = bus::Unmarshal<bus::ProcessFileResponse>((*reply)->GetBody());
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->Err, "");
  EXPECT_EQ(resp->FileExt, "zr5");
  ASSERT_TRUE(resp->AckFile);
  ASSERT_TRUE(z.drive.d.drive->AckFast(resp->AckFile->Body, z.Index).has_value());
  EXPECT_EQ(z.Unacknowledged(), 0u);
  buz->Wait(std::chrono::seconds(5));
}

// A mismatch logs the warning and publishes "ip.stats" (with a colon in the address only).
TEST(ZReportHandler2, MismatchWarnsAndPublishesIpStats) {
  ZReport2 z;
  auto req = z.Request();
  req.TerminalID = "ZZ000000000001";
  const std::string err =
      "message request terminal id values ZZ000000000001 != file terminal id value " + z.drive.d.TID().String();
  // The same mismatch with and without an address. The warning is expected both times, the bus
  // message only with the first.
  for (std::string_view addr : {std::string_view("10.1.2.3:5555"), std::string_view("")}) {
    SCOPED_TRACE(addr);
    logtest::Lines log(logger::InfoLevel);
    const auto out = Call(HandleZReport2, req, addr);
    EXPECT_EQ(out.Resp_.Err, err);
    const auto lines = log.Get();
    // With the empty address the line reads "warning: : " and then the error, because the
    // separator is written regardless.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "warning: " + std::string(addr) + ": " + err), lines.end());
    std::vector<Sent> stats;
    for (const auto& m : out.Sent_) {
      if (m.Subject == "ip.stats") stats.push_back(m);
    }
    if (addr.empty()) {
      EXPECT_TRUE(stats.empty());
      continue;
    }
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].H("ip-addr"), std::vector<std::string>{"10.1.2.3"});
    // This is the id the request claimed, not the one in the file.
    EXPECT_EQ(stats[0].H("terminal-id"), std::vector<std::string>{"ZZ000000000001"});
    EXPECT_EQ(stats[0].H("closed-by"), std::vector<std::string>{"terminal-id-mismatch"});
    EXPECT_EQ(stats[0].H("error"), std::vector<std::string>{err});
    EXPECT_TRUE(stats[0].Body.empty());
  }
}

}  // namespace
}  // namespace orvane::zreport::handler

namespace orvane::zreport::handler {
namespace {

// ---- versions 0 and 1: the older applet's signed Z-report info ----

// The drive's public key in its wire form (X then Y, big-endian) from a verifier's raw form.
Bytes WireKey(const crypter0300::UzdstSignatureVerifier& v) {
  // Each 32-byte half is reversed by itself and the halves keep their places: bytes 31 down to 0
  // come first, then 63 down to 32. Reversing all 64 at once would swap X and Y.
  const Bytes raw = v.Raw();
  Bytes out(raw.rbegin() + 32, raw.rend());
  out.insert(out.end(), raw.rbegin(), raw.rbegin() + 32);
  return out;
}

// The fields of a signed Z-report info, as the older applet seals them.
struct OlderZReport {
  // The defaults are chosen to differ from one another, apart from the zero card refund, so that
  // two swapped fields show up in the document.
  std::uint64_t SaleCount = 5, SaleCash = 1000, SaleCard = 2500, SaleVAT = 120;
  std::uint64_t RefundCount = 1, RefundCash = 30, RefundCard = 0, RefundVAT = 4;
  Bytes OpenTime = {0x20, 0x24, 0x01, 0x30, 0x54, 0x08, 0x00, 0x00};
  std::uint64_t FirstSeq = 40, LastSeq = 44;
  Bytes CloseTime = {0x20, 0x24, 0x01, 0x31, 0x54, 0x20, 0x30, 0x59};
  std::uint64_t Count = 6, Number = 17;
  Bytes TerminalID = {'A', 'B', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};

  // Builds the 159 bytes in three parts: 48 encrypted, 47 open and 64 of signature. The order of
  // the parts and of the fields within them is the record's layout, so moving a line here changes
  // what the handler reads.
  Bytes Record(dtest::OlderDrive& drive) const {
    // Eight leading bytes and then the totals: 8 + 2 × (2 + 6 + 6 + 6) = 48, a multiple of the
    // 16-byte AES block.
    Bytes plain(8, 0xA5);
    const std::pair<std::uint64_t, std::size_t> totals[] = {{SaleCount, 2},  {SaleCash, 6},    {SaleCard, 6},
                                                             {SaleVAT, 6},    {RefundCount, 2}, {RefundCash, 6},
                                                             {RefundCard, 6}, {RefundVAT, 6}};
    for (auto [v, n] : totals) {
      const Bytes b = dtest::Packed(v, n);
      plain.insert(plain.end(), b.begin(), b.end());
    }
    // The open part begins with the open time, hence the copy that the other fields are appended
    // to: 8 + 8 + 8 + 8 + 2 + 2 + 1 + 2 + 8 = 47 bytes.
    Bytes open = OpenTime;
    for (const Bytes& part : {dtest::Packed(FirstSeq, 8), dtest::Packed(LastSeq, 8), CloseTime, dtest::Packed(Count, 2),
                              dtest::Packed(Number, 2), Bytes{3}, Bytes{0x03, 0x21}, TerminalID}) {
      open.insert(open.end(), part.begin(), part.end());
    }
    // The open bytes are passed along because the signature covers them too; the tampered row of
    // the failure table depends on it.
    const auto sealed = drive.Seal(plain, open);
    Bytes r = sealed.Encrypted;
    r.insert(r.end(), open.begin(), open.end());
    r.insert(r.end(), sealed.Signature.begin(), sealed.Signature.end());
    return r;
  }
};

// A drive of the older applet and the operator's request for its records. Key type 0 of the
// builder signs on the test parameter set (the request's KeyType 9), 9 on CryptoPro-C (KeyType 0).
struct Older {
  // `drive` is declared before `builderKeyType_` and so initialized first; it takes its value from
  // the parameter and not from that member.
  explicit Older(int builderKeyType = 0) : drive(builderKeyType), builderKeyType_(builderKeyType) {
    dhKey = drive.AesKey();
    // Puts 48 more bytes behind the AES key. The handler cuts the first 16 bytes off for
    // decryption, while the acknowledgement is built from the whole key.
    for (int i = 0; i < 48; ++i) dhKey.push_back(static_cast<std::uint8_t>(0xC0 + i));
  }

  bus::ProcessLegacyFileRequest Legacy(const Bytes& record) {
    bus::ProcessLegacyFileRequest req;
    // This is the default record's terminal id as text: the two letters, then the six packed bytes
    // 12 34 56 78 90 12 as digits. A record with another id needs this changed as well.
    req.TerminalID = "AB123456789012";
    req.SenderID = 0x2a;
    req.ProtoVersion = 4;
    req.AppletVersion = 0x0320;
    req.File = bus::LegacyFile{3, record};
    req.DHkey = dhKey;
    req.Seed = Bytes(32, 0x01);
    req.CardPublicKey = WireKey(drive.Verifier());
    req.KeyType = keyType();
    return req;
  }
  // The same record as a Z-report file of version 1 (the record as the file's Header).
  bus::ProcessFileRequest File(const bus::ProcessLegacyFileRequest& legacy) const {
    bus::ProcessFileRequest req;
    req.TerminalID = legacy.TerminalID;
    // The angle brackets and the empty serial number are deliberate: the expected document shows
    // the first escaped and the second left out.
    req.SenderInfo = bus::SenderInfo{"Kassa <1>", "", "2.0"};
    req.ProtoVersion = legacy.ProtoVersion;
    req.AppletVersion = legacy.AppletVersion;
    // A legacy request without a file stays without one here, which the "no file" row relies on.
    if (legacy.File) req.File = bus::File{bus::FileType::ZReport, 1, legacy.File->Data, {}, 0, Bytes{0x77}, {}};
    req.DHkey = legacy.DHkey;
    req.Seed = legacy.Seed;
    req.CardPublicKey = legacy.CardPublicKey;
    req.KeyType = legacy.KeyType;
    return req;
  }
  int keyType() const { return builderKeyType_ == 0 ? 9 : 0; }

  dtest::OlderDrive drive;
  Bytes dhKey;

 private:
  int builderKeyType_ = 0;
};

// Versions 0 and 1 accept the same signed info, version 0 as the legacy record and version 1 as
// the file's Header; the acknowledgement follows the applet version (reversed from 0321 on).
// Version 0 answers it as a type-33 file; version 1 as a file naming the terminal id and the
// Number that carries the request's Tag. The documents carry the same figures; version 0 names
// the sender by "SenderID" and writes the client address, version 1 has "SenderInfo".
TEST(ZReportHandlerOlder, AcceptedWithTheAcknowledgementOfItsAppletVersion) {
  Older o;
  const OlderZReport z;
  const Bytes rec = z.Record(o.drive);
  const auto tid = *codec::NewTerminalID(z.TerminalID);
  // The record stores the Number in 2 bytes, but the acknowledgement uses 8: 17 becomes seven zero
  // bytes and 0x17.
  const Bytes number = dtest::Packed(17, 8);
  const Bytes plainAck = *codec::MakeServerAckMessage(o.dhKey, tid, number);
  const Bytes reversedAck = *codec::MakeServerAckMessageForZReport(o.dhKey, tid, number);
  // If the two frames were equal, the cases below could not tell which builder was used.
  ASSERT_NE(plainAck, reversedAck);
  Bytes ackHeader = z.TerminalID;
  ackHeader.insert(ackHeader.end(), number.begin(), number.end());
  const std::string figures =
      "    \"Number\": 17,\n"
      "    \"Count\": 6,\n"
      "    \"CloseTime\": \"2024-01-31 20:30:59\",\n"
      "    \"LastReceiptSeq\": 44,\n"
      "    \"FirstReceiptSeq\": 40,\n"
      "    \"OpenTime\": \"2024-01-30 08:00:00\",\n"
      "    \"TotalRefundVAT\": 4,\n"
      "    \"TotalRefundCard\": 0,\n"
      "    \"TotalRefundCash\": 30,\n"
      "    \"TotalRefundCount\": 1,\n"
      "    \"TotalSaleVAT\": 120,\n"
      "    \"TotalSaleCard\": 2500,\n"
      "    \"TotalSaleCash\": 1000,\n"
      "    \"TotalSaleCount\": 5,\n";
  // The placeholder for the applet version is filled per case, when the expected text is passed
  // through `Sprintf`. The texts before it must therefore stay free of percent signs.
  const std::string tail =
      "    \"ProtoVersion\": 4,\n"
      "    \"AppletVersion\": \"%04x\"\n"
      "}";
  const std::string doc0 = "{\n"
                           "    \"DataSource\": 1,\n"
                           "    \"TerminalID\": \"AB123456789012\",\n"
                           "    \"Version\": \"2\",\n"
                           "    \"SenderID\": \"002a\",\n" +
                           figures +
                           "    \"ClientTCPAddress\": {\n"
                           "        \"IP\": \"127.0.0.1\",\n"
                           "        \"Port\": 40123\n"
                           "    },\n" +
                           tail;
  const std::string doc1 = "{\n"
                           "    \"DataSource\": 1,\n"
                           "    \"TerminalID\": \"AB123456789012\",\n"
                           "    \"Version\": \"3\",\n"
                           "    \"SenderInfo\": {\n"
                           "        \"Name\": \"Kassa \\u003c1\\u003e\",\n"
                           "        \"Version\": \"2.0\"\n"
                           "    },\n" +
                           figures + tail;

  // `ack` points at one of the two frames computed above.
  struct Case {
    int version;
    std::uint16_t applet;
    const Bytes* ack;
  };
  // Both versions are tried on either side of the limit, 0x0320 and 0x0321.
  const Case cases[] = {{0, 0x0300, &plainAck}, {0, 0x0320, &plainAck},    {0, 0x0321, &reversedAck},
                        {0, 0x0400, &reversedAck}, {1, 0x0320, &plainAck}, {1, 0x0321, &reversedAck}};
  // What both versions answer alike.
  const auto accepted = [](const auto& out, std::string_view ext) {
    const auto& r = out.Resp_;
    ASSERT_EQ(r.Err, "");
    EXPECT_TRUE(out.Sent_.empty());
    EXPECT_EQ(r.FileExt, ext);
    EXPECT_EQ(r.SeqNum, "2024013154203059");
    EXPECT_EQ(r.JsonContentSize, static_cast<int>(out.Doc.size()));
    ASSERT_TRUE(r.AckFile);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format::Sprintf("version %d, applet %04x", c.version, c.applet));
    auto legacy = o.Legacy(rec);
    legacy.AppletVersion = c.applet;
    if (c.version == 0) {
      const auto out = Call(HandleZReport0, legacy);
      accepted(out, "esz");
      // A failed `ASSERT` inside the lambda returns from the lambda alone, so the test has to stop
      // here before it dereferences `AckFile`.
      if (HasFatalFailure()) return;
      EXPECT_EQ(out.Resp_.AckFile->Type, 33);
      EXPECT_EQ(out.Resp_.AckFile->Data, *c.ack);
      EXPECT_EQ(out.Doc, format::Sprintf(doc0, c.applet));
    } else {
      const auto out = Call(HandleZReport1, o.File(legacy), "");
      accepted(out, "etz");
      if (HasFatalFailure()) return;
      const auto& ack = *out.Resp_.AckFile;
      EXPECT_EQ(ack.Status, 0);
      EXPECT_EQ(ack.Header, ackHeader);
      EXPECT_EQ(ack.Body, *c.ack);
      // The tag set by `Older::File` comes back, which failure answers do not do.
      EXPECT_EQ(ack.Tag, Bytes{0x77});
      EXPECT_EQ(out.Doc, format::Sprintf(doc1, c.applet));
    }
  }
  // Version 1 without sender info: no key; one with empty texts: {}.
  auto req = o.File(o.Legacy(rec));
  req.SenderInfo.reset();
  EXPECT_FALSE(nlohmann::ordered_json::parse(Call(HandleZReport1, req).Doc).contains("SenderInfo"));
  req.SenderInfo = bus::SenderInfo{};
  EXPECT_EQ(nlohmann::ordered_json::parse(Call(HandleZReport1, req).Doc)["SenderInfo"], nlohmann::ordered_json::object());
}

// KeyType picks the curve: 9 the test parameter set, any other value CryptoPro-C. An address
// without an IPv4 address and port is written as 0.0.0.0 port 0.
TEST(ZReportHandler0, KeyTypeSelectsTheCurve) {
  for (int builder : {0, 9}) {
    SCOPED_TRACE(builder);
    // Builder type 0 goes with a request `KeyType` of 9, and 9 with 0, as `keyType` maps them.
    Older o(builder);
    const Bytes rec = OlderZReport{}.Record(o.drive);
    auto req = o.Legacy(rec);
    // An IPv6 address has a colon and a port but does not fit the document's address, so zeros are
    // written and the report is still accepted.
    const auto out = Call(HandleZReport0, req, "[::1]:8080");
    ASSERT_EQ(out.Resp_.Err, "");
    EXPECT_EQ(nlohmann::ordered_json::parse(out.Doc)["ClientTCPAddress"],
              nlohmann::ordered_json::parse(R"({"IP":"0.0.0.0","Port":0})"));
    // For the test curve both 0 and 7 are tried, to show that values other than 9 lead to the same
    // curve.
    for (int other : builder == 0 ? std::vector<int>{0, 7} : std::vector<int>{9}) {
      auto wrong = req;
      wrong.KeyType = other;
      const auto bad = Call(HandleZReport0, wrong);
      EXPECT_EQ(bad.Resp_.AckFile->Type, 255) << other;
      ASSERT_EQ(bad.Sent_.size(), 1u);
      // A key for the wrong curve still decodes; the refusal comes one step later, when the
      // signature is verified.
      EXPECT_EQ(bad.Sent_[0].Subject, "error.zreport.decrypt.header");
    }
  }
}

// Every row of the failure table of versions 0 and 1: the failure acknowledgement (version 0:
// Type 255 with the trace path as Data; version 1: Status 2 with the trace path as Header, no
// Tag), a non-empty Err, one count and one report. Version 0 names "file.version" "0" and
// "proto.version" in every report; version 1 "file.version" with the decode row only.
TEST(ZReportHandlerOlder, FailureTable) {
  Older o;
  const OlderZReport good;
  const Bytes rec = good.Record(o.drive);
  OlderZReport noTimes = good;
  // Bytes of FF, like the zero bytes used for the open time below, read as no time at all. With
  // both times missing, the close time must be the one reported.
  noTimes.CloseTime = Bytes(8, 0xFF);
  noTimes.OpenTime = Bytes(8, 0xFF);
  OlderZReport noOpen = good;
  noOpen.OpenTime = Bytes(8, 0x00);
  // The altered records are sealed and signed by the drive like the good one, so they fail for
  // their times and not for a bad signature.
  const Bytes noTimesRec = noTimes.Record(o.drive), noOpenRec = noOpen.Record(o.drive);
  Bytes tampered = rec;
  // The open part starts at byte 48 with 8 bytes of open time, so the first sequence number fills
  // bytes 56 to 63 and byte 60 lies within it.
  tampered[60] ^= 0x01;  // an open byte (FirstReceiptSeq): the signature no longer holds

  // What a case changes, for either request record.
  struct Parts {
    // No value means a request without a file, which differs from a file with empty data.
    std::optional<Bytes> Data;
    std::string TerminalID;
    Bytes CardPublicKey, DHkey;
  };
  struct Case {
    std::string name;
    std::function<void(Parts&)> change;
    std::string failType, subject, err;  // err: the whole Err, or its start when it ends in "*"
    std::string field;
  };
  // Lengths of 158 and 160 bracket the one accepted size of 159, so a check that only tested for a
  // minimum would fail a row.
  const std::vector<Case> cases = {
      {"158 bytes", [&](Parts& r) { r.Data->pop_back(); }, "decode header fail", "error.zreport.decode.header",
       "bad z-report data size 158, it should be 159", "encryptedZReportHeader"},
      {"160 bytes", [&](Parts& r) { r.Data->push_back(0); }, "decode header fail", "error.zreport.decode.header",
       "bad z-report data size 160, it should be 159", "encryptedZReportHeader"},
      {"no file", [&](Parts& r) { r.Data.reset(); }, "decode header fail", "error.zreport.decode.header",
       "request has no file", "encryptedZReportHeader"},
      // A register answer's length: its clear cipher key's place (191..222) is shown zeroed.
      {"229 bytes", [&](Parts& r) { r.Data->resize(229, 0x5C); }, "decode header fail",
       "error.zreport.decode.header", "bad z-report data size 229, it should be 159", "encryptedZReportHeader"},
      {"neither time", [&](Parts& r) { r.Data = noTimesRec; }, "z-report close time is nil", "error.zreport.invalid",
       "illegal z-report close time", "zd"},
      {"no open time", [&](Parts& r) { r.Data = noOpenRec; }, "z-report open time is nil", "error.zreport.invalid",
       "illegal z-report open time", "zd"},
      // The terminal id is checked before the key.
      {"terminal id case",
       [&](Parts& r) {
         r.TerminalID = "ab123456789012";
         // An empty key would be refused if it were read first, so the row proves the order, which
         // is the reverse of version 2.
         r.CardPublicKey.clear();
       },
       "message request terminal id mismatch", "error.zreport.mismatch.terminalid",
       "message request terminal id values ab123456789012 != file terminal id value AB123456789012", "zd"},
      {"bad public key", [&](Parts& r) { r.CardPublicKey.resize(65); }, "decode public key fail",
       "error.zreport.decode.publickey", "Invalid public key length", "public.key"},
      {"short DHkey", [&](Parts& r) { r.DHkey.resize(15); }, "decrypt header fail", "error.zreport.decrypt.header",
       "invalid aes key size 15", "zd"},
      {"tampered", [&](Parts& r) { r.Data = tampered; }, "decrypt header fail", "error.zreport.decrypt.header",
       "signature *", "zd"},
  };
  for (int version : {0, 1}) {
    const std::string metric = version == 0 ? "zreport0" : "zreport1";
    for (const Case& c : cases) {
      SCOPED_TRACE(metric + ", " + c.name);
      const auto base = o.Legacy(rec);
      // Starts from the valid values, so a row's change is the only difference from an accepted
      // request.
      Parts parts{rec, base.TerminalID, base.CardPublicKey, base.DHkey};
      c.change(parts);
      auto legacy = base;
      legacy.TerminalID = parts.TerminalID;
      legacy.CardPublicKey = parts.CardPublicKey;
      legacy.DHkey = parts.DHkey;
      if (parts.Data) legacy.File->Data = *parts.Data;
      else legacy.File.reset();
      // Derived after the changes, so version 1 gets the same spoiled request as version 0.
      const auto file = o.File(legacy);

      const double before = Failures(metric, c.failType, "4");
      logtest::Lines log(logger::InfoLevel);
      // Both branches below copy their results into these, because the response types differ and
      // the later checks are common.
      std::string err, path;
      std::vector<Sent> sent;
      bool emptyAnswer = false;
      if (version == 0) {
        const auto out = Call(HandleZReport0, legacy);
        const auto& r = out.Resp_;
        err = r.Err;
        sent = out.Sent_;
        emptyAnswer = r.FileExt.empty() && r.SeqNum.empty() && r.JsonContent.empty() && r.JsonContentSize == 0;
        // Type 255 marks the failure file of version 0, whose data is the trace path; an accepted
        // report has type 33.
        EXPECT_EQ(r.AckFile->Type, 255);
        path.assign(r.AckFile->Data.begin(), r.AckFile->Data.end());
      } else {
        const auto out = Call(HandleZReport1, file);
        const auto& r = out.Resp_;
        err = r.Err;
        sent = out.Sent_;
        emptyAnswer = r.FileExt.empty() && r.SeqNum.empty() && r.JsonContent.empty() && r.JsonContentSize == 0;
        EXPECT_EQ(r.AckFile->Status, 2);
        EXPECT_TRUE(r.AckFile->Body.empty());
        EXPECT_TRUE(r.AckFile->Tag.empty());
        path.assign(r.AckFile->Header.begin(), r.AckFile->Header.end());
      }
      EXPECT_EQ(Failures(metric, c.failType, "4"), before + 1);
      if (c.err.ends_with('*')) {
        EXPECT_TRUE(err.starts_with(c.err.substr(0, c.err.size() - 1))) << err;
      } else {
        EXPECT_EQ(err, c.err);
      }
      EXPECT_TRUE(emptyAnswer);
      EXPECT_TRUE(path.ends_with("-127.0.0.1-" + parts.TerminalID + "-error.txt")) << path;
      ASSERT_EQ(sent.size(), 1u) << "no ip.stats for the older versions";
      const Sent& rep = sent[0];
      EXPECT_EQ(rep.Subject, c.subject);
      EXPECT_EQ(rep.H("trace-file-path"), std::vector<std::string>{path});
      EXPECT_EQ(rep.H("error").size(), 1u);
      EXPECT_EQ(rep.Field("metric"), metric);
      if (version == 0) {
        EXPECT_EQ(rep.Field("file.version"), "0");
        EXPECT_EQ(rep.Field("proto.version"), "4");
      } else {
        // A request without a file has no file version: "0".
        EXPECT_EQ(rep.Field("file.version"),
                  c.field != "encryptedZReportHeader" ? "<none>" : (parts.Data ? "1" : "0"));
        EXPECT_EQ(rep.Field("proto.version"), "<none>");
      }
      EXPECT_NE(rep.Field(c.field), "<none>");
      if (c.field == "encryptedZReportHeader") {
        Bytes shown = parts.Data.value_or(Bytes{});
        // For the row of 229 bytes this zeroes 191 to 222, which is 32 bytes, and leaves the last
        // six. Shorter records are expected unchanged.
        if (shown.size() > 191) std::fill(shown.begin() + 191, shown.begin() + std::min<std::size_t>(shown.size(), 223), 0);
        EXPECT_EQ(rep.Field(c.field), parts.Data ? Hex(shown) : "");
      }
      if (c.field == "public.key") {
        EXPECT_EQ(rep.Field(c.field), Hex(parts.CardPublicKey));
      }
      if (c.field == "zd") {
        EXPECT_EQ(rep.Field(c.field), "");  // the decrypter's lines start on the next line
        EXPECT_NE(rep.Body.find("\nTerminalID          :AB123456789012\n"), std::string::npos) << rep.Body;
      }
      // A mismatch logs a warning in version 2 alone; here no row may do so.
      for (const auto& line : log.Get()) EXPECT_FALSE(line.starts_with("warning:")) << line;
    }
  }
}

// Everything a run shows: Err, the reports (headers and bodies), log lines and standard output.
template <class Resp>
std::string Shown(const Outcome<Resp>& out, const std::string& log, const std::string& stdoutText) {
  // Joins everything into one text, so a single search covers each place where a key could turn
  // up.
  std::string all = out.Resp_.Err + "\n" + log + "\n" + stdoutText;
  for (const auto& m : out.Sent_) {
    all += m.Subject + "\n" + m.Body + "\n";
    for (const auto& [k, vs] : m.Headers) {
      for (const auto& v : vs) all += k + ": " + v + "\n";
    }
  }
  return all;
}

// Forms in which a key could show: hex either case, and the "[1 2 3]" list.
std::vector<std::string> KeyForms(std::span<const std::uint8_t> key) {
  return {format::Sprintf("%x", key), format::Sprintf("%X", key), format::Sprintf("%v", key)};
}

// The shared key and the AES key taken from it never show, on any road, at the most verbose
// log level.
TEST(ZReportHandler, KeysNeverShow) {
  // The fixtures are created first because the runs stored below refer to them and are executed at
  // the end.
  ZReport2 z;
  Older o;
  const Bytes rec = OlderZReport{}.Record(o.drive);
  std::vector<std::function<std::string()>> runs;
  // Stores the run for later and copies `change` into it, since the parameter is gone once this
  // helper returns; the drive is captured by reference.
  const auto v2 = [&](std::function<void(bus::ProcessFileRequest&)> change) {
    runs.push_back([&z, change] {
      auto req = z.Request();
      change(req);
      // The most verbose level also prints the header's leaves and the document, so these are
      // searched too.
      logtest::Lines log(logger::TraceLevel);
      ::testing::internal::CaptureStdout();
      const auto out = Call(HandleZReport2, req);
      const std::string printed = ::testing::internal::GetCapturedStdout();
      return Shown(out, log.Text(), printed);
    });
  };
  const auto v0 = [&](std::function<void(bus::ProcessLegacyFileRequest&)> change) {
    runs.push_back([&o, &rec, change] {
      auto req = o.Legacy(rec);
      change(req);
      logtest::Lines log(logger::TraceLevel);
      ::testing::internal::CaptureStdout();
      const auto out = Call(HandleZReport0, req);
      const std::string printed = ::testing::internal::GetCapturedStdout();
      return Shown(out, log.Text(), printed);
    });
  };
  // An accepted report, then failures that each involve a key: the wrong curve, a key cut to 15
  // bytes, one flipped bit, and a foreign terminal id.
  v2([](auto&) {});
  v2([](auto& r) { r.KeyType = 0; });
  v2([](auto& r) { r.DHkey.resize(15); });
  v2([](auto& r) { r.DHkey[0] ^= 1; });
  v2([](auto& r) { r.TerminalID = "ZZ000000000009"; });
  v0([](auto&) {});
  v0([](auto& r) { r.KeyType = 0; });
  v0([](auto& r) { r.DHkey.resize(15); });
  v0([](auto& r) { r.DHkey[0] ^= 1; });
  // The signature fills bytes 95 to 158 of the record, so this spoils the signature and leaves the
  // data as it was.
  v0([](auto& r) { r.File->Data[100] ^= 1; });
  runs.push_back([&o, &rec] {
    auto req = o.File(o.Legacy(rec));
    req.DHkey[0] ^= 1;
    logtest::Lines log(logger::TraceLevel);
    ::testing::internal::CaptureStdout();
    const auto out = Call(HandleZReport1, req);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    return Shown(out, log.Text(), printed);
  });

  std::vector<Bytes> secrets;
  // Both drives' keys are looked for in every run, whole and in the shortened and altered forms
  // that the runs above hand to the handlers.
  for (const Bytes* k : {&z.drive.keys.DHkey, &o.dhKey}) {
    secrets.push_back(*k);
    secrets.emplace_back(k->begin(), k->begin() + 16);
    // In hex the 15-byte form also finds any longer one, but a bracketed list ends right after its
    // last number, so the lengths are listed separately.
    secrets.emplace_back(k->begin(), k->begin() + 15);
    Bytes flipped(k->begin(), k->begin() + 15);
    // Matches the runs that flip the lowest bit of the first byte: such a key is nearly the real
    // one and must not show either.
    flipped[0] ^= 1;
    secrets.push_back(flipped);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string shown = runs[i]();
    EXPECT_FALSE(shown.empty());
    for (const Bytes& s : secrets) {
      // On failure the message gives the number of the run and not the text found, which would
      // print the key.
      for (const std::string& form : KeyForms(s)) EXPECT_EQ(shown.find(form), std::string::npos) << "run " << i;
    }
  }
}

}  // namespace
}  // namespace orvane::zreport::handler
