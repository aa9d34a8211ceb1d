// The one error record of the system and the helpers that make, extend and compare it.
//
// An `ErrorInfo` holds the root reason of a failure (its text is the text of the whole record),
// the call log of the sites it passed through with their context messages (oldest first) and,
// only after `Merge`, the next record of a chain. Records are handled by reference through the
// handle `Error`; adding context changes the record in place, so a record belongs to the one
// call chain that carries it and is never shared between threads while context is added.
//
// Every operation that can fail returns `Result<T>` (= std::expected<T, Error>). An `Error`
// converts implicitly into any `Result<T>` holding it as the error, so
//
//   if (bad) return errors::Errorf("bad terminal id value %x", errors::Limit(b));
//   auto v = TRY(ReadHeader(in));                              // propagate as is
//   auto h = TRY(ReadHeader(in), "reading header of %v", name); // propagate with context
//
// Sentinel reasons are factories made once per package with `ErrorMessage`; each call yields a
// fresh record sharing the factory's root reason, recognised with `Is`.
//
// Thread safety: records carry no lock (see above); factories are immutable and shareable.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::errors {

// A root reason: any failure with a text. Foreign failures (system calls, libraries, card
// status words) are kinds derived from it; `As` finds them by kind.
class Cause {
 public:
  virtual ~Cause() = default;
  virtual std::string Text() const = 0;
  // The failure this one wraps, if any (searched by `As`).
  virtual std::shared_ptr<const Cause> Unwrap() const { return nullptr; }
};
using CausePtr = std::shared_ptr<const Cause>;

// A plain reason with a fixed text.
class PlainCause : public Cause {
 public:
  explicit PlainCause(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Makes a plain reason with the given text.
CausePtr NewCause(std::string text);

// One entry of a record's call log.
struct CallLog {
  std::string Function;  // module/package path, a dot, the function ("orvane/common/lib/tlv.Decode")
  std::string At;        // base file name, a colon, the line ("tlv.cpp:42")
  std::string Message;   // the context message given at that site
};

class Error;

struct ErrorInfo {
  CausePtr Reason;
  std::vector<::orvane::common::lib::errors::CallLog> CallLog;
  std::shared_ptr<ErrorInfo> Next;

  // The reason's text only.
  std::string Error() const { return Reason ? Reason->Text() : std::string(); }
};

// A format string together with the site it was written at.
struct Site {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Site(const S& f, std::source_location loc = std::source_location::current())  // NOLINT
      : format(f), location(loc) {}
  std::string_view format;
  std::source_location location;
};

// Reference to an error record; empty (absent) when default-constructed.
class Error {
 public:
  Error() = default;
  // A new record: reason = a plain error with `message`, one call-log entry at the caller.
  Error(std::string_view message, std::source_location loc = std::source_location::current());  // NOLINT
  explicit Error(std::shared_ptr<ErrorInfo> info) : info_(std::move(info)) {}

  bool IsNil() const { return info_ == nullptr; }
  // The reason text ("" for an absent record).
  std::string Text() const { return info_ ? info_->Error() : std::string(); }
  const CausePtr& Reason() const;
  ErrorInfo* Info() const { return info_.get(); }
  ErrorInfo* operator->() const { return info_.get(); }
  const std::shared_ptr<ErrorInfo>& Shared() const { return info_; }

  // %s %v: the reason text; %q: quoted; %+v: the detailed form; other verbs print nothing.
  void Format(format::State& st, char verb) const;

  // Any Result<T> can be made from an error.
  template <class T>
  operator std::expected<T, Error>() const& {  // NOLINT
    return std::expected<T, Error>(std::unexpect, *this);
  }
  template <class T>
  operator std::expected<T, Error>() && {  // NOLINT
    return std::expected<T, Error>(std::unexpect, std::move(*this));
  }
  operator std::unexpected<Error>() const& { return std::unexpected<Error>(*this); }  // NOLINT

 private:
  std::shared_ptr<ErrorInfo> info_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Converts a source location into a call-log entry with the given message.
::orvane::common::lib::errors::CallLog MakeCallLog(const std::source_location& loc, std::string message);
// The qualified Function text of a compiler-made function name ("a::b::C::F(int)" -> "a/b.C.F").
std::string QualifiedFunction(std::string_view pretty);

// A new record with reason = the formatted text and one call-log entry at the caller.
// (A function object, so that argument-dependent lookup never offers it in place of another
// package's Errorf called with an error record among its values.)
struct ErrorfFn {
  template <class... A>
  Error operator()(Site f, const A&... a) const {
    std::string msg = format::Sprintf(f.format, a...);
    auto info = std::make_shared<ErrorInfo>();
    info->Reason = NewCause(msg);
    info->CallLog.push_back(MakeCallLog(f.location, std::move(msg)));
    return Error(std::move(info));
  }
};
inline constexpr ErrorfFn Errorf{};

// Adds a call-log entry at `loc` with the formatted message: to the same record when `err` is a
// record; otherwise a new record whose reason is the plain formatted message.
template <class... A>
Error Errorsfl(const Error& err, std::source_location loc, std::string_view fmt, const A&... a) {
  std::string msg = format::Sprintf(fmt, a...);
  if (!err.IsNil()) {
    err->CallLog.push_back(MakeCallLog(loc, std::move(msg)));
    return err;
  }
  auto info = std::make_shared<ErrorInfo>();
  info->Reason = NewCause(msg);
  info->CallLog.push_back(MakeCallLog(loc, std::move(msg)));
  return Error(std::move(info));
}

// Wraps a foreign reason as the root of a new record with one call-log entry at `loc`.
template <class... A>
Error Errorsfl(CausePtr cause, std::source_location loc, std::string_view fmt, const A&... a) {
  if (!cause) return Errorsfl(Error(), loc, fmt, a...);
  auto info = std::make_shared<ErrorInfo>();
  info->Reason = std::move(cause);
  info->CallLog.push_back(MakeCallLog(loc, format::Sprintf(fmt, a...)));
  return Error(std::move(info));
}

// Adds context at the caller's site (see Errorsfl).
template <class... A>
Error Errorsf(const Error& err, Site f, const A&... a) {
  return Errorsfl(err, f.location, f.format, a...);
}
template <class... A>
Error Errorsf(CausePtr cause, Site f, const A&... a) {
  return Errorsfl(std::move(cause), f.location, f.format, a...);
}

// A sentinel factory: each call yields a fresh record with the shared reason and an empty log.
class ErrorFactory {
 public:
  explicit ErrorFactory(std::string text) : reason_(NewCause(std::move(text))) {}
  Error operator()() const;
  const CausePtr& reason() const { return reason_; }
  std::string Text() const { return reason_->Text(); }

 private:
  CausePtr reason_;
};

// Makes a sentinel factory with a fixed text; call once per package.
ErrorFactory ErrorMessage(std::string text);

// An element of `Merge`: an own record or a foreign reason.
struct AnyError {
  AnyError(Error e) : error(std::move(e)) {}      // NOLINT
  AnyError(CausePtr c) : cause(std::move(c)) {}   // NOLINT
  Error error;
  CausePtr cause;
};

// Chains the list through Next (foreign reasons become new records at the caller's site);
// absent for an empty list.
Error Merge(std::span<const AnyError> list, std::source_location loc = std::source_location::current());
Error Merge(std::initializer_list<AnyError> list, std::source_location loc = std::source_location::current());

// Same root value or equal root text; two absent errors are equal.
bool Is(const Error& err, const Error& target);
bool Is(const Error& err, const ErrorFactory& target);
bool Is(const Error& err, const CausePtr& target);

// Finds a reason of kind T in the root reason and the reasons it wraps.
template <class T>
bool As(const Error& err, std::shared_ptr<const T>& target) {
  if (err.IsNil()) return false;
  for (CausePtr c = err->Reason; c; c = c->Unwrap()) {
    if (auto t = std::dynamic_pointer_cast<const T>(c)) {
      target = std::move(t);
      return true;
    }
  }
  return false;
}

// True for an absent value: a null pointer or an absent error.
template <class T>
bool IsNil(const T& v) {
  if constexpr (std::is_same_v<T, Error>) return v.IsNil();
  else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) return v == nullptr;
  else if constexpr (requires { v.get(); v == nullptr; }) return v == nullptr;
  else return false;
}

// At most the first 8 bytes of a value, for messages.
std::span<const std::uint8_t> Limit(std::span<const std::uint8_t> b);

// The detailed form of a record (what %+v prints without width and precision).
std::string Detailed(const Error& err);

}  // namespace orvane::common::lib::errors

// Propagates the error of a Result-returning expression, optionally adding context at this site
// (a format and its values); otherwise yields the value.
#define TRY(expr, ...)                                                                          \
  ({                                                                                            \
    auto&& orv_try_result_ = (expr);                                                            \
    if (!orv_try_result_.has_value()) {                                                         \
      __VA_OPT__(::orvane::common::lib::errors::Errorsfl(orv_try_result_.error(),               \
                                                         std::source_location::current(),       \
                                                         __VA_ARGS__);)                         \
      return std::unexpected(std::move(orv_try_result_).error());                               \
    }                                                                                           \
    std::move(orv_try_result_).value();                                                         \
  })
