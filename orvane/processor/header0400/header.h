// The header of a drive's encrypted receipt file (applet 0400) as the operator's processors
// read it: the one road shared by the version-20 receipt processors and the short-receipt
// processors, from the TLV bytes to the checked, decrypted header info.
//
// Steps, each failing through the run's failure protocol (frame/handler.h) with its `Step`:
//   1. `Decode` of File.Header: the decoder's error -> Decode; no element at all -> Decode
//      with no error (the report carries no "error" header) and `Err` "tvs size is 0".
//      (A request without File fails here too, with "request has no file".)
//   2. at trace level: "tlv header struct values list from socket %v" and every leaf of the
//      header printed on standard output as "%+v\n";
//   3. `UnmarshalTLV` of the children of the first top-level element (its tag as parent; the
//      further elements are not read): its error -> Decode; unknown paths -> Tlv with "found
//      unrecognized tlv tag oid (%v) in the file from %v" and the field "unrecognized.tags";
//   4. trace line "procssing receipt %v-%v" (terminal id, sequence number);
//   5. the drive's public key on the curve of KeyType (9: the test parameter set, any other
//      value CryptoPro-C): `ToPublicKey`'s error -> PublicKey, field "public.key";
//   6. the request's TerminalID must equal the file's terminal id text byte for byte, else
//      -> Mismatch with "message request terminal id values %v != file terminal id value %v",
//      then the warning line "%v: %v" (client address, error) and, when the client address
//      holds a colon, one "ip.stats" message (headers "ip-addr", "terminal-id", "closed-by"
//      "terminal-id-mismatch", "error"; no body, no reply);
//   7. `DecryptVerify` with the first 16 bytes of DHkey (all of them when it has fewer, so a
//      short key fails there) -> Decrypt.
// Fields: Decode and Tlv carry the header fields (`HeaderKey` = File.Header in hex,
// "file.version"); Mismatch and Decrypt the tree field (`TreeKey` = "\n" and the header's TLV
// text).
//
// Secrets: DHkey and the header info's cipher key appear in no log line, field or error text.
// Thread safety: no state; one call per run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_file.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_info.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/processor/frame/handler.h"

namespace orvane::processor::header0400 {

namespace frame = ::orvane::processor::frame;
namespace errors = ::orvane::common::lib::errors;
namespace bus = ::orvane::bus::bus;
namespace tlv = ::orvane::common::lib::tlv;
namespace bcd = ::orvane::common::lib::bcd;
namespace shortreceipt0400 = ::orvane::common::lib::shortreceipt::shortreceipt0400;

// The failing steps of one processor and the keys of its header fields.
struct Steps {
  frame::Step Decode;     // "decode header fail"
  frame::Step Tlv;        // "unrecognized tlv tag"
  frame::Step PublicKey;  // "decode public key fail"
  frame::Step Mismatch;   // "message request terminal id mismatch"
  frame::Step Decrypt;    // "decrypt header fail"
  std::string_view HeaderKey;  // "encrypted.purchase.receipt.header"
  std::string_view TreeKey;    // "purchase.receipt.heade.file.tlv"
};

struct Header {
  tlv::TVS TVS;  // the decoded header; refers to the request's File.Header bytes
  shortreceipt0400::ShortReceiptFile File;
  shortreceipt0400::ShortReceiptInfo Info;
  bcd::BCD8 Seq;  // the info's ReceiptSeq packed
};

// Reads and checks the header of `p`'s request. On failure the result is empty and `failed`
// holds the response to return.
std::optional<Header> Read(frame::FilePipeline& p, const Steps& steps, bus::ProcessFileResponse& failed);

// The verifier of the drive's signatures: `cardPublicKey` (64 bytes, X then Y big-endian) on
// the curve of `keyType` (9: the test parameter set, any other value CryptoPro-C). Fails with
// `ToPublicKey`'s error ("Invalid public key length").
errors::Result<::orvane::common::lib::crypter::crypter0300::UzdstSignatureVerifier> DriveVerifier(
    std::span<const std::uint8_t> cardPublicKey, int keyType);

// What follows a terminal-id mismatch once the run has failed (step 6 above): the warning line
// "%v: %v" (client address, the text of `err`) and, when the client address holds a colon and
// the handler has a bus, one "ip.stats" message (headers "ip-addr" = the text before the first
// colon, "terminal-id" = `requestTerminalID`, "closed-by" "terminal-id-mismatch", "error" = `err`'s
// text; no body, no reply; a failed publish is ignored).
void ReportMismatch(const frame::ProcessReceiptHandler& h, std::string_view requestTerminalID,
                    const errors::Error& err);

// The header's TLV text as the tree field shows it ("\n" then `String` of the list).
std::string TreeText(const tlv::TVS& tvs);

}  // namespace orvane::processor::header0400
