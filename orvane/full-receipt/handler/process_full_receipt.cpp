/*
 * Opens an encrypted receipt file, checks it against its own header and answers with the JSON
 * document and an acknowledgement. Decoding the header gives the terminal, sequence number and
 * time; the request's keys then open and verify the header's encrypted part, whose hash and total
 * block the decrypted body must match. The order matters, because each step relies on values that
 * earlier ones have checked. The first failure ends the run with report fields that fit how far it
 * got, and the statistic goes out when no refusal can follow.
 */
#include "orvane/full-receipt/handler/process_full_receipt.h"

#include <algorithm>
#include <string>

#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/crypter/crypter0300/header.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/decoder/decoder0300/decoder.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/full-receipt/handler/steps.h"

namespace orvane::full_receipt::handler {

namespace codec = ::orvane::common::lib::codec;
namespace logger = ::orvane::common::lib::logger;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;
namespace decoder0300 = ::orvane::common::lib::decoder::decoder0300;

namespace {

// The failing steps, the same texts in every version.
const frame::Step kDecodeHeader{"decode header fail", "error.receipt.full.decode.header"};
const frame::Step kPublicKey{"decode public key fail", "error.receipt.full.decode.publickey"};
const frame::Step kMismatch{"message request terminal id mismatch", "error.receipt.full.mismatch.terminalid"};
const frame::Step kDecryptHeader{"decrypt header fail", "error.receipt.full.decrypt.header"};
const frame::Step kSignature{"header verification fail", "error.receipt.full.signature"};
const frame::Step kReceiptInfo{"decode receipt info fail", "error.receipt.full.decode.receipt.info"};
const frame::Step kDecrypt{"decrypt blocks fail", "error.receipt.full.decrypt"};
const frame::Step kDecode{"decode receipt fail", "error.receipt.full.decode"};
// The `true` marks a step whose failure the tag check counts itself, so that it is not counted
// twice.
const frame::Step kTags{"unrecognized tlv tag", "error.receipt.full.vaidate.tlv", true};
const frame::Step kValidate{"validation error", "error.receipt.full.vaidate.receipt"};
const frame::Step kHash{"hashes mismatch", "error.receipt.full.vaidate.hash"};
const frame::Step kTotalBlock{"totalblocks mismatch", "error.receipt.full.vaidate.totalblock"};
const frame::Step kMarshal{"json marshal fail", "error.receipt.full.marshal.json"};

// Lengths count as well: a shorter value that matches the start of the longer one is still
// unequal.
bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

}  // namespace

// Package "10" gives "full-receipt10".
std::string FullMetric(const document::Row& row) { return "full-receipt" + std::string(row.Package); }

bus::ProcessFileResponse HandleFullReceipt(const document::Row& v, const frame::ProcessReceiptHandler& h,
                                           const bus::ProcessFileRequest& req) {
  frame::FilePipeline p(h, req, FullMetric(v));
  if (!req.File) {
    // A missing file is treated as a header failure, so it is counted and reported, unlike in the
    // plain pipelines. The two fields are still sent, with empty values.
    return p.Fail(kDecodeHeader, errors::Error("request has no file"),
                  {{"encryptedReceiptHeader", ""}, {"file.version", ""}});
  }
  const bus::File& file = *req.File;

  // The register answer and its receipt info.
  auto header = decoder0300::DecodeFullReceiptHeaderOnly(file.Header);
  // Both values are dereferenced without a check further down, so an info lacking either has to
  // end here as a header failure.
  if (header && (!header->Info.TerminalID || !header->Info.TransactionTime)) {
    header = errors::Errorf("incomplete receipt info");  // a decoded info always has both
  }
  if (!header) {
    // The report gets what WithoutClearKey returns and not the raw header; a new report of the
    // header needs the same call.
    return p.Fail(kDecodeHeader, header.error(),
                  {{"encryptedReceiptHeader", Hex(decoder0300::WithoutClearKey(file.Header))},
                   {"file.version", std::to_string(file.Version)}});
  }
  // seri, rrr and tid refer into `header`, which must stay in place and unchanged until the
  // function returns.
  const decoder0300::SemiEncryptedReceiptInfo& seri = header->Info;
  const decoder0300::RegisterReceiptResponse& rrr = header->Response;
  const codec::TerminalID& tid = *seri.TerminalID;
  const std::string tidText = tid.String();
  const std::string seqText = seri.ReceiptSeq.String();
  logger::Tracef("procssing receipt %v-%v", tidText, seqText);
  // Built when a step fails, so an accepted file does not pay for the record texts.
  auto headerFields = [&] {
    return frame::Fields{{"seri", frame::Lined(seri.RecordText())}, {"rrr", frame::Lined(rrr.RecordText())}};
  };

  // The drive's key on the curve of KeyType (curves are shared and immutable).
  auto key = codec::ToPublicKey(req.CardPublicKey, codec::CurveFor(req.KeyType));
  if (!key) return p.Fail(kPublicKey, key.error(), {{"public.key", Hex(req.CardPublicKey)}});
  // The key moves into the verifier, so `key` must not be used after this line.
  const crypter0300::UzdstSignatureVerifier verifier(std::move(*key));

  // The file belongs to the requesting terminal, byte for byte.
  if (req.TerminalID != tidText) {
    // Comes before the first decryption: a file sent under another terminal's id ends here without
    // the shared key being used.
    return p.Fail(kMismatch,
                  errors::Errorf("message request terminal id values %v != file terminal id value %v", req.TerminalID,
                                 tidText),
                  {{"seri", frame::Lined(seri.RecordText())}});
  }

  // The AES key is the first 16 bytes of DHkey; a shorter key is refused by the cipher.
  const std::span<const std::uint8_t> aesKey(req.DHkey.data(), std::min<std::size_t>(16, req.DHkey.size()));
  auto opened = crypter0300::DecryptVerifyHeader(aesKey, verifier, rrr, seri);
  // A call that fails is reported as a decryption failure. One that succeeds with Valid false is
  // reported as a signature failure, so the two can be told apart by count and subject.
  if (!opened) return p.Fail(kDecryptHeader, opened.error(), headerFields());
  if (!opened->Valid) return p.Fail(kSignature, errors::Error("signature is not valid"), headerFields());

  // Decoded only after the signature check has passed. The result supplies the hash, total block
  // and sale flag used further down, so the body is measured against signed values.
  auto info = decoder0300::NewDecryptedReceiptInfo(opened->Plain, seri);
  if (!info) return p.Fail(kReceiptInfo, info.error(), {{"receipt.info", Hex(opened->Plain)}});

  // The receipt's identity as the header gives it, in every later report.
  auto withReceipt = [&](frame::Fields f) {
    // Reads *info, so it can serve only the failures after this point; earlier ones use
    // headerFields or fields of their own.
    f.emplace("terminalID", tidText);
    f.emplace("receiptSeq", seqText);
    f.emplace("dateTime", timetext::Long(*seri.TransactionTime));
    f.emplace("header", frame::Lined(info->String()));
    return f;
  };

  // The body: its key's decryption cannot fail once the header's did not (same key).
  auto cipherKey = crypter0300::DecryptKey(aesKey, rrr);
  if (!cipherKey) return p.Fail(kDecryptHeader, cipherKey.error(), headerFields());
  // The body is opened with the key that DecryptKey obtains from the register answer, not with
  // aesKey itself.
  auto body = crypter0300::Decrypt(*cipherKey, file.Body);
  if (!body) {
    return p.Fail(kDecrypt, body.error(),
                  withReceipt({{"encryptedReceiptBody", Hex(file.Body)}, {"file.version", std::to_string(file.Version)}}));
  }
  const std::vector<std::uint8_t>& plain = *body;
  // From here on reports show the decrypted body; the failure just above has only the encrypted
  // one to show.
  const FieldsFn bodyFields = [&] { return withReceipt({{"encodedReceiptBody", Hex(plain)}}); };

  // Decoding, tag check and validation, shared with the plain pipelines.
  auto decoded = DecodeBody(p, v.Format(), plain, kDecode, bodyFields);
  if (!decoded) return std::move(decoded.error());
  if (auto r = CheckTags(p, v, decoded->TVS, kTags, bodyFields); !r) return std::move(r.error());
  if (auto r = ValidateReceipt(p, v.Format(), decoded->Receipt, kValidate, bodyFields); !r) return std::move(r.error());

  // A body changed after registration is refused: hash first, then the total block.
  const auto calc = older::CalcHash(plain);
  // The hash runs over the decrypted bytes as they came, not over a new encoding of the decoded
  // receipt, so it also covers what decoding may not keep.
  if (!SameBytes(calc, info->ReceiptHash)) {
    return p.Fail(kHash,
                  errors::Errorf("receipt hash in header %x is not equal calc hash %x of receipt body",
                                 info->ReceiptHash, calc),
                  withReceipt({{"encodedReceiptBody", Hex(plain)},
                               {"hash(encodedReceiptBody)", Hex(calc)},
                               {"hash in header", Hex(info->ReceiptHash)}}));
  }
  // Reached only when the hash matched. A difference here therefore means that the header's hash
  // and total block do not describe the same body.
  if (!SameBytes(decoded->TotalBlock, info->TotalBlock)) {
    return p.Fail(kTotalBlock,
                  errors::Errorf("encrypted totalblock in header %x is not equal totalblock %x in receipt body",
                                 info->TotalBlock, decoded->TotalBlock),
                  withReceipt({{"encodedReceiptBody", Hex(plain)},
                               {"totalBlock of encodedReceiptBody", Hex(decoded->TotalBlock)},
                               {"totalBlock in header", Hex(info->TotalBlock)}}));
  }

  // Fiscal sign check text and document.
  const codec::FiscalSign sign = codec::MakeFiscalSign(req.Seed, tid, seri.ReceiptSeq, *seri.TransactionTime);
  // Unlike the plain kinds, this passes receipt type 0, the real sequence number and sign hash,
  // and the sale flag from the verified header, so a refund is shown as one.
  auto json = ConvertAndEncode(p, v, decoded->Receipt, 0, tid, seri.ReceiptSeq, sign.Hash, info->Sale, kMarshal,
                               [&] { return frame::Fields{{"encodedReceiptBody", Hex(plain)}}; });
  if (!json) return std::move(json.error());

  // The acknowledgement is made before the statistics go out: a refused key
  // (unreachable once the header deciphered with it) answers the failure acknowledgement.
  auto ackBody = codec::MakeServerAckMessage(req.DHkey, tid, seri.ReceiptSeq);
  if (!ackBody) return p.Fail(kDecryptHeader, ackBody.error(), headerFields());
  // No refusal follows this line, so a receipt that was turned down never reaches the statistics.
  h.sendReceiptSeq(tidText, seri.ReceiptSeq.ToLong());

  bus::ProcessFileResponse& resp = p.Response();
  // A new acknowledgement replaces the preset one, so the file's tag has to be copied over by hand
  // below.
  bus::AckFile ack;
  ack.Status = 0;
  // Terminal id (8 bytes), then the sequence number's 8 bytes as stored.
  const auto tb = tid.Bytes();
  ack.Header.assign(tb.size() + seri.ReceiptSeq.size(), 0);
  std::ranges::copy(tb, ack.Header.begin());
  // The copy does not grow the vector, which is why `assign` sized it first. With 8 bytes each,
  // the id fills offsets 0 to 7 and the sequence number 8 to 15.
  std::ranges::copy(seri.ReceiptSeq, ack.Header.begin() + static_cast<std::ptrdiff_t>(tb.size()));
  ack.Body = std::move(*ackBody);
  ack.Tag = file.Tag;
  resp.AckFile = std::move(ack);
  // The extension is the same for all file versions; the sequence number is the header's own text,
  // such as "42", and not a packed time as for plain receipts.
  Accept(resp, "ef4", seqText, *json);
  return p.Done();
}

}  // namespace orvane::full_receipt::handler
