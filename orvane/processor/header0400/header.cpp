/*
 * Turns the header bytes of a file request into a decoded, matched and decrypted header. Read goes
 * through its checks in a fixed order and stops at the first that fails, storing the failure
 * response in its output argument and returning nothing. Later steps rely on earlier ones: the
 * terminal id comes from the unmarshalled record, and decryption needs the verifier built from the
 * request's public key.
 */
#include "orvane/processor/header0400/header.h"

#include <algorithm>
#include <cstdio>

#include "orvane/bus/bus/ipstats.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::processor::header0400 {

namespace errors = ::orvane::common::lib::errors;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace codec = ::orvane::common::lib::codec;
namespace gost = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;

namespace {

// Joins all leaves first, so that they reach standard output in one write instead of one per leaf.
void PrintLeaves(const tlv::TVS& tvs) {
  std::string out;
  for (const auto& v : tvs.Values()) out += format::Sprintf("%+v\n", v);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

errors::Result<crypter0300::UzdstSignatureVerifier> DriveVerifier(std::span<const std::uint8_t> cardPublicKey,
                                                                  int keyType) {
  // A key that cannot be decoded leaves through TRY, so a verifier is built only on a decoded key.
  auto key = TRY(codec::ToPublicKey(cardPublicKey, codec::CurveFor(keyType)));
  return crypter0300::UzdstSignatureVerifier(std::move(key));
}

void ReportMismatch(const frame::ProcessReceiptHandler& h, std::string_view requestTerminalID,
                    const errors::Error& err) {
  const std::string& addr = h.clientTCPAddr;
  logger::Warnf("%v: %v", addr, err.Text());
  // The bus is optional: without one the mismatch is only logged.
  if (h.buz) ::orvane::bus::bus::PublishIPStats(*h.buz, addr, requestTerminalID, "terminal-id-mismatch", err.Text());
}

std::string TreeText(const tlv::TVS& tvs) { return frame::Lined(tvs.String()); }

// Assigns failed only on the paths that return nullopt; after a success it still holds what the
// caller put there.
std::optional<Header> Read(frame::FilePipeline& p, const Steps& steps, bus::ProcessFileResponse& failed) {
  const bus::ProcessFileRequest& req = p.Request();
  const std::string& addr = p.Handler().clientTCPAddr;
  // Must come before the header fields are built, as they dereference File. This report therefore
  // carries an empty header and version "0".
  if (!req.File) {
    failed = p.Fail(steps.Decode, errors::Errorf("request has no file"),
                    {{std::string(steps.HeaderKey), ""}, {"file.version", "0"}});
    return std::nullopt;
  }
  const bus::File& file = *req.File;
  // Built before decoding so that the Decode and Tlv failures below report the same raw input.
  const frame::Fields headerFields = {{std::string(steps.HeaderKey), format::Sprintf("%x", file.Header)},
                                      {"file.version", std::to_string(file.Version)}};

  auto tvs = tlv::Decode(file.Header);
  if (!tvs) {
    failed = p.Fail(steps.Decode, tvs.error(), headerFields);
    return std::nullopt;
  }
  if (tvs->empty()) {
    failed = p.Fail(steps.Decode, errors::Error(), headerFields);
    // Set after Fail, because the assignment above replaces the whole response and would drop an
    // earlier Err.
    failed.Err = "tvs size is 0";
    return std::nullopt;
  }
  // The level is tested here because formatting and printing each leaf is work that Tracef alone
  // would not avoid.
  if (logger::GetLevel() >= logger::TraceLevel) {
    logger::Tracef("tlv header struct values list from socket %v", addr);
    PrintLeaves(*tvs);
  }

  // The decoded list still refers to the request's header bytes, so the request has to outlive the
  // returned Header.
  Header h{.TVS = *tvs, .File = {}, .Info = {}, .Seq = {}};
  // front() is valid because an empty list has already returned.
  const tlv::TV& top = h.TVS.front();
  tlv::UTags unknown;
  auto rec = shortreceipt0400::UnmarshalTLV(top.TVs, top.Tag, unknown);
  if (!rec) {
    failed = p.Fail(steps.Decode, rec.error(), headerFields);
    return std::nullopt;
  }
  if (!unknown.empty()) {
    frame::Fields f = headerFields;
    f["unrecognized.tags"] = unknown.String();
    failed = p.Fail(steps.Tlv, errors::Errorf("found unrecognized tlv tag oid (%v) in the file from %v", unknown.String(), addr),
                    std::move(f));
    return std::nullopt;
  }
  h.File = std::move(*rec);
  // A file without a terminal id yields an empty text, which then matches only an empty TerminalID
  // in the request.
  const std::string tid = h.File.TerminalID ? h.File.TerminalID->String() : std::string();
  logger::Tracef("procssing receipt %v-%v", tid, h.File.ReceiptSeq);

  // Comes before the terminal id comparison, so a request with both defects is reported as a
  // public key failure.
  auto verifier = DriveVerifier(req.CardPublicKey, req.KeyType);
  if (!verifier) {
    failed = p.Fail(steps.PublicKey, verifier.error(), {{"public.key", format::Sprintf("%x", req.CardPublicKey)}});
    return std::nullopt;
  }

  if (req.TerminalID != tid) {
    const errors::Error err =
        errors::Errorf("message request terminal id values %v != file terminal id value %v", req.TerminalID, tid);
    failed = p.Fail(steps.Mismatch, err, {{std::string(steps.TreeKey), TreeText(h.TVS)}});
    ReportMismatch(p.Handler(), req.TerminalID, err);
    return std::nullopt;
  }

  // At most 16 bytes, never past the key's end: a short key fails in DecryptVerify.
  const std::span<const std::uint8_t> aesKey(req.DHkey.data(), std::min<std::size_t>(16, req.DHkey.size()));
  // A 64-byte DHkey passes bytes 0 to 15 here, a 5-byte one passes all five.
  auto info = h.File.DecryptVerify(aesKey, *verifier);
  if (!info) {
    failed = p.Fail(steps.Decrypt, info.error(), {{std::string(steps.TreeKey), TreeText(h.TVS)}});
    return std::nullopt;
  }
  h.Info = std::move(*info);
  // Packed from the decrypted info, not from the file record's ReceiptSeq traced above.
  h.Seq = bcd::NewBCD8fromLong(h.Info.ReceiptSeq);
  return h;
}

}  // namespace orvane::processor::header0400
