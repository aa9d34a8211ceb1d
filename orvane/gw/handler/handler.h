// What the gateway's connection handlers share: the handler record, the pool of response
// buffers, the three handler metrics, the error-report publisher, the translation of a failed
// bus reply into a close reason, and the "ip.stats" publisher.
//
// The gateway accepts a device connection, reads its first byte (the message format) under the
// read deadline it sets once, and hands the connection to the handler of that format
// (`Message6Handler`, `Message5Handler`, ...). A handler reads the rest of one frame, answers
// it with one frame or none, and returns the close reason that the gateway counts; the gateway
// closes the connection.
//
// Thread safety: every connection runs on a task of its own and all of them use the same
// handler records (read-only once made), the pool and the metrics (safe for concurrent use).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/common/lib/netio/fd_stream.h"

namespace orvane::gw::handler {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace metrics = ::orvane::common::lib::metrics;
namespace netio = ::orvane::common::lib::netio;
namespace pubsub = ::orvane::bus::pubsub;

// How long a handler may take to hand its answer to a device that does not read.
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout = std::chrono::seconds(30);

// The record every format's handler has. The gateway makes one per format when it starts and
// never changes it; all connections of that format read it at once.
struct HandlerRecord {
  // The bus of the requests, the error reports and the "ip.stats" messages.
  std::shared_ptr<pubsub::Bus> buz;
  // Timeout of the one bus request a connection makes.
  std::chrono::milliseconds messageProcessDeadline{0};
  // Accept requests from the test terminal id.
  bool AllowTestTerminalID = false;
  // Cap on the TLV length of a request frame of formats 5 and 6 (a frame over it is answered
  // with status 102 before any memory is taken for its value); 0 or less: the length field's
  // own limit of 2,097,151 bytes. Formats 3 and 4: cap on the sum of a message's record sizes
  // (a message over it is unreadable, before any memory is taken for its data); 0 or less: the
  // layout's own limit of 16,711,425 bytes.
  int maxMessageSize = 0;
  // The write deadline of the answer, counted from the moment it is written.
  std::chrono::milliseconds writeTimeout = kDefaultWriteTimeout;
  // Asked with the connection's descriptor once its request has been read whole and screened,
  // right before it is sent on the bus. False: the gateway is stopping and takes no more
  // requests on; the request is dropped unsent (nothing of it is stored) and the connection
  // ends as when the bus cannot take it: nothing written, "<format>-request-send-error",
  // "failed to send request", warn "failed to send <format> request from %v: %v" with
  // ErrGatewayStopping. Empty: every request is sent on.
  std::function<bool(int fd)> admit;
};

// The request was read whole, but the gateway is stopping and sends no more requests on.
inline const errors::ErrorFactory ErrGatewayStopping = errors::ErrorMessage("gateway is stopping");

// Whether the request of `conn` may still be sent on (HandlerRecord::admit); the error when not.
errors::Error Admit(const HandlerRecord& h, const netio::FdStream& conn);

// ---- buffers ----

// A process-wide store of growable byte buffers for assembling answers, so that a busy gateway
// does not make new ones for every connection. A buffer keeps its capacity when it goes back,
// unless that capacity is above the pool's limit (then it is dropped, so one large answer does
// not keep its memory for the life of the process); at most `max_idle` buffers wait in it.
class BufferPool {
 public:
  BufferPool(std::size_t max_capacity, std::size_t max_idle) : max_capacity_(max_capacity), max_idle_(max_idle) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer taken from the pool, given back when the lease ends (also on failure paths).
  class Lease {
   public:
    Lease(BufferPool* pool, std::unique_ptr<codec::BufferWriter> buf) : pool_(pool), buf_(std::move(buf)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (buf_) pool_->Put(std::move(buf_));
    }
    codec::BufferWriter& operator*() const { return *buf_; }
    codec::BufferWriter* operator->() const { return buf_.get(); }

   private:
    BufferPool* pool_;
    std::unique_ptr<codec::BufferWriter> buf_;
  };

  // An empty buffer (length 0), fresh or reused; it belongs to the caller's task until the
  // lease ends.
  Lease Get();
  // Buffers waiting to be reused.
  std::size_t Idle() const;

 private:
  void Put(std::unique_ptr<codec::BufferWriter> buf);

  const std::size_t max_capacity_;
  const std::size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<codec::BufferWriter>> idle_;
};

// The handlers' pool: buffers of up to 256 KiB are kept, at most 64 of them.
BufferPool& Buffers();

// ---- metrics ----

// "method_process_duration_seconds", label "method" (shared with every operator service).
metrics::Family& MethodProcessDuration();
// "message_read_duration_seconds", no label.
metrics::Family& MessageReadDuration();
// "read_message_error_count", label "error".
metrics::Family& ReadMessageErrorCount();

// ---- connections ----

// The addresses of a device connection.
struct Peer {
  // host:port of the remote end; "" when the remote address is not a TCP address.
  std::string Addr;
  // The IP of the remote end without port; "" when the remote address is not a TCP address.
  std::string IP;
};
Peer PeerOf(const netio::FdStream& conn);

// ---- bus messages ----

// Publishes one error report on `subject`: header "client-tcp-addr" `client_addr`, the body,
// and, when `err` is set, header "error" with its text (the root reason). A failed send is
// logged at debug level and goes no further.
void sendToErrorQueue(pubsub::Bus& bus, std::string_view subject, std::string_view client_addr,
                      const errors::Error& err, std::vector<std::uint8_t> body);

// Publishes "ip.stats" with "ip-addr" `ip`, "closed-by" `closed_by` and the extra headers, in
// this order, with no body; a failed send is ignored.
void PublishIPStats(pubsub::Bus& bus, std::string_view ip, std::string_view closed_by,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {});
// The same with one extra header whose value is taken over, not copied (it may be as long as a
// frame).
void PublishIPStats(pubsub::Bus& bus, std::string_view ip, std::string_view closed_by, std::string_view key,
                    std::string&& value);

// The close reason and the metric label of a bus reply whose "error" header is `err`'s text:
// `prefix` + "reject" and "rejected to process request" when the text contains
// " is locked, reason code" (with its leading blank), else `prefix` + "error" and `label`.
std::pair<std::string, std::string> translateErrorMessage(const errors::Error& err, std::string_view prefix,
                                                          std::string_view label);

}  // namespace orvane::gw::handler
