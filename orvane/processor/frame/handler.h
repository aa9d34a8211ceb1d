// The block every processor pipeline shares: the per-message handler record, the failure
// counter, the error-report and statistics senders, and the failure protocol.
//
// Error report (published with `Send`, no reply), on a subject "error.receipt.<kind>.<step>" or
// "error.zreport.<step>":
//   header "client-tcp-addr"   exactly one value, the client address (also when empty)
//   header "trace-file-path"   exactly one value, the run's trace-file path (also when empty)
//   header "error"             one value per non-nil error, in list order: its reason text
//   body                       "key = value\n" per diagnostic field (any order), "\n", then the
//                              reporting thread's stack with build paths rewritten (stack.h)
// Receipt-sequence statistic, on "receiptseq.stats": headers "terminal-id" and "receipt-seq"
// (decimal, no leading zeros), empty body.
// A failed `Send` only writes the debug line "failed to publish error message to nats: %v".
//
// Failure protocol of a pipeline run (`Pipeline`): at entry the trace-file path is derived from
// the record's client address (`ConverTCPAddr`, dotted IP) and the request's terminal id
// (`GenTraceFilePath`), and the response is made with the failure acknowledgement preset
// (file: Status 2, Header = the path, Tag copied or empty; legacy: Type 255, Data = the path).
// At a failing step `Fail` counts the failure once in "receipt_process_error_count" (labels
// receipt_type = the pipeline's metric name, fail_type = the step's phrase, proto_ver = the
// request's ProtoVersion in decimal), publishes one report with the step's fields and "metric",
// sets `Err` and hands back the response; the pipeline returns it as it is.
//
// Ownership: a handler record is made by the frame for one message and lives on its stack; the
// pipeline gets it by reference. Thread safety: records belong to one thread; the counter
// family and the logger are shared and safe; the senders take no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/bus/subjects.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::processor::frame {

namespace errors = ::orvane::common::lib::errors;
namespace pubsub = ::orvane::bus::pubsub;
namespace bus = ::orvane::bus::bus;
namespace metrics = ::orvane::common::lib::metrics;

// Diagnostic fields of an error report, by key.
using Fields = std::map<std::string, std::string>;

// A field value of several lines ("\n" and the text), so the text starts on a line of its own
// after "key = ".
std::string Lined(std::string_view text);

inline constexpr std::string_view kReceiptSeqSubject = bus::kReceiptSeqStats;

// "receipt_process_error_count" of the default registry (help "Receipt process error count",
// labels receipt_type, fail_type, proto_ver): one family shared by all fourteen services, so
// every service's failures are exported at every metrics endpoint.
metrics::Family& ErrorCount();

// The per-message record through which a pipeline runs (named `ProcessZReportHandler` where a
// Z-report service calls it so).
struct ProcessReceiptHandler {
  std::string clientTCPAddr;  // first "client-tcp-addr" of the request; "" when absent
  std::shared_ptr<pubsub::Bus> buz;

  // Builds the report body from `fields` and the stack and publishes it with the one error.
  void sendToErrorQueueMap(std::string_view subject, std::string_view traceFilePath, std::string_view clientAddr,
                           const errors::Error& err, const Fields& fields) const;
  // The same with a list of errors (a validation that yields several).
  void sendToErrorQueueMap2(std::string_view subject, std::string_view traceFilePath, std::string_view clientAddr,
                            const std::vector<errors::Error>& errs, const Fields& fields) const;
  // Publishes one error report with the given body.
  void sendToErrorQueue(std::string_view subject, std::string_view traceFilePath, std::string_view clientAddr,
                        const std::vector<errors::Error>& errs, bus::Bytes body) const;
  // Publishes one receipt-sequence statistic.
  void sendReceiptSeq(std::string_view terminalID, std::uint64_t receiptSeq) const;
};
using ProcessZReportHandler = ProcessReceiptHandler;

ProcessReceiptHandler NewProcessReceiptHandler(std::string clientTCPAddr, std::shared_ptr<pubsub::Bus> buz);
ProcessZReportHandler NewProcessZReportHandler(std::string clientTCPAddr, std::shared_ptr<pubsub::Bus> buz);

// The report body: the field lines, an empty line, the rewritten stack of the caller (`skip`
// more frames dropped).
bus::Bytes ReportBody(const Fields& fields, int skip = 0);

// A failing step of a pipeline.
struct Step {
  std::string_view Phrase;   // fail_type, "decode header fail"
  std::string_view Subject;  // "error.receipt.full.decode.header"
  // The step counted the failure itself (the tag check's "unrecognized tlv tag").
  bool Counted = false;
};

// Whether a file pipeline's failure acknowledgement carries the request file's Tag.
enum class AckTag : std::uint8_t { Copy, Empty };

// One run of a pipeline on a request (`bus::ProcessFileRequest` or
// `bus::ProcessLegacyFileRequest`); see the failure protocol above. `Fail` and `Done` hand the
// response over and end the run.
template <class Req, class Resp>
class Pipeline {
 public:
  // Derives the trace-file path and presets the failure acknowledgement; `req` must outlive
  // the run. `tag` is read for file requests only.
  Pipeline(const ProcessReceiptHandler& h, const Req& req, std::string metric, AckTag tag = AckTag::Copy);

  const ProcessReceiptHandler& Handler() const { return h_; }
  const Req& Request() const { return req_; }
  const std::string& Metric() const { return metric_; }
  // The drive's IP in dotted decimal, "0.0.0.0" when the address holds none.
  const std::string& IP() const { return ip_; }
  const std::string& TracePath() const { return tracePath_; }
  // The response as built so far; the pipeline replaces the acknowledgement on success.
  Resp& Response() { return resp_; }

  // The failure protocol at a failing step; the result is the response to return. `Err` is
  // the first non-nil error's text (the step's phrase when every error is nil, so a failed run
  // never answers an empty `Err`).
  Resp Fail(const Step& step, const errors::Error& err, Fields fields = {});
  Resp Fail(const Step& step, const std::vector<errors::Error>& errs, Fields fields = {});
  // The response as it stands (the success road).
  Resp Done() { return std::move(resp_); }

 private:
  void Count(const Step& step) const;

  const ProcessReceiptHandler& h_;
  const Req& req_;
  std::string metric_;
  std::string ip_;
  std::string tracePath_;
  Resp resp_;
};

using FilePipeline = Pipeline<bus::ProcessFileRequest, bus::ProcessFileResponse>;
using LegacyPipeline = Pipeline<bus::ProcessLegacyFileRequest, bus::ProcessLegacyFileResponse>;
extern template class Pipeline<bus::ProcessFileRequest, bus::ProcessFileResponse>;
extern template class Pipeline<bus::ProcessLegacyFileRequest, bus::ProcessLegacyFileResponse>;

}  // namespace orvane::processor::frame
