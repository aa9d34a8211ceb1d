/*
 * Drives HandleFullReceipt from end to end with receipts that a Maker builds and seals, then
 * compares the answer, the bus messages and the failure counts with values worked out from the
 * same receipt. Process runs one file against a bus that records what is sent, and the tests read
 * its Outcome. Failures come from a table: each FailCase spoils a freshly made receipt, and the
 * expected error text is computed from the spoiled one. A change to the Answer record reaches the
 * file only through Seal, so tests that alter it seal again before running.
 */
#include "orvane/full-receipt/handler/process_full_receipt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <nlohmann/json.hpp>

#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/full-receipt/handler/fixtures_test.h"
#include "orvane/processor/frame/handler.h"

namespace orvane::full_receipt::handler {
namespace {

namespace codec = ::orvane::common::lib::codec;
namespace logger = ::orvane::common::lib::logger;
namespace tlv = ::orvane::common::lib::tlv;
namespace older = ::orvane::common::lib::receipt::older;
using testutil::Bytes;
using testutil::FullReceipt;
using testutil::Maker;
using testutil::Sent;

// Takes only file versions that have a row in the table: the pointer found is dereferenced without
// a check.
const document::Row& RowOf(int file) { return *document::RowOf(file); }

// Reads the current total for one version's metric and one failure phrase. The counter outlives a
// single run, so callers compare the readings before and after instead of expecting an absolute
// number.
double Count(int file, std::string_view failType) {
  return frame::ErrorCount().Value({FullMetric(RowOf(file)), std::string(failType), "5"});
}

// What one run leaves behind: the answer returned to the caller and the messages the handler
// published while making it.
struct Outcome {
  bus::ProcessFileResponse Resp;
  std::vector<Sent> Published;
};

// Runs one receipt with the table row of its own FileVersion. Bus and handler are new for each
// call, so Published holds this run's messages alone and calls on different threads share neither.
// The address matters to the results: its IP shows up in the JSON document and in the name of the
// trace file.
Outcome Process(const FullReceipt& f, std::string clientAddr = "10.1.2.3:5555") {
  auto b = std::make_shared<testutil::RecordingBus>();
  const auto h = frame::NewProcessReceiptHandler(std::move(clientAddr), b);
  Outcome r;
  r.Resp = HandleFullReceipt(RowOf(f.FileVersion), h, f.Request);
  r.Published = b->Take();
  return r;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every version accepts its receipt: the answer, the acknowledgement and one statistic.
TEST(FullReceiptHandlerFull, AcceptsEveryVersion) {
  // One Maker serves all the versions, so the DHkey read from it further down is the one each file
  // was sealed with.
  Maker m;
  for (int file : testutil::kFileVersions) {
    SCOPED_TRACE(file);
    const FullReceipt f = m.Make(file, testutil::Sale());
    const Outcome r = Process(f);
    ASSERT_EQ(r.Resp.Err, "");
    EXPECT_EQ(r.Resp.FileExt, "ef4");
    EXPECT_EQ(r.Resp.SeqNum, "42");
    EXPECT_EQ(r.Resp.JsonContentSize, static_cast<int>(r.Resp.JsonContent.size()));
    ASSERT_TRUE(r.Resp.AckFile);
    const bus::AckFile& ack = *r.Resp.AckFile;
    EXPECT_EQ(ack.Status, 0);
    // The two parts pack their digits in opposite order. The id's twelve digits 000000001234 go
    // two to a byte from the left, giving 00 00 00 00 12 34 after the letters. In the sequence
    // number 42 the units digit 2 takes the high half of the first byte and the tens digit 4 the
    // low half, giving 24.
    const Bytes wantHeader = {'Z', 'Z', 0, 0, 0, 0, 0x12, 0x34, 0x24, 0, 0, 0, 0, 0, 0, 0};  // 42 packed, units first
    EXPECT_EQ(ack.Header, wantHeader);
    const codec::TerminalID tid = *codec::NewTerminalIDFromString(f.Request.TerminalID);
    // Skips the eight id bytes and passes the eight stored sequence bytes, the same ones the
    // acknowledgement header carries.
    const auto want = codec::MakeServerAckMessage(m.DHkey(), tid, std::span<const std::uint8_t>(wantHeader).subspan(8));
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(ack.Body.size(), 48u);
    EXPECT_EQ(ack.Body, *want);
    EXPECT_EQ(ack.Tag, f.Request.File->Tag);
    // The sign is computed here from the request's seed, the id, the sequence number and the
    // receipt's time, so the document's hash is checked against an independent calculation.
    const auto sign = codec::MakeFiscalSign(f.Request.Seed, tid, testutil::bcd::NewBCD8fromLong(42), f.Receipt.Time);
    const auto doc = nlohmann::json::parse(Text(r.Resp.JsonContent));
    EXPECT_EQ(doc["FiscalSignHash"], sign.Hash);
    EXPECT_EQ(sign.Hash.size(), 32u);
    EXPECT_EQ(doc["Version"], std::string(RowOf(file).Version));
    EXPECT_EQ(doc["TerminalID"], "ZZ000000001234");
    EXPECT_EQ(doc["ReceiptSeq"], 42);
    EXPECT_EQ(doc["ClientTCPAddress"]["IP"], "10.1.2.3");
    EXPECT_EQ(doc["Receipt"]["ReceiptType"], 0);
    EXPECT_EQ(doc["Receipt"]["IsRefund"], 0);
    EXPECT_EQ(doc["Receipt"]["Items"].size(), 2u);
    ASSERT_EQ(r.Published.size(), 1u);
    EXPECT_EQ(r.Published[0].Subject, "receiptseq.stats");
    EXPECT_EQ(r.Published[0].H("terminal-id"), std::vector<std::string>{"ZZ000000001234"});
    EXPECT_EQ(r.Published[0].H("receipt-seq"), std::vector<std::string>{"42"});
  }
}

// A version-1 item's commission TIN of 12 bytes passes the hash and total-block checks (the
// drive signed the body as it is) and reaches the document whole; in the later versions the
// commission agent's TIN is cut to 9 bytes.
TEST(FullReceiptHandlerFull, CommissionTINOfVersion1KeptWhole) {
  Maker m;
  older::Receipt sale = testutil::Sale();
  // The TIN is set in both places, the item's own field and the commission record, so one receipt
  // can serve all the versions. Which of the two comes out in the document depends on the file
  // version.
  sale.Items[0].CommissionTIN = "123456789012";
  sale.Items[0].CommissionInfo = older::CommissionInfo{"123456789012", "31234567890123"};
  for (int file : testutil::kFileVersions) {
    SCOPED_TRACE(file);
    const Outcome r = Process(m.Make(file, sale));
    ASSERT_EQ(r.Resp.Err, "");
    ASSERT_EQ(r.Resp.AckFile->Status, 0);
    const auto item = nlohmann::json::parse(Text(r.Resp.JsonContent))["Receipt"]["Items"][0];
    if (file == 1) {
      EXPECT_EQ(item["CommissionTIN"], "123456789012");
      EXPECT_FALSE(item.contains("CommissionInfo"));
    } else {
      // The first nine of the twelve characters remain: 123456789012 becomes 123456789.
      EXPECT_EQ(item["CommissionInfo"]["TIN"], "123456789");
      EXPECT_FALSE(item.contains("CommissionTIN"));
    }
  }
}

// Sequence number zero; a drive on CryptoPro-C (KeyType 0); a longer header (only 191 read).
TEST(FullReceiptHandlerFull, SequenceZeroOtherCurveLongHeader) {
  Maker m;
  // The last argument is the sequence number; the other receipts here leave it out and get 42.
  FullReceipt f = m.Make(10, testutil::Sale(), 0);
  Outcome r = Process(f);
  ASSERT_EQ(r.Resp.Err, "");
  EXPECT_EQ(r.Resp.SeqNum, "0");
  // Bytes 8 to 15 are the stored sequence number, and zero packs to eight zero bytes.
  EXPECT_EQ(Bytes(r.Resp.AckFile->Header.begin() + 8, r.Resp.AckFile->Header.end()), Bytes(8, 0));

  Maker c(testutil::Drive::CryptoProC);
  f = c.Make(5, testutil::Sale());
  // Guards the step below: setting KeyType to 9 tests a wrong curve only if the receipt did not
  // start with 9.
  ASSERT_EQ(f.Request.KeyType, 0);
  r = Process(f);
  EXPECT_EQ(r.Resp.Err, "");
  EXPECT_EQ(r.Resp.FileExt, "ef4");
  // The same file checked on the test curve is refused.
  f.Request.KeyType = 9;
  // The key still decodes under the other curve, so the run gets as far as the signature verdict
  // and is refused there, not at the key step.
  r = Process(f);
  EXPECT_EQ(r.Resp.Err, "signature is not valid");

  f = m.Make(7, testutil::Sale());
  f.Request.File->Header.push_back(0x99);
  EXPECT_EQ(Process(f).Resp.Err, "");

  // A refund: any sale byte but 00.
  f = m.Make(6, testutil::Sale());
  f.Answer.SaleByte = 0x01;
  // The sale byte travels inside the sealed header, so without this call the handler would still
  // see a sale.
  m.Seal(f);
  r = Process(f);
  ASSERT_EQ(r.Resp.Err, "");
  EXPECT_EQ(nlohmann::json::parse(Text(r.Resp.JsonContent))["Receipt"]["IsRefund"], 1);
}

// Runs at once on several threads share only the curves, the tables and the counter: every
// one is accepted, and a bad one among them is refused.
TEST(FullReceiptHandlerFull, ConcurrentRuns) {
  Maker m;
  std::vector<FullReceipt> files;
  // All the files are sealed before a thread starts; the threads only read them and never touch
  // the Maker.
  for (int file : testutil::kFileVersions) files.push_back(m.Make(file, testutil::Sale(3)));
  FullReceipt bad = m.Make(10, testutil::Sale());
  bad.Request.File->Header[100] ^= 1;
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes only its own slots and no lock is needed. Thread t
  // uses the slots from t * files.size(): with seven files, thread 2 fills 14 to 20. Growing the
  // vector from the threads would be a data race.
  std::vector<std::string> errs(4 * files.size());
  std::vector<std::string> badErrs(4);
  for (std::size_t t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs; the vectors are captured by reference and outlive the threads.
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < files.size(); ++i) errs[t * files.size() + i] = Process(files[i]).Resp.Err;
      badErrs[t] = Process(bad).Resp.Err;
    });
  }
  // The results may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (const auto& e : errs) EXPECT_EQ(e, "");
  for (const auto& e : badErrs) EXPECT_EQ(e, "signature is not valid");
}

// The known field keys of the reports.
const std::vector<std::string> kKeys = {"metric",
                                        "encryptedReceiptHeader",
                                        "file.version",
                                        "public.key",
                                        "seri",
                                        "rrr",
                                        "receipt.info",
                                        "encryptedReceiptBody",
                                        "encodedReceiptBody",
                                        "terminalID",
                                        "receiptSeq",
                                        "dateTime",
                                        "header",
                                        "hash(encodedReceiptBody)",
                                        "hash in header",
                                        "totalBlock of encodedReceiptBody",
                                        "totalBlock in header"};

// One row of the failure table. The rows are brace lists that fill the fields by position, so a
// new field belongs at the end with a default value, as errors has.
struct FailCase {
  std::string name;
  // Spoils the receipt in place or replaces it with another one; the Maker is passed in for
  // changes that must be sealed again.
  std::function<void(Maker&, FullReceipt&)> change;
  std::string failType;  // the count's phrase
  std::string subject;
  std::vector<std::string> keys;  // besides "metric"
  // A function, not a string, because the hash and total block texts contain values of the receipt
  // that exist only after the change.
  std::function<std::string(const FullReceipt&)> err;  // the `Err` of the changed receipt
  // A run can report several errors at once, yet it still makes one count and one message.
  std::size_t errors = 1;                              // "error" header values
};

// The `Err` of a case that does not depend on the receipt.
std::function<std::string(const FullReceipt&)> Is(std::string text) {
  // The text is moved into the returned function, which therefore stays valid after this call
  // ends.
  return [text = std::move(text)](const FullReceipt&) { return text; };
}

// The hash check's text: the header's hash against the body's.
std::string HashMismatch(const FullReceipt& f) {
  // Must be evaluated on the changed receipt, since ReceiptHash then holds the flipped value that
  // the handler will print.
  return testutil::format::Sprintf("receipt hash in header %x is not equal calc hash %x of receipt body",
                                   f.Answer.ReceiptHash, older::CalcHash(f.Body));
}

// The total block check's text: the header's block (the answer's amounts and time) against the
// body's (the receipt's).
std::string TotalBlockMismatch(const FullReceipt& f) {
  // Lays out a total block: cash, card and VAT as six packed bytes each, in that order, then the
  // packed time. Both blocks go through the same layout, so any difference in the text comes from
  // the values.
  const auto block = [](std::uint64_t cash, std::uint64_t card, std::uint64_t vat, const Bytes& time) {
    Bytes b;
    for (std::uint64_t v : {cash, card, vat}) {
      const Bytes p = testutil::answer::Packed(v, 6);
      b.insert(b.end(), p.begin(), p.end());
    }
    b.insert(b.end(), time.begin(), time.end());
    return b;
  };
  const auto t = testutil::bcd::PackTime(f.Receipt.Time);
  const Bytes header = block(f.Answer.ReceivedCash, f.Answer.ReceivedCard, f.Answer.TotalVAT, f.Answer.Time);
  const Bytes body =
      block(f.Receipt.ReceivedCash, f.Receipt.ReceivedCard, testutil::TotalVAT(f.Receipt), Bytes(t.begin(), t.end()));
  return testutil::format::Sprintf("encrypted totalblock in header %x is not equal totalblock %x in receipt body",
                                   header, body);
}

// Fields that reports carry once the deciphered header has been decoded. Earlier failures have no
// such values to show, so their cases list their keys without them.
const std::vector<std::string> kReceiptKeys = {"terminalID", "receiptSeq", "dateTime", "header"};
// Takes the first list by value and appends to the copy, so a case names only the keys peculiar to
// its step.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b = kReceiptKeys) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A body of the receipt with an extra element.
Bytes BodyWith(int file, const older::Receipt& r, std::uint8_t tag) {
  older::testing::BodyWriter w(testutil::FormatOfFile(file));
  tlv::Builder b;
  // The extra element goes inside the single outer element. The body therefore still decodes as
  // one receipt, and only the tag check has something to object to.
  b.Open(0x8d);
  w.Fields(b, r);
  b.Add(tag, Bytes{1});
  b.Close();
  return *std::move(b).Finish();
}

// The cases follow the order of the handler's steps. Each one leaves the steps before its own
// intact, so the run must get exactly that far; a new case has to keep to this or it will fail
// under another step's phrase.
std::vector<FailCase> FailCases() {
  const auto reseal = [](Maker& m, FullReceipt& f) { m.Seal(f); };
  return {
      {"header of 190 bytes", [](Maker&, FullReceipt& f) { f.Request.File->Header.resize(190); }, "decode header fail",
       "error.receipt.full.decode.header", {"encryptedReceiptHeader", "file.version"},
       Is("bad encrypted full receipt data size 190, it shouldn't be less 191")},
      {"public key of 63 bytes", [](Maker&, FullReceipt& f) { f.Request.CardPublicKey.pop_back(); },
       "decode public key fail", "error.receipt.full.decode.publickey", {"public.key"}, Is("Invalid public key length")},
      {"public key of 65 bytes", [](Maker&, FullReceipt& f) { f.Request.CardPublicKey.push_back(1); },
       "decode public key fail", "error.receipt.full.decode.publickey", {"public.key"}, Is("Invalid public key length")},
      {"terminal id differing in a letter's case", [](Maker&, FullReceipt& f) { f.Request.TerminalID[1] = 'z'; },
       "message request terminal id mismatch", "error.receipt.full.mismatch.terminalid", {"seri"},
       Is("message request terminal id values Zz000000001234 != file terminal id value ZZ000000001234")},
      {"DHkey of 15 bytes", [](Maker&, FullReceipt& f) { f.Request.DHkey.resize(15); }, "decrypt header fail",
       "error.receipt.full.decrypt.header", {"seri", "rrr"}, Is("invalid aes key size 15")},
      {"signature changed", [](Maker&, FullReceipt& f) { f.Request.File->Header[100] ^= 0x01; },
       "header verification fail", "error.receipt.full.signature", {"seri", "rrr"}, Is("signature is not valid")},
      {"amount not packed decimal",
       [](Maker& m, FullReceipt& f) {
         Bytes plain = f.Answer.Plain();
         // Neither half of AB is a decimal digit. The error's position 0 counts from the start of
         // the packed amount, not from the start of the header.
         plain[46] = 0xAB;
         // Seals the altered bytes themselves instead of those of f.Answer. The signature thus
         // covers the bad amount, and the run passes verification before it fails at decoding.
         m.SealPlain(f, plain);
       },
       "decode receipt info fail", "error.receipt.full.decode.receipt.info", {"receipt.info"},
       Is("not a bcd digit at 0: ab")},
      {"body not whole blocks", [](Maker&, FullReceipt& f) { f.Request.File->Body.push_back(0); },
       "decrypt blocks fail", "error.receipt.full.decrypt", With({"encryptedReceiptBody", "file.version"}),
       Is("illegal data format")},
      {"two top-level elements",
       [](Maker& m, FullReceipt& f) {
         Bytes body = older::testing::BodyWriter(testutil::FormatOfFile(f.FileVersion)).Body(f.Receipt);
         Bytes doubled = body;
         // Each half is a complete receipt in itself; what gets refused is the second top-level
         // element after the first.
         doubled.insert(doubled.end(), body.begin(), body.end());
         f = m.MakeFromBody(f.FileVersion, f.Receipt, doubled);
       },
       "decode receipt fail", "error.receipt.full.decode", With({"encodedReceiptBody"}), Is("illegal data format")},
      {"unknown tag path",
       [](Maker& m, FullReceipt& f) { f = m.MakeFromBody(f.FileVersion, f.Receipt, BodyWith(f.FileVersion, f.Receipt, 0x05)); },
       "unrecognized tlv tag", "error.receipt.full.vaidate.tlv", With({"encodedReceiptBody"}), Is("illegal data format")},
      {"three validation errors",
       [](Maker& m, FullReceipt& f) {
         older::Receipt r = f.Receipt;
         r.Items.resize(1);
         // Price, Units and ReceivedCash are all set to 1000000000000, which has thirteen digits,
         // and the run reports three errors. Err holds only the first of them.
         r.Items[0].Price = 1000000000000;
         r.Items[0].Units = 1000000000000;
         r.Items[0].VAT = 0;
         r.ReceivedCash = 1000000000000;
         r.ReceivedCard = 0;
         f = m.Make(f.FileVersion, r);
       },
       "validation error", "error.receipt.full.vaidate.receipt", With({"encodedReceiptBody"}),
       Is("illegal data format"), 3},
      {"hash differs",
       [reseal](Maker& m, FullReceipt& f) {
         f.Answer.ReceiptHash[0] ^= 1;
         // Sealing again makes the signature cover the wrong hash; otherwise the run would stop at
         // the signature and never compare hashes.
         reseal(m, f);
       },
       "hashes mismatch", "error.receipt.full.vaidate.hash",
       With({"encodedReceiptBody", "hash(encodedReceiptBody)", "hash in header"}), HashMismatch},
      {"hash and total block differ",
       [reseal](Maker& m, FullReceipt& f) {
         f.Answer.ReceiptHash[0] ^= 1;
         // With both values wrong, the hash check comes first and ends the run, so the report has
         // no total block fields.
         f.Answer.ReceivedCash += 1;
         reseal(m, f);
       },
       "hashes mismatch", "error.receipt.full.vaidate.hash",
       With({"encodedReceiptBody", "hash(encodedReceiptBody)", "hash in header"}), HashMismatch},
      {"total block differs",
       [reseal](Maker& m, FullReceipt& f) {
         // One unit more in the header's cash only. The body is untouched, so its hash still
         // agrees and the run reaches the total block check.
         f.Answer.ReceivedCash += 1;
         reseal(m, f);
       },
       "totalblocks mismatch", "error.receipt.full.vaidate.totalblock",
       With({"encodedReceiptBody", "totalBlock of encodedReceiptBody", "totalBlock in header"}), TotalBlockMismatch},
      {"NaN coordinate",
       [](Maker& m, FullReceipt& f) {
         older::Receipt r = f.Receipt;
         // JSON has no form for NaN. Make builds body and header from the same receipt, so hash
         // and total block agree and the value fails only when the document is written. The step
         // relies on Sale giving the receipt a location.
         r.Location->Latitude = std::numeric_limits<double>::quiet_NaN();
         f = m.Make(f.FileVersion, r);
       },
       "json marshal fail", "error.receipt.full.marshal.json", {"encodedReceiptBody"},
       Is("json: unsupported value: NaN")},
  };
}

// The thirteen failures, for two versions: one count, one report with the step's subject and
// fields, the failure acknowledgement whose header is the report's trace-file path.
TEST(FullReceiptHandlerFull, FailureTable) {
  Maker m;
  for (int file : {5, 10}) {
    for (const FailCase& c : FailCases()) {
      SCOPED_TRACE(std::to_string(file) + ": " + c.name);
      FullReceipt f = m.Make(file, testutil::Sale());
      c.change(m, f);
      // Several cases share a phrase, such as the two public key lengths, so the count is read
      // just before the run and only its growth is checked.
      const double before = Count(file, c.failType);
      const Outcome r = Process(f);
      EXPECT_EQ(Count(file, c.failType) - before, 1.0);
      EXPECT_EQ(r.Resp.Err, c.err(f));
      EXPECT_EQ(r.Resp.FileExt, "");
      EXPECT_EQ(r.Resp.SeqNum, "");
      EXPECT_TRUE(r.Resp.JsonContent.empty());
      EXPECT_EQ(r.Resp.JsonContentSize, 0);
      ASSERT_TRUE(r.Resp.AckFile);
      EXPECT_EQ(r.Resp.AckFile->Status, 2);
      EXPECT_TRUE(r.Resp.AckFile->Body.empty());
      EXPECT_EQ(r.Resp.AckFile->Tag, f.Request.File->Tag);
      ASSERT_EQ(r.Published.size(), 1u);
      const Sent& s = r.Published[0];
      EXPECT_EQ(s.Subject, c.subject);
      EXPECT_EQ(s.H("trace-file-path"), std::vector<std::string>{Text(r.Resp.AckFile->Header)});
      // The path uses the id of the request, not that of the file: in the mismatch case it
      // contains Zz000000001234.
      EXPECT_TRUE(Text(r.Resp.AckFile->Header).ends_with("-10.1.2.3-" + f.Request.TerminalID + "-error.txt"));
      EXPECT_EQ(s.H("client-tcp-addr"), std::vector<std::string>{"10.1.2.3:5555"});
      const auto errs = s.H("error");
      // Must stop the test on a wrong number, since the first element is read next.
      ASSERT_EQ(errs.size(), c.errors);
      EXPECT_EQ(errs[0], r.Resp.Err);
      EXPECT_EQ(s.Field("metric", kKeys), FullMetric(RowOf(file)));
      // Goes through all the known keys, not just the expected ones, so a field that should not be
      // in the report fails the test as well as a missing one.
      for (const auto& k : kKeys) {
        const bool want = k == "metric" || std::ranges::find(c.keys, k) != c.keys.end();
        EXPECT_EQ(s.HasField(k), want) << k;
      }
    }
  }
}

// The field values of the reports.
TEST(FullReceiptHandlerFull, ReportFieldValues) {
  Maker m;
  FullReceipt f = m.Make(10, testutil::Sale());
  // Far below the 191 bytes needed, so decoding refuses it; the report must still show all 17
  // bytes, as 34 hex digits.
  f.Request.File->Header.resize(17);
  Outcome r = Process(f);
  ASSERT_EQ(r.Published.size(), 1u);
  EXPECT_EQ(r.Published[0].Field("encryptedReceiptHeader", kKeys), testutil::format::Sprintf("%x", f.Request.File->Header));
  EXPECT_EQ(r.Published[0].Field("file.version", kKeys), "10");

  f = m.Make(10, testutil::Sale());
  f.Answer.ReceiptHash[0] ^= 1;
  m.Seal(f);
  r = Process(f);
  ASSERT_EQ(r.Published.size(), 1u);
  const Sent& s = r.Published[0];
  const auto calc = older::CalcHash(f.Body);
  EXPECT_EQ(r.Resp.Err, testutil::format::Sprintf("receipt hash in header %x is not equal calc hash %x of receipt body",
                                                  f.Answer.ReceiptHash, calc));
  EXPECT_EQ(s.Field("encodedReceiptBody", kKeys), testutil::format::Sprintf("%x", f.Body));
  EXPECT_EQ(s.Field("hash in header", kKeys), testutil::format::Sprintf("%x", f.Answer.ReceiptHash));
  EXPECT_EQ(s.Field("terminalID", kKeys), "ZZ000000001234");
  EXPECT_EQ(s.Field("receiptSeq", kKeys), "42");
  // Fourteen is the length of the expected start, counting the line break and the final space.
  EXPECT_EQ(s.Field("header", kKeys).substr(0, 14), "\nReceiptHash: ");
  EXPECT_NE(s.Field("header", kKeys).find("\nSale: true\n"), std::string::npos);
  EXPECT_TRUE(s.Field("dateTime", kKeys).starts_with("2024-01-31 09:04:05 ")) << s.Field("dateTime", kKeys);

  // "seri" and "rrr": the records' text on the line below, no clear key in a 191-byte answer.
  f = m.Make(10, testutil::Sale());
  f.Request.File->Header[100] ^= 1;
  r = Process(f);
  ASSERT_EQ(r.Published.size(), 1u);
  const std::string rrr = r.Published[0].Field("rrr", kKeys);
  EXPECT_TRUE(rrr.starts_with("\n&{[")) << rrr;
  // The header ends at byte 191, before the cipher key and fiscal sign of a longer answer, so the
  // record's last two lists print empty.
  EXPECT_TRUE(rrr.ends_with(" [] []}")) << rrr;
  const std::string seri = r.Published[0].Field("seri", kKeys);
  EXPECT_TRUE(seri.starts_with("\n&{[")) << seri;
  EXPECT_NE(seri.find(" 42 3 7 1 801 ZZ000000001234}"), std::string::npos) << seri;
}

// The shared key, its AES part and the body cipher key reach no report, `Err` or log line.
TEST(FullReceiptHandlerFull, SecretsStayOut) {
  Maker m;
  for (const FailCase& c : FailCases()) {
    FullReceipt f = m.Make(10, testutil::Sale());
    c.change(m, f);
    // The secrets below are read after the change, because some cases replace the whole receipt
    // and the search must use the values of the one that was run.
    const Outcome r = Process(f);
    // Fifteen bytes, not the full sixteen of the AES part, so that the search also finds the key
    // in the case that cuts DHkey to fifteen.
    const std::string aes = testutil::format::Sprintf("%x", std::span<const std::uint8_t>(m.DHkey()).first(15));
    const std::string cipher = testutil::format::Sprintf("%x", f.Answer.CipherKey);
    const std::string seed = testutil::format::Sprintf("%x", f.Request.Seed);
    // Record texts print bytes in decimal: "[92 92 ...]" without the brackets.
    auto decimal = [](std::span<const std::uint8_t> b) {
      const std::string t = testutil::format::Sprintf("%v", b);
      // Without its brackets the text also matches when the bytes stand in the middle of a longer
      // printed list.
      return t.substr(1, t.size() - 2);
    };
    const std::string aesDec = decimal(std::span<const std::uint8_t>(m.DHkey()).first(15));
    const std::string cipherDec = decimal(f.Answer.CipherKey);
    for (const auto& s : r.Published) {
      for (const std::string& secret : {aes, cipher, seed, aesDec, cipherDec}) {
        EXPECT_EQ(s.Body.find(secret), std::string::npos) << c.name;
        for (const auto& e : s.H("error")) EXPECT_EQ(e.find(secret), std::string::npos) << c.name;
      }
    }
    EXPECT_EQ(r.Resp.Err.find(aes), std::string::npos);
  }
}

// A header that is a whole 229-byte register answer, refused while decoding, is reported with
// the clear cipher key's place zeroed.
TEST(FullReceiptHandlerFull, RefusedHeaderShowsNoCipherKey) {
  Maker m;
  FullReceipt f = m.Make(10, testutil::Sale());
  // Rising values from C0 make every four-byte run of the key distinct, so even a fragment can be
  // recognised in the report.
  for (std::size_t i = 0; i < f.Answer.CipherKey.size(); ++i) f.Answer.CipherKey[i] = static_cast<std::uint8_t>(0xC0 + i);
  m.Seal(f);
  Bytes& header = f.Request.File->Header;
  // The offsets further down depend on this length: the appended key takes bytes 191 to 222 and
  // the fiscal sign follows from 223 to the end at 229.
  ASSERT_EQ(header.size(), 191u);
  header.insert(header.end(), f.Answer.CipherKey.begin(), f.Answer.CipherKey.end());
  header.insert(header.end(), f.Answer.FiscalSign.begin(), f.Answer.FiscalSign.end());
  // Changes the sealed header without sealing it again. That is enough here, because the version
  // is refused during decoding, before the signature is looked at.
  header[85] = 0x04;  // the applet version's high byte
  const Outcome r = Process(f);
  EXPECT_EQ(r.Resp.Err, "unrecognized applet version 0421");
  ASSERT_EQ(r.Published.size(), 1u);
  Bytes shown = header;
  // Only the 32 bytes of the key are blanked; the fiscal sign after them is expected in the report
  // unchanged.
  std::fill(shown.begin() + 191, shown.begin() + 223, 0);
  EXPECT_EQ(r.Published[0].Field("encryptedReceiptHeader", kKeys), testutil::format::Sprintf("%x", shown));
  // Slides a four-byte window over the key, starting with c0c1c2c3, and searches the whole message
  // for each one, so a partly blanked key is caught too. Adding 4 to i instead of subtracting it
  // from the size keeps the unsigned bound from wrapping.
  for (std::size_t i = 0; i + 4 <= f.Answer.CipherKey.size(); ++i) {
    const std::string run = testutil::format::Sprintf("%x", std::span<const std::uint8_t>(f.Answer.CipherKey).subspan(i, 4));
    EXPECT_EQ(r.Published[0].Body.find(run), std::string::npos) << run;
  }
}

}  // namespace
}  // namespace orvane::full_receipt::handler
