/*
 * Runs the three receipt entries on receipts made by an emulated drive and checks what comes out:
 * the response, the messages sent to the bus, the failure counters, the log and standard output.
 * Most tests register a receipt, alter the resulting request or its totals so that one chosen step
 * behaves differently, and pass it to `Call`. Each `Call` gets its own recording bus and handler,
 * so the messages in an `Outcome` belong to that call alone. The failure counters carry over
 * between calls and are therefore compared with a value read beforehand. The last test sends its
 * requests through a running service on an in-process bus instead.
 */
#include "orvane/full-receipt20/handler/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "orvane/bus/pubsub/interrupt.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/post/writer/writer.h"
#include "orvane/composition/processors/processors.h"
#include "orvane/full-receipt20/handler/convert.h"
#include "orvane/full-receipt20/handler/fixtures_test.h"
#include "orvane/processor/frame/app.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::full_receipt20::handler {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
namespace bcd = ::orvane::common::lib::bcd;
namespace tlv = ::orvane::common::lib::tlv;
namespace writer = ::orvane::common::lib::post::writer;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace logger = ::orvane::common::lib::logger;
using Entry = bus::ProcessFileResponse (*)(const frame::ProcessReceiptHandler&, const bus::ProcessFileRequest&);

constexpr std::string_view kAddr = "127.0.0.1:40123";

// Tests index `Sent` by position, so its order is part of what they check.
struct Outcome {
  bus::ProcessFileResponse Resp;
  std::vector<testutil::Sent> Sent;
  nlohmann::json Doc;  // the parsed document, null when none
};

Outcome Call(Entry e, const bus::ProcessFileRequest& req, std::string_view addr = kAddr) {
  auto b = std::make_shared<RecordingBus>();
  const auto h = frame::NewProcessReceiptHandler(std::string(addr), b);
  Outcome r;
  r.Resp = e(h, req);
  r.Sent = b->Take();
  if (!r.Resp.JsonContent.empty()) {
    const std::string text(r.Resp.JsonContent.begin(), r.Resp.JsonContent.end());
    // With exceptions turned off, malformed JSON gives a discarded value, and the expectation
    // below can print the offending text instead of the test ending on a throw.
    r.Doc = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(r.Doc.is_discarded()) << text;
  }
  return r;
}

std::vector<std::string> Subjects(const std::vector<Sent>& s) {
  std::vector<std::string> out;
  for (const auto& m : s) out.push_back(m.Subject);
  return out;
}

// Counts add up over the whole test program, so callers read the value before the call and expect
// it plus one, never an absolute number.
double Failures(std::string_view metric, std::string_view failType) {
  return frame::ErrorCount().Value({std::string(metric), std::string(failType), "6"});
}

// The plaintext record of a 64-byte acknowledgement (AES-128-ECB under the key's first 16 bytes).
Bytes AckRecord(const Bytes& key, const Bytes& frame) {
  Bytes out(32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding on, OpenSSL holds the last block back for a final call, which is not made here.
  // The fix flag is read from that second block, at byte 16 + 5.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // Only the first 32 of the 64 bytes are deciphered, two AES blocks; the remaining half is not
  // examined by this helper.
  EVP_DecryptUpdate(ctx, out.data(), &n, frame.data(), 32);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Every kind accepted: the document, the statistics, the fiscal sign's check text and an
// acknowledgement that the emulated drive takes for that receipt.
TEST(FullReceipt20Accept, EveryKindIsAcceptedAndAcknowledgedByTheDrive) {
  Drive drive;
  // The sale is registered first because the refund below must quote its sequence, time and fiscal
  // sign, which are known only after registration.
  const Made sale = drive.Register(Sale());
  receipt20::Receipt refund = Sale();
  refund.Operation = receipt20::OperationType::Refund;
  refund.RefundInfo = receipt20::RefundInfo{drive.d.TID(), sale.Seq, sale.Receipt.Time, sale.FiscalSign};
  receipt20::Receipt advance;
  advance.Type = receipt20::ReceiptType::Advance;
  advance.Items = {Item("Oldindan to'lov")};
  advance.ReceivedCash = 200000;
  // The credit starts as a copy of the advance and moves the same 200000 from cash to card, so the
  // sum received stays equal.
  receipt20::Receipt credit = advance;
  credit.Type = receipt20::ReceiptType::Credit;
  credit.Items = {Item("Kredit")};
  credit.ReceivedCash = 0;
  credit.ReceivedCard = 200000;

  // Both applet versions occur, so the fix flag is seen set and clear; sale and refund share one
  // entry but differ in version. The braced list is evaluated from left to right, so refund,
  // advance and credit are registered in that order after the sale.
  struct Case {
    std::string name;
    Made made;
    Entry entry;
    std::string ext;
    std::uint16_t applet;
  } cases[] = {
      {"sale", sale, HandlePurchaseReceipt, "pr5", 0x0400},
      {"refund", drive.Register(refund), HandlePurchaseReceipt, "pr5", 0x0401},
      {"advance", drive.Register(advance), HandleAdvanceReceipt, "ar5", 0x0400},
      {"credit", drive.Register(credit), HandleCreditReceipt, "cr5", 0x0401},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.made.Seq, 0u);
    // The version is a field of the request, apart from the file's header and body, so it can be
    // set after the drive has made the receipt.
    c.made.Req.AppletVersion = c.applet;
    const Outcome r = Call(c.entry, c.made.Req);
    EXPECT_EQ(r.Resp.Err, "");
    EXPECT_EQ(r.Resp.FileExt, c.ext);
    EXPECT_EQ(r.Resp.SeqNum, std::to_string(c.made.Seq));
    EXPECT_EQ(r.Resp.JsonContentSize, static_cast<int>(r.Resp.JsonContent.size()));
    // This is an assertion and not an expectation because the next line dereferences the
    // acknowledgement.
    ASSERT_TRUE(r.Resp.AckFile);
    const bus::AckFile& ack = *r.Resp.AckFile;
    EXPECT_EQ(ack.Status, 0);
    const auto seq = bcd::NewBCD8fromLong(c.made.Seq);
    const auto tid = drive.d.TID();
    Bytes wantHeader(tid.Bytes().begin(), tid.Bytes().end());
    wantHeader.insert(wantHeader.end(), seq.begin(), seq.end());
    EXPECT_EQ(ack.Header, wantHeader);
    // The failure table expects the same two bytes, so the tag does not depend on whether the
    // receipt was accepted.
    EXPECT_EQ(ack.Tag, (Bytes{0xA1, 0xB2}));
    ASSERT_EQ(ack.Body.size(), 64u);
    // The fix flag is set for applet 0x0400 only.
    EXPECT_EQ(AckRecord(drive.keys.DHkey, ack.Body)[16 + 5] != 0, c.applet == 0x0400);
    // The drive takes it as the acknowledgement of this receipt.
    EXPECT_TRUE(drive.d.drive->AckFast(ack.Body, c.made.Index)) << c.name;

    ASSERT_EQ(r.Sent.size(), 1u) << ::testing::PrintToString(Subjects(r.Sent));
    EXPECT_EQ(r.Sent[0].Subject, "receiptseq.stats");
    EXPECT_EQ(r.Sent[0].H("terminal-id"), std::vector<std::string>{tid.String()});
    EXPECT_EQ(r.Sent[0].H("receipt-seq"), std::vector<std::string>{std::to_string(c.made.Seq)});

    const auto sign = codec::MakeFiscalSign(drive.keys.Seed, tid, seq, c.made.Receipt.Time);
    // The empty default turns a missing key into a failed comparison.
    EXPECT_EQ(r.Doc.value("FiscalSignHash", ""), sign.Hash);
    // A drive sign of six zero bytes is passed over and not treated as a disagreement; the check
    // text above is compared in either case.
    if (c.made.FiscalSign != Bytes(6, 0)) {
      // The drive's own sign agrees with the operator's derivation.
      EXPECT_EQ(c.made.FiscalSign, Bytes(sign.Sign.begin(), sign.Sign.end()));
    }
    EXPECT_EQ(r.Doc["ReceiptSeq"], c.made.Seq);
    EXPECT_EQ(r.Doc["TerminalID"], tid.String());
    // The document carries the version as four hexadecimal digits in a string, so 0x0401 appears
    // as "0401" with its leading zero.
    EXPECT_EQ(r.Doc["AppletVersion"], c.applet == 0x0400 ? "0400" : "0401");
    EXPECT_EQ(r.Doc["Receipt"]["ReceiptType"], static_cast<int>(c.made.Receipt.Type));
    EXPECT_EQ(r.Doc["Receipt"]["Operation"], static_cast<int>(c.made.Receipt.Operation));
    EXPECT_EQ(r.Doc["Receipt"]["ItemsCount"], c.made.Receipt.Items.size());
    EXPECT_EQ(r.Doc["Receipt"]["Items"].size(), c.made.Receipt.Items.size());
    EXPECT_EQ(r.Doc["ClientTCPAddress"], nlohmann::json({{"IP", "127.0.0.1"}, {"Port", 40123}}));
    // An accepted document leaves the key out altogether; it does not carry an empty list.
    EXPECT_FALSE(r.Doc.contains("Errors"));
  }
  // The refund's reference names the sale.
  const Outcome again = Call(HandlePurchaseReceipt, cases[1].made.Req);
  // Inside RefundInfo the sequence is a string, whereas the document's own ReceiptSeq is compared
  // as a number above.
  EXPECT_EQ(again.Doc["Receipt"]["RefundInfo"]["ReceiptSeq"], std::to_string(sale.Seq));
  EXPECT_EQ(again.Doc["Receipt"]["RefundInfo"]["FiscalSign"], Hex(sale.FiscalSign));
}

// A body whose hash differs from the header's is kept as "er5" with its error.
TEST(FullReceipt20Er5, HashMismatchKeepsTheDocumentWithItsError) {
  Drive drive;
  Made m = drive.Register(Sale());
  receipt20::Receipt other = m.Receipt;
  other.Items[1].Name = "Kofe";  // same sums, another body
  auto enc = receipt20::EncodeReceipt(other);
  ASSERT_TRUE(enc);
  // The new body is enciphered under the receipt's own key, so it still deciphers, decodes and
  // validates. The header keeps the hash of the old body, which leaves the hash as the first thing
  // to disagree.
  m.Req.File->Body = *crypter0300::Encrypt(m.CipherKey, enc->Body);
  const double hashes = Failures("purchase-receipt20", "hashes mismatch");
  const double math = Failures("purchase-receipt20", "math validation error");

  const Outcome r = Call(HandlePurchaseReceipt, m.Req);
  // The order matters: the hash report comes first and the report of the collected errors second,
  // and the checks below read them as `Sent[0]` and `Sent[1]`.
  EXPECT_EQ(Subjects(r.Sent),
            (std::vector<std::string>{"error.receipt.purchase.vaidate.hash", "error.receipt.purchase.vaidate.math.receipt"}));
  EXPECT_EQ(r.Resp.FileExt, "er5");
  EXPECT_EQ(r.Resp.Err, "");
  // The sequence is still answered here, unlike in a refusal, where the failure table expects it
  // to be empty.
  EXPECT_EQ(r.Resp.SeqNum, std::to_string(m.Seq));
  ASSERT_TRUE(r.Resp.AckFile);
  EXPECT_EQ(r.Resp.AckFile->Status, 2);
  EXPECT_TRUE(r.Resp.AckFile->Body.empty());
  ASSERT_TRUE(r.Doc.contains("Errors"));
  // Exactly one error is expected because only a name was changed: the sums still agree with the
  // header, so the arithmetic check adds nothing to the list.
  ASSERT_EQ(r.Doc["Errors"].size(), 1u);
  EXPECT_TRUE(r.Doc["Errors"][0].get<std::string>().starts_with("receipt hash in header ")) << r.Doc["Errors"][0];
  EXPECT_FALSE(r.Doc.contains("FiscalSignHash"));
  EXPECT_EQ(r.Doc["Receipt"]["Items"][1]["Name"], "Kofe");
  // The hash occupies the first 32 bytes of the total block, and the report shows it in
  // hexadecimal.
  EXPECT_EQ(r.Sent[0].Field("hash in header"), Hex(std::span(m.TotalBlock).first(32)));
  EXPECT_EQ(r.Sent[0].Field("metric"), "purchase-receipt20");
  EXPECT_EQ(r.Sent[1].H("error"), std::vector<std::string>{r.Doc["Errors"][0].get<std::string>()});
  // One altered body raises both counters by one: first for the hash itself, then for the error
  // list that it made non-empty.
  EXPECT_EQ(Failures("purchase-receipt20", "hashes mismatch"), hashes + 1);
  EXPECT_EQ(Failures("purchase-receipt20", "math validation error"), math + 1);
}

// A header whose ReceivedCash disagrees with the body: "er5" for a purchase, accepted with the
// header's totals for an advance.
TEST(FullReceipt20Er5, ReceivedCashDisagreementOnlyFailsPurchases) {
  Drive drive;
  struct Case {
    receipt20::ReceiptType type;
    Entry entry;
    std::string ext;
  } cases[] = {{receipt20::ReceiptType::Purchase, HandlePurchaseReceipt, "er5"},
               {receipt20::ReceiptType::Advance, HandleAdvanceReceipt, "ar5"}};
  for (const auto& c : cases) {
    receipt20::Receipt r = Sale();
    r.Type = c.type;
    // The total block is built before registration, so the time must already be the final one.
    // Otherwise the hash and the time in the block would belong to a different body from the one
    // registered.
    r.Time = drive.d.now + 1s;  // the time Register gives it
    auto enc = receipt20::EncodeReceipt(r);
    ASSERT_TRUE(enc);
    // Only ReceivedCash is wrong, by 500. The hash, the other sums, the time, the type and the
    // item count all come from the receipt itself, so a purchase ends with exactly one error and
    // an advance has nothing else that could stop it.
    const Bytes block = receipt20::MakeTotalBlock(std::span(enc->TotalBlock).first(32), r.ReceivedCash + 500,
                                                  r.ReceivedCard, r.CalcTotalVAT(), r.Time, r.Type, r.Operation,
                                                  static_cast<std::uint16_t>(r.Items.size()), {});
    const Made m = drive.Register(r, block);
    const Outcome got = Call(c.entry, m.Req);
    EXPECT_EQ(got.Resp.FileExt, c.ext);
    EXPECT_EQ(got.Resp.Err, "");
    // Holds in both cases: even an "er5" document shows the header's figure, and the body's
    // differing figure survives only in the error text.
    EXPECT_EQ(got.Doc["Receipt"]["ReceivedCash"], r.ReceivedCash + 500) << "the header's totals";
    if (c.ext == "er5") {
      ASSERT_EQ(got.Doc["Errors"].size(), 1u);
      EXPECT_EQ(got.Doc["Errors"][0],
                format::Sprintf("receipt body ReceivedCash %v != receipt header ReceivedCash %v", r.ReceivedCash,
                                r.ReceivedCash + 500));
      // There is no hash report, because the block carries the true hash of this body.
      EXPECT_EQ(Subjects(got.Sent), std::vector<std::string>{"error.receipt.purchase.vaidate.math.receipt"});
    } else {
      EXPECT_EQ(got.Resp.AckFile->Status, 0);
      EXPECT_EQ(Subjects(got.Sent), std::vector<std::string>{"receiptseq.stats"});
    }
  }
}

// The failure table: every refusal answers the failure acknowledgement with Err and one report
// on its row's subject, counted once under its fail_type.
TEST(FullReceipt20Fail, FailureTable) {
  Drive drive;
  receipt20::Receipt bad = Sale();
  bad.Items[1].Discount = 60000;  // above the price: refused by validation
  receipt20::Receipt nan = Sale();
  // NaN passes the earlier checks and fails only when the document is written, since JSON has no
  // form for it. This is how the last failing step is reached.
  nan.Location->Latitude = std::nan("");
  const Made m = drive.Register(Sale());
  // The faulty receipts are registered on their own, so each has a header that fits its body and
  // the refusal comes from the content alone.
  const Made badMade = drive.Register(bad);
  const Made nanMade = drive.Register(nan);
  const auto& hdr = m.Req.File->Header;  // A5 len children
  ASSERT_GE(hdr.size(), 2u);
  ASSERT_EQ(hdr[0], 0xA5);
  // The container with `extra` children appended, or the child `drop` left out.
  auto rebuild = [&](Bytes extra, int drop) {
    auto tvs = tlv::Decode(hdr);
    tlv::Builder b;
    b.Open(0xA5);
    for (const auto& c : tvs->front().TVs)
      if (c.Tag != drop) b.Add(c.Tag, c.Value);
    b.Raw(extra);
    b.Close();
    return *std::move(b).Finish();
  };
  // The header keeps the hash of the original body. That does not disturb the cases using this,
  // because decoding and the search for unknown tags both come before the hash comparison.
  auto withBody = [&](const Made& made, Bytes plain) {
    bus::ProcessFileRequest r = made.Req;
    r.File->Body = *crypter0300::Encrypt(made.CipherKey, plain);
    return r;
  };
  // The body with an unknown element 30 inside 8D.
  Bytes unknownBody;
  {
    auto tvs = tlv::Decode(m.Body);
    tlv::Builder b;
    b.Open(0x8D);
    for (const auto& c : tvs->front().TVs) b.Raw(tlv::MustEncode(c.Tag, c.Value));
    // The refusal names the element by its path from the container, so tag 30 inside 8D is
    // expected as "8d.30".
    b.Add(0x30, std::string_view("x"));
    b.Close();
    unknownBody = *std::move(b).Finish();
    // Fills up with zeros to a multiple of 8, the only lengths the body cipher accepts. At least
    // one zero is always added: 43 bytes become 48, and 40 become 48 as well.
    unknownBody.resize((unknownBody.size() / 8 + 1) * 8, 0);
  }

  const std::string tid = drive.d.TID().String();
  struct Case {
    std::string name;
    bus::ProcessFileRequest req;
    std::string failType, subject;  // purchase subjects; "purchase" is replaced per kind
    std::string err;                // "" when the error's text is only checked non-empty
    // False only for the empty header, whose report carries no "error" header although Err is
    // still answered.
    bool errorHeader = true;
    std::map<std::string, std::string> fields;  // expected field values ("*": present)
  };
  auto req = [&](auto change) {
    bus::ProcessFileRequest r = m.Req;
    change(r);
    return r;
  };
  // The rows follow the order of processing, and each leaves the earlier steps intact, because the
  // first failing step is the one reported. The undecodable header A5 05 01 announces five bytes
  // and has one; the undecodable body 8D 7F announces 127 and has six, with a total of 8 bytes so
  // that it can still be enciphered. Flipping one bit of the shared key is enough to make the
  // header decryption fail.
  std::vector<Case> cases = {
      {"empty header", req([](auto& r) { r.File->Header.clear(); }), "decode header fail",
       "error.receipt.purchase.decode.header", "tvs size is 0", false,
       {{"encrypted.purchase.receipt.header", ""}, {"file.version", "20"}}},
      {"undecodable header", req([](auto& r) { r.File->Header = {0xA5, 0x05, 0x01}; }), "decode header fail",
       "error.receipt.purchase.decode.header", "", true, {{"encrypted.purchase.receipt.header", "a50501"}}},
      {"no signature", req([&](auto& r) { r.File->Header = rebuild({}, 0x03); }), "decode header fail",
       "error.receipt.purchase.decode.header", "illegal data format", true, {}},
      {"extra child 07", req([&](auto& r) { r.File->Header = rebuild({0x07, 0x01, 0x00}, -1); }),
       "unrecognized tlv tag", "error.receipt.purchase.vaidate.tlv",
       format::Sprintf("found unrecognized tlv tag oid (a5.07) in the file from %v", kAddr), true,
       {{"unrecognized.tags", "a5.07"}}},
      {"public key of 63 bytes", req([](auto& r) { r.CardPublicKey.pop_back(); }), "decode public key fail",
       "error.receipt.purchase.decode.publickey", "Invalid public key length", true, {{"public.key", "*"}}},
      {"terminal id in lower case",
       req([&](auto& r) { r.TerminalID = "zz" + tid.substr(2); }), "message request terminal id mismatch",
       "error.receipt.purchase.mismatch.terminalid",
       format::Sprintf("message request terminal id values zz%v != file terminal id value %v", tid.substr(2), tid), true,
       {{"purchase.receipt.heade.file.tlv", ""}}},
      {"another shared key", req([](auto& r) { r.DHkey[0] ^= 1; }), "decrypt header fail",
       "error.receipt.short.decrypt.header", "", true, {{"purchase.receipt.heade.file.tlv", ""}}},
      {"shared key of 8 bytes", req([](auto& r) { r.DHkey.resize(8); }), "decrypt header fail",
       "error.receipt.short.decrypt.header", "", true, {}},
      {"CryptoPro-C curve", req([](auto& r) { r.KeyType = 3; }), "decrypt header fail",
       "error.receipt.short.decrypt.header", "", true, {}},
      {"body not a multiple of 8", req([](auto& r) { r.File->Body.push_back(0); }), "decrypt blocks fail",
       "error.receipt.purchase.decrypt", "illegal data format", true,
       {{"terminalID", tid}, {"receiptSeq", std::to_string(m.Seq)}, {"file.version", "20"}, {"encrypted.receipt.body", "*"}}},
      {"undecodable body", withBody(m, Bytes{0x8D, 0x7F, 1, 2, 3, 4, 5, 6}), "decode receipt fail",
       "error.receipt.purchase.decode", "", true, {{"encoded.receipt.body", "8d7f010203040506"}}},
      {"unknown body tag", withBody(m, unknownBody), "unrecognized tlv tag", "error.receipt.purchase.vaidate.tlv",
       format::Sprintf("found unrecognized tlv tag oid (8d.30) in the file from %v", kAddr), true,
       {{"unrecognized.tags", "8d.30"}}},
      {"invalid item", badMade.Req, "validation error", "error.receipt.purchase.vaidate.receipt",
       "illegal data format", true, {}},
      {"NaN latitude", nanMade.Req, "json marshal fail", "error.receipt.purchase.marshal.json",
       "json: unsupported value: NaN", true, {{"encodedReceiptBody", "*"}}},
  };
  const char* words[] = {"purchase", "advance", "credit"};
  const Entry entries[] = {HandlePurchaseReceipt, HandleAdvanceReceipt, HandleCreditReceipt};
  // All the files are purchase receipts, yet they also go to the advance and credit entries: these
  // failures do not depend on the receipt's type, only their wording does.
  for (int k = 0; k < 3; ++k) {
    const std::string word = words[k];
    const std::string metric = word + "-receipt20";
    for (const auto& c : cases) {
      SCOPED_TRACE(word + ": " + c.name);
      auto swap = [&](std::string s) {
        // The search resumes behind the inserted word, so it also ends when the word is "purchase"
        // itself. For credit, "purchase.receipt.heade.file.tlv" becomes
        // "credit.receipt.heade.file.tlv".
        for (auto at = s.find("purchase"); at != std::string::npos; at = s.find("purchase", at + word.size()))
          s.replace(at, 8, word);
        return s;
      };
      const double before = Failures(metric, c.failType);
      logtest::Lines lines;  // trace level: every trace line and printed tree is checked for secrets
      ::testing::internal::CaptureStdout();
      const Outcome r = Call(entries[k], c.req);
      const std::string out = ::testing::internal::GetCapturedStdout();
      // This must come before the extra call with the address "somewhere" below, which fails the
      // same way again.
      EXPECT_EQ(Failures(metric, c.failType), before + 1);
      EXPECT_FALSE(r.Resp.Err.empty());
      if (!c.err.empty()) {
        EXPECT_EQ(r.Resp.Err, c.err);
      }
      // An empty extension separates a refusal from an "er5" answer, which keeps its document.
      EXPECT_EQ(r.Resp.FileExt, "");
      EXPECT_EQ(r.Resp.SeqNum, "");
      EXPECT_TRUE(r.Resp.JsonContent.empty());
      ASSERT_TRUE(r.Resp.AckFile);
      EXPECT_EQ(r.Resp.AckFile->Status, 2);
      const std::string path(r.Resp.AckFile->Header.begin(), r.Resp.AckFile->Header.end());
      // On failure the acknowledgement's header holds a file path. The terminal id in it is the
      // request's and not the file's, which shows in the mismatch row, where the two differ.
      EXPECT_TRUE(path.ends_with("-127.0.0.1-" + c.req.TerminalID + "-error.txt")) << path;
      EXPECT_EQ(r.Resp.AckFile->Tag, (Bytes{0xA1, 0xB2}));
      // Only error reports are kept, because the terminal id mismatch also sends "ip.stats".
      std::vector<Sent> reports;
      for (const auto& s : r.Sent)
        if (s.Subject.starts_with("error.")) reports.push_back(s);
      ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(Subjects(r.Sent));
      const Sent& rep = reports[0];
      // The subject for header decryption has no kind in it and is the same for all three entries.
      EXPECT_EQ(rep.Subject, c.subject == "error.receipt.short.decrypt.header" ? c.subject : swap(c.subject));
      // The report and the acknowledgement name the same path, so what the drive received can be
      // matched with what was reported.
      EXPECT_EQ(rep.H("trace-file-path"), std::vector<std::string>{path});
      EXPECT_EQ(rep.H("client-tcp-addr"), std::vector<std::string>{std::string(kAddr)});
      EXPECT_EQ(rep.Field("metric"), metric);
      if (c.errorHeader) {
        EXPECT_EQ(rep.H("error"), std::vector<std::string>{r.Resp.Err});
      } else {
        EXPECT_TRUE(rep.H("error").empty());
      }
      for (const auto& [key, want] : c.fields) {
        const std::string got = rep.Field(swap(key));
        if (want == "*") {
          EXPECT_NE(got, "<none>") << key;
        } else {
          EXPECT_EQ(got, want) << key;
        }
      }
      // No secret in a report, a log line or the error: neither the shared key nor its AES part.
      const std::string aes = Hex(std::span(m.Req.DHkey).first(16));
      EXPECT_EQ(rep.Body.find(aes), std::string::npos);
      EXPECT_EQ(r.Resp.Err.find(aes), std::string::npos);
      EXPECT_EQ(lines.Text().find(aes), std::string::npos);
      EXPECT_EQ(out.find(aes), std::string::npos);
      EXPECT_EQ(out.find(Hex(m.CipherKey)), std::string::npos);
      EXPECT_EQ(rep.Body.find(Hex(m.CipherKey)), std::string::npos);
      if (c.name == "terminal id in lower case") {
        EXPECT_NE(lines.Text().find(std::string(kAddr) + ": message request terminal id values"), std::string::npos);
        ASSERT_EQ(r.Sent.size(), 2u);
        EXPECT_EQ(r.Sent[1].Subject, "ip.stats");
        EXPECT_EQ(r.Sent[1].H("ip-addr"), std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(r.Sent[1].H("terminal-id"), std::vector<std::string>{c.req.TerminalID});
        EXPECT_EQ(r.Sent[1].H("closed-by"), std::vector<std::string>{"terminal-id-mismatch"});
        EXPECT_EQ(r.Sent[1].H("error"), std::vector<std::string>{r.Resp.Err});
        // Without a colon in the address: no "ip.stats".
        const Outcome bare = Call(entries[k], c.req, "somewhere");
        EXPECT_EQ(Subjects(bare.Sent), std::vector<std::string>{swap(c.subject)});
      }
    }
  }
}

// Standard output by level: nothing at info, the document and a line feed at debug, the header
// and body leaves before it at trace; never a key.
TEST(FullReceipt20Output, DocumentAndTreesOnStandardOutputByLevel) {
  Drive drive;
  const Made m = drive.Register(Sale());
  for (int level : {logger::InfoLevel, logger::DebugLevel, logger::TraceLevel}) {
    SCOPED_TRACE(level);
    // Created inside the loop, so each pass captures its lines at its own level.
    logtest::Lines lines(level);
    ::testing::internal::CaptureStdout();
    const Outcome r = Call(HandlePurchaseReceipt, m.Req);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string doc(r.Resp.JsonContent.begin(), r.Resp.JsonContent.end());
    ASSERT_EQ(r.Resp.FileExt, "pr5");
    if (level == logger::InfoLevel) {
      EXPECT_EQ(out, "");
    } else if (level == logger::DebugLevel) {
      EXPECT_EQ(out, doc + "\n");
    } else {
      // Only the end is fixed at trace level, because the printed leaves come before the document.
      EXPECT_TRUE(out.ends_with(doc + "\n"));
      const auto tid = drive.d.TID();
      // A leaf is printed as its dotted tag path, " = " and the value in hexadecimal; the terminal
      // id is child 01 of A5.
      EXPECT_NE(out.find("a5.01 = " + Hex(tid.Bytes()) + "\n"), std::string::npos) << out;
      EXPECT_NE(out.find("8d.8c.01 = "), std::string::npos) << out;
      const auto got = lines.Get("trace");
      // Lines are compared whole and character by character, so these texts must change together
      // with the ones the handler logs.
      const auto has = [&](const std::string& want) { return std::find(got.begin(), got.end(), want) != got.end(); };
      EXPECT_TRUE(has(format::Sprintf("tlv header struct values list from socket %v", kAddr)));
      EXPECT_TRUE(has(format::Sprintf("tlv body struct values list from socket %v", kAddr)));
      EXPECT_TRUE(has(format::Sprintf("procssing receipt %v-%v", drive.d.TID().String(), m.Seq)));
    }
    for (const std::string& secret : {Hex(std::span(m.Req.DHkey).first(16)), Hex(m.CipherKey)}) {
      EXPECT_EQ(out.find(secret), std::string::npos);
      EXPECT_EQ(lines.Text().find(secret), std::string::npos);
    }
  }
}

// Runs the full-receipt20 service on the in-process bus until the test ends.
class Service {
 public:
  explicit Service(std::shared_ptr<pubsub::Bus> b) {
    app_.Buz = std::move(b);
    app_.Service = frame::Service::FullReceipt20;
    app_.Entries = composition::processors::Bound();
    // The count is taken before the thread starts, so one more waiter means that `Run` has reached
    // its wait and a later `Notify` will find it. The loop gives up after 5000 pauses of 1 ms, at
    // least five seconds, and lets the test go on.
    const int before = pubsub::Interrupts().Waiting();
    // Started in the constructor's body, when `ok_` and the other members are already initialised,
    // because the thread uses them through `this`.
    thread_ = std::thread([this] { ok_ = app_.Run().has_value(); });
    for (int i = 0; pubsub::Interrupts().Waiting() < before + 1 && i < 5000; ++i) std::this_thread::sleep_for(1ms);
  }
  // The notification must come before the join, which would otherwise wait for a `Run` that nobody
  // has told to end.
  ~Service() {
    pubsub::Interrupts().Notify();
    thread_.join();
  }

 private:
  frame::App app_;
  std::thread thread_;
  std::atomic<bool> ok_{true};
};

// Over the bus: two files of the emulated drive sent to the service, two documents back.
TEST(FullReceipt20Bus, ServiceAnswersRequestsOnTheBus) {
  // Two receipts with their own sequences show that each reply belongs to its own request.
  Drive drive;
  const Made a = drive.Register(Sale());
  const Made b = drive.Register(Sale());
  auto buz = test_server::service::NewLocalBus();
  Service svc(buz);
  for (const Made* m : {&a, &b}) {
    auto msg = buz->Message("receipt.encrypted.purchase.20");
    // On the bus the client's address travels as a message header; the other tests give it to the
    // handler directly.
    msg->AddHeader("id", "one").AddHeader("client-tcp-addr", kAddr);
    msg->SetBody(*bus::Marshal(m->Req));
    auto reply = msg->Call(10s);
    ASSERT_TRUE(reply) << reply.error().Text();
    // A failure of the message itself would show in this header; a refusal of the receipt shows in
    // Err inside the body.
    EXPECT_TRUE((*reply)->GetHeaders("error").empty());
    auto resp = bus::Unmarshal<bus::ProcessFileResponse>((*reply)->GetBody());
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Err, "");
    EXPECT_EQ(resp->FileExt, "pr5");
    EXPECT_EQ(resp->SeqNum, std::to_string(m->Seq));
    const auto doc = nlohmann::json::parse(resp->JsonContent.begin(), resp->JsonContent.end());
    EXPECT_EQ(doc["ReceiptSeq"], m->Seq);
  }
  // Runs while the service is still up, since `svc` is destroyed only at the end of the scope.
  buz->Wait(5s);
}

}  // namespace
}  // namespace orvane::full_receipt20::handler
