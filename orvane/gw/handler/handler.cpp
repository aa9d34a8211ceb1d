/*
 * Lends answer buffers to connection tasks, creates the metric families once, and reports errors
 * and closed connections on the bus. A buffer travels from Get into a lease, whose destructor
 * passes it to Put, and Put decides whether it waits for reuse or is freed. The idle list is the
 * shared mutable state here and is touched only under its mutex. Each metric accessor registers
 * its family on first call, and references at namespace scope make that call during program start.
 */
#include "orvane/gw/handler/handler.h"

#include "orvane/bus/bus/ipstats.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/net.h"

namespace orvane::gw::handler {

namespace logger = ::orvane::common::lib::logger;

namespace {

// A family of the default registry; should the name be taken there by another definition, one
// of a private registry, counted but not exported.
metrics::Family& Define(errors::Result<metrics::Family*> registered,
                        errors::Result<metrics::Family*> (*fallback)(metrics::Registry&)) {
  if (registered) return **registered;
  // One private registry serves every definition that lost its name, and it is never deleted, so
  // returned references stay valid during static destruction too.
  static metrics::Registry* unexported = new metrics::Registry;  // lives for the process
  auto f = fallback(*unexported);
  if (!f) std::abort();  // a fresh registry: the definition cannot conflict
  return **f;
}

// The registry is a parameter so that Define can repeat the same definition on its private
// registry.
errors::Result<metrics::Family*> ReadDuration(metrics::Registry& r) {
  return r.Histogram("message_read_duration_seconds", "Message read duration seconds", {}, metrics::DurationBuckets());
}

errors::Result<metrics::Family*> ErrorCount(metrics::Registry& r) {
  return r.Counter("read_message_error_count", "Read message error count", {"error"});
}

// Made and registered when the program starts.
[[maybe_unused]] metrics::Family& kMethodProcessDuration = MethodProcessDuration();
[[maybe_unused]] metrics::Family& kMessageReadDuration = MessageReadDuration();
[[maybe_unused]] metrics::Family& kReadMessageErrorCount = ReadMessageErrorCount();

}  // namespace

BufferPool::Lease BufferPool::Get() {
  std::unique_ptr<codec::BufferWriter> buf;
  {
    // The lock covers only the list, so a new buffer is allocated without holding up other tasks.
    std::lock_guard g(mu_);
    if (!idle_.empty()) {
      buf = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!buf) buf = std::make_unique<codec::BufferWriter>();
  buf->Bytes.clear();
  return Lease(this, std::move(buf));
}

void BufferPool::Put(std::unique_ptr<codec::BufferWriter> buf) {
  // Capacity is tested, not length: with a 256 KiB limit, a buffer grown to 300 KiB is freed even
  // if its last answer took 10 bytes.
  if (buf->Bytes.capacity() > max_capacity_) return;
  buf->Bytes.clear();
  std::lock_guard g(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(buf));
}

std::size_t BufferPool::Idle() const {
  std::lock_guard g(mu_);
  return idle_.size();
}

BufferPool& Buffers() {
  static BufferPool* pool = new BufferPool(256 * 1024, 64);  // used by connection tasks until the end
  return *pool;
}

metrics::Family& MethodProcessDuration() { return metrics::MethodDuration(); }

metrics::Family& MessageReadDuration() {
  // The static initialiser runs once, so later calls do not try to register the name again.
  static metrics::Family& f = Define(ReadDuration(metrics::Registry::Default()), ReadDuration);
  return f;
}

metrics::Family& ReadMessageErrorCount() {
  static metrics::Family& f = Define(ErrorCount(metrics::Registry::Default()), ErrorCount);
  return f;
}

errors::Error Admit(const HandlerRecord& h, const netio::FdStream& conn) {
  // An empty admit is tested first, because calling an empty std::function throws.
  if (!h.admit || h.admit(conn.fd())) return errors::Error();
  return ErrGatewayStopping();
}

Peer PeerOf(const netio::FdStream& conn) {
  Peer p;
  p.Addr = netio::RemoteAddr(conn.fd());
  std::string port;
  // A failed split clears IP, whatever was written to it, but keeps Addr for the logs.
  if (!p.Addr.empty() && !netio::SplitHostPort(p.Addr, p.IP, port)) p.IP.clear();
  return p;
}

void sendToErrorQueue(pubsub::Bus& bus, std::string_view subject, std::string_view client_addr,
                      const errors::Error& err, std::vector<std::uint8_t> body) {
  auto m = bus.Message(subject);
  m->AddHeader("client-tcp-addr", client_addr);
  m->SetBody(std::move(body));
  // Without an error the header is absent rather than empty.
  if (!err.IsNil()) m->AddHeader("error", err.Text());
  if (auto r = m->Send(); !r) logger::Debugf("failed to publish error message to nats: %v", r.error());
}

void PublishIPStats(pubsub::Bus& bus, std::string_view ip, std::string_view closed_by,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> extra) {
  namespace records = ::orvane::bus::bus;
  std::vector<records::IPStatsHeader> headers{{"ip-addr", ip}, {"closed-by", closed_by}};
  for (const auto& [k, v] : extra) headers.push_back({k, v});
  records::PublishIPStats(bus, headers);
}

void PublishIPStats(pubsub::Bus& bus, std::string_view ip, std::string_view closed_by, std::string_view key,
                    std::string&& value) {
  namespace records = ::orvane::bus::bus;
  // The long value stays out of this array and is moved on separately.
  const records::IPStatsHeader headers[] = {{"ip-addr", ip}, {"closed-by", closed_by}};
  records::PublishIPStats(bus, headers, key, std::move(value));
}

std::pair<std::string, std::string> translateErrorMessage(const errors::Error& err, std::string_view prefix,
                                                          std::string_view label) {
  // The match is case-sensitive and may sit anywhere in the text. With prefix
  // "message6-request-process-", a locked text gives "message6-request-process-reject", and the
  // caller's label is then ignored.
  if (err.Text().find(" is locked, reason code") != std::string::npos) {
    return {std::string(prefix) + "reject", "rejected to process request"};
  }
  return {std::string(prefix) + "error", std::string(label)};
}

}  // namespace orvane::gw::handler
