/*
 * Turns a failure into the record that goes out as a JSON answer. An error record is followed link
 * by link through its chain by `ParseDetails`, which logs and copies each one, while a bare reason
 * gives a single record. `KindName` derives the kind text from the C++ run-time type, so renaming
 * a class or its innermost namespace changes the answers. `ToJSON` then writes the filled parts in
 * a fixed order and nests the rest of the chain.
 */
#include "quorvel/dto/error_message.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "orvane/common/lib/logger/logger.h"
#include "quorvel/dto/json.h"

namespace quorvel::dto {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;

namespace {

// Removes "<...>" groups (template arguments) with nesting.
std::string StripTemplateArgs(std::string_view s) {
  // Text is kept only at depth 0, so "a::B<c::D<int>>::E" becomes "a::B::E". A '>' without an open
  // '<' is kept.
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (depth == 0) out.push_back(c);
  }
  return out;
}

// Writes the call log of `info` on standard output at trace level and above.
void PrintCallLog(const errors::ErrorInfo& info) {
  logger::Error(info.Error());
  // The reason is already logged here, so the level decides only about the call log.
  if (logger::GetLevel() < logger::TraceLevel) return;
  std::vector<std::string> lines;
  for (const auto& e : info.CallLog) {
    if (e.At.empty()) continue;
    lines.push_back(format::Sprintf("%v(): %v\n\t%v", e.Function, e.Message, e.At));
  }
  if (lines.empty()) return;
  std::string out = "Call Log:\n";
  // Entries are stored oldest first, so walking backwards puts the outermost wrap on top.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Fills `m` from the record `info`: root reason, kind, call log and the rest of the chain.
void ParseDetails(const errors::ErrorInfo& info, ErrorMessage& m) {
  m.Err = info.Reason;
  PrintCallLog(info);
  m.Type = KindName(info.Reason);
  for (const auto& e : info.CallLog) {
    CallLog line;
    if (!e.Function.empty()) line.Function = e.Function;
    if (!e.At.empty()) line.At = e.At;
    line.Message = e.Message;
    m.CallLog.push_back(std::move(line));
  }
  // `ParseDetails` never sets `Reason`, so it has to be filled here before the recursion, which
  // goes one level deeper per link.
  if (info.Next) {
    m.Next = std::make_shared<ErrorMessage>();
    m.Next->Reason = info.Next->Error();
    ParseDetails(*info.Next, *m.Next);
  }
}

}  // namespace

std::string KindName(const errors::Cause& err) {
  // `typeid` on a reference to a polymorphic object gives the dynamic type, so the concrete class
  // is named and not `Cause`.
  const char* mangled = typeid(err).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // If demangling fails, the mangled name is used. The text is copied before the buffer is freed,
  // and freeing null does nothing.
  std::string full = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  full = StripTemplateArgs(full);
  // Demanglers spell the unnamed namespace differently. It must go before the search below, or it
  // would be taken as the last namespace.
  for (std::string_view anon : {"(anonymous namespace)::", "{anonymous}::"}) {
    for (std::size_t p; (p = full.find(anon)) != std::string::npos;) full.erase(p, anon.size());
  }
  const std::size_t last = full.rfind("::");
  if (last == std::string::npos) return std::string("*").append(full);
  // For "quorvel::dto::NumError", `last` is 12, `prev` is 7 and `begin` is 9, which gives
  // "*dto.NumError". With one namespace `begin` stays 0. The test for `last == 0` keeps `last - 1`
  // from wrapping round.
  const std::size_t prev = last == 0 ? std::string::npos : full.rfind("::", last - 1);
  const std::size_t begin = prev == std::string::npos ? 0 : prev + 2;
  // Appended piece by piece: g++ 12 misreads the insert at 0 of "*" + text as an overlapping copy.
  return std::string("*").append(full, begin, last - begin).append(".").append(full, last + 2);
}

std::string KindName(const errors::CausePtr& err) { return err ? KindName(*err) : std::string(); }

ErrorMessage NewErrorMessage(const errors::Error& err) {
  ErrorMessage m;
  // A nil error gives an empty record, written as {}, and logs nothing.
  if (err.IsNil()) return m;
  m.Reason = err.Text();
  ParseDetails(*err.Info(), m);
  return m;
}

ErrorMessage NewErrorMessage(const errors::CausePtr& err) {
  // The cast of a null pointer gives null, so null reaches the check below. The calls recurse, so
  // an `HTTPError` held in `InternalCause` is unwrapped in turn.
  if (auto http = std::dynamic_pointer_cast<const HTTPError>(err)) {
    if (!http->Internal.IsNil()) return NewErrorMessage(http->Internal);
    if (http->InternalCause) return NewErrorMessage(http->InternalCause);
  }
  ErrorMessage m;
  if (!err) return m;
  m.Reason = err->Text();
  logger::Error(m.Reason);
  m.Type = KindName(err);
  m.Err = err;
  return m;
}

nlohmann::ordered_json ErrorMessage::ToJSON() const {
  auto j = nlohmann::ordered_json::object();
  if (!Reason.empty()) j["Reason"] = Reason;
  if (!Type.empty()) j["Type"] = Type;
  if (!CallLog.empty()) {
    auto lines = nlohmann::ordered_json::array();
    for (const auto& l : CallLog) {
      auto o = nlohmann::ordered_json::object();
      if (l.Function) o["Function"] = *l.Function;
      if (l.At) o["At"] = *l.At;
      if (!l.Message.empty()) o["Message"] = l.Message;
      lines.push_back(std::move(o));
    }
    j["CallLog"] = std::move(lines);
  }
  if (Next) j["Next"] = Next->ToJSON();
  return j;
}

std::string ErrorMessage::MarshalJSON() const { return DumpJSON(ToJSON()); }

std::string HTTPError::Text() const {
  std::string inner = !Internal.IsNil() ? Internal.Text() : InternalCause ? InternalCause->Text() : "";
  std::string s = format::Sprintf("code=%d, message=%v", Code, Message);
  // Presence is tested rather than the text, so a carried failure with an empty text still adds ",
  // internal=".
  if (!Internal.IsNil() || InternalCause) s += ", internal=" + inner;
  return s;
}

std::optional<std::string> TerminalIDString(const std::optional<::orvane::common::lib::codec::TerminalID>& id) {
  if (!id) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto b = id->Bytes();
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i < 2) {
      out.push_back(static_cast<char>(b[i]));
    } else {
      // High half first: 0x9a gives "9a".
      out.push_back(kHex[b[i] >> 4]);
      out.push_back(kHex[b[i] & 15]);
    }
  }
  return out;
}

}  // namespace quorvel::dto
