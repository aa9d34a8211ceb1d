/*
 * Turns an encrypted version-20 receipt file into a JSON answer, with one routine, Process, behind
 * the three entry points. It reads the header, uses the cipher key found there to decrypt the
 * body, decodes and validates it, then compares the body's hash, and for purchases its sums, with
 * the header. Failures up to validation end the run, whereas a hash or sum mismatch still yields a
 * document, marked "er5". A match yields a signed document and an acknowledgement. What differs
 * per kind sits in the tables Kinds and StepsOf, which share one index.
 */
#include "orvane/full-receipt20/handler/handler.h"

#include <cstdio>
#include <string>

#include "orvane/bus/bus/subjects.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/codec/tcp_addr.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/post/writer/writer.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/full-receipt20/handler/convert.h"
#include "orvane/processor/header0400/header.h"

namespace orvane::full_receipt20::handler {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace writer = ::orvane::common::lib::post::writer;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;
namespace header0400 = ::orvane::processor::header0400;
namespace tlv = ::orvane::common::lib::tlv;

const std::array<Kind, 3>& Kinds() {
  // Process and StepsOf address this table by position: 0 is purchase, 1 advance, 2 credit.
  // Reordering the rows without changing the handlers would report one kind under another's metric
  // and subjects. The flag is set for purchases alone and switches on the math check.
  static const std::array<Kind, 3> kinds = {{
      {"HandlePurchaseReceipt", bus::kReceiptEncryptedPurchase20, "purchase-receipt20", "purchase",
       "encrypted.purchase.receipt.header", "purchase.receipt.heade.file.tlv", true, "pr5"},
      {"HandleAdvanceReceipt", bus::kReceiptEncryptedAdvance20, "advance-receipt20", "advance",
       "encrypted.advance.receipt.header", "advance.receipt.heade.file.tlv", false, "ar5"},
      {"HandleCreditReceipt", bus::kReceiptEncryptedCredit20, "credit-receipt20", "credit",
       "encrypted.credit.receipt.header", "credit.receipt.heade.file.tlv", false, "cr5"},
  }};
  return kinds;
}

namespace {

// The failing steps of one kind (the subjects hold its word).
struct KindSteps {
  std::string s[12];
  header0400::Steps header;
  frame::Step decrypt, decode, bodyTlv, validate, hash, math, marshal;

  explicit KindSteps(const Kind& k) {
    const std::string pre = std::string(bus::kErrorReceiptPrefix) + std::string(k.Word) + ".";
    // Order matters, as the steps below pick subjects by index: for purchases, s[4] is the prefix
    // followed by "purchase.decrypt". The spellings are part of the subjects that reports are sent
    // to, so changing one redirects those reports.
    const char* tails[] = {"decode.header", "vaidate.tlv", "decode.publickey", "mismatch.terminalid", "decrypt",
                           "decode", "vaidate.receipt", "vaidate.hash", "vaidate.math.receipt", "marshal.json"};
    for (int i = 0; i < 10; ++i) s[i] = pre + tails[i];
    s[10] = "error.receipt.short.decrypt.header";  // the same for the three kinds
    header = {{"decode header fail", s[0]},
              {"unrecognized tlv tag", s[1]},
              {"decode public key fail", s[2]},
              {"message request terminal id mismatch", s[3]},
              {"decrypt header fail", s[10]},
              k.HeaderKey,
              k.TreeKey};
    decrypt = {"decrypt blocks fail", s[4]};
    decode = {"decode receipt fail", s[5]};
    // The header's tag check and the body's report under the same subject, s[1].
    bodyTlv = {"unrecognized tlv tag", s[1]};
    validate = {"validation error", s[6]};
    hash = {"hashes mismatch", s[7]};
    math = {"math validation error", s[8]};
    marshal = {"json marshal fail", s[9]};
  }
};

const KindSteps& StepsOf(std::size_t i) {
  // Built once, on the first call, and read-only afterwards; C++ makes that first initialisation
  // thread-safe. The elements are constructed in place, so the strings in s do not move after the
  // steps were set from them.
  static const KindSteps steps[3] = {KindSteps(Kinds()[0]), KindSteps(Kinds()[1]), KindSteps(Kinds()[2])};
  return steps[i];
}

void PrintLeaves(const tlv::TVS& tvs) {
  std::string out;
  // Leaves are gathered first and written in one call, so another thread's output does not land
  // between them.
  for (const auto& v : tvs.Values()) out += format::Sprintf("%+v\n", v);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void PrintDocument(const std::string& doc) {
  if (logger::GetLevel() < logger::DebugLevel) return;
  std::string out = doc;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

bus::Bytes ToBytes(const std::string& s) { return bus::Bytes(s.begin(), s.end()); }

bus::ProcessFileResponse Process(std::size_t kindIndex, const frame::ProcessReceiptHandler& h,
                                 const bus::ProcessFileRequest& req) {
  const Kind& kind = Kinds()[kindIndex];
  const KindSteps& st = StepsOf(kindIndex);
  frame::FilePipeline p(h, req, std::string(kind.Metric));
  const codec::TCPAddr client = codec::ConverTCPAddr(h.clientTCPAddr);

  bus::ProcessFileResponse failed;
  // A null result means Read has put the response to return into `failed`; past this point
  // `failed` is no longer used. The unchecked dereferences of File and TerminalID below rest on
  // Read having succeeded.
  auto hdr = header0400::Read(p, st.header, failed);
  if (!hdr) return failed;
  const bus::File& file = *req.File;
  const codec::TerminalID& tid = *hdr->File.TerminalID;
  const auto& info = hdr->Info;
  const std::string seqText = hdr->Seq.String();

  // The info fields joined to a report's own (made only when a report goes out).
  auto with = [&](frame::Fields extra) {
    extra.emplace("terminalID", tid.String());
    extra.emplace("receiptSeq", std::to_string(info.ReceiptSeq));
    extra.emplace("time", timetext::Long(info.Time));
    extra.emplace("header", frame::Lined(info.String()));
    return extra;
  };

  auto plain = crypter0300::Decrypt(info.CipherKey, file.Body);
  if (!plain) {
    return p.Fail(st.decrypt, plain.error(),
                  with({{"encrypted.receipt.body", format::Sprintf("%x", file.Body)},
                        {"file.version", std::to_string(file.Version)}}));
  }
  // Refers into `plain`, and bodyHex and the hash use it further down, so `plain` must stay in
  // place and unchanged.
  const std::vector<std::uint8_t>& body = *plain;
  const auto bodyHex = [&] { return format::Sprintf("%x", body); };

  auto decoded = receipt20::DecodeReceipt(body);
  if (!decoded) return p.Fail(st.decode, decoded.error(), with({{"encoded.receipt.body", bodyHex()}}));
  if (logger::GetLevel() >= logger::TraceLevel) {
    logger::Tracef("tlv body struct values list from socket %v", h.clientTCPAddr);
    PrintLeaves(decoded->TVS);
  }
  if (!decoded->UTags.empty()) {
    const std::string tags = decoded->UTags.String();
    return p.Fail(st.bodyTlv,
                  errors::Errorf("found unrecognized tlv tag oid (%v) in the file from %v", tags, h.clientTCPAddr),
                  with({{"encoded.receipt.body", bodyHex()}, {"unrecognized.tags", tags}}));
  }
  receipt20::Receipt& receipt = decoded->Receipt;
  // Last check of the receipt that refuses the file outright; the ones below collect their errors
  // and still produce a document.
  if (auto errs = receipt.Validate(); !errs.empty()) {
    return p.Fail(st.validate, errs, with({{"encoded.receipt.body", bodyHex()}}));
  }

  const std::string proto = std::to_string(static_cast<unsigned>(req.ProtoVersion));
  std::vector<errors::Error> errs;
  // Hashed over the decrypted encoded bytes, not the decoded record, so trimming texts in the
  // record cannot affect the comparison.
  const auto calc = receipt20::CalcHash(body);
  if (calc != info.ItemsHash) {
    const errors::Error err = errors::Errorf("receipt hash in header %x is not equal calc hash %x of receipt body",
                                             info.ItemsHash, calc);
    // Counted and reported by hand, adding the metric field itself, because p.Fail would produce
    // the response that ends the run.
    frame::ErrorCount().Inc({std::string(kind.Metric), std::string(st.hash.Phrase), proto});
    h.sendToErrorQueueMap(st.hash.Subject, p.TracePath(), h.clientTCPAddr, err,
                          with({{"metric", std::string(kind.Metric)},
                                {"encoded.receipt.body", bodyHex()},
                                {"hash(encoded.receipt.body)", format::Sprintf("%x", calc)},
                                {"hash in header", format::Sprintf("%x", info.ItemsHash)}}));
    errs.push_back(err);
  }
  // Advance and credit skip this, so their list holds at most the hash error.
  if (kind.Math) errs = receipt20::ValidateReceiptMath(info, receipt, std::move(errs));

  auto& resp = p.Response();
  // A hash mismatch alone also enters here, so it goes out twice: first by itself under the hash
  // subject, then in the list under the math subject.
  if (!errs.empty()) {
    frame::ErrorCount().Inc({std::string(kind.Metric), std::string(st.math.Phrase), proto});
    h.sendToErrorQueueMap2(st.math.Subject, p.TracePath(), h.clientTCPAddr, errs,
                           with({{"metric", std::string(kind.Metric)}, {"encoded.receipt.body", bodyHex()}}));
    // The empty sign keeps FiscalSignHash out of the document, and `errs` fills its Errors.
    const auto doc = convertJsonReceipt(req.SenderInfo, req.ProtoVersion, req.AppletVersion, client, tid, info, receipt,
                                        "", errs);
    auto text = writer::MarshalIndent(doc);
    if (!text) return p.Fail(st.marshal, text.error(), {{"encodedReceiptBody", bodyHex()}});
    PrintDocument(*text);
    // Answered without an AckFile and without sendReceiptSeq, both of which belong to the accepted
    // path.
    resp.FileExt = "er5";
    resp.SeqNum = seqText;
    resp.JsonContentSize = static_cast<int>(text->size());
    resp.JsonContent = ToBytes(*text);
    return p.Done();
  }

  const codec::FiscalSign sign = codec::MakeFiscalSign(req.Seed, tid, hdr->Seq, info.Time);
  const auto doc = convertJsonReceipt(req.SenderInfo, req.ProtoVersion, req.AppletVersion, client, tid, info, receipt,
                                      sign.Hash, {});
  auto text = writer::MarshalIndent(doc);
  if (!text) return p.Fail(st.marshal, text.error(), {{"encodedReceiptBody", bodyHex()}});
  PrintDocument(*text);
  // Built before the statistics go out: a refused key (unreachable once the header decrypted
  // with it) answers the failure acknowledgement, never an empty Status 0.
  auto ack = codec::MakeServerAckMessageReceipt0400(req.DHkey, tid, hdr->Seq, false, false, req.AppletVersion == 0x0400);
  if (!ack) return p.Fail(st.header.Decrypt, ack.error(), {{std::string(kind.TreeKey), header0400::TreeText(hdr->TVS)}});
  // No failure return follows, so the sequence number goes out only for an accepted file.
  h.sendReceiptSeq(doc.TerminalID, doc.ReceiptSeq);

  bus::AckFile a;
  a.Status = 0;
  const auto tb = tid.Bytes();
  a.Header.reserve(tb.size() + hdr->Seq.size());  // room for both parts, so g++ 12 sees the bounds
  a.Header.assign(tb.begin(), tb.end());
  a.Header.insert(a.Header.end(), hdr->Seq.begin(), hdr->Seq.end());
  a.Body = std::move(*ack);
  a.Tag = file.Tag;
  resp.AckFile = std::move(a);
  resp.FileExt = std::string(kind.FileExt);
  resp.SeqNum = seqText;
  resp.JsonContentSize = static_cast<int>(text->size());
  resp.JsonContent = ToBytes(*text);
  resp.Err.clear();
  return p.Done();
}

}  // namespace

bus::ProcessFileResponse HandlePurchaseReceipt(const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req) {
  return Process(0, h, req);
}
bus::ProcessFileResponse HandleAdvanceReceipt(const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req) {
  return Process(1, h, req);
}
bus::ProcessFileResponse HandleCreditReceipt(const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req) {
  return Process(2, h, req);
}

errors::Result<void> Bind(frame::EntryPoints& e) {
  // TRY returns at the first failing bind, so the later subjects stay unbound, and nothing here
  // undoes the earlier ones. The subjects are the same constants as in Kinds.
  TRY(e.Bind(bus::kReceiptEncryptedPurchase20, frame::FileEntry(HandlePurchaseReceipt)));
  TRY(e.Bind(bus::kReceiptEncryptedAdvance20, frame::FileEntry(HandleAdvanceReceipt)));
  TRY(e.Bind(bus::kReceiptEncryptedCredit20, frame::FileEntry(HandleCreditReceipt)));
  return {};
}

}  // namespace orvane::full_receipt20::handler
