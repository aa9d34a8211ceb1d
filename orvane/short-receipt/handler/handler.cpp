/*
 * Turns a sealed short receipt of file version 0, 1 or 2 into a JSON document and an
 * acknowledgement for the sending device. One template, Process, runs the three versions, and a
 * table row chooses the record reader, the document layout, the acknowledgement and the reporting
 * flags. The record is first opened into an Opened value, from which the document, the
 * acknowledgement and the failure fields are then built. A failing step answers through the
 * pipeline and ends the run, so the receipt statistics go out after both the document and the
 * acknowledgement exist. Bind attaches the three entry points to their bus subjects.
 */
#include "orvane/short-receipt/handler/handler.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "orvane/bus/bus/subjects.h"
#include "orvane/common/lib/applet/applet0300/receipt_info.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/decoder/decoder0300/decoder.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/post/post2/receipt.h"
#include "orvane/common/lib/post/post20/post20.h"
#include "orvane/common/lib/post/post3/post3.h"
#include "orvane/common/lib/post/writer/writer.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/processor/frame/client_address.h"
#include "orvane/processor/header0400/header.h"

namespace orvane::short_receipt::handler {

namespace applet0300 = ::orvane::common::lib::applet::applet0300;
namespace bcd = ::orvane::common::lib::bcd;
namespace codec = ::orvane::common::lib::codec;
namespace decoder0300 = ::orvane::common::lib::decoder::decoder0300;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace post2 = ::orvane::common::lib::post::post2;
namespace post20 = ::orvane::common::lib::post::post20;
namespace post3 = ::orvane::common::lib::post::post3;
namespace writer = ::orvane::common::lib::post::writer;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace header0400 = ::orvane::processor::header0400;

namespace {

// A row's position is its file version: the entry points pick rows by index 0, 1 and 2, so rows
// must not be reordered. The initialisers are positional too, and neighbouring flags or strings
// swapped by mistake would still compile.
constexpr std::array<Version, 3> kVersions = {{
    {0, bus::kReceiptEncryptedShort0, "short-receipt0", "esr", "encryptedReceiptHeader", Record::SignedInfo0300, false,
     false, true, Document::Post2, Ack::Older48Legacy},
    {1, bus::kReceiptEncryptedShort1, "short-receipt1", "etr", "encryptedReceiptHeader", Record::SignedInfo0300, false,
     true, false, Document::Post3, Ack::Older48File},
    {2, bus::kReceiptEncryptedShort2, "short-receipt2", "sr5", "encrypted.short.receipt.header",
     Record::ShortReceipt0400, true, true, false, Document::Post20, Ack::Receipt0400},
}};

// The 0400 record's road (header0400::Read) always refuses unknown tags and always sends the
// mismatch extras; the older record's road has no tags to check.
constexpr bool RoadsAgree() {
  // Runs at compile time over every row. Row 1, for example, has an older record, so tlv is false,
  // which matches its TagCheck of false, and its missing MismatchExtras would be allowed as well.
  for (const Version& v : kVersions) {
    const bool tlv = v.Record == Record::ShortReceipt0400;
    if (v.TagCheck != tlv || (tlv && !v.MismatchExtras)) return false;
    // The legacy acknowledgement and the post2 document must appear together or not at all. Row 0
    // has both, rows 1 and 2 have neither, so the two sides compare equal in each row.
    if ((v.Ack == Ack::Older48Legacy) != (v.Document == Document::Post2)) return false;
  }
  return true;
}
// A row that breaks these pairings stops the build instead of failing on a live request.
static_assert(RoadsAgree(), "the version table disagrees with the record roads");

}  // namespace

const std::array<Version, 3>& Versions() { return kVersions; }

namespace {

using LegacyReq = bus::ProcessLegacyFileRequest;
using FileReq = bus::ProcessFileRequest;

// The failing steps: the same phrases and subjects for the three versions.
constexpr frame::Step kDecode{"decode header fail", "error.receipt.short.decode.header"};
// Used by the version-2 road alone, since the older record has no tags.
constexpr frame::Step kTlv{"unrecognized tlv tag", "error.receipt.short.vaidate.tlv"};
constexpr frame::Step kPublicKey{"decode public key fail", "error.receipt.short.decode.publickey"};
constexpr frame::Step kMismatch{"message request terminal id mismatch", "error.receipt.short.mismatch.terminalid"};
// Also answers when the acknowledgement cannot be built after the record was opened.
constexpr frame::Step kDecrypt{"decrypt header fail", "error.receipt.short.decrypt.header"};
// Also answers when a file request's row and its opened record do not fit any document layout,
// because MakeDocument returns that case as an error text result.
constexpr frame::Step kMarshal{"json marshal fail", "error.receipt.short.marshal.json"};
// The version-2 tree field.
constexpr std::string_view kTreeKey = "short.receipt.file.tlv";

// The signed record once read, checked, decrypted and verified.
struct Opened {
  // Taken from the record itself, not from the request; the older road compares the two before it
  // fills this.
  codec::TerminalID TerminalID;
  bcd::BCD8 Seq{};  // the sequence number the document and the acknowledgement carry
  // SignedInfo0300
  std::optional<applet0300::ReceiptInfoDecrypter> Decrypter;
  // Set together with Decrypter by the older road, while the version-2 road sets Header alone.
  // Later code tells the roads apart by which of these optionals holds a value, so a new road must
  // keep them exclusive.
  std::optional<applet0300::ReceiptInfoImpl> Info;
  // ShortReceipt0400
  std::optional<header0400::Header> Header;
};

// The record bytes: the legacy file's Data or File.Header; null without a file.
const bus::Bytes* RecordBytes(const LegacyReq& r) { return r.File ? &r.File->Data : nullptr; }
// The pointer borrows from the request, so it is valid only while the request lives and is
// unchanged.
const bus::Bytes* RecordBytes(const FileReq& r) { return r.File ? &r.File->Header : nullptr; }
std::string FileVersion(const LegacyReq&) { return "0"; }
// Without a file this reports "0", the same text as a real version 0, so the failure fields can be
// built before the file is checked.
std::string FileVersion(const FileReq& r) { return r.File ? std::to_string(r.File->Version) : "0"; }

// At most the first 16 bytes of the shared key, never past its end: a short key fails in the
// decryption.
std::span<const std::uint8_t> AesKey(const bus::Bytes& dhKey) {
  // The span borrows the request's key bytes. A 64-byte key gives its first 16, a 10-byte key
  // gives all 10, and an empty key gives an empty span; first() with a count beyond the size would
  // be undefined behaviour.
  return std::span<const std::uint8_t>(dhKey).first(std::min<std::size_t>(16, dhKey.size()));
}

template <class Req>
frame::Fields WithVersions(const Version& v, const Req& req, frame::Fields f) {
  // Row 0 alone sets this flag. Writing by key replaces a "file.version" already put there by the
  // caller with the same value.
  if (v.ReportsVersions) {
    f["file.version"] = FileVersion(req);
    f["proto.version"] = std::to_string(static_cast<unsigned>(req.ProtoVersion));
  }
  return f;
}

// The fields of the rows after the record is read (T, V), and of J (`info` set).
frame::Fields OpenedFields(const Opened& o, bool info) {
  // The `info` flag changes nothing for the older records. Past this line Header is dereferenced
  // unchecked, which relies on the opened record having come from the version-2 road.
  if (o.Decrypter) return {{"rd", frame::Lined(o.Decrypter->String())}};
  frame::Fields f{{std::string(kTreeKey), header0400::TreeText(o.Header->TVS)}};
  if (info) f["short.receipt.info"] = frame::Lined(o.Header->Info.String());
  return f;
}

// Versions 0 and 1: the older applet's signed receipt info.
template <class Req, class Resp>
std::optional<Opened> OpenSignedInfo(frame::Pipeline<Req, Resp>& p, const Version& v, Resp& failed) {
  const Req& req = p.Request();
  // Stores the failure answer in the caller's `failed`; each use must be followed by returning
  // nullopt, which is how Process knows to send that answer.
  auto fail = [&](const frame::Step& step, const errors::Error& err, frame::Fields f) {
    failed = p.Fail(step, err, WithVersions(v, req, std::move(f)));
  };
  const bus::Bytes* rec = RecordBytes(req);
  // A record refused for its size may be a register answer that holds the clear cipher key.
  frame::Fields recordFields{
      {std::string(v.HeaderKey), rec ? format::Sprintf("%x", decoder0300::WithoutClearKey(*rec)) : std::string()},
      {"file.version", FileVersion(req)}};
  // recordFields was built above with an empty header text for this case, so a null record is not
  // dereferenced.
  if (rec == nullptr) {
    fail(kDecode, errors::Errorf("request has no file"), std::move(recordFields));
    return std::nullopt;
  }
  auto dec = applet0300::NewReceiptInfoDecrypter(*rec);
  if (!dec) {
    fail(kDecode, dec.error(), std::move(recordFields));
    return std::nullopt;
  }
  // The key is built before the terminal ids are compared, so a request with both a bad key and a
  // wrong terminal id is answered as a public key failure.
  auto verifier = header0400::DriveVerifier(req.CardPublicKey, req.KeyType);
  if (!verifier) {
    fail(kPublicKey, verifier.error(), {{"public.key", format::Sprintf("%x", req.CardPublicKey)}});
    return std::nullopt;
  }
  const codec::TerminalID tid = dec->ReceiptInfoHeader().TerminalID();
  const std::string tidText = tid.String();
  // The ids are compared as text, and before decryption, using the id readable from the record's
  // header. A record of another terminal is therefore refused without trying the key.
  if (req.TerminalID != tidText) {
    const errors::Error err =
        errors::Errorf("message request terminal id values %v != file terminal id value %v", req.TerminalID, tidText);
    fail(kMismatch, err, {{"rd", frame::Lined(dec->String())}});
    // The failure answer above goes out for both older versions; the extra report is made for
    // version 1 and not for version 0.
    if (v.MismatchExtras) header0400::ReportMismatch(p.Handler(), req.TerminalID, err);
    return std::nullopt;
  }
  auto info = dec->DecryptVerify(AesKey(req.DHkey), *verifier);
  if (!info) {
    fail(kDecrypt, info.error(), {{"rd", frame::Lined(dec->String())}});
    return std::nullopt;
  }
  Opened o;
  o.TerminalID = tid;
  // The sequence number must be read before the next line moves the decrypter away.
  o.Seq = dec->ReceiptInfoHeader().ReceiptSeq();
  o.Decrypter.emplace(std::move(*dec));
  o.Info.emplace(std::move(*info));
  return o;
}

// Version 2: the 0400 applet's receipt file, read as a version-20 receipt's header.
std::optional<Opened> OpenShortReceipt(frame::FilePipeline& p, const Version& v, bus::ProcessFileResponse& failed) {
  // Positional: the order of the steps and the two field names must follow the Steps declaration,
  // as several neighbours share one type and a swap would compile.
  const header0400::Steps steps{kDecode, kTlv, kPublicKey, kMismatch, kDecrypt, v.HeaderKey, kTreeKey};
  auto hdr = header0400::Read(p, steps, failed);
  if (!hdr) return std::nullopt;
  Opened o;
  // The id and sequence number are copied out before the header is moved into the result. The
  // dereference relies on a successful Read having set the terminal id.
  o.TerminalID = *hdr->File.TerminalID;
  o.Seq = hdr->Seq;
  o.Header.emplace(std::move(*hdr));
  return o;
}

// The document's text with the terminal id and sequence number it carries.
struct Doc {
  std::string TerminalID;
  std::uint64_t ReceiptSeq = 0;
  // Holds the marshalling error instead of the text on failure; Process checks it before any use
  // of the document.
  errors::Result<std::string> Text;
};

// Takes the id and sequence number from the same struct that is serialised, so the statistics sent
// later match the JSON.
template <class D>
Doc Encoded(const D& d) {
  return Doc{d.TerminalID, d.ReceiptSeq, writer::MarshalIndent(d)};
}

// The fields versions 0 and 1 fill alike from the older applet's receipt info.
template <class D>
void FillSignedInfo(D& d, const Opened& o) {
  // Requires a record opened by the older road; for a version-2 record Info is empty and this
  // dereference would be undefined.
  const applet0300::ReceiptInfoImpl& info = *o.Info;
  d.TerminalID = o.TerminalID.String();
  d.ReceiptSeq = o.Seq.ToLong();
  d.Number = info.Number().ToLong();
  d.Count = info.Count().ToLong();
  d.Receipt.ReceivedCash = info.TotalCash().ToLong();
  d.Receipt.ReceivedCard = info.TotalCard().ToLong();
  d.Receipt.TotalVAT = info.TotalVAT().ToLong();
  // The sale flag is inverted: a sale gives 0 and a refund gives 1.
  d.Receipt.IsRefund = info.Sale() ? 0 : 1;
  d.Receipt.Time = timetext::DateTime(info.TransactionTime());
}

// The document types each have their own sender struct, hence the template. An absent sender stays
// absent rather than becoming one with empty strings.
template <class SenderInfo>
std::optional<SenderInfo> CopySender(const std::optional<bus::SenderInfo>& s) {
  if (!s) return std::nullopt;
  return SenderInfo{s->Name, s->SN, s->Version};
}

// Version 0: `post2`.
Doc MakeDocument(const Version&, const LegacyReq& req, const std::string& addr, const Opened& o) {
  post2::JsonReceiptInfo d;
  FillSignedInfo(d, o);
  // Four hex digits padded with zeros: 0x00ab becomes "00ab". The applet version is written alike,
  // so 0x0300 becomes "0300".
  d.SenderID = format::Sprintf("%04x", req.SenderID);
  d.ClientTCPAddress = frame::ClientAddress(addr);
  d.ProtoVersion = req.ProtoVersion;
  d.AppletVersion = format::Sprintf("%04x", req.AppletVersion);
  return Encoded(d);
}

// Version 1: `post3`; version 2: `post20`.
Doc MakeDocument(const Version& v, const FileReq& req, const std::string& addr, const Opened& o) {
  // Checks the opened record as well as the row, so a mismatch between them falls through to the
  // error below instead of dereferencing an empty optional.
  if (v.Document == Document::Post3 && o.Info) {
    post3::JsonReceiptInfo d;
    FillSignedInfo(d, o);
    d.SenderInfo = CopySender<post3::JsonSenderInfo>(req.SenderInfo);
    d.Receipt.ReceiptType = 0;
    d.ClientTCPAddress = frame::ClientAddress(addr);
    d.ProtoVersion = req.ProtoVersion;
    d.AppletVersion = format::Sprintf("%04x", req.AppletVersion);
    return Encoded(d);
  }
  if (v.Document != Document::Post20 || !o.Header) {
    return Doc{"", 0, errors::Errorf("no document of file version %v for this record", v.Number)};
  }
  const auto& info = o.Header->Info;
  post20::JsonReceiptInfo d;
  d.TerminalID = o.TerminalID.String();
  d.ReceiptSeq = info.ReceiptSeq;
  d.SenderInfo = CopySender<post20::JsonSenderInfo>(req.SenderInfo);
  d.Receipt.ItemsCount = info.ItemsCount;
  d.Receipt.ReceivedCash = info.ReceivedCash;
  d.Receipt.ReceivedCard = info.ReceivedCard;
  d.Receipt.TotalVAT = info.TotalVAT;
  d.Receipt.Operation = info.Operation;
  d.Receipt.ReceiptType = info.Type;
  d.Receipt.Time = timetext::DateTime(info.Time);
  d.ClientTCPAddress = frame::ClientAddress(addr);
  d.ProtoVersion = req.ProtoVersion;
  d.AppletVersion = format::Sprintf("%04x", req.AppletVersion);
  return Encoded(d);
}

void PrintDocument(const std::string& doc) {
  // Returns unless the log level is debug or more verbose. The text and its newline then go out in
  // one write, and the flush makes them appear at once.
  if (logger::GetLevel() < logger::DebugLevel) return;
  std::string out = doc;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

template <class Req>
errors::Result<bus::Bytes> MakeAck(const Version& v, const Req& req, const Opened& o) {
  // The last argument is true just for applet version 0x0400; a request with 0x0321 passes false.
  // The two older kinds share the call below and differ in how SetAck wraps the bytes.
  if (v.Ack == Ack::Receipt0400) {
    return codec::MakeServerAckMessageReceipt0400(req.DHkey, o.TerminalID, o.Seq, false, false,
                                                  req.AppletVersion == 0x0400);
  }
  return codec::MakeServerAckMessage(req.DHkey, o.TerminalID, o.Seq);
}

// The acknowledgement record of an accepted short receipt.
void SetAck(bus::ProcessLegacyFileResponse& r, const LegacyReq&, const Opened&, bus::Bytes ack) {
  r.AckFile = bus::LegacyFile{32, std::move(ack)};
}
// The header is the terminal id bytes followed by the sequence number bytes, and the request's tag
// is copied back. File is dereferenced unchecked, so this must run only for a request whose record
// was opened.
void SetAck(bus::ProcessFileResponse& r, const FileReq& req, const Opened& o, bus::Bytes ack) {
  bus::AckFile a;
  a.Status = 0;
  const auto tid = o.TerminalID.Bytes();
  a.Header.reserve(tid.size() + o.Seq.size());  // room for both parts, so g++ 12 sees the bounds
  a.Header.assign(tid.begin(), tid.end());
  a.Header.insert(a.Header.end(), o.Seq.begin(), o.Seq.end());
  a.Body = std::move(ack);
  a.Tag = req.File->Tag;
  r.AckFile = std::move(a);
}

// The one procedure of the three versions.
template <class Req, class Resp>
Resp Process(const Version& v, const frame::ProcessReceiptHandler& h, const Req& req) {
  frame::Pipeline<Req, Resp> p(h, req, std::string(v.Metric), frame::AckTag::Empty);
  Resp failed;
  std::optional<Opened> o;
  // A compile-time branch is needed because OpenShortReceipt takes a file pipeline and would not
  // compile for the legacy request type.
  if constexpr (std::is_same_v<Req, LegacyReq>) {
    o = OpenSignedInfo(p, v, failed);
  } else {
    o = v.Record == Record::SignedInfo0300 ? OpenSignedInfo(p, v, failed) : OpenShortReceipt(p, v, failed);
  }
  if (!o) return failed;

  Doc doc = MakeDocument(v, req, h.clientTCPAddr, *o);
  if (!doc.Text) return p.Fail(kMarshal, doc.Text.error(), WithVersions(v, req, OpenedFields(*o, true)));
  PrintDocument(*doc.Text);

  // Built before the statistics go out: a refused key (unreachable once the record decrypted
  // with it) answers the failure acknowledgement, never an accepted one.
  auto ack = MakeAck(v, req, *o);
  if (!ack) return p.Fail(kDecrypt, ack.error(), WithVersions(v, req, OpenedFields(*o, false)));
  // Placed after the last step that can fail, so a receipt answered with a failure is not counted.
  h.sendReceiptSeq(doc.TerminalID, doc.ReceiptSeq);

  Resp& resp = p.Response();
  SetAck(resp, req, *o, std::move(*ack));
  resp.FileExt = std::string(v.FileExt);
  resp.SeqNum = o->Seq.String();
  // The size is in bytes and equals the length of JsonContent set on the next line; both must come
  // from the same text.
  resp.JsonContentSize = static_cast<int>(doc.Text->size());
  resp.JsonContent.assign(doc.Text->begin(), doc.Text->end());
  resp.Err.clear();
  return p.Done();
}

}  // namespace

bus::ProcessLegacyFileResponse HandleReceipt0(const frame::ProcessReceiptHandler& h, const LegacyReq& req) {
  return Process<LegacyReq, bus::ProcessLegacyFileResponse>(Versions()[0], h, req);
}
bus::ProcessFileResponse HandleReceipt1(const frame::ProcessReceiptHandler& h, const FileReq& req) {
  return Process<FileReq, bus::ProcessFileResponse>(Versions()[1], h, req);
}
bus::ProcessFileResponse HandleReceipt2(const frame::ProcessReceiptHandler& h, const FileReq& req) {
  return Process<FileReq, bus::ProcessFileResponse>(Versions()[2], h, req);
}

// The first bind that fails returns its error and the later ones are not tried. Version 0 needs
// the legacy entry wrapper because its request and response types differ from those of the other
// two.
errors::Result<void> Bind(frame::EntryPoints& e) {
  TRY(e.Bind(Versions()[0].Subject, frame::LegacyEntry(HandleReceipt0)));
  TRY(e.Bind(Versions()[1].Subject, frame::FileEntry(HandleReceipt1)));
  TRY(e.Bind(Versions()[2].Subject, frame::FileEntry(HandleReceipt2)));
  return {};
}

}  // namespace orvane::short_receipt::handler
