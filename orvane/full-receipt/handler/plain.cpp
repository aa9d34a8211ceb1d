/*
 * Runs one unencrypted receipt from request to answer, with the kind row and the version row
 * supplying the names, subjects and formats that differ. HandlePlainReceipt passes a single
 * FilePipeline through the shared steps; a step that fails hands back a finished response as its
 * error, and that response is returned unchanged. The three named entry points fix the kind, while
 * BindPlain goes straight to HandlePlainReceipt with rows of both tables.
 */
#include "orvane/full-receipt/handler/plain.h"

#include <utility>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/full-receipt/handler/steps.h"

namespace orvane::full_receipt::handler {

namespace codec = ::orvane::common::lib::codec;
namespace bcd = ::orvane::common::lib::bcd;

std::string PlainMetric(const Kind& kind, const document::Row& row) {
  std::string m(kind.Word);
  m.append("-receipt");
  m.append(row.Package);
  return m;
}

std::string PlainSeqNum(const older::Receipt& r) { return Hex(bcd::PackTime(r.Time)); }

bus::ProcessFileResponse HandlePlainReceipt(const Kind& kind, const document::Row& row,
                                            const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req) {
  frame::FilePipeline p(h, req, PlainMetric(kind, row));
  // Neither has a fail type or subject: the answer alone tells the refusal.
  if (!req.File) {
    p.Response().Err = "request has no file";
    return p.Done();
  }
  auto tid = codec::NewTerminalIDFromString(req.TerminalID);
  if (!tid) {
    p.Response().Err = tid.error().Text();
    // An empty Err is how an accepted file looks to the caller, so a refusal without a text is
    // given one.
    if (p.Response().Err.empty()) p.Response().Err = "bad terminal id";
    return p.Done();
  }
  const std::vector<std::uint8_t>& body = req.File->Body;
  // Called by the steps when they need it, so the hex dump is not made up front. It holds body and
  // tid by reference and must not outlive this call.
  const FieldsFn fields = [&] {
    return frame::Fields{{"encodedReceiptBody", Hex(body)}, {"terminalID", tid->String()}};
  };

  auto decoded = DecodeBody(p, row.Format(), body, kind.Decode, fields);
  if (!decoded) return std::move(decoded.error());
  if (auto r = CheckTags(p, row, decoded->TVS, kind.Tags, fields); !r) return std::move(r.error());
  if (auto r = ValidateReceipt(p, row.Format(), decoded->Receipt, kind.Validate, fields); !r) {
    return std::move(r.error());
  }
  std::string seqNum = PlainSeqNum(decoded->Receipt);

  auto json = ConvertAndEncode(p, row, decoded->Receipt, kind.ReceiptType, *tid, bcd::BCD8{}, "", true, kind.Marshal,
                               [&] { return frame::Fields{{"encodedReceiptBody", Hex(body)}}; });
  if (!json) return std::move(json.error());

  bus::ProcessFileResponse& resp = p.Response();
  // Turns the preset failure acknowledgement into the success one in place, which is why Tag needs
  // no copy. Relies on the pipeline having set AckFile.
  resp.AckFile->Status = 0;
  resp.AckFile->Header.clear();
  resp.AckFile->Body.clear();
  Accept(resp, kind.FileExt, std::move(seqNum), *json);
  return p.Done();
}

bus::ProcessFileResponse HandleAdvanceReceipt(const document::Row& row, const frame::ProcessReceiptHandler& h,
                                              const bus::ProcessFileRequest& req) {
  return HandlePlainReceipt(kAdvance, row, h, req);
}

bus::ProcessFileResponse HandleCreditReceipt(const document::Row& row, const frame::ProcessReceiptHandler& h,
                                             const bus::ProcessFileRequest& req) {
  return HandlePlainReceipt(kCredit, row, h, req);
}

bus::ProcessFileResponse HandleLostReceipt(const document::Row& row, const frame::ProcessReceiptHandler& h,
                                           const bus::ProcessFileRequest& req) {
  return HandlePlainReceipt(kLost, row, h, req);
}

errors::Result<void> BindPlain(frame::EntryPoints& e) {
  for (const document::Row& row : document::Versions()) {
    for (const Kind& kind : kKinds) {
      const std::string_view subject = bus::ProcessorSubject(kind.Type, static_cast<std::uint8_t>(row.FileVersion));
      // The lambda keeps references, so kind and row must be elements of the tables themselves; a
      // by-value loop variable would dangle once the loop moves on.
      TRY(e.Bind(subject, frame::FileEntry([&kind, &row](const frame::ProcessReceiptHandler& h,
                                                          const bus::ProcessFileRequest& req) {
                   return HandlePlainReceipt(kind, row, h, req);
                 })));
    }
  }
  return {};
}

}  // namespace orvane::full_receipt::handler
