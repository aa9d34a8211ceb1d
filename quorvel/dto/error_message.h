// `ErrorMessage`: the JSON body of every failed route of the service.
//
// A handler builds it from the error it got with `NewErrorMessage`, appends its own detail line
// with `AddDetails` and hands it to the handler frame, which picks the HTTP status from `Type`,
// `Reason` and `Err` and writes `MarshalJSON()` as the body:
//
//   {"Reason":"no card found","Type":"*errors.PlainCause",
//    "CallLog":[{"Function":"quorvel/terminal.Execute","At":"terminal.cpp:88","Message":"..."},
//               {"Message":"failed to execute command"}],
//    "Next":{...}}
//
// Keys are left out when empty ("Reason", "Type", "CallLog", "Message") or absent
// ("Function", "At", "Next"); `Err` is never written.
//
// Kind names (`Type`) are "*" + the last namespace of the error's C++ kind + "." + its class:
//   *errors.PlainCause            plain reasons, the journal's not-found sentinel included
//   *applet0400.SWError           a card status word refused by the drive
//   *db.SQLiteError               a failure of the journal's SQL engine
//   *valid.ValidationErrors       a failed request validation
//   *jsonfields.UnmarshalTypeError  a JSON value of the wrong type in the request body
//   *jsonfields.SyntaxError         a request body that is not JSON
// and likewise for the kinds other packages define (network, number and hex parse failures).
//
// Records are built per request and belong to it; not synchronised.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/format/format.h"

namespace quorvel::dto {

namespace errors = ::orvane::common::lib::errors;

inline constexpr std::string_view kKindSWError = "*applet0400.SWError";

// One line of an answer's call log.
struct CallLog {
  std::optional<std::string> Function;  // full name of the function of the call site
  std::optional<std::string> At;        // "file.cpp:123"
  std::string Message;
};

struct ErrorMessage {
  std::string Reason;  // the error's text; for an error record the text of its root reason
  std::string Type;    // kind name of the error (of the root reason for an error record)
  std::vector<::quorvel::dto::CallLog> CallLog;  // the record's call sites, then detail lines
  errors::CausePtr Err;                          // the root reason (the error itself when foreign)
  std::shared_ptr<ErrorMessage> Next;            // the next error of the chain

  // Appends one detail line (a call-log line with only a message) and returns this record.
  template <class... A>
  ErrorMessage& AddDetails(std::string_view format, const A&... a) {
    CallLog.push_back({std::nullopt, std::nullopt, ::orvane::common::lib::format::Sprintf(format, a...)});
    return *this;
  }

  // Whether `Err` is the sentinel's reason: the same reason or one of equal text.
  bool Is(const errors::ErrorFactory& sentinel) const {
    return Err != nullptr && (Err == sentinel.reason() || Err->Text() == sentinel.Text());
  }

  // The JSON body.
  nlohmann::ordered_json ToJSON() const;
  std::string MarshalJSON() const;
};

// The answer record of an error record: reason, kind and call log of its root, with the rest
// of its chain in `Next`. Logs each record's reason at error level and, at trace level and
// above, prints each call log on standard output ("Call Log:" then the entries, newest first).
ErrorMessage NewErrorMessage(const errors::Error& err);
// The answer record of a foreign failure (a bare reason): reason, kind name and the failure
// itself, no call log; logs the reason at error level. An `HTTPError` is replaced by the
// failure it carries.
ErrorMessage NewErrorMessage(const errors::CausePtr& err);

// The kind name of a failure (see above); "" for none.
std::string KindName(const errors::CausePtr& err);
std::string KindName(const errors::Cause& err);

// A failure raised by the HTTP layer: a status, a message and the failure it carries (an own
// error record or a foreign reason, or neither).
class HTTPError : public errors::Cause {
 public:
  HTTPError(int code, std::string message) : Code(code), Message(std::move(message)) {}
  // "code=400, message=..." and ", internal=..." when it carries a failure.
  std::string Text() const override;
  errors::CausePtr Unwrap() const override { return !Internal.IsNil() ? Internal.Reason() : InternalCause; }

  int Code;
  std::string Message;
  errors::Error Internal;          // the carried error record, if any
  errors::CausePtr InternalCause;  // or the carried foreign failure
};

// The text form of an optional terminal id: absent for none, else the first two bytes as
// characters and each further byte as two lower-case hex digits ("ZZ000000000000").
std::optional<std::string> TerminalIDString(const std::optional<::orvane::common::lib::codec::TerminalID>& id);

}  // namespace quorvel::dto
