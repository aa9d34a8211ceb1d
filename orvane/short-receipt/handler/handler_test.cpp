/*
 * Runs the three short-receipt entry points in-process on requests made by emulated drives and
 * checks the response, the published messages and the log lines. Success tests compare the JSON
 * document as text and decipher the acknowledgement or hand it back to the emulated drive. Failure
 * tests copy one valid request, damage one thing in it, and compare the outcome with a table row
 * through `ExpectFailed`. Nearly every test goes through `Call`, which gives each request its own
 * recording bus; the failure counter outlives the calls, so it is read before and after.
 */
#include "orvane/short-receipt/handler/handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/composition/processors/processors.h"
#include "orvane/processor/frame/app.h"
#include "orvane/processor/hostile/hostile.h"
#include "orvane/short-receipt/handler/fixtures_test.h"

namespace orvane::short_receipt::handler {
namespace {

using namespace testutil;
namespace bcd = ::orvane::common::lib::bcd;
namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace tlv = ::orvane::common::lib::tlv;
namespace hostile = ::orvane::processor::hostile;
namespace services = ::orvane::composition::processors;

// The wanted documents, "ip.stats" headers and trace paths below spell out this address and port
// as text, so a change here must be carried into them.
constexpr std::string_view kAddr = "10.1.2.3:4001";

// What one call gave: the response, the published messages and the parsed document.
template <class Resp>
struct Outcome {
  Resp Resp_;
  // Kept in the order of publishing: `ExpectFailed` takes the failure report at index 0 and
  // "ip.stats" at index 1.
  std::vector<Sent> Sent_;
  nlohmann::ordered_json Doc;  // null when no document
  std::string Text;            // the document as written
};

// `Req` is deduced from both the entry point and the argument, so passing a legacy request to a
// version 1 or 2 entry point does not compile.
template <class Req, class Resp>
Outcome<Resp> Call(Resp (*entry)(const frame::ProcessReceiptHandler&, const Req&), const Req& req,
                   std::string_view addr = kAddr) {
  // A new bus for each call means that `Sent_` holds this call's messages alone, so tests can
  // demand an exact list of subjects.
  auto b = std::make_shared<RecordingBus>();
  const auto h = frame::NewProcessReceiptHandler(std::string(addr), b);
  Outcome<Resp> r;
  r.Resp_ = entry(h, req);
  r.Sent_ = b->Take();
  if (!r.Resp_.JsonContent.empty()) {
    r.Text.assign(r.Resp_.JsonContent.begin(), r.Resp_.JsonContent.end());
    // The `false` turns exceptions off: malformed text gives a discarded value, which the next
    // line reports together with the text, instead of ending the test with a throw.
    r.Doc = nlohmann::ordered_json::parse(r.Text, nullptr, false);
    EXPECT_FALSE(r.Doc.is_discarded()) << r.Text;
  }
  return r;
}

// Order and duplicates are kept, so comparing with a one-element list also proves that nothing
// else was published and nothing was published twice.
std::vector<std::string> Subjects(const std::vector<Sent>& s) {
  std::vector<std::string> out;
  for (const auto& m : s) out.push_back(m.Subject);
  return out;
}

// The field keys of a report body ("key = value" lines up to the empty line).
std::set<std::string> Keys(const Sent& m) {
  std::set<std::string> out;
  std::size_t at = 0;
  while (at < m.Body.size()) {
    const auto nl = m.Body.find('\n', at);
    const std::string line = m.Body.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.empty()) break;
    // The line counts as a field only if its first blank is the one that opens " = ", that is, if
    // the key has no blank in it. "rd = x" has both at index 2 and gives "rd"; in "some text = 5"
    // the first blank is at 4 and " = " at 9, so the line is taken as part of a longer value and
    // passed over.
    if (const auto eq = line.find(" = "); eq != std::string::npos && line.find_first_of(" \t") == eq) {
      out.insert(line.substr(0, eq));
    }
    // Without this stop a last line lacking a line feed would set `at` to npos + 1, which wraps to
    // 0, and the loop would start again for ever.
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The labels go in the order metric, failure type, protocol version. The count runs on from call
// to call, so only the difference between two readings tells anything about one request.
double Failures(std::string_view metric, std::string_view failType, std::string_view proto) {
  return frame::ErrorCount().Value({std::string(metric), std::string(failType), std::string(proto)});
}

// Gives the sequence number as the eight bytes that follow the terminal id in acknowledgements, so
// that the wanted bytes can be built from a plain number.
Bytes Packed8(std::uint64_t v) {
  const bcd::BCD8 b = bcd::NewBCD8fromLong(v);
  return Bytes(b.begin(), b.end());
}

// Version 2 on the main road: receipts the emulated drive registered are accepted, and the
// drive takes each acknowledgement as that receipt's.
TEST(ShortReceiptAccept, Version2IsAcceptedAndAcknowledgedByTheDrive) {
  Drive drive;
  struct Case {
    std::string name;
    Short made;
    // Written into the request below. It decides the fix flag in the acknowledgement and is
    // printed in the document as four hex digits, 0x0401 as "0401".
    std::uint16_t applet;
  } cases[] = {
      {"purchase sale", drive.Register(0, 0), 0x0400},
      {"advance refund", drive.Register(1, 1, 0, 50000, 1), 0x0401},
      {"credit sale", drive.Register(2, 0, 7, 0, 2), 0x0400},
  };
  const codec::TerminalID tid = drive.d.d.TID();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.made.Seq, 0u);
    // Only the request changes here; the record was signed when the receipt was registered and
    // stays as it was, so its signature still holds.
    c.made.Req.AppletVersion = c.applet;
    const auto r = Call(HandleReceipt2, c.made.Req);
    EXPECT_EQ(r.Resp_.Err, "");
    EXPECT_EQ(r.Resp_.FileExt, "sr5");
    EXPECT_EQ(r.Resp_.SeqNum, std::to_string(c.made.Seq));
    EXPECT_EQ(r.Resp_.JsonContentSize, static_cast<int>(r.Resp_.JsonContent.size()));
    ASSERT_TRUE(r.Resp_.AckFile);
    const bus::AckFile& ack = *r.Resp_.AckFile;
    EXPECT_EQ(ack.Status, 0);
    // The clear header is 16 bytes: the terminal id's eight, then the packed sequence number's
    // eight.
    Bytes wantHeader(tid.Bytes().begin(), tid.Bytes().end());
    const Bytes seq = Packed8(c.made.Seq);
    wantHeader.insert(wantHeader.end(), seq.begin(), seq.end());
    EXPECT_EQ(ack.Header, wantHeader);
    EXPECT_EQ(ack.Tag, (Bytes{0xC1, 0xD2}));
    // The size has to stop the test when wrong, since the next check reads at a fixed place. The
    // leading 32 bytes are deciphered and the flag is at index 21 of the result. Both sides are
    // compared as booleans, so the 0x0401 case must hold a zero there, not merely differ.
    ASSERT_EQ(ack.Body.size(), 64u);
    // The fix flag is set for applet 0x0400 only.
    EXPECT_EQ(Deciphered(drive.d.keys.DHkey, ack.Body, 32)[16 + 5] != 0, c.applet == 0x0400);
    // The emulated drive itself judges the acknowledgement, and does so for the index under which
    // this receipt was registered.
    EXPECT_TRUE(drive.d.d.drive->AckFast(ack.Body, c.made.Index));

    EXPECT_EQ(Subjects(r.Sent_), std::vector<std::string>{"receiptseq.stats"});
    EXPECT_EQ(r.Sent_[0].H("terminal-id"), std::vector<std::string>{tid.String()});
    EXPECT_EQ(r.Sent_[0].H("receipt-seq"), std::vector<std::string>{std::to_string(c.made.Seq)});

    const emu::Block& b = c.made.Block;
    // The document is compared as text, so the order of keys, the four-space indent and the lack
    // of a closing line feed are all fixed by it. Amounts, operation, type and time come from the
    // block the drive registered; TotalVAT is written out, so it must follow the fixture if the
    // amount there changes.
    const std::string want = format::Sprintf(
        "{\n"
        "    \"DataSource\": 1,\n"
        "    \"Version\": \"20\",\n"
        "    \"TerminalID\": \"%v\",\n"
        "    \"ReceiptSeq\": %v,\n"
        "    \"SenderInfo\": {\n"
        "        \"Name\": \"Quorvel\",\n"
        "        \"SN\": \"0123abcd\",\n"
        "        \"Version\": \"1.2.3\"\n"
        "    },\n"
        "    \"Receipt\": {\n"
        "        \"ItemsCount\": %v,\n"
        "        \"ReceivedCash\": %v,\n"
        "        \"ReceivedCard\": %v,\n"
        "        \"TotalVAT\": 16071,\n"
        "        \"Operation\": %v,\n"
        "        \"ReceiptType\": %v,\n"
        "        \"Time\": \"%v\"\n"
        "    },\n"
        "    \"ClientTCPAddress\": {\n"
        "        \"IP\": \"10.1.2.3\",\n"
        "        \"Port\": 4001\n"
        "    },\n"
        "    \"ProtoVersion\": 6,\n"
        "    \"AppletVersion\": \"%04x\"\n"
        "}",
        tid.String(), c.made.Seq, b.items, b.cash, b.card, b.operation, b.type, timetext::DateTime(b.time), c.applet);
    EXPECT_EQ(r.Text, want);
  }
  // An acknowledgement is its receipt's only: the first receipt's does not acknowledge another.
  const Short other = drive.Register();
  // The first request goes in a second time. The processor keeps no state, so the repeat is
  // accepted like the first and still yields an acknowledgement to try on the other receipt.
  const auto first = Call(HandleReceipt2, cases[0].made.Req);
  ASSERT_TRUE(first.Resp_.AckFile);
  EXPECT_FALSE(drive.d.d.drive->AckFast(first.Resp_.AckFile->Body, other.Index));
}

// The frame's callback with the bound entry points: the BSON request of a registered receipt is
// answered with the acknowledgement the drive takes.
TEST(ShortReceiptAccept, Version2ThroughTheFrame) {
  Drive drive;
  const Short s = drive.Register();
  frame::App app;
  app.Buz = std::make_shared<RecordingBus>();
  app.Service = frame::Service::ShortReceipt2;
  // Uses the same binding of subjects to entry points that the composition provides, so a subject
  // bound to the wrong version would show here, though not in tests that call the handlers
  // directly.
  app.Entries = services::Bound();
  const frame::SubjectRow* row = frame::FindSubject("receipt.encrypted.short.2");
  ASSERT_NE(row, nullptr);
  auto m = std::make_shared<hostile::Request>(std::string(row->Subject), *bus::Marshal(s.Req));
  // Over the frame the drive's address travels in a header, where `Call` passes it to the handler
  // as an argument.
  m->AddHeader("id", "1").AddHeader("client-tcp-addr", kAddr);
  app.Callback(*row, m);
  // Exactly one reply is needed before `Reply()` is read; a second one would be as wrong as none.
  ASSERT_EQ(m->Replies(), 1);
  ASSERT_TRUE(m->Reply()->GetHeaders("error").empty());
  auto resp = bus::Unmarshal<bus::ProcessFileResponse>(m->Reply()->GetBody());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Err, "");
  EXPECT_EQ(resp->FileExt, "sr5");
  ASSERT_TRUE(resp->AckFile);
  EXPECT_TRUE(drive.d.d.drive->AckFast(resp->AckFile->Body, s.Index));
  // One set of entry points holds all three subjects, although the service chosen above is version
  // 2's.
  for (const char* subject : {"receipt.encrypted.short.0", "receipt.encrypted.short.1", "receipt.encrypted.short.2"}) {
    EXPECT_TRUE(app.Entries->Bound(subject)) << subject;
  }
}

// Version 0: the older applet's record over the legacy road; the golden document, the 48-byte
// acknowledgement (checked with OpenSSL) in a legacy file of Type 32.
TEST(ShortReceiptAccept, Version0IsAcceptedWithTheOlderAcknowledgement) {
  OlderDrive older;
  struct Case {
    std::string name;
    // Byte 0x00 comes out as IsRefund 0 and 0x7F as IsRefund 1.
    std::uint8_t sale;
    // Zero is a valid number here: it must give the text "0" in SeqNum and in the statistics
    // header, not an empty text.
    std::uint64_t seq;
    std::string seqText;
  } cases[] = {{"sale", 0x00, 1234, "1234"}, {"refund", 0x7F, 0, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields not set here keep the fixture's defaults, and the wanted document spells them out
    // (amounts, number, count, time), so the two must change together.
    dtest::Answer a;
    a.SaleByte = c.sale;
    a.ReceiptSeq = c.seq;
    const auto req = older.Legacy(a);
    const auto r = Call(HandleReceipt0, req);
    EXPECT_EQ(r.Resp_.Err, "");
    EXPECT_EQ(r.Resp_.FileExt, "esr");
    EXPECT_EQ(r.Resp_.SeqNum, c.seqText);
    EXPECT_EQ(r.Resp_.JsonContentSize, static_cast<int>(r.Resp_.JsonContent.size()));
    ASSERT_TRUE(r.Resp_.AckFile);
    EXPECT_EQ(r.Resp_.AckFile->Type, 32);
    const Bytes& ack = r.Resp_.AckFile->Data;
    ASSERT_EQ(ack.size(), 48u);
    // The clear text of the acknowledgement is terminal id plus packed number, 8 + 8 = 16 bytes or
    // one AES block. The 48 bytes are that block enciphered, followed by a 32-byte SHA-256 made
    // from the shared key and the clear text, not from the enciphered block.
    Bytes plain = a.TerminalID;
    const Bytes seq = Packed8(c.seq);
    plain.insert(plain.end(), seq.begin(), seq.end());
    EXPECT_EQ(Deciphered(older.dhKey, ack, 16), plain);
    EXPECT_EQ(Bytes(ack.begin() + 16, ack.end()), Sha256(older.dhKey, plain));

    EXPECT_EQ(Subjects(r.Sent_), std::vector<std::string>{"receiptseq.stats"});
    EXPECT_EQ(r.Sent_[0].H("receipt-seq"), std::vector<std::string>{c.seqText});
    EXPECT_EQ(r.Text, format::Sprintf("{\n"
                                      "    \"DataSource\": 1,\n"
                                      "    \"Version\": \"2\",\n"
                                      "    \"TerminalID\": \"AB123456789012\",\n"
                                      "    \"ReceiptSeq\": %v,\n"
                                      "    \"SenderID\": \"00ab\",\n"
                                      "    \"Number\": 7,\n"
                                      "    \"Count\": 3,\n"
                                      "    \"Receipt\": {\n"
                                      "        \"ReceivedCash\": 100,\n"
                                      "        \"ReceivedCard\": 250,\n"
                                      "        \"TotalVAT\": 12,\n"
                                      "        \"IsRefund\": %v,\n"
                                      "        \"Time\": \"2024-01-31 12:05:09\"\n"
                                      "    },\n"
                                      "    \"ClientTCPAddress\": {\n"
                                      "        \"IP\": \"10.1.2.3\",\n"
                                      "        \"Port\": 4001\n"
                                      "    },\n"
                                      "    \"ProtoVersion\": 4,\n"
                                      "    \"AppletVersion\": \"0300\"\n"
                                      "}",
                                      c.seq, c.sale == 0 ? 0 : 1));
  }
}

// At debug level the document and a line feed go to standard output; below it nothing.
TEST(ShortReceiptAccept, DebugLevelPrintsTheDocument) {
  OlderDrive older;
  const auto req = older.Legacy(dtest::Answer{});
  // The info level is the control run: the same request is accepted in both rounds, and only the
  // level differs.
  for (int level : {logger::InfoLevel, logger::DebugLevel}) {
    logtest::Lines logs(level);
    ::testing::internal::CaptureStdout();
    const auto r = Call(HandleReceipt0, req);
    // The capture has to be closed in each round, because GoogleTest allows one stdout capture at
    // a time.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, level == logger::DebugLevel ? r.Text + "\n" : "");
  }
}

// KeyType 9 checks on the test parameter set, any other value on CryptoPro-C.
TEST(ShortReceiptAccept, KeyTypeChoosesTheCurve) {
  OlderDrive cryptoProC(9);
  // The signature is made on one curve throughout and only the request's KeyType varies. With 0
  // and 3 it verifies; with 9 the same signature is checked on the other parameter set and must be
  // refused.
  for (int keyType : {0, 3, 9}) {
    auto req = cryptoProC.Legacy(dtest::Answer{});
    req.KeyType = keyType;
    const auto r = Call(HandleReceipt0, req);
    if (keyType == 9) {
      EXPECT_TRUE(r.Resp_.Err.ends_with(" is not valid")) << r.Resp_.Err;
    } else {
      EXPECT_EQ(r.Resp_.Err, "") << keyType;
    }
  }
}

// The device address: a dotted address with a port, none, and a host name.
TEST(ShortReceiptAccept, ClientAddressInTheDocumentAndTheTracePath) {
  Drive drive;
  const Short s = drive.Register();
  OlderDrive older;
  // One signed request serves all the addresses, since the address is given to the handler and is
  // not part of the record.
  const auto legacy = older.Legacy(dtest::Answer{});
  struct Case {
    std::string addr;
    // An empty address leaves the key out of the document, while a host name keeps the key with a
    // zeroed IP and port 0, even though the text does hold a port.
    nlohmann::ordered_json want;  // null: no key
  } cases[] = {
      {"10.1.2.3:4001", {{"IP", "10.1.2.3"}, {"Port", 4001}}},
      {"", nullptr},
      {"fiscal.example:4001", {{"IP", "0.0.0.0"}, {"Port", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto r2 = Call(HandleReceipt2, s.Req, c.addr);
    const auto r0 = Call(HandleReceipt0, legacy, c.addr);
    for (const auto* doc : {&r2.Doc, &r0.Doc}) {
      if (c.want.is_null()) {
        EXPECT_FALSE(doc->contains("ClientTCPAddress"));
      } else {
        // An `ordered_json` object compares its members in sequence, so IP must also stand before
        // Port.
        EXPECT_EQ((*doc)["ClientTCPAddress"], c.want);
      }
    }
  }
  // No address: the trace path of a failure names 0.0.0.0.
  auto bad = s.Req;
  // An empty header is the shortest way to a failure; `bad` is a copy, so the registered request
  // stays usable.
  bad.File->Header.clear();
  const auto r = Call(HandleReceipt2, bad, "");
  // In a failure acknowledgement of versions 1 and 2 the Header bytes are the text of the trace
  // file path, not a terminal id and number.
  const std::string path(r.Resp_.AckFile->Header.begin(), r.Resp_.AckFile->Header.end());
  EXPECT_NE(path.find("-0.0.0.0-" + s.Req.TerminalID + "-error.txt"), std::string::npos) << path;
}

// One row of a failure table.
struct Row {
  std::string name;
  // Left empty in the table of versions 0 and 1, whose changes work on the legacy request instead
  // (`OlderRow::change`).
  std::function<void(bus::ProcessFileRequest&)> change;  // applied to the file request
  std::string failType, subject;
  std::string err;            // the Err, or its beginning when `prefix`
  // Set for signature errors, whose text goes on after the fixed beginning with a part the table
  // does not spell out.
  bool prefix = false;
  std::set<std::string> keys;  // the report's fields besides "metric"
  // False for the rows where the header gives no TLV value at all: Err is still set, but the
  // report goes out without its "error" header.
  bool errorHeader = true;
  bool mismatch = false;       // a terminal-id mismatch (warning and "ip.stats" for versions 1 and 2)
};

// Checks one failed call against its row.
template <class Resp>
void ExpectFailed(const Outcome<Resp>& r, const Row& row, std::string_view metric, std::string_view proto,
                  double before, bool extras) {
  // `before` must be read just ahead of the call; a step of exactly one shows that the failure was
  // counted once and under these very labels.
  EXPECT_EQ(Failures(metric, row.failType, proto), before + 1);
  if (row.prefix) {
    EXPECT_TRUE(r.Resp_.Err.starts_with(row.err)) << r.Resp_.Err;
  } else {
    EXPECT_EQ(r.Resp_.Err, row.err);
  }
  EXPECT_EQ(r.Resp_.FileExt, "");
  EXPECT_EQ(r.Resp_.SeqNum, "");
  EXPECT_TRUE(r.Resp_.JsonContent.empty());
  EXPECT_EQ(r.Resp_.JsonContentSize, 0);
  // An ASSERT here leaves this function only, not the calling test, so callers check AckFile again
  // before they use it.
  ASSERT_TRUE(r.Resp_.AckFile);
  std::vector<std::string> want = {row.subject};
  // `extras` is the version's part of the condition and `mismatch` the row's: version 0 passes
  // false and so expects the report alone, even on a mismatch.
  if (row.mismatch && extras) want.push_back("ip.stats");
  ASSERT_EQ(Subjects(r.Sent_), want);
  const Sent& report = r.Sent_[0];
  EXPECT_EQ(report.Field("metric"), metric);
  std::set<std::string> keys = row.keys;
  keys.insert("metric");
  // The sets must be equal, so a field too many in the report fails as surely as one too few.
  EXPECT_EQ(Keys(report), keys);
  EXPECT_EQ(report.H("client-tcp-addr"), std::vector<std::string>{std::string(kAddr)});
  if (row.errorHeader) {
    EXPECT_EQ(report.H("error"), std::vector<std::string>{r.Resp_.Err});
  } else {
    EXPECT_TRUE(report.H("error").empty());
  }
  if (row.mismatch && extras) {
    const Sent& ip = r.Sent_[1];
    EXPECT_EQ(ip.H("ip-addr"), std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(ip.H("closed-by"), std::vector<std::string>{"terminal-id-mismatch"});
    EXPECT_EQ(ip.H("error"), std::vector<std::string>{r.Resp_.Err});
    EXPECT_TRUE(ip.Body.empty());
  }
}

// Version 2's failure table.
TEST(ShortReceiptFail, Version2FailureTable) {
  Drive drive;
  const Short s = drive.Register();
  const std::string tid = s.Req.TerminalID;
  // The record with one more child, tag 07, under its first top-level value.
  auto withChild = [&](bus::ProcessFileRequest& r) {
    const auto tvs = tlv::Decode(r.File->Header);
    ASSERT_TRUE(tvs && !tvs->empty());
    Bytes value(tvs->front().Value.begin(), tvs->front().Value.end());
    // Tag 07, length 1, one zero byte. Encoding the outer value again gives it a length that
    // covers these three bytes, so they become a child and not a second top-level value.
    value.insert(value.end(), {0x07, 0x01, 0x00});
    r.File->Header = tlv::MustEncode(tvs->front().Tag, value);
  };
  // The record with its encrypted data (tag 04) cut to 15 bytes, a length AES cannot take.
  auto cutData = [&](bus::ProcessFileRequest& r) {
    const auto tvs = tlv::Decode(r.File->Header);
    ASSERT_TRUE(tvs && !tvs->empty());
    Bytes value;
    // The children are written back in their order and only tag 04 is shortened. The terminal id
    // therefore still matches, and the request gets as far as decryption before it fails.
    for (const tlv::TV& c : tvs->front().TVs) {
      const auto v = c.Tag == 0x04 ? c.Value.first(15) : c.Value;
      const Bytes e = tlv::MustEncode(c.Tag, v);
      value.insert(value.end(), e.begin(), e.end());
    }
    r.File->Header = tlv::MustEncode(tvs->front().Tag, value);
  };
  const std::set<std::string> headerKeys = {"encrypted.short.receipt.header", "file.version"};
  const std::set<std::string> tree = {"short.receipt.file.tlv"};
  // Changes the first letter alone, which shows that the comparison of terminal ids minds case.
  const std::string lower = [&] {
    std::string t = tid;
    t[0] = static_cast<char>(std::tolower(t[0]));
    return t;
  }();
  // The rows follow the processor's road, and each change leaves the earlier steps in order so
  // that the intended step is the one that fails. A 15-byte DHkey, for example, passes decoding,
  // the key check and the id comparison, and then cannot supply the 16 bytes AES needs. The header
  // 00 05 is not empty, yet yields no TLV value and ends like the empty one.
  const Row rows[] = {
      {"empty header", [](auto& r) { r.File->Header.clear(); }, "decode header fail",
       "error.receipt.short.decode.header", "tvs size is 0", false, headerKeys, false},
      {"header of a zero tag", [](auto& r) { r.File->Header = {0x00, 0x05}; }, "decode header fail",
       "error.receipt.short.decode.header", "tvs size is 0", false, headerKeys, false},
      {"no file", [](auto& r) { r.File.reset(); }, "decode header fail", "error.receipt.short.decode.header",
       "request has no file", false, headerKeys},
      {"record without signature",
       [](auto& r) {
         // A well-formed TLV value whose only child is an eight-byte terminal id. Since it does
         // hold a value, it fails as "illegal data format" with an "error" header, unlike the two
         // rows at the top.
         r.File->Header = tlv::MustEncode(0xA5, tlv::MustEncode(0x01, Bytes{'Z', 'Z', 0, 0, 0, 0, 0, 0}));
       },
       "decode header fail", "error.receipt.short.decode.header", "illegal data format", false, headerKeys},
      {"extra child 07", withChild, "unrecognized tlv tag", "error.receipt.short.vaidate.tlv",
       "found unrecognized tlv tag oid (a5.07) in the file from 10.1.2.3:4001", false,
       {"encrypted.short.receipt.header", "file.version", "unrecognized.tags"}},
      {"63-byte key", [](auto& r) { r.CardPublicKey.pop_back(); }, "decode public key fail",
       "error.receipt.short.decode.publickey", "Invalid public key length", false, {"public.key"}},
      {"terminal id in lower case", [&](auto& r) { r.TerminalID = lower; }, "message request terminal id mismatch",
       "error.receipt.short.mismatch.terminalid",
       "message request terminal id values " + lower + " != file terminal id value " + tid, false, tree, true, true},
      {"15-byte DHkey", [](auto& r) { r.DHkey.resize(15); }, "decrypt header fail",
       "error.receipt.short.decrypt.header", "invalid aes key size 15", false, tree},
      {"another shared key", [](auto& r) { r.DHkey[0] ^= 1; }, "decrypt header fail",
       "error.receipt.short.decrypt.header", "signature ", true, tree},
      {"15 bytes of encrypted data", cutData, "decrypt header fail", "error.receipt.short.decrypt.header",
       "illegal data format", false, tree},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logtest::Lines logs(logger::InfoLevel);
    // Each row damages its own copy, so changes do not add up from row to row.
    auto req = s.Req;
    row.change(req);
    const double before = Failures("short-receipt2", row.failType, "6");
    const auto r = Call(HandleReceipt2, req);
    ExpectFailed(r, row, "short-receipt2", "6", before, true);
    ASSERT_TRUE(r.Resp_.AckFile);
    EXPECT_EQ(r.Resp_.AckFile->Status, 2);
    EXPECT_TRUE(r.Resp_.AckFile->Tag.empty());
    EXPECT_TRUE(r.Resp_.AckFile->Body.empty());
    const std::string path(r.Resp_.AckFile->Header.begin(), r.Resp_.AckFile->Header.end());
    // The path the drive receives and the one in the report must be the same text, or the two
    // could not be matched.
    EXPECT_EQ(path, r.Sent_[0].H("trace-file-path").at(0));
    EXPECT_NE(path.find("-10.1.2.3-"), std::string::npos) << path;
    if (row.name == "extra child 07") {
      EXPECT_EQ(r.Sent_[0].Field("unrecognized.tags"), "a5.07");
    }
    if (row.name == "63-byte key") {
      EXPECT_EQ(r.Sent_[0].Field("public.key"), Hex(req.CardPublicKey));
    }
    // The shared key shows nowhere.
    EXPECT_EQ(r.Sent_[0].Body.find(Hex(std::span(req.DHkey).first(std::min<std::size_t>(16, req.DHkey.size())))),
              std::string::npos);
    // `logs` is made anew for each row, so the count covers this call: one warning on a mismatch,
    // none on any other failure.
    EXPECT_EQ(logs.Get("warning").size(), row.mismatch ? 1u : 0u) << logs.Text();
  }
  logtest::Lines quiet(logger::InfoLevel);
  // A second top-level value is not read, but the tree field shows it.
  auto twice = s.Req;
  const Bytes extra = tlv::MustEncode(0x09, Bytes{0x42});
  twice.File->Header.insert(twice.File->Header.end(), extra.begin(), extra.end());
  EXPECT_EQ(Call(HandleReceipt2, twice).Resp_.Err, "");
  // A mismatch is provoked because its report carries the tree field, which an accepted request
  // never shows.
  twice.TerminalID = lower;
  const auto shown = Call(HandleReceipt2, twice);
  ASSERT_FALSE(shown.Sent_.empty());
  const auto all = tlv::Decode(twice.File->Header);
  ASSERT_TRUE(all && all->size() == 2);
  EXPECT_NE(shown.Sent_[0].Body.find("short.receipt.file.tlv = \n" + all->String()), std::string::npos)
      << shown.Sent_[0].Body;
  // A mismatch from an address without a colon sends no "ip.stats".
  auto req = s.Req;
  req.TerminalID = lower;
  const auto r = Call(HandleReceipt2, req, "10.1.2.3");
  EXPECT_EQ(Subjects(r.Sent_), std::vector<std::string>{"error.receipt.short.mismatch.terminalid"});
}

// The version-1 request carrying what a version-0 request carries.
bus::ProcessFileRequest AsVersion1(const bus::ProcessLegacyFileRequest& l) {
  bus::ProcessFileRequest r;
  r.TerminalID = l.TerminalID;
  r.SenderInfo = bus::SenderInfo{"Quorvel", "0123abcd", "1.2.3"};
  r.ProtoVersion = l.ProtoVersion;
  r.AppletVersion = l.AppletVersion;
  // The 159-byte record moves from the legacy file's Data to the file's Header. A request without
  // a file stays without one, so the "no file" row works for version 1 too. The Tag is set here,
  // and an accepted request must get it back.
  if (l.File) r.File = bus::File{bus::FileType::ShortReceipt, 1, l.File->Data, {}, 0, Bytes{0xE1, 0xF2}, {}};
  r.DHkey = l.DHkey;
  r.Seed = l.Seed;
  r.CardPublicKey = l.CardPublicKey;
  r.KeyType = l.KeyType;
  return r;
}

// Version 1: the older applet's record over the current road; Status 0 with the 16-byte
// header, the 48-byte acknowledgement and the request's Tag; `post3` with ReceiptType 0.
TEST(ShortReceiptAccept, Version1IsAcceptedWithTheOlderAcknowledgement) {
  OlderDrive older;
  dtest::Answer a;
  a.SaleByte = 0x7F;
  a.ReceiptSeq = 1234;
  auto req = AsVersion1(older.Legacy(a));
  const auto r = Call(HandleReceipt1, req);
  EXPECT_EQ(r.Resp_.Err, "");
  EXPECT_EQ(r.Resp_.FileExt, "etr");
  EXPECT_EQ(r.Resp_.SeqNum, "1234");
  ASSERT_TRUE(r.Resp_.AckFile);
  const bus::AckFile& ack = *r.Resp_.AckFile;
  EXPECT_EQ(ack.Status, 0);
  Bytes plain = a.TerminalID;
  const Bytes seq = Packed8(1234);
  plain.insert(plain.end(), seq.begin(), seq.end());
  // The clear Header holds the same 16 bytes that are enciphered in the Body.
  EXPECT_EQ(ack.Header, plain);
  ASSERT_EQ(ack.Body.size(), 48u);
  EXPECT_EQ(Deciphered(older.dhKey, ack.Body, 16), plain);
  EXPECT_EQ(Bytes(ack.Body.begin() + 16, ack.Body.end()), Sha256(older.dhKey, plain));
  EXPECT_EQ(ack.Tag, (Bytes{0xE1, 0xF2}));
  EXPECT_EQ(Subjects(r.Sent_), std::vector<std::string>{"receiptseq.stats"});
  // The document's Version is not the file's version: file versions 0, 1 and 2 give "2", "3" and
  // "20".
  EXPECT_EQ(r.Text, "{\n"
                    "    \"DataSource\": 1,\n"
                    "    \"Version\": \"3\",\n"
                    "    \"TerminalID\": \"AB123456789012\",\n"
                    "    \"ReceiptSeq\": 1234,\n"
                    "    \"SenderInfo\": {\n"
                    "        \"Name\": \"Quorvel\",\n"
                    "        \"SN\": \"0123abcd\",\n"
                    "        \"Version\": \"1.2.3\"\n"
                    "    },\n"
                    "    \"Number\": 7,\n"
                    "    \"Count\": 3,\n"
                    "    \"Receipt\": {\n"
                    "        \"ReceivedCash\": 100,\n"
                    "        \"ReceivedCard\": 250,\n"
                    "        \"TotalVAT\": 12,\n"
                    "        \"IsRefund\": 1,\n"
                    "        \"Time\": \"2024-01-31 12:05:09\",\n"
                    "        \"ReceiptType\": 0\n"
                    "    },\n"
                    "    \"ClientTCPAddress\": {\n"
                    "        \"IP\": \"10.1.2.3\",\n"
                    "        \"Port\": 4001\n"
                    "    },\n"
                    "    \"ProtoVersion\": 4,\n"
                    "    \"AppletVersion\": \"0300\"\n"
                    "}");
  // Without sender info the document has none.
  req.SenderInfo.reset();
  const auto bare = Call(HandleReceipt1, req);
  EXPECT_EQ(bare.Resp_.Err, "");
  EXPECT_FALSE(bare.Doc.contains("SenderInfo"));
}

// The failure tables of versions 0 and 1: version 0's reports also hold "file.version" ("0")
// and "proto.version"; only version 1 warns and sends "ip.stats" on a mismatch.
TEST(ShortReceiptFail, Version0And1FailureTables) {
  OlderDrive older;
  const auto base = older.Legacy(dtest::Answer{});
  struct OlderRow {
    Row row;
    // Changes are made on the legacy request, from which `AsVersion1` then derives the version-1
    // request, so one table serves both versions.
    std::function<void(bus::ProcessLegacyFileRequest&)> change;
  };
  const std::set<std::string> header = {"encryptedReceiptHeader", "file.version"};
  const OlderRow rows[] = {
      {{"158 bytes", {}, "decode header fail", "error.receipt.short.decode.header",
        "bad receipt data size 158, it should be 159", false, header},
       [](auto& r) { r.File->Data.pop_back(); }},
      {{"160 bytes", {}, "decode header fail", "error.receipt.short.decode.header",
        "bad receipt data size 160, it should be 159", false, header},
       [](auto& r) { r.File->Data.push_back(0); }},
      {{"no file", {}, "decode header fail", "error.receipt.short.decode.header", "request has no file", false, header},
       [](auto& r) { r.File.reset(); }},
      {{"63-byte key", {}, "decode public key fail", "error.receipt.short.decode.publickey",
        "Invalid public key length", false, {"public.key"}},
       [](auto& r) { r.CardPublicKey.pop_back(); }},
      {{"terminal id in lower case", {}, "message request terminal id mismatch",
        "error.receipt.short.mismatch.terminalid",
        "message request terminal id values aB123456789012 != file terminal id value AB123456789012", false, {"rd"},
        true, true},
       [](auto& r) { r.TerminalID = "aB123456789012"; }},
      {{"15-byte DHkey", {}, "decrypt header fail", "error.receipt.short.decrypt.header", "invalid aes key size 15",
        false, {"rd"}},
       [](auto& r) { r.DHkey.resize(15); }},
      {{"another shared key", {}, "decrypt header fail", "error.receipt.short.decrypt.header", "signature ", true,
        {"rd"}},
       [](auto& r) { r.DHkey[3] ^= 1; }},
  };
  for (int version : {0, 1}) {
    const std::string metric = "short-receipt" + std::to_string(version);
    for (const auto& [rowIn, change] : rows) {
      SCOPED_TRACE(metric + ", " + rowIn.name);
      Row row = rowIn;
      // Every version-0 report holds these two fields, whatever the row. Inserting "file.version"
      // where the row already names it changes nothing, as the keys are a set.
      if (version == 0) row.keys.insert({"file.version", "proto.version"});
      logtest::Lines logs(logger::InfoLevel);
      auto legacy = base;
      change(legacy);
      const double before = Failures(metric, row.failType, "4");
      std::vector<Sent> sent;
      std::string path;
      if (version == 0) {
        const auto r = Call(HandleReceipt0, legacy);
        ExpectFailed(r, row, metric, "4", before, false);
        ASSERT_TRUE(r.Resp_.AckFile);
        // A legacy failure is told by Type 255, where an accepted file has 32, and the trace path
        // travels in Data.
        EXPECT_EQ(r.Resp_.AckFile->Type, 255);
        path.assign(r.Resp_.AckFile->Data.begin(), r.Resp_.AckFile->Data.end());
        sent = r.Sent_;
      } else {
        const auto r = Call(HandleReceipt1, AsVersion1(legacy));
        ExpectFailed(r, row, metric, "4", before, true);
        ASSERT_TRUE(r.Resp_.AckFile);
        EXPECT_EQ(r.Resp_.AckFile->Status, 2);
        EXPECT_TRUE(r.Resp_.AckFile->Tag.empty());
        EXPECT_TRUE(r.Resp_.AckFile->Body.empty());
        path.assign(r.Resp_.AckFile->Header.begin(), r.Resp_.AckFile->Header.end());
        sent = r.Sent_;
      }
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(path, sent[0].H("trace-file-path").at(0));
      if (version == 0) {
        EXPECT_EQ(sent[0].Field("file.version"), "0");
        EXPECT_EQ(sent[0].Field("proto.version"), "4");
      } else if (row.keys.contains("file.version")) {
        // Version 1 reports the file's own version, so a request without a file shows "0"; version
        // 0 shows "0" either way.
        EXPECT_EQ(sent[0].Field("file.version"), legacy.File ? "1" : "0");
      }
      if (row.keys.contains("encryptedReceiptHeader") && legacy.File) {
        // Records of 158 and 160 bytes are shown whole, with nothing zeroed.
        EXPECT_EQ(sent[0].Field("encryptedReceiptHeader"), Hex(legacy.File->Data));
      }
      if (row.keys.contains("rd")) {
        // "rd": a newline, then the decrypter's lines (no key; the data hash still empty).
        EXPECT_EQ(sent[0].Field("rd"), "");
        EXPECT_NE(sent[0].Body.find("rd = \nTerminalID          :AB123456789012\n"), std::string::npos)
            << sent[0].Body;
        EXPECT_NE(sent[0].Body.find("DataHash            :\n"), std::string::npos);
      }
      EXPECT_EQ(sent[0].Body.find(Hex(std::span(older.dhKey).first(16))), std::string::npos);
      EXPECT_EQ(logs.Get("warning").size(), row.mismatch && version == 1 ? 1u : 0u) << logs.Text();
    }
  }
}

// A register answer of 229 bytes sent as an older short receipt is refused for its size, and its
// report shows the record with the clear cipher key's place zeroed (as the answer's dump does):
// no run of the key reaches a report, an error text or a log line.
TEST(ShortReceiptFail, RefusedRegisterAnswerShowsNoCipherKey) {
  OlderDrive older;
  dtest::Answer a;
  // Gives the key the distinct bytes A0 to BF, so that any piece of it can be recognised in a
  // text.
  for (std::size_t i = 0; i < a.CipherKey.size(); ++i) a.CipherKey[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes answer = dtest::BuildRegisterAnswer(older.drive, a, 229);
  ASSERT_EQ(answer.size(), 229u);
  // Pins the key's place, offsets 191 to 222 of the 229 bytes. The zeroing below and the whole
  // search rest on it.
  ASSERT_TRUE(std::equal(a.CipherKey.begin(), a.CipherKey.end(), answer.begin() + 191));
  Bytes shown = answer;
  std::fill(shown.begin() + 191, shown.begin() + 223, 0);
  // Every 4-byte run of the key, in hex.
  std::vector<std::string> runs;
  // The 32-byte key gives 29 overlapping runs (i from 0 to 28), so a leak of only part of the key
  // is found as well.
  for (std::size_t i = 0; i + 4 <= a.CipherKey.size(); ++i) runs.push_back(Hex(std::span(a.CipherKey).subspan(i, 4)));

  for (int version : {0, 1}) {
    SCOPED_TRACE(version);
    logtest::Lines logs;
    auto legacy = older.Legacy(a);
    legacy.File->Data = answer;
    std::vector<Sent> sent;
    std::string err;
    if (version == 0) {
      const auto r = Call(HandleReceipt0, legacy);
      sent = r.Sent_;
      err = r.Resp_.Err;
    } else {
      const auto r = Call(HandleReceipt1, AsVersion1(legacy));
      sent = r.Sent_;
      err = r.Resp_.Err;
    }
    EXPECT_EQ(err, "bad receipt data size 229, it should be 159");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Subject, "error.receipt.short.decode.header");
    // All bytes but the 32 of the key must be shown unchanged, the six after it included. The
    // match also proves that the report writes hex as `Hex` does, without which the search for
    // runs below would find nothing whatever the report held.
    EXPECT_EQ(sent[0].Field("encryptedReceiptHeader"), Hex(shown));
    for (const auto& run : runs) {
      EXPECT_EQ(sent[0].Body.find(run), std::string::npos) << run;
      for (const auto& e : sent[0].H("error")) EXPECT_EQ(e.find(run), std::string::npos) << run;
      EXPECT_EQ(err.find(run), std::string::npos) << run;
      EXPECT_EQ(logs.Text().find(run), std::string::npos) << run;
    }
  }
}

}  // namespace
}  // namespace orvane::short_receipt::handler
