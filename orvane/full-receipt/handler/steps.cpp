/*
 * Runs the shared steps of a receipt pipeline, each a thin wrapper that turns a library error into
 * the run's failure response through `FilePipeline::Fail`. DecodeBody produces the receipt,
 * CheckTags and ValidateReceipt gate it, ConvertAndEncode builds the document and passes it to
 * EncodeDocument, and Accept fills the answer from the resulting text. A caller has to test each
 * result before the next step, since the unexpected side already holds the finished response.
 */
#include "orvane/full-receipt/handler/steps.h"

#include <cstdio>

#include "orvane/common/lib/codec/tcp_addr.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/full-receipt/document/convert.h"

namespace orvane::full_receipt::handler {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;

std::string Hex(std::span<const std::uint8_t> b) { return format::Sprintf("%x", b); }

Stepped<older::DecodedReceipt> DecodeBody(frame::FilePipeline& p, const older::Format& f,
                                          std::span<const std::uint8_t> body, const frame::Step& step,
                                          const FieldsFn& fields) {
  auto decoded = older::DecodeReceipt(f, body);
  if (!decoded) return std::unexpected(p.Fail(step, decoded.error(), fields()));
  // Moves the value out, because `decoded` carries a different error type than `Stepped` and so
  // cannot be returned as it is.
  return std::move(*decoded);
}

Stepped<void> CheckTags(frame::FilePipeline& p, const document::Row& row, const tlv::TVS& nodes,
                        const frame::Step& step, const FieldsFn& fields) {
  const errors::Error err = document::validateReceiptTLV(row, nodes, p.Metric(), p.Request());
  if (err.IsNil()) return {};
  // The caller's step is const and may serve other runs, so the flag is set on a copy and the
  // original stays as it was.
  frame::Step counted = step;
  counted.Counted = true;
  return std::unexpected(p.Fail(counted, err, fields()));
}

Stepped<void> ValidateReceipt(frame::FilePipeline& p, const older::Format& f, older::Receipt& r,
                              const frame::Step& step, const FieldsFn& fields) {
  auto errs = r.Validate(f);
  if (!errs.empty()) return std::unexpected(p.Fail(step, errs, fields()));
  return {};
}

void PrintDocument(const std::string& text) {
  if (logger::GetLevel() < logger::DebugLevel) return;
  std::string out;
  // Text and line feed share one buffer, so the whole document reaches stdout in a single write
  // call instead of two that another thread's output could split.
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

Stepped<std::string> EncodeDocument(frame::FilePipeline& p, const document::JsonReceiptInfo& doc,
                                    const frame::Step& step, const FieldsFn& fields) {
  auto text = document::MarshalIndent(doc);
  if (!text) return std::unexpected(p.Fail(step, text.error(), fields()));
  PrintDocument(*text);
  return std::move(*text);
}

Stepped<std::string> ConvertAndEncode(frame::FilePipeline& p, const document::Row& row, older::Receipt& receipt,
                                      std::uint8_t receiptType, const codec::TerminalID& terminalID,
                                      const bcd::BCD8& receiptSeq, std::string_view fiscalSignHash, bool sale,
                                      const frame::Step& step, const FieldsFn& fields) {
  const bus::ProcessFileRequest& req = p.Request();
  const auto doc = document::convertJsonReceipt(row, req.SenderInfo, req.ProtoVersion, req.AppletVersion,
                                                codec::ConverTCPAddr(p.Handler().clientTCPAddr), receipt, receiptType,
                                                terminalID, receiptSeq, fiscalSignHash, sale);
  return EncodeDocument(p, doc, step, fields);
}

void Accept(bus::ProcessFileResponse& resp, std::string_view fileExt, std::string seqNum, const std::string& json) {
  resp.FileExt = std::string(fileExt);
  resp.SeqNum = std::move(seqNum);
  resp.JsonContent.assign(json.begin(), json.end());
  // Length in bytes, not characters: a two-byte UTF-8 letter adds 2, matching the size of
  // JsonContent.
  resp.JsonContentSize = static_cast<int>(json.size());
  resp.Err.clear();
}

}  // namespace orvane::full_receipt::handler
