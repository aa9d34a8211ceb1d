// The steps every receipt pipeline of the older formats (file versions 1 and 5 to 10) shares:
// the body's decoding, its tag check, its validation, the JSON document's encoding and its line
// on standard output. The encrypted full-receipt pipeline (process_full_receipt.h) and the
// plain advance, credit and lost pipelines call them in that order; each pipeline hands over
// its own failing step (`frame::Step`: phrase and subject) and the diagnostic fields its
// reports carry, so one step serves every pipeline with its own reports.
//
// A step either yields its value or ends the run: it has followed the failure protocol of
// frame/handler.h (count, one report with the caller's fields and "metric", `Err`) and hands
// back the response the pipeline returns as it is. The fields are made only when the step
// fails.
//
// Thread safety: no state; one call per run, on the run's own records.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/receipt/older/format.h"
#include "orvane/common/lib/receipt/older/receipt_codec.h"
#include "orvane/common/lib/receipt/older/records.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/full-receipt/document/document.h"
#include "orvane/processor/frame/handler.h"

namespace orvane::full_receipt::handler {

namespace frame = ::orvane::processor::frame;
namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;
namespace older = ::orvane::common::lib::receipt::older;
namespace codec = ::orvane::common::lib::codec;
namespace bcd = ::orvane::common::lib::bcd;
namespace tlv = ::orvane::common::lib::tlv;
namespace document = ::orvane::full_receipt::document;

// The value of a step, or the response of the run it ended.
template <class T>
using Stepped = std::expected<T, bus::ProcessFileResponse>;

// The diagnostic fields of a failing step's report ("metric" is added by the protocol).
using FieldsFn = std::function<frame::Fields()>;

// Bytes as lower-case hex, two digits a byte.
std::string Hex(std::span<const std::uint8_t> b);

// `DecodeReceipt` of the format on the (deciphered) body; its error fails `step`. The decoded
// receipt's TVS refers to `body`, which must outlive it.
Stepped<older::DecodedReceipt> DecodeBody(frame::FilePipeline& p, const older::Format& f,
                                          std::span<const std::uint8_t> body, const frame::Step& step,
                                          const FieldsFn& fields);

// The tag check of the row (document::validateReceiptTLV with the run's metric name): a path
// the row's format lacks fails `step` without a count of the pipeline's own (the check counted
// it under "unrecognized tlv tag").
Stepped<void> CheckTags(frame::FilePipeline& p, const document::Row& row, const tlv::TVS& nodes,
                        const frame::Step& step, const FieldsFn& fields);

// `Validate` of the receipt (cutting its texts in place); a non-empty list fails `step` with
// every error in one report and the first one's text as `Err`.
Stepped<void> ValidateReceipt(frame::FilePipeline& p, const older::Format& f, older::Receipt& r,
                              const frame::Step& step, const FieldsFn& fields);

// Writes the document and a line feed to standard output when the process logger's level is
// debug (5) or above; the log gets no line.
void PrintDocument(const std::string& text);

// The document as indented JSON (four blanks, no prefix); the writer's error (a non-finite
// float) fails `step`. On success the text is printed (PrintDocument).
Stepped<std::string> EncodeDocument(frame::FilePipeline& p, const document::JsonReceiptInfo& doc,
                                    const frame::Step& step, const FieldsFn& fields);

// The row's document of the receipt (document::convertJsonReceipt with the request's sender,
// ProtoVersion and AppletVersion and the handler's client address; it may cut the receipt's
// texts in place), then EncodeDocument.
Stepped<std::string> ConvertAndEncode(frame::FilePipeline& p, const document::Row& row, older::Receipt& receipt,
                                      std::uint8_t receiptType, const codec::TerminalID& terminalID,
                                      const bcd::BCD8& receiptSeq, std::string_view fiscalSignHash, bool sale,
                                      const frame::Step& step, const FieldsFn& fields);

// The accepted file's answer: `FileExt`, `SeqNum`, the document and its length, `Err` empty.
// The acknowledgement is the caller's.
void Accept(bus::ProcessFileResponse& resp, std::string_view fileExt, std::string seqNum, const std::string& json);

}  // namespace orvane::full_receipt::handler
