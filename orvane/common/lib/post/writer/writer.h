// The operator's JSON writer: the one encoding of every document the operator stores
// (`post2` .. `post20`), driven by the records' field tables (orvane/common/lib/jsonfields:
// `kKind`, `Fields(visitor, record)`, `kOmitEmpty`).
//
// Output of `MarshalIndent`:
//   - keys in field order; a field marked kOmitEmpty is left out when it is 0, false, "", an
//     empty list or an absent optional; other fields are always written, an absent optional
//     as null;
//   - four blanks per nesting level, no line prefix, ": " after a key, no line feed after the
//     last brace; an empty object is "{}", an empty list "[]";
//   - a map of text keys is an object with its entries in key order (byte order), each value
//     in its own form; an empty map is "{}";
//   - integers in decimal; floats in the shortest form that reads back to the same value,
//     plain for magnitudes from 1e-6 up to (not including) 1e21, exponent form outside
//     ("1e+21", "1.5e-7": at least one exponent digit, no leading zero);
//   - texts: `"` and `\` escaped by a backslash, \n \r \t short, other control characters,
//     "<", ">", "&", U+2028 and U+2029 as \u00XX / \u2028 / \u2029 (lower-case hex); every
//     byte that is not part of valid UTF-8 (overlong forms, surrogates and code points above
//     U+10FFFF included) becomes \ufffd, one per byte.
// A NaN or infinite float cannot be written: the result is the error "json: unsupported
// value: NaN" (or "+Inf", "-Inf") and no text.
//
// Thread safety: pure functions.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/jsonfields/jsonfields.h"

namespace orvane::common::lib::post::writer {

namespace errors = ::orvane::common::lib::errors;
namespace jsonfields = ::orvane::common::lib::jsonfields;
using jsonfields::JsonMode;
using jsonfields::kOmitEmpty;

// Appends `s` as a quoted JSON text.
void AppendString(std::string& out, std::string_view s);
// Appends a finite float; false (nothing appended) for NaN and the infinities.
bool AppendFloat(std::string& out, double v);

namespace detail {

template <class T>
struct IsTextMap : std::false_type {};
template <class V>
struct IsTextMap<std::map<std::string, V>> : std::true_type {};

class Writer {
 public:
  template <class T>
  void Value(const T& v) {
    if (!err_.IsNil()) return;
    if constexpr (jsonfields::IsOptional<T>::value) {
      if (v.has_value()) Value(*v);
      else out_ += "null";
    } else if constexpr (jsonfields::IsVector<T>::value) {
      if (v.empty()) {
        out_ += "[]";
        return;
      }
      out_ += '[';
      ++depth_;
      bool first = true;
      for (const auto& e : v) {
        if (!first) out_ += ',';
        first = false;
        Newline();
        Value(e);
      }
      --depth_;
      Newline();
      out_ += ']';
    } else if constexpr (IsTextMap<T>::value) {
      if (v.empty()) {
        out_ += "{}";
        return;
      }
      out_ += '{';
      ++depth_;
      bool first = true;
      for (const auto& [key, e] : v) {
        if (!first) out_ += ',';
        first = false;
        Newline();
        AppendString(out_, key);
        out_ += ": ";
        Value(e);
      }
      --depth_;
      Newline();
      out_ += '}';
    } else if constexpr (jsonfields::detail::Described<T>) {
      const std::size_t open = out_.size();
      out_ += '{';
      ++depth_;
      const bool saved = first_;
      first_ = true;
      Fields(*this, v);
      const bool empty = first_;
      first_ = saved;
      --depth_;
      if (empty) {
        out_.resize(open);
        out_ += "{}";
      } else {
        Newline();
        out_ += '}';
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      AppendString(out_, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!AppendFloat(out_, static_cast<double>(v))) {
        const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
        err_ = errors::Errorf("json: unsupported value: %v", what);
      }
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_signed_v<T>) out_ += std::to_string(static_cast<long long>(v));
      else out_ += std::to_string(static_cast<unsigned long long>(v));
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this member type");
    }
  }

  // The field visitor of the field tables.
  template <class T>
  void operator()(std::string_view name, const T& v, std::string_view /*rules*/ = {},
                  JsonMode mode = JsonMode::kAlways) {
    if (mode == JsonMode::kOmitEmpty && jsonfields::detail::IsEmpty(v)) return;
    if (!first_) out_ += ',';
    first_ = false;
    Newline();
    AppendString(out_, name);
    out_ += ": ";
    Value(v);
  }

  errors::Result<std::string> Finish() && {
    if (!err_.IsNil()) return err_;
    return std::move(out_);
  }

 private:
  void Newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
  }

  std::string out_;
  int depth_ = 0;
  bool first_ = true;
  errors::Error err_;
};

}  // namespace detail

// The indented JSON text of a described record (or of any member type).
template <class T>
errors::Result<std::string> MarshalIndent(const T& v) {
  detail::Writer w;
  w.Value(v);
  return std::move(w).Finish();
}

}  // namespace orvane::common::lib::post::writer
