/*
 * Checks whether the fiscal sign on a receipt matches the one computed for its drive, and serves
 * that check and a ping over JSON-RPC. A check parses the four text fields, asks for the drive's
 * state over the bus, derives a seed from the key data in that state, recomputes the sign and
 * compares. The first failure ends the check with one metric label and one error.
 * `StartValidation` builds the API object and runs its HTTP server on a background thread; the
 * handlers share ownership of that object.
 */
#include "orvane/api/validator/validator.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <span>
#include <thread>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/bus/reqrep.h"
#include "orvane/bus/bus/subjects.h"
#include "orvane/bus/pubsub/subscription.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace orvane::api::validator {

namespace bcd = ::orvane::common::lib::bcd;
namespace bus = ::orvane::bus::bus;
namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace httpserver = ::orvane::common::lib::httpserver;
namespace logger = ::orvane::common::lib::logger;
namespace metrics = ::orvane::common::lib::metrics;
namespace timetext = ::orvane::common::lib::receipt::timetext;

namespace {

// Registered at program start, so the family is exported before the first call. A definition
// that clashes with another of the same name is left out: the calls then go uncounted.
metrics::Family* const requestCount = [] {
  auto f = metrics::Registry::Default().Counter(kRequestCountName, "Validation api request count", {"error"});
  return f ? *f : nullptr;
}();

void Count(const char* label) {
  if (requestCount != nullptr) requestCount->Inc({label});
}

// The largest receipt number a BCD8 holds.
constexpr std::uint64_t kMaxReceiptSeq = 9999999999999999ULL;

bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Leading zeros are accepted and vanish: "0042" gives 42. Twenty nines overflow 64 bits and fail
// in from_chars; "10000000000000000" parses but exceeds the BCD8 limit.
std::optional<std::uint64_t> ParseReceiptSeq(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v > kMaxReceiptSeq) return std::nullopt;
  return v;
}

// "20060102150405" read as the local wall clock: any four-digit year, so kept in whole seconds
// (the system clock's nanoseconds hold only about 1678..2262).
std::optional<std::chrono::sys_seconds> ParseDateTime(std::string_view s) {
  if (s.size() != 14 || !AllDigits(s)) return std::nullopt;
  auto num = [&](std::size_t off, std::size_t n) {
    int v = 0;
    for (std::size_t i = off; i < off + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), se = num(12, 2);
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // The calendar check refuses 30 February or month 13; second 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const std::time_t t = bcd::LocalWallTime(y, mo, d, h, mi, se);
  const std::chrono::sys_seconds at{std::chrono::seconds(t)};
  // -1 is also the failure of the conversion: taken only when it is the moment written.
  if (t == -1) {
    std::tm wall{};
    wall.tm_year = y - 1900;
    wall.tm_mon = mo - 1;
    wall.tm_mday = d;
    wall.tm_hour = h;
    wall.tm_min = mi;
    wall.tm_sec = se;
    // On a UTC host "19691231235959" really is -1. Converting back and comparing with the written
    // fields tells that moment from a failure.
    if (bcd::PackTimeLocal(at) != bcd::PackTime(wall)) return std::nullopt;
  }
  return at;
}

}  // namespace

std::string CheckArgs::String() const {
  return format::Sprintf("TerminalID: %s, ReceiptSeq: %s, DateTime: %s, FiscalSign: %s", TerminalID, ReceiptSeq,
                         DateTime, FiscalSign);
}

ValidationApi::ValidationApi(std::shared_ptr<secret::KeyService> key, std::shared_ptr<pubsub::Bus> buz,
                             std::chrono::milliseconds message_process_deadline)
    : key_(std::move(key)), buz_(std::move(buz)), messageProcessDeadline_(message_process_deadline) {}

std::expected<CheckReply, jsonrpc::Error> ValidationApi::Check(const CheckArgs& args, std::string_view caller) const {
  // Ties the count to the error, so each refusal passes through `Count`. Several labels share
  // `ErrTryLater`: the metric tells apart what the caller sees as one error.
  auto refuse = [](const char* label, const jsonrpc::Error& e) {
    Count(label);
    return std::unexpected(e);
  };
  if (logger::GetLevel() > 5) logger::Tracef("Check (%v) from %s", args.String(), caller);

  auto tid = codec::NewTerminalIDFromString(args.TerminalID);
  if (!tid) {
    logger::Errorf("illegal TerminalID from %s", caller);
    return refuse("illegal terminal id value", ErrIllegalTerminalID);
  }
  // A number above 16 digits does not fit the BCD8 the sign is made of: refused as well.
  const auto seq = ParseReceiptSeq(args.ReceiptSeq);
  if (!seq) {
    logger::Errorf("illegal ReceiptSeq from %s", caller);
    return refuse("illegal receipt seq value", ErrIllegalReceiptSeq);
  }
  const bcd::BCD8 seq8 = bcd::NewBCD8fromLong(*seq);
  const auto time = ParseDateTime(args.DateTime);
  if (!time) {
    logger::Errorf("illegal DateTime from %s", caller);
    return refuse("illegal date time value", ErrIllegalDateTime);
  }
  // No length is checked here. Valid hex of the wrong length fails the comparison below as an
  // invalid fiscal sign.
  auto sign = codec::DecodeHex(args.FiscalSign);
  if (!sign) {
    logger::Errorf("illegal FiscalSign from %s", caller);
    return refuse("illegal fiscal sign value", ErrIllegalFiscalSign);
  }

  const bus::CallHeaders headers{
      .ClientAddr = std::string(caller), .ID = pubsub::NewRequestID(), .KeepEmptyAddr = true};
  auto reply = bus::RequestReply(*buz_, ::orvane::bus::bus::ForTerminal(::orvane::bus::bus::kFMInfoState, tid->String()), headers, {},
                                    messageProcessDeadline_);
  // Splits failures by kind for the log and the metric only: an error reply falls to the next
  // branch, and the caller gets `ErrTryLater` from both.
  if (!reply && reply.error().kind != bus::Failure::ErrorReply) {
    logger::Errorf("failed to query fm state of %v", args.TerminalID);
    return refuse("failed to query fm state", ErrTryLater);
  }
  if (!reply) {
    logger::Errorf("failed to get fm state of %v", args.TerminalID);
    return refuse("failed to get fm state", ErrTryLater);
  }
  auto state = bus::Unmarshal<bus::FiscalDriveStateInfo>((*reply)->GetBody());
  if (!state) {
    logger::Errorf("failed to parse fm state of %v", args.TerminalID);
    return refuse("failed to parse fm state", ErrTryLater);
  }
  // Must precede the bit test: -1 has its lowest bit set and would pass as registered.
  if (state->State < 0) return refuse("state unknown", ErrTryLater);
  // Bit 0 marks a registered drive: state 3 goes on, state 2 is refused.
  if ((state->State & 1) == 0) return refuse("state unregistered", ErrTerminalIDNotActive);

  // Nothing is kept between checks: state and seed are obtained anew for each call, so changed key
  // data counts as soon as the state reply shows it.
  auto keys = key_->GenerateDHKey(state->PublicKey, state->ServerKeyID);
  if (!keys) {
    logger::Errorf("error generating seed of %v from %s: %v", args.String(), caller, keys.error());
    return refuse("failed to generate seed", ErrTryLater);
  }
  // Built from the parsed values, not the text, so receipt numbers "42" and "0042" lead to the
  // same sign.
  const codec::FiscalSign want = codec::MakeFiscalSign(keys->Seed, *tid, seq8, *time);
  // Unequal lengths count as unequal too, so a truncated sign is refused even when its bytes match
  // the beginning.
  if (!std::ranges::equal(want.Sign, *sign)) {
    // The computed sign is a secret of the drive: only its ends are shown.
    const std::string masked =
        format::Sprintf("%x......%02x", std::span<const std::uint8_t>(want.Sign.data(), 2), want.Sign[5]);
    logger::Debugf("expected fiscal sign %s but got %x (%v, %v, %v [%v])", masked, std::span<const std::uint8_t>(*sign),
                   tid->String(), *seq, args.DateTime,
                   timetext::Long(*time));
    return refuse("invalid fiscal sign", ErrInvalidFiscalSign);
  }
  // Success goes to the same family as the refusals, so a finished check adds one in total.
  Count("");
  return CheckReply{.Valid = true, .ReceiptInfo = args};
}

// Touches neither the bus nor the key service, so it answers even when those are unavailable.
PingReply ValidationApi::Ping(const PingArgs& args, std::string_view caller) const {
  PingReply r{timetext::LongNow() + " " + args.Message};
  logger::Infof("Ping from %s: %s", caller, args.Message);
  return r;
}

// `self` must be this same object as a shared pointer: the handlers capture it, so the returned
// server keeps the API alive without its creator. Methods are registered here, before the server
// can be serving.
jsonrpc::Server ValidationApi::RPC(std::shared_ptr<const ValidationApi> self) const {
  jsonrpc::Server s;
  s.Register(std::string(kCheckMethod),
             jsonrpc::Bind<CheckArgs, CheckReply>([self](const CheckArgs& a, const httpserver::Request& r) {
               return self->Check(a, r.RemoteAddr);
             }));
  s.Register(std::string(kPingMethod),
             jsonrpc::Bind<PingArgs, PingReply>(
                 [self](const PingArgs& a, const httpserver::Request& r) -> std::expected<PingReply, jsonrpc::Error> {
                   return self->Ping(a, r.RemoteAddr);
                 }));
  return s;
}

errors::Result<std::unique_ptr<httpserver::Server>> Listen(std::string_view address, std::shared_ptr<ValidationApi> api) {
  httpserver::Options o;
  o.Workers = 16;
  o.MaxBodyBytes = 16 << 10;
  auto s = TRY(httpserver::Server::Listen(address, o));
  // Const and shared: the route handler holds the lasting reference, so the method table lives as
  // long as the handler and is no longer changed.
  auto rpc = std::make_shared<const jsonrpc::Server>(api->RPC(api));
  s->Handle("POST", std::string(kRoute), [rpc](const httpserver::Request& r) { return rpc->Serve(r); });
  return s;
}

void StartValidation(std::string address, std::shared_ptr<secret::KeyService> key, std::shared_ptr<pubsub::Bus> buz,
                     std::chrono::milliseconds message_process_deadline) {
  auto api = std::make_shared<ValidationApi>(std::move(key), std::move(buz), message_process_deadline);
  // The thread owns the address and the API object, since it is detached and can outlive this
  // call. The caller gets no word of a failure to listen or serve; it is only logged.
  std::thread([address = std::move(address), api = std::move(api)] {
    logger::Infof("starting validation api: %v", address);
    auto s = Listen(address, api);
    errors::Error err = s ? (*s)->Serve() : s.error();
    if (err.IsNil()) return;
    logger::Warnf("failed to serve http validation api: %v", err);
  }).detach();
}

}  // namespace orvane::api::validator
