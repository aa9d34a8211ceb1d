/*
 * Makes, extends, prints and compares error records. A record starts with a root reason and
 * usually a call-log entry; MakeCallLog builds such entries from a source location, shortening the
 * function name through QualifiedFunction and a process-wide cache. Format and Detailed share
 * WriteDetailed for the long form, while Is looks at the root reason alone, so added context never
 * changes what a record compares equal to. Handles share their record: linking records in Merge is
 * seen by everyone who holds one.
 */
#include "orvane/common/lib/errors/errors.h"

#include <cctype>
#include <mutex>
#include <unordered_map>

namespace orvane::common::lib::errors {

CausePtr NewCause(std::string text) { return std::make_shared<PlainCause>(std::move(text)); }

namespace {

// Removes balanced bracket groups opened by `open` (with nesting) from s.
std::string StripGroups(std::string_view s, char open, char close) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == open) {
      ++depth;
      continue;
    }
    if (c == close && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string QualifiedFunction(std::string_view pretty) {
  std::string s(pretty);
  // Template instantiation notes: "... [with T = int]".
  if (auto w = s.find(" [with "); w != std::string::npos) s.erase(w);
  // Lambdas: "<lambda(int)>" -> "func".
  for (std::size_t p; (p = s.find("<lambda")) != std::string::npos;) {
    std::size_t depth = 0, e = p;
    for (; e < s.size(); ++e) {
      if (s[e] == '<') ++depth;
      else if (s[e] == '>' && --depth == 0) break;
    }
    s.replace(p, e - p + 1, "func");
  }
  // Parameter lists and template arguments go; what stays is "ret ns::ns::Class::Func".
  s = StripGroups(s, '(', ')');
  // Besides shortening the name, this removes blanks inside template arguments, as in
  // "std::expected<int, x::Error>", which would upset the split at blanks below.
  s = StripGroups(s, '<', '>');
  // 13 is the length of "{anonymous}::"; only the first occurrence is removed.
  if (auto ab = s.find("{anonymous}::"); ab != std::string::npos) s.erase(ab, 13);
  // The name is the last blank-separated word that is not a qualifier.
  std::string name;
  {
    std::size_t end = s.size();
    while (true) {
      while (end > 0 && s[end - 1] == ' ') --end;
      std::size_t begin = s.rfind(' ', end == 0 ? 0 : end - 1);
      begin = begin == std::string::npos ? 0 : begin + 1;
      std::string word = s.substr(begin, end - begin);
      // For "void a::F const" the first word from the right is "const", so the search goes on to
      // its left and finds "a::F". With begin at 0 nothing is left to the left, so the word is
      // taken as the name whatever it is.
      if ((word == "const" || word == "noexcept" || word == "&" || word == "&&" || word == "volatile") && begin > 0) {
        end = begin;
        continue;
      }
      name = word;
      break;
    }
  }
  while (!name.empty() && (name[0] == '*' || name[0] == '&')) name.erase(0, 1);
  // Split at "::": lower-case segments before the first upper-case one form the package path.
  std::vector<std::string> parts;
  for (std::size_t b = 0;;) {
    auto e = name.find("::", b);
    parts.push_back(name.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 2;
  }
  std::string out;
  bool in_package = true;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string& p = parts[k];
    // Empty segments come from a leading "::" or from "(anonymous namespace)::" once its brackets
    // are stripped.
    if (p.empty()) continue;
    const bool last = k + 1 == parts.size();
    // The last segment is never part of the path, even in lower case: "orvane::x::helper" gives
    // "orvane/x.helper". Once a capital segment ends the path, all later ones are joined by dots.
    // The cast is needed because isupper is undefined for negative char values.
    if (in_package && !last && !std::isupper(static_cast<unsigned char>(p[0]))) {
      if (!out.empty()) out.push_back('/');
      out += p;
      continue;
    }
    in_package = false;
    if (!out.empty()) out.push_back('.');
    out += p;
  }
  return out;
}

namespace {

// Function names of call sites are static strings: each is converted once per process.
const std::string& CachedFunction(const char* pretty) {
  static std::mutex mu;
  static std::unordered_map<const char*, std::string> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(pretty);
  if (it == cache.end()) it = cache.emplace(pretty, QualifiedFunction(pretty)).first;
  return it->second;
}

}  // namespace

::orvane::common::lib::errors::CallLog MakeCallLog(const std::source_location& loc, std::string message) {
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  std::string at(file);
  at.push_back(':');
  at += std::to_string(loc.line());
  return {CachedFunction(loc.function_name()), std::move(at), std::move(message)};
}

Error::Error(std::string_view message, std::source_location loc) : info_(std::make_shared<ErrorInfo>()) {
  info_->Reason = NewCause(std::string(message));
  info_->CallLog.push_back(MakeCallLog(loc, std::string(message)));
}

const CausePtr& Error::Reason() const {
  // Gives absent records an empty reason to refer to. For a present record the reference points
  // into the record and is valid only while some handle keeps it.
  static const CausePtr kNone;
  return info_ ? info_->Reason : kNone;
}

namespace {

// Width and precision have their own meaning here: width is the number of blanks before the text,
// precision the number after it, 2 if not given. The site printed is that of the first log entry
// that has one, normally the origin of the failure; the messages then follow oldest first, each
// after " < ".
void WriteDetailed(format::State& st, const ErrorInfo& e) {
  if (st.HasWidth()) st.out().append(static_cast<std::size_t>(st.width), ' ');
  st.Write(e.Error());
  for (const auto& entry : e.CallLog) {
    if (!entry.At.empty()) {
      st.Write(" (at func=");
      st.Write(entry.Function);
      st.Write(" file=");
      st.Write(entry.At);
      st.Write(")");
      break;
    }
  }
  if (!e.CallLog.empty()) {
    st.Write(" ");
    for (const auto& entry : e.CallLog) {
      st.Write(" < ");
      st.Write(entry.Message);
    }
  }
  st.out().append(st.HasPrecision() ? static_cast<std::size_t>(st.precision) : 2, ' ');
}

}  // namespace

void Error::Format(format::State& st, char verb) const {
  if (!info_) {
    format::FormatNil(st, verb);
    return;
  }
  // This switch overrides the verb: even one that otherwise prints nothing gets the detailed text.
  // Detailed writes through a State of its own, so it doesn't come back here.
  if (st.detailed_errors) {
    std::string detailed = Detailed(*this);
    format::FormatString(st, verb, detailed);
    return;
  }
  switch (verb) {
    case 's':
      st.Write(info_->Error());
      return;
    case 'v':
      if (st.plus) WriteDetailed(st, *info_);
      else st.Write(info_->Error());
      return;
    case 'q':
      st.Write(format::Quote(info_->Error()));
      return;
    default:
      return;
  }
}

std::string Detailed(const Error& err) {
  if (err.IsNil()) return "<nil>";
  std::string out;
  format::State st(out);
  WriteDetailed(st, *err.Info());
  return out;
}

// No call-log entry is made, so a sentinel carries no site until a caller adds context.
Error ErrorFactory::operator()() const {
  auto info = std::make_shared<ErrorInfo>();
  info->Reason = reason_;
  return Error(std::move(info));
}

ErrorFactory ErrorMessage(std::string text) { return ErrorFactory(std::move(text)); }

// Records are linked, not copied, and a Next that was already set on any but the last is
// overwritten. Absent items are skipped. The items must be distinct records, as a repeated one
// would be linked back into its own chain.
Error Merge(std::span<const AnyError> list, std::source_location loc) {
  Error first;
  Error prev;
  for (const auto& item : list) {
    Error cur = item.error;
    if (cur.IsNil()) {
      if (!item.cause) continue;
      cur = Errorsfl(item.cause, loc, "%v", item.cause->Text());
    }
    if (prev.IsNil()) first = cur;
    else prev->Next = cur.Shared();
    prev = cur;
  }
  return first;
}

Error Merge(std::initializer_list<AnyError> list, std::source_location loc) {
  // Handing loc on keeps the site of the outer caller; the default argument would record this line
  // instead.
  return Merge(std::span<const AnyError>(list.begin(), list.size()), loc);
}

bool Is(const Error& err, const CausePtr& target) {
  const CausePtr& a = err.Reason();
  // Two absent reasons are equal; an absent and a present one are not.
  if (!a || !target) return !a && !target;
  if (a == target) return true;
  // Equal text is enough, so a record made by Errorf("duplicate tag") matches a sentinel of that
  // text, and two sentinels with the same text can't be told apart.
  return a->Text() == target->Text();
}

bool Is(const Error& err, const Error& target) { return Is(err, target.Reason()); }

bool Is(const Error& err, const ErrorFactory& target) { return Is(err, target.reason()); }

// The result is a view into b, which must outlive it.
std::span<const std::uint8_t> Limit(std::span<const std::uint8_t> b) { return b.first(b.size() < 8 ? b.size() : 8); }

}  // namespace orvane::common::lib::errors
