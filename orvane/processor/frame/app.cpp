/*
 * Serves one processor service on the bus, from checked wiring to one reply per request. Run
 * subscribes a callback per subject; Callback chooses the file or legacy record type from the
 * service table and hands over to Serve, which decodes, calls the entry point and encodes. The
 * reply pointer also carries control back: null means sendResponse has already answered, otherwise
 * Callback sends it. The callbacks share one const copy of the App, so they need no lock of their
 * own here.
 */
#include "orvane/processor/frame/app.h"

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::processor::frame {

namespace logger = ::orvane::common::lib::logger;

namespace {

// Defined at program start, before any service runs.
[[maybe_unused]] metrics::Family& kDuration = metrics::MethodDuration();

// Both kinds come back as a ProcessReceiptHandler, so entry points take one handler type whatever
// the service.
ProcessReceiptHandler MakeHandler(Service s, std::string clientAddr, std::shared_ptr<pubsub::Bus> buz) {
  if (ServiceOf(s).Constructor == Constructor::ProcessZReportHandler) {
    return NewProcessZReportHandler(std::move(clientAddr), std::move(buz));
  }
  return NewProcessReceiptHandler(std::move(clientAddr), std::move(buz));
}

// Observes the time since `start` on every way out of a callback.
class Observe {
 public:
  // Keeps a reference to the clock and a view of the method, so both must outlive the object.
  // start_ is declared last because Now() reads clock_, which must be set first.
  Observe(const frame::Clock& clock, std::string_view method)
      : clock_(clock), method_(method), start_(Now()) {}
  ~Observe() { metrics::MethodDuration().ObserveDuration({std::string(method_)}, Now() - start_); }
  Observe(const Observe&) = delete;
  Observe& operator=(const Observe&) = delete;

 private:
  std::chrono::steady_clock::time_point Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  const frame::Clock& clock_;
  std::string_view method_;
  std::chrono::steady_clock::time_point start_;
};

// Decodes the request, calls the entry point and encodes its response.
template <class Req, class Entry>
void Serve(const App& app, const SubjectRow& row, const Entry& entry, const pubsub::MessagePtr& m,
           pubsub::MessagePtr& reply) {
  auto req = bus::Unmarshal<Req>(m->GetBody());
  if (!req) {
    logger::Warnf("failed to unmarshal data: %v", req.error());
    app.sendResponse(m, req.error());
    // Null tells Callback that the answer is already out; left set, the request would get a second
    // reply.
    reply = nullptr;
    return;
  }
  const ProcessReceiptHandler h = MakeHandler(row.Service, m->GetHeader("client-tcp-addr"), app.Buz);
  const auto resp = entry(h, *req);
  errors::Error fault = app.EncodeFault ? app.EncodeFault() : errors::Error();
  auto body = fault.IsNil() ? bus::Marshal(resp) : errors::Result<bus::Bytes>(fault);
  if (!body) {
    logger::Warnf("failed to marshal data: %v", body.error());
    // The reply stays non-null and without a body, so Callback sends just this header.
    reply->AddHeader("error", body.error().Text());
    return;
  }
  reply->SetBody(std::move(*body));
}

}  // namespace

void App::sendResponse(const pubsub::MessagePtr& m, const errors::Error& err) const {
  auto reply = Buz->Message("");
  reply->AddHeader("error", err.Text());
  if (auto r = m->Respond(reply); !r) logger::Warnf("failed to reply to nats: %v", r.error());
}

void App::Callback(const SubjectRow& row, const pubsub::MessagePtr& m) const {
  // Declared first and so destroyed last: the time covers the reply as well, and is observed only
  // after it.
  Observe observe(Clock, row.Method);
  logger::Tracef("request id: %v", m->GetHeader("id"));
  auto reply = Buz->Message("");
  const FileEntry* file = Entries ? Entries->File(row.Subject) : nullptr;
  const LegacyEntry* legacy = Entries ? Entries->Legacy(row.Subject) : nullptr;
  if (ServiceOf(row.Service).Records == Records::File && file != nullptr) {
    Serve<bus::ProcessFileRequest>(*this, row, *file, m, reply);
  } else if (ServiceOf(row.Service).Records == Records::Legacy && legacy != nullptr) {
    Serve<bus::ProcessLegacyFileRequest>(*this, row, *legacy, m, reply);
  } else {
    // Not reached from Run, which refuses a service with an unbound subject.
    reply->AddHeader("error", "no entry point for subject " + std::string(row.Subject));
  }
  if (!reply) return;  // answered by sendResponse
  if (auto r = m->Respond(reply); !r) logger::Warnf("failed to reply to nats: %v", r.error());
}

errors::Result<void> App::Run() {
  if (!Buz) return errors::Errorf("service %v: no bus", Name(Service));
  if (!Entries) return errors::Errorf("service %v: no entry points", Name(Service));
  // Returns the error before anything is handed to the runner.
  TRY(Entries->Complete(Service));
  // The callbacks keep their own copy, so none depends on this record after Run.
  auto self = std::make_shared<const App>(*this);
  ::orvane::bus::runner::Service own;
  own.AlwaysPing = ServiceOf(Service).AlwaysPing;
  own.Subscribe = [self](pubsub::SubscribtionInfo& info) {
    for (const SubjectRow& row : SubjectsOf(self->Service)) {
      // The row is captured by reference, so the table behind SubjectsOf must outlive the
      // subscriptions; self keeps the App copy alive.
      info.AddSubscription(row.Subject, [self, &row](const pubsub::MessagePtr& m) { self->Callback(row, m); });
    }
  };
  ::orvane::bus::runner::Run(*self, own);
  return {};
}

}  // namespace orvane::processor::frame
