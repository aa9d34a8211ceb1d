/*
 * Turns one Z-report request into a response with three products: the acknowledgement frame, a
 * JSON document and the names under which it is kept. Control enters through the `HandleZReport`
 * functions that `Bind` ties to their bus subjects; two of them share the template `ProcessOlder`,
 * the third runs `Process2`. Both roads are a chain of checks in which a failing step leaves
 * through the pipeline's `Fail`, so the order of the checks decides which error a request with
 * several faults gets. The response is filled after the last step that can fail. The calls share
 * the constant table from `Versions` and otherwise work on their own request and handler.
 */
#include "orvane/zreport/handler/handler.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane/bus/bus/subjects.h"
#include "orvane/common/lib/applet/applet0300/zreport_info.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/decoder/decoder0300/decoder.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/post/post2/zmemory.h"
#include "orvane/common/lib/post/post20/zmemory.h"
#include "orvane/common/lib/post/post3/post3.h"
#include "orvane/common/lib/post/writer/writer.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/common/lib/zreport/zreport0400/zreport_file.h"
#include "orvane/processor/frame/client_address.h"
#include "orvane/processor/header0400/header.h"

namespace orvane::zreport::handler {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace codec = ::orvane::common::lib::codec;
namespace tlv = ::orvane::common::lib::tlv;
namespace writer = ::orvane::common::lib::post::writer;
namespace post2 = ::orvane::common::lib::post::post2;
namespace post20 = ::orvane::common::lib::post::post20;
namespace post3 = ::orvane::common::lib::post::post3;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace header0400 = ::orvane::processor::header0400;
namespace applet0300 = ::orvane::common::lib::applet::applet0300;
namespace zreport0400 = ::orvane::common::lib::zreport::zreport0400;
namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;
namespace decoder0300 = ::orvane::common::lib::decoder::decoder0300;

// Built once, on the first call, which C++ makes thread-safe for a local static. Callers index the
// array with the version number (`Versions()[2]`), so the rows must stay in the order 0, 1, 2.
const std::array<Version, 3>& Versions() {
  static const std::array<Version, 3> versions = {{
      {0, bus::kZReportEncrypted0, "zreport0", "2", "esz"},
      {1, bus::kZReportEncrypted1, "zreport1", "3", "etz"},
      {2, bus::kZReportEncrypted2, "zreport2", "20", "zr5"},
  }};
  return versions;
}

namespace {

// The failing steps; the subjects and phrases are the same for every version.
namespace step {
// The first text is the failure type, which also labels the error counter; the second is the
// subject of the report. The tests compare both letter by letter, so a changed spelling is a
// changed interface.
const frame::Step kDecodeHeader{"decode header fail", "error.zreport.decode.header"};
// The two time checks share one subject, so a reader of the reports tells them apart by the
// failure type.
const frame::Step kCloseTime{"z-report close time is nil", "error.zreport.invalid"};
const frame::Step kOpenTime{"z-report open time is nil", "error.zreport.invalid"};
const frame::Step kMismatch{"message request terminal id mismatch", "error.zreport.mismatch.terminalid"};
const frame::Step kPublicKey{"decode public key fail", "error.zreport.decode.publickey"};
// Also used when building the acknowledgement fails, in both roads.
const frame::Step kDecrypt{"decrypt header fail", "error.zreport.decrypt.header"};
const frame::Step kMarshal{"json marshal fail", "error.zreport.marshal.json"};
const frame::Step kTlv{"unrecognized tlv tag", "error.zreport.short.vaidate.tlv"};
}  // namespace step

// The AES key: DHkey's first 16 bytes, never past its end (a shorter key fails in DecryptVerify).
std::span<const std::uint8_t> AesKey(const bus::Bytes& dhKey) {
  // This is a view into `dhKey`, not a copy, so the request must outlive it. A 64-byte key gives
  // 16 bytes; a 15-byte key gives 15, and the decrypter then refuses with that size in its error.
  return std::span<const std::uint8_t>(dhKey.data(), std::min<std::size_t>(16, dhKey.size()));
}

bus::Bytes ToBytes(const std::string& s) { return bus::Bytes(s.begin(), s.end()); }

// Writes by length and not as a format string, so a percent sign in a document comes out
// unchanged. The flush makes the text visible at once even when standard output is a pipe.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Levels grow with verbosity, so anything below debug returns before the copy is made. The line
// feed joins the copy so that both go out in one write, with no room for another call's output
// between them.
void PrintDocument(const std::string& doc) {
  if (logger::GetLevel() < logger::DebugLevel) return;
  std::string out = doc;
  out.push_back('\n');
  Print(out);
}

// The requested id comes first and the file's id second; the text ends up in the response's `Err`,
// not just in a report.
errors::Error MismatchError(const std::string& requested, const std::string& inFile) {
  return errors::Errorf("message request terminal id values %v != file terminal id value %v", requested, inFile);
}

// ---- versions 0 and 1 ----

// What the two older versions do differently, as far as the shared road needs it.
template <class Req>
struct Older;

// The primary template has no body, so `ProcessOlder` compiles for the two request types
// specialized here and for no other.
template <>
struct Older<bus::ProcessLegacyFileRequest> {
  static const Version& V() { return Versions()[0]; }
  // The pointer leads into the request and is null when the request has no file, which
  // `ProcessOlder` turns into a decode failure.
  static const bus::Bytes* Data(const bus::ProcessLegacyFileRequest& r) { return r.File ? &r.File->Data : nullptr; }
  // Version 0 names the file version and the protocol in every report.
  static frame::Fields With(const bus::ProcessLegacyFileRequest& r, frame::Fields f, bool /*decodeRow*/) {
    f.emplace("file.version", "0");
    f.emplace("proto.version", std::to_string(static_cast<unsigned>(r.ProtoVersion)));
    return f;
  }
};

template <>
struct Older<bus::ProcessFileRequest> {
  static const Version& V() { return Versions()[1]; }
  static const bus::Bytes* Data(const bus::ProcessFileRequest& r) { return r.File ? &r.File->Header : nullptr; }
  // Version 1 names the file version with the decode row only.
  static frame::Fields With(const bus::ProcessFileRequest& r, frame::Fields f, bool decodeRow) {
    // The decode row is also used for a request without a file, hence the fallback: no file is
    // reported as "0", a version 1 file as "1".
    if (decodeRow) f.emplace("file.version", std::to_string(r.File ? r.File->Version : 0));
    return f;
  }
};

// The fields of the older documents both versions share.
template <class Doc>
void FillOlder(Doc& doc, const std::string& clientTCPAddr, std::uint8_t proto, std::uint16_t applet,
               const applet0300::ZReportInfoHeader& h, const applet0300::ZReportInfo& info) {
  doc.DataSource = 1;
  doc.TerminalID = h.TerminalID().String();
  doc.Number = h.Number().ToLong();
  doc.Count = h.Count().ToLong();
  // `CloseTime` here and `OpenTime` below are dereferenced unchecked. The caller must have refused
  // a header that lacks either one, as `ProcessOlder` does before it gets this far.
  doc.CloseTime = timetext::DateTime(*h.CloseTime());
  doc.LastReceiptSeq = h.LastReceiptSeq().ToLong();
  doc.FirstReceiptSeq = h.FirstReceiptSeq().ToLong();
  doc.OpenTime = timetext::DateTime(*h.OpenTime());
  doc.TotalRefundVAT = info.TotalRefundVAT().ToLong();
  doc.TotalRefundCard = info.TotalRefundCard().ToLong();
  doc.TotalRefundCash = info.TotalRefundCash().ToLong();
  doc.TotalRefundCount = info.TotalRefundCount().ToLong();
  doc.TotalSaleVAT = info.TotalSaleVAT().ToLong();
  doc.TotalSaleCard = info.TotalSaleCard().ToLong();
  doc.TotalSaleCash = info.TotalSaleCash().ToLong();
  doc.TotalSaleCount = info.TotalSaleCount().ToLong();
  doc.ClientTCPAddress = frame::ClientAddress(clientTCPAddr);
  doc.ProtoVersion = proto;
  // Four hex digits with leading zeros: 0x0320 is written as "0320".
  doc.AppletVersion = format::Sprintf("%04x", applet);
}

// The overload is picked by the request type, which lets the shared template build either document
// with the same call.
errors::Result<std::string> OlderDocument(const bus::ProcessLegacyFileRequest& req, const std::string& clientTCPAddr,
                                          const applet0300::ZReportInfoHeader& h,
                                          const applet0300::ZReportInfo& info) {
  post2::JsonZMemoryInfo doc;
  FillOlder(doc, clientTCPAddr, req.ProtoVersion, req.AppletVersion, h, info);
  doc.Version = std::string(Versions()[0].DocVersion);
  // Padded like the applet version: a sender id of 0x2a becomes "002a".
  doc.SenderID = format::Sprintf("%04x", req.SenderID);
  return writer::MarshalIndent(doc);
}

errors::Result<std::string> OlderDocument(const bus::ProcessFileRequest& req, const std::string& clientTCPAddr,
                                          const applet0300::ZReportInfoHeader& h,
                                          const applet0300::ZReportInfo& info) {
  post3::JsonZMemoryInfo doc;
  FillOlder(doc, clientTCPAddr, req.ProtoVersion, req.AppletVersion, h, info);
  doc.Version = std::string(Versions()[1].DocVersion);
  // Without sender info in the request the document has no such key at all; sender info with empty
  // texts still gives the key, with an empty object.
  if (req.SenderInfo) doc.SenderInfo = post3::JsonSenderInfo{req.SenderInfo->Name, req.SenderInfo->SN, req.SenderInfo->Version};
  return writer::MarshalIndent(doc);
}

// The acknowledgement of the older applet: reversed from 0x0321 on.
errors::Result<std::vector<std::uint8_t>> OlderAck(const bus::Bytes& dhKey, std::uint16_t applet,
                                                   const applet0300::ZReportInfoHeader& h) {
  const auto number = h.Number();
  // The limit itself belongs to the newer form: 0x0320 takes the first builder, 0x0321 the second.
  // Both get the same key, terminal id and Number.
  if (applet < kReversedAckAppletVersion) return codec::MakeServerAckMessage(dhKey, h.TerminalID(), number);
  return codec::MakeServerAckMessageForZReport(dhKey, h.TerminalID(), number);
}

// The unused parameters keep this overload callable in the same way as the one for version 1. The
// frame is taken by value so that it can be moved into the answer.
void SetAck(bus::ProcessLegacyFileResponse& resp, const bus::ProcessLegacyFileRequest& /*req*/,
            const applet0300::ZReportInfoHeader& /*h*/, std::vector<std::uint8_t> frame) {
  bus::LegacyFile a;
  a.Type = 33;
  a.Data = std::move(frame);
  resp.AckFile = std::move(a);
}

void SetAck(bus::ProcessFileResponse& resp, const bus::ProcessFileRequest& req, const applet0300::ZReportInfoHeader& h,
            std::vector<std::uint8_t> frame) {
  bus::AckFile a;
  a.Status = 0;
  // The header is the terminal id followed by the Number. Each is held in a local so that begin
  // and end come from one object.
  const auto tid = h.TerminalID().Bytes();
  a.Header.assign(tid.begin(), tid.end());
  const auto number = h.Number();
  a.Header.insert(a.Header.end(), number.begin(), number.end());
  a.Body = std::move(frame);
  // Dereferencing `File` is sound here because `ProcessOlder` has already returned for a request
  // without one.
  a.Tag = req.File->Tag;
  resp.AckFile = std::move(a);
}

// The shared road of versions 0 and 1. What differs is reached through `Older<Req>` and the
// overloads of `OlderDocument` and `SetAck`, so a new difference belongs there and not in a branch
// here.
template <class Req, class Resp>
Resp ProcessOlder(const frame::ProcessZReportHandler& h, const Req& req) {
  using O = Older<Req>;
  const Version& v = O::V();
  // Built before the first check, because even a request without a file is refused through
  // `p.Fail`.
  frame::Pipeline<Req, Resp> p(h, req, std::string(v.Metric), frame::AckTag::Empty);

  const bus::Bytes* data = O::Data(req);
  if (!data) {
    return p.Fail(step::kDecodeHeader, errors::Errorf("request has no file"),
                  O::With(req, {{"encryptedZReportHeader", ""}}, true));
  }
  auto zd = applet0300::NewZReportInfoDecrypter(*data);
  if (!zd) {
    // The refused record goes into the report in hex, so the helper blanks a possible key first. A
    // record of 158 bytes ends before that place and is shown as it came.
    return p.Fail(step::kDecodeHeader, zd.error(),
                  O::With(req, {{"encryptedZReportHeader", format::Sprintf("%x", decoder0300::WithoutClearKey(*data))}},
                          true));
  }
  const applet0300::ZReportInfoHeader& zh = zd->ZReportInfoHeader();
  // A lambda, so the record's text is made only when a step fails. It refers to `zd` and `req`,
  // and passes false because these are not decode rows.
  const auto zdField = [&] { return O::With(req, {{"zd", frame::Lined(zd->String())}}, false); };

  // A record with neither time is reported for its close time. Both checks must stay ahead of
  // `OlderDocument`, which dereferences the two values.
  if (!zh.CloseTime()) return p.Fail(step::kCloseTime, errors::Errorf("illegal z-report close time"), zdField());
  if (!zh.OpenTime()) return p.Fail(step::kOpenTime, errors::Errorf("illegal z-report open time"), zdField());

  const std::string tid = zh.TerminalID().String();
  // Compared before the public key is decoded, so a request wrong in both gets the mismatch row.
  // `Process2` has these two checks the other way round.
  if (req.TerminalID != tid) return p.Fail(step::kMismatch, MismatchError(req.TerminalID, tid), zdField());

  auto key = codec::ToPublicKey(req.CardPublicKey, codec::CurveFor(req.KeyType));
  if (!key) {
    return p.Fail(step::kPublicKey, key.error(),
                  O::With(req, {{"public.key", format::Sprintf("%x", req.CardPublicKey)}}, false));
  }
  const crypter0300::UzdstSignatureVerifier verifier(std::move(*key));

  // The totals come from this result alone, so no document is built from a record that fails to
  // decrypt or verify.
  auto info = zd->DecryptVerify(AesKey(req.DHkey), verifier);
  if (!info) return p.Fail(step::kDecrypt, info.error(), zdField());

  auto text = OlderDocument(req, h.clientTCPAddr, zh, *info);
  if (!text) return p.Fail(step::kMarshal, text.error(), zdField());
  // Printed before the acknowledgement exists, so a document on standard output does not by itself
  // prove that the request was accepted.
  PrintDocument(*text);

  // The older frames refuse only a key shorter than 16 bytes, which DecryptVerify refused
  // already; should one fail all the same, the drive gets the failure acknowledgement.
  auto ack = OlderAck(req.DHkey, req.AppletVersion, zh);
  if (!ack) return p.Fail(step::kDecrypt, ack.error(), zdField());

  // Nothing below can leave through `Fail`, so a refused request does not carry a half-filled
  // answer.
  Resp& resp = p.Response();
  SetAck(resp, req, zh, std::move(*ack));
  resp.FileExt = std::string(v.FileExt);
  // The raw close time keeps a byte that the document's text drops: 20 24 01 31 54 20 30 59 gives
  // "2024013154203059" here and "2024-01-31 20:30:59" in the document.
  resp.SeqNum = zh.CloseTimeRaw();
  resp.JsonContentSize = static_cast<int>(text->size());
  resp.JsonContent = ToBytes(*text);
  // An empty `Err` is what marks success for the receiver.
  resp.Err.clear();
  return p.Done();
}

// ---- version 2 ----

void PrintLeaves(const tlv::TVS& tvs) {
  // The lines are gathered first and written in one go, so the leaves of one header stay together
  // when calls run at the same time.
  std::string out;
  for (const auto& leaf : tvs.Values()) out += format::Sprintf("%+v\n", leaf);
  Print(out);
}

// Unlike the older documents this one is given no Number or Count, and its times are plain values
// that need no presence check.
post20::JsonZMemoryInfo Document20(const bus::ProcessFileRequest& req, const std::string& clientTCPAddr,
                                   const std::string& tid, const zreport0400::ZReportInfo& info) {
  post20::JsonZMemoryInfo doc;
  doc.TerminalID = tid;
  doc.Version = std::string(Versions()[2].DocVersion);
  if (req.SenderInfo) doc.SenderInfo = post20::JsonSenderInfo{req.SenderInfo->Name, req.SenderInfo->SN, req.SenderInfo->Version};
  doc.CloseTime = timetext::DateTime(info.CloseTime);
  doc.LastReceiptSeq = info.LastReceiptSeq;
  doc.FirstReceiptSeq = info.FirstReceiptSeq;
  doc.OpenTime = timetext::DateTime(info.OpenTime);
  doc.TotalRefundVAT = info.TotalRefundVAT;
  doc.TotalRefundCard = info.TotalRefundCard;
  doc.TotalRefundCash = info.TotalRefundCash;
  doc.TotalRefundCount = info.TotalRefundCount;
  doc.TotalSaleVAT = info.TotalSaleVAT;
  doc.TotalSaleCard = info.TotalSaleCard;
  doc.TotalSaleCash = info.TotalSaleCash;
  doc.TotalSaleCount = info.TotalSaleCount;
  doc.ClientTCPAddress = frame::ClientAddress(clientTCPAddr);
  doc.ProtoVersion = req.ProtoVersion;
  doc.AppletVersion = format::Sprintf("%04x", req.AppletVersion);
  return doc;
}

// The road of version 2. It differs from `ProcessOlder` in parsing a tree, in checking the key
// before the terminal id, and in what it reports for a mismatch.
bus::ProcessFileResponse Process2(const frame::ProcessZReportHandler& h, const bus::ProcessFileRequest& req) {
  const Version& v = Versions()[2];
  frame::FilePipeline p(h, req, std::string(v.Metric), frame::AckTag::Empty);
  const std::string& addr = h.clientTCPAddr;
  if (!req.File) {
    // The fields are spelled out because `headerFields` below reads the file, which is absent
    // here.
    return p.Fail(step::kDecodeHeader, errors::Errorf("request has no file"),
                  {{"encrypted.zreport.header", ""}, {"file.version", "0"}});
  }
  const bus::File& file = *req.File;
  const auto headerFields = [&] {
    return frame::Fields{{"encrypted.zreport.header", format::Sprintf("%x", file.Header)},
                         {"file.version", std::to_string(file.Version)}};
  };

  auto tvs = tlv::Decode(file.Header);
  if (!tvs) return p.Fail(step::kDecodeHeader, tvs.error(), headerFields());
  // Decoding can succeed and still give no value, for an empty header and also for the bytes 00
  // 00. `Fail` gets an empty error, so the report has no error header, and the text is set in the
  // response afterwards.
  if (tvs->empty()) {
    auto resp = p.Fail(step::kDecodeHeader, errors::Error(), headerFields());
    resp.Err = "tvs size is 0";
    return resp;
  }
  // The level is tested here so that the leaves are not formatted when nobody will see them.
  if (logger::GetLevel() >= logger::TraceLevel) {
    logger::Tracef("tlv header struct values list from socket %v", addr);
    PrintLeaves(*tvs);
  }

  // `top` refers into `*tvs`, which must therefore live on; `treeField` reads it later as well.
  const tlv::TV& top = tvs->front();
  tlv::UTags unknown;
  auto zf = zreport0400::UnmarshalTLV(top.TVs, top.Tag, unknown);
  if (!zf) return p.Fail(step::kDecodeHeader, zf.error(), headerFields());
  if (!unknown.empty()) {
    // Unknown tags are collected by `UnmarshalTLV` and do not make it fail, so they need this
    // check. Each is written with its path: tag 09 inside the container A4 reads "a4.09".
    const std::string tags = unknown.String();
    frame::Fields f = headerFields();
    f.emplace("unrecognized.tags", tags);
    return p.Fail(step::kTlv, errors::Errorf("found unrecognized tlv tag oid (%v) in the file from %v", tags, addr),
                  std::move(f));
  }

  auto key = codec::ToPublicKey(req.CardPublicKey, codec::CurveFor(req.KeyType));
  if (!key) return p.Fail(step::kPublicKey, key.error(), {{"public.key", format::Sprintf("%x", req.CardPublicKey)}});
  const crypter0300::UzdstSignatureVerifier verifier(std::move(*key));

  const codec::TerminalID& tidValue = *zf->TerminalID;  // present: UnmarshalTLV refuses a file without
  const std::string tid = tidValue.String();
  const auto treeField = [&] { return frame::Fields{{"zreport.file.tlv", header0400::TreeText(*tvs)}}; };
  if (req.TerminalID != tid) {
    // Kept in a variable because the failure report and the mismatch report carry the same error.
    const errors::Error err = MismatchError(req.TerminalID, tid);
    auto resp = p.Fail(step::kMismatch, err, treeField());
    header0400::ReportMismatch(h, req.TerminalID, err);
    return resp;
  }

  auto info = zf->DecryptVerify(AesKey(req.DHkey), verifier);
  if (!info) return p.Fail(step::kDecrypt, info.error(), treeField());

  auto text = writer::MarshalIndent(Document20(req, addr, tid, *info));
  if (!text) {
    frame::Fields f = treeField();
    // The decrypted figures join the tree here, since at this step they exist and are what could
    // not be written.
    f.emplace("zreport.info", frame::Lined(info->String()));
    return p.Fail(step::kMarshal, text.error(), std::move(f));
  }
  PrintDocument(*text);

  // The frame refuses only a key shorter than 16 bytes, which DecryptVerify refused already;
  // should it fail all the same, the drive gets the failure acknowledgement.
  auto ack = codec::MakeServerAckMessageZReport0400(req.DHkey, tidValue, info->CloseTimeRaw, false, false);
  if (!ack) return p.Fail(step::kDecrypt, ack.error(), treeField());

  bus::ProcessFileResponse& resp = p.Response();
  bus::AckFile a;
  a.Status = 0;
  const auto tb = tidValue.Bytes();
  a.Header.assign(tb.begin(), tb.end());
  // The close time takes the place the Number has in version 1, matching what the acknowledgement
  // frame above was built on.
  a.Header.insert(a.Header.end(), info->CloseTimeRaw.begin(), info->CloseTimeRaw.end());
  a.Body = std::move(*ack);
  // The request's tag is handed back unchanged.
  a.Tag = file.Tag;
  resp.AckFile = std::move(a);
  resp.FileExt = std::string(v.FileExt);
  resp.SeqNum = format::Sprintf("%x", std::span<const std::uint8_t>(info->CloseTimeRaw));
  resp.JsonContentSize = static_cast<int>(text->size());
  resp.JsonContent = ToBytes(*text);
  resp.Err.clear();
  return p.Done();
}

}  // namespace

// A plain function around the template, so that `Bind` and other callers can pass it by address.
bus::ProcessLegacyFileResponse HandleZReport0(const frame::ProcessZReportHandler& h,
                                              const bus::ProcessLegacyFileRequest& req) {
  return ProcessOlder<bus::ProcessLegacyFileRequest, bus::ProcessLegacyFileResponse>(h, req);
}

bus::ProcessFileResponse HandleZReport1(const frame::ProcessZReportHandler& h, const bus::ProcessFileRequest& req) {
  return ProcessOlder<bus::ProcessFileRequest, bus::ProcessFileResponse>(h, req);
}

bus::ProcessFileResponse HandleZReport2(const frame::ProcessZReportHandler& h, const bus::ProcessFileRequest& req) {
  return Process2(h, req);
}

// `TRY` returns the first failure, so the subjects after it stay unbound. Each row must be paired
// with the handler that reads the same row for its metric and file extension.
errors::Result<void> Bind(frame::EntryPoints& e) {
  // Version 0 has request and response types of its own and so needs the legacy adapter; the other
  // two share one.
  TRY(e.Bind(Versions()[0].Subject, frame::LegacyEntry(HandleZReport0)));
  TRY(e.Bind(Versions()[1].Subject, frame::FileEntry(HandleZReport1)));
  TRY(e.Bind(Versions()[2].Subject, frame::FileEntry(HandleZReport2)));
  return {};
}

}  // namespace orvane::zreport::handler
