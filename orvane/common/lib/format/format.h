// Printf-style formatting with the verbs every message of the system is written in.
//
// Messages are written once, as format strings with verbs such as %v, %+v, %x, %X, %d, %s,
// %q, %02x, %04X, %016v, %-20s, %3v and %0.2f, and rendered here with these meanings:
//
//   %v    the value's default text form: integers in decimal, texts as they are, byte
//         sequences as the bracketed decimal list "[1 2 3]", booleans true/false, floats in
//         their shortest form, errors as their text (%+v: their detailed form)
//   %d    decimal; %x / %X lower / upper-case hex (of integers, and of every byte of a
//         text or byte sequence; "% x" separates bytes by blanks, "%#x" adds 0x)
//   %s    text; %q double-quoted text with backslash escapes; %t boolean; %c character
//   %e %f %g  floats; %o %b octal and binary; %% a percent sign
//
// Flags '+', '-', '#', ' ', '0', a width and a precision work as in C, with a width counted
// in characters (UTF-8 code points); '*' takes the width or precision from the next value. A
// width or precision above 1,000,000 (or a '*' value that is no number in that range, or a
// negative precision) prints "%!(BADWIDTH)" or "%!(BADPREC)" and counts as not given; the verb
// still takes its value. A verb that does not fit its value prints
// "%!verb(type=value)", a missing value "%!verb(MISSING)", left-over values
// "%!(EXTRA type=value, ...)".
//
// Own types take part in one of three ways, checked in this order:
//   - a member `void Format(format::State&, char verb) const` renders the value itself;
//   - a member `std::string String() const`, or a free `String(value)` found by argument-
//     dependent lookup (for enumerations), gives the text used by %v %s %q %x %X;
//   - ranges of printable elements print as "[e1 e2 ...]", each element with the verb.
//
// Thread safety: all functions are pure; they may be called from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::common::lib::format {

// The state of one verb being rendered: its flags, width and precision, and the output.
class State {
 public:
  explicit State(std::string& out) : out_(out) {}

  bool plus = false;   // '+'
  bool minus = false;  // '-': pad on the right
  bool sharp = false;  // '#'
  bool space = false;  // ' '
  bool zero = false;   // '0': pad with zeros
  int width = -1;      // -1: none given
  int precision = -1;  // -1: none given
  // Set by the logger: error records print their detailed form under every verb.
  bool detailed_errors = false;

  bool HasWidth() const { return width >= 0; }
  bool HasPrecision() const { return precision >= 0; }

  // Appends raw text, ignoring width and precision.
  void Write(std::string_view s) { out_.append(s); }
  // Appends text padded to the width (blanks, or zeros when allowed and `zero_ok`).
  void Pad(std::string_view s, bool zero_ok = false);

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// Renderers of the built-in kinds; own Format members may call them.
void FormatString(State& st, char verb, std::string_view s);
void FormatBytes(State& st, char verb, std::span<const std::uint8_t> b, const char* type_name);
void FormatSigned(State& st, char verb, std::int64_t v, const char* type_name);
void FormatUnsigned(State& st, char verb, std::uint64_t v, const char* type_name);
void FormatFloat(State& st, char verb, double v, const char* type_name);
void FormatBool(State& st, char verb, bool v);
void FormatNil(State& st, char verb);
// Writes "%!c(type=" ... ")" around the %v form produced by `value`.
void BadVerb(State& st, char verb, const char* type_name, std::string_view value_v);

// Double-quotes a text with backslash escapes, as %q does (invalid UTF-8 bytes as \x..).
std::string Quote(std::string_view s);

namespace detail {

template <class T>
concept HasFormat = requires(const T& t, State& st, char verb) { t.Format(st, verb); };
template <class T>
concept HasStringMember = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasStringFree = requires(const T& t) {
  { String(t) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept ByteRange = std::ranges::contiguous_range<T> &&
                    std::same_as<std::remove_cv_t<std::ranges::range_value_t<T>>, std::uint8_t>;
template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

template <class T>
const char* IntTypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

void StringerVerb(State& st, char verb, std::string_view text, const char* type_name);

}  // namespace detail

// Renders one value under `verb`. Unsupported types fail to compile.
template <class T>
void FormatValue(State& st, char verb, const T& v);

// A type-erased reference to one argument. Only lives for the call it was made for.
class Arg {
 public:
  template <class T>
  Arg(const T& v)  // NOLINT: implicit on purpose
      : ptr_(static_cast<const void*>(std::addressof(v))),
        fn_([](const void* p, State& st, char verb) {
          FormatValue(st, verb, *static_cast<const T*>(p));
        }),
        is_text_(detail::TextLike<T> && !detail::HasFormat<T>) {}

  void Render(State& st, char verb) const { fn_(ptr_, st, verb); }
  // True for texts: print-style joining puts no blank next to them.
  bool is_text() const { return is_text_; }

 private:
  const void* ptr_;
  void (*fn_)(const void*, State&, char);
  bool is_text_;
};

// Formats with the verbs above; `detailed_errors` makes error records print in detailed form.
std::string VFormat(std::string_view format, std::span<const Arg> args, bool detailed_errors = false);
// Print-style joining: blanks only between two neighbouring values that are both not texts.
std::string VPrint(std::span<const Arg> args, bool detailed_errors = false);
// Joins with one blank between every two values.
std::string VPrintln(std::span<const Arg> args, bool detailed_errors = false);

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  const std::array<Arg, sizeof...(A)> args{Arg(a)...};
  return VFormat(format, args);
}
template <class... A>
std::string Sprint(const A&... a) {
  const std::array<Arg, sizeof...(A)> args{Arg(a)...};
  return VPrint(args);
}
template <class... A>
std::string Sprintln(const A&... a) {
  const std::array<Arg, sizeof...(A)> args{Arg(a)...};
  return VPrintln(args);
}

// ---- implementation of FormatValue ----

template <class T>
void FormatValue(State& st, char verb, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (detail::HasFormat<D>) {
    v.Format(st, verb);
  } else if constexpr (detail::HasStringMember<D>) {
    detail::StringerVerb(st, verb, std::string_view(v.String()), "stringer");
  } else if constexpr (std::is_enum_v<D>) {
    if constexpr (detail::HasStringFree<D>) {
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        std::string text(String(v));
        FormatString(st, verb, text);
        return;
      }
    }
    using U = std::underlying_type_t<D>;
    if constexpr (std::is_signed_v<U>) FormatSigned(st, verb, static_cast<std::int64_t>(v), detail::IntTypeName<U>());
    else FormatUnsigned(st, verb, static_cast<std::uint64_t>(v), detail::IntTypeName<U>());
  } else if constexpr (std::is_same_v<D, bool>) {
    FormatBool(st, verb, v);
  } else if constexpr (std::is_same_v<D, char>) {
    FormatSigned(st, verb, static_cast<std::int64_t>(static_cast<unsigned char>(v)), "int32");
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    FormatSigned(st, verb, static_cast<std::int64_t>(v), detail::IntTypeName<D>());
  } else if constexpr (std::is_integral_v<D>) {
    FormatUnsigned(st, verb, static_cast<std::uint64_t>(v), detail::IntTypeName<D>());
  } else if constexpr (std::is_floating_point_v<D>) {
    FormatFloat(st, verb, static_cast<double>(v), sizeof(D) == 4 ? "float32" : "float64");
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    FormatNil(st, verb);
  } else if constexpr (detail::TextLike<D>) {
    FormatString(st, verb, std::string_view(v));
  } else if constexpr (detail::ByteRange<D>) {
    FormatBytes(st, verb, std::span<const std::uint8_t>(std::ranges::data(v), std::ranges::size(v)), "[]uint8");
  } else if constexpr (requires { typename D::element_type; v.get(); }) {  // smart pointers
    if (!v) FormatNil(st, verb);
    else FormatValue(st, verb, *v);
  } else if constexpr (requires { v.has_value(); *v; }) {  // optional
    if (!v.has_value()) FormatNil(st, verb);
    else FormatValue(st, verb, *v);
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) FormatNil(st, verb);
    else FormatValue(st, verb, *v);
  } else if constexpr (std::ranges::input_range<D>) {
    st.Write("[");
    bool first = true;
    for (const auto& e : v) {
      if (!first) st.Write(" ");
      first = false;
      FormatValue(st, verb, e);
    }
    st.Write("]");
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it a Format or String member");
  }
}

}  // namespace orvane::common::lib::format
