/*
 * Carries a pipeline run from its preset failure response to the reported failure. The `Pipeline`
 * constructor derives the IP, then the trace path, then the acknowledgement that holds this path.
 * `Fail` counts the step, sends a report through the handler record, sets `Err` and moves the
 * response out. The senders share one bus pointer and do nothing without it, while counting and
 * the response do not depend on the bus.
 */
#include "orvane/processor/frame/handler.h"

#include <cstdlib>
#include <string>
#include <type_traits>

#include "orvane/common/lib/codec/tcp_addr.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/trace/trace.h"
#include "orvane/processor/frame/stack.h"

namespace orvane::processor::frame {

namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace trace = ::orvane::common::lib::trace;

metrics::Family& ErrorCount() {
  // The static is initialised once, even when several threads make the first call, so the counter
  // is registered a single time.
  static metrics::Family* f = [] {
    auto r = metrics::Registry::Default().Counter("receipt_process_error_count", "Receipt process error count",
                                                  {"receipt_type", "fail_type", "proto_ver"});
    if (!r) std::abort();  // a fixed, valid definition: cannot be refused
    return *r;
  }();
  return *f;
}

namespace {
// Defined at program start, before any service runs, as every metric of the process.
[[maybe_unused]] metrics::Family& kErrorCount = ErrorCount();

// The `Err` of a failed run: the error's text, else the step's phrase, never empty.
std::string FailText(const errors::Error& err, std::string_view phrase) {
  // A nil error at the step "decode header fail" gives that phrase; if the phrase is empty too,
  // the result is "processing failed".
  std::string t = err.IsNil() ? std::string() : err.Text();
  if (t.empty()) t = phrase;
  if (t.empty()) t = "processing failed";
  return t;
}

void Publish(const pubsub::MessagePtr& m) {
  // A failed send ends here and is not returned, so it cannot change the response of the run.
  if (auto r = m->Send(); !r) logger::Debugf("failed to publish error message to nats: %v", r.error().Text());
}
}  // namespace

ProcessReceiptHandler NewProcessReceiptHandler(std::string clientTCPAddr, std::shared_ptr<pubsub::Bus> buz) {
  return ProcessReceiptHandler{std::move(clientTCPAddr), std::move(buz)};
}

ProcessZReportHandler NewProcessZReportHandler(std::string clientTCPAddr, std::shared_ptr<pubsub::Bus> buz) {
  return ProcessZReportHandler{std::move(clientTCPAddr), std::move(buz)};
}

// Appended rather than concatenated, so g++ 12 sees the bounds.
std::string Lined(std::string_view text) {
  std::string out(1, '\n');
  out.append(text);
  return out;
}

// Must stay a real frame: the 1 in `1 + skip` accounts for this function, and inlining it would
// make the count drop a caller's frame instead.
[[gnu::noinline]] bus::Bytes ReportBody(const Fields& fields, int skip) {
  std::string text;
  // The map is sorted, so the lines come out in key order; a single field "metric" with value
  // "full" gives "metric = full" and then the empty line.
  for (const auto& [k, v] : fields) text += format::Sprintf("%v = %v\n", k, v);
  text += '\n';
  text += RewriteBuildPaths(StackTrace(1 + skip));
  return bus::Bytes(text.begin(), text.end());
}

void ProcessReceiptHandler::sendToErrorQueueMap(std::string_view subject, std::string_view traceFilePath,
                                                std::string_view clientAddr, const errors::Error& err,
                                                const Fields& fields) const {
  // The body is built before the bus is checked, so the stack is taken even when no report goes
  // out. A nil `err` still sends a report, only without an "error" header.
  sendToErrorQueue(subject, traceFilePath, clientAddr, {err}, ReportBody(fields, 0));
}

void ProcessReceiptHandler::sendToErrorQueueMap2(std::string_view subject, std::string_view traceFilePath,
                                                 std::string_view clientAddr, const std::vector<errors::Error>& errs,
                                                 const Fields& fields) const {
  sendToErrorQueue(subject, traceFilePath, clientAddr, errs, ReportBody(fields, 0));
}

void ProcessReceiptHandler::sendToErrorQueue(std::string_view subject, std::string_view traceFilePath,
                                             std::string_view clientAddr, const std::vector<errors::Error>& errs,
                                             bus::Bytes body) const {
  if (!buz) return;
  auto m = buz->Message(subject);
  m->AddHeader("client-tcp-addr", clientAddr);
  m->AddHeader("trace-file-path", traceFilePath);
  m->SetBody(std::move(body));
  for (const auto& e : errs) {
    if (!e.IsNil()) m->AddHeader("error", e.Text());
  }
  Publish(m);
}

void ProcessReceiptHandler::sendReceiptSeq(std::string_view terminalID, std::uint64_t receiptSeq) const {
  if (!buz) return;
  auto m = buz->Message(kReceiptSeqSubject);
  m->AddHeader("terminal-id", terminalID);
  m->AddHeader("receipt-seq", std::to_string(receiptSeq));
  m->SetBody({});
  Publish(m);
}

template <class Req, class Resp>
Pipeline<Req, Resp>::Pipeline(const ProcessReceiptHandler& h, const Req& req, std::string metric, AckTag tag)
    : h_(h), req_(req), metric_(std::move(metric)) {
  ip_ = codec::ConverTCPAddr(h.clientTCPAddr).IPString();
  tracePath_ = trace::GenTraceFilePath(ip_, req.TerminalID);
  // A copy, since the acknowledgement takes these bytes over while `tracePath_` is still needed
  // for later reports.
  bus::Bytes path(tracePath_.begin(), tracePath_.end());
  // The two responses hold different acknowledgement types, so the branch that does not fit `Resp`
  // must be discarded at compile time.
  if constexpr (std::is_same_v<Resp, bus::ProcessFileResponse>) {
    bus::AckFile ack;
    ack.Status = 2;
    ack.Header = std::move(path);
    // `File` may be null, in which case the tag keeps its default, as it does for `AckTag::Empty`.
    if (tag == AckTag::Copy && req.File) ack.Tag = req.File->Tag;
    resp_.AckFile = std::move(ack);
  } else {
    bus::LegacyFile ack;
    ack.Type = 255;
    ack.Data = std::move(path);
    resp_.AckFile = std::move(ack);
  }
}

template <class Req, class Resp>
void Pipeline<Req, Resp>::Count(const Step& step) const {
  // Such a step has already raised the counter, and a second increment would count one failure
  // twice. The report is still sent.
  if (step.Counted) return;
  // The values must follow the label order declared in `ErrorCount`: receipt_type, fail_type,
  // proto_ver.
  ErrorCount().Inc({metric_, std::string(step.Phrase), std::to_string(static_cast<unsigned>(req_.ProtoVersion))});
}

template <class Req, class Resp>
Resp Pipeline<Req, Resp>::Fail(const Step& step, const errors::Error& err, Fields fields) {
  Count(step);
  // Replaces a "metric" entry passed by the step; `fields` is a by-value parameter, so the
  // caller's map is untouched.
  fields["metric"] = metric_;
  h_.sendToErrorQueueMap(step.Subject, tracePath_, h_.clientTCPAddr, err, fields);
  resp_.Err = FailText(err, step.Phrase);
  // A member is not moved implicitly on return. The move leaves `resp_` spent, so a run must end
  // with a single `Fail` or `Done`.
  return std::move(resp_);
}

template <class Req, class Resp>
Resp Pipeline<Req, Resp>::Fail(const Step& step, const std::vector<errors::Error>& errs, Fields fields) {
  Count(step);
  fields["metric"] = metric_;
  h_.sendToErrorQueueMap2(step.Subject, tracePath_, h_.clientTCPAddr, errs, fields);
  // For the list {nil, A, B} the response carries the text of A, while the report above carries
  // both A and B as headers.
  errors::Error first;
  for (const auto& e : errs) {
    if (!e.IsNil()) {
      first = e;
      break;
    }
  }
  resp_.Err = FailText(first, step.Phrase);
  return std::move(resp_);
}

// These match the `extern template` declarations in the header. The member bodies are visible only
// here, so another request and response pair needs its own line.
template class Pipeline<bus::ProcessFileRequest, bus::ProcessFileResponse>;
template class Pipeline<bus::ProcessLegacyFileRequest, bus::ProcessLegacyFileResponse>;

}  // namespace orvane::processor::frame
