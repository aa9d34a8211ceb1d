// The fiscal-sign validation service: lets an outside party ask whether the fiscal sign printed
// on a receipt is genuine. JSON-RPC 2.0 (jsonrpc.h) on the one route "/rpc/validation", posted
// as "application/json", with the methods "ValidationApi.Check" and "ValidationApi.Ping". The
// operator API and legacy API services both start it when their validation address is set.
//
// `Check` parses the receipt's terminal id, sequence number, 14-digit date-time and hex fiscal
// sign, asks the fiscal-drive state service ("fm.info.state.<terminal id>") for the drive's
// registration state and public key, derives the seed with the key service, recomputes the sign
// and compares. Every refusal is one of the errors below; each call is counted once in
// "validation_api_request_count" under its "error" label ("" for a confirmed sign). The date-time
// digits are the local wall clock that enters the sign, as the drive packed them.
//
// Logs: the arguments at trace level; argument errors at error level with the caller; a
// mismatch at debug level, the computed sign shown only in part ("%x......%02x").
//
// Ownership: the service shares the key service and the bus. Thread safety: `Check` and `Ping`
// keep no state and may run on any number of threads at once; the key service and the bus
// must allow that.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "orvane/api/validator/jsonrpc.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/httpserver/httpserver.h"
#include "orvane/common/lib/secret/key_service.h"

namespace orvane::api::validator {

namespace errors = ::orvane::common::lib::errors;
namespace pubsub = ::orvane::bus::pubsub;
namespace secret = ::orvane::common::lib::secret;

// The route and the method names.
inline constexpr std::string_view kRoute = "/rpc/validation";
inline constexpr std::string_view kCheckMethod = "ValidationApi.Check";
inline constexpr std::string_view kPingMethod = "ValidationApi.Ping";
// How long `Check` waits for the drive state, unless told otherwise.
inline constexpr std::chrono::milliseconds kMessageProcessDeadline = std::chrono::seconds(5);

// The refusals of `Check`.
inline const jsonrpc::Error ErrIllegalTerminalID{-1, "Illegal TerminalID"};
inline const jsonrpc::Error ErrIllegalReceiptSeq{-2, "Illegal ReceiptSeq"};
inline const jsonrpc::Error ErrIllegalDateTime{-3, "Illegal DateTime"};
inline const jsonrpc::Error ErrIllegalFiscalSign{-4, "Illegal FiscalSign"};
inline const jsonrpc::Error ErrTerminalIDNotActive{-6, "TerminalID is not active"};
inline const jsonrpc::Error ErrInvalidFiscalSign{-10, "Invalid FiscalSign"};
inline const jsonrpc::Error ErrTryLater{-100, "Try later"};

// The counter of `Check` calls, label "error"; one family for the whole process, so the API
// and the legacy API services count into the same series.
inline constexpr std::string_view kRequestCountName = "validation_api_request_count";

struct CheckArgs {
  static constexpr std::string_view kKind = "CheckArgs";
  std::string TerminalID;  // 14 characters: two capital letters, twelve digits
  std::string ReceiptSeq;  // unsigned decimal, at most 16 digits of value
  std::string DateTime;    // "20060102150405": the local wall clock the drive signed, any year
  std::string FiscalSign;  // hex, either letter case

  // "TerminalID: %s, ReceiptSeq: %s, DateTime: %s, FiscalSign: %s"
  std::string String() const;
  friend bool operator==(const CheckArgs&, const CheckArgs&) = default;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, CheckArgs>
void Fields(V& v, R& r) {
  v("TerminalID", r.TerminalID);
  v("ReceiptSeq", r.ReceiptSeq);
  v("DateTime", r.DateTime);
  v("FiscalSign", r.FiscalSign);
}

struct CheckReply {
  static constexpr std::string_view kKind = "CheckReply";
  bool Valid = false;
  std::optional<CheckArgs> ReceiptInfo;  // the arguments exactly as received
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, CheckReply>
void Fields(V& v, R& r) {
  v("Valid", r.Valid);
  v("ReceiptInfo", r.ReceiptInfo);
}

struct PingArgs {
  static constexpr std::string_view kKind = "PingArgs";
  std::string Message;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, PingArgs>
void Fields(V& v, R& r) {
  v("Message", r.Message);
}

struct PingReply {
  static constexpr std::string_view kKind = "PingReply";
  std::string Message;  // the server's local time (timetext::LongNow), a blank, the message
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, PingReply>
void Fields(V& v, R& r) {
  v("Message", r.Message);
}

class ValidationApi {
 public:
  // `message_process_deadline`: how long a `Check` waits for the drive state.
  ValidationApi(std::shared_ptr<secret::KeyService> key, std::shared_ptr<pubsub::Bus> buz,
                std::chrono::milliseconds message_process_deadline = kMessageProcessDeadline);

  // `caller`: the HTTP peer's address, passed on as "client-tcp-addr" and logged.
  std::expected<CheckReply, jsonrpc::Error> Check(const CheckArgs& args, std::string_view caller) const;
  PingReply Ping(const PingArgs& args, std::string_view caller) const;

  // The JSON-RPC service with both methods.
  jsonrpc::Server RPC(std::shared_ptr<const ValidationApi> self) const;

 private:
  std::shared_ptr<secret::KeyService> key_;
  std::shared_ptr<pubsub::Bus> buz_;
  std::chrono::milliseconds messageProcessDeadline_;
};

// An HTTP server on `address` ("host:port"; port 0 picks one) serving `api` on kRoute, each
// call on a worker thread of its own (up to 16 at once).
errors::Result<std::unique_ptr<::orvane::common::lib::httpserver::Server>> Listen(std::string_view address,
                                                                                  std::shared_ptr<ValidationApi> api);

// What the owning service's Run does when its validation address is set: on a thread of its
// own, logs at info level "starting validation api: %v" and serves a ValidationApi on
// `address`; when serving fails it logs at warn level "failed to serve http validation api:
// %v" and the thread ends. The caller goes on either way.
void StartValidation(std::string address, std::shared_ptr<secret::KeyService> key, std::shared_ptr<pubsub::Bus> buz,
                     std::chrono::milliseconds message_process_deadline = kMessageProcessDeadline);

}  // namespace orvane::api::validator
