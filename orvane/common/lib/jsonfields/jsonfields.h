// The JSON form of plain records, driven by each record's field table.
//
// A record takes part by having a static `kKind` (its kind name, "Receipt"), optionally a static
// `kPackage` (the package part of its type name in type errors, "dto"), and a function
// `Fields(visitor, record)` found by argument-dependent lookup that calls, for every field in
// declaration order,
//
//   v("Price", r.Price, "required,lte=9999999999999999");        // always written
//   v("Barcode", r.Barcode, "", kOmitEmpty);                      // left out when empty
//
// with the field's JSON key (the field name), the member, its validation rules (read by a
// validator such as quorvel/valid; ignored here) and whether the JSON form leaves it out when empty. The same table thus
// drives writing, reading and validating a record.
//
// Member types: unsigned and signed integers, bool, double, std::string, std::vector of any
// member type, std::optional of any member type (null when absent), and described records.
//
// Writing (`Marshal`): keys in field order; a field marked kOmitEmpty is left out when it is
// 0, false, "", an empty list or an absent optional (a present optional is written even when
// its value is 0); a double with an integral value is written without fraction.
// Reading (`Unmarshal`): unknown keys are ignored; a key matches its field exactly or, failing
// that, ignoring ASCII case; null leaves a plain field unchanged and makes an optional absent;
// a value of the wrong JSON type, a negative, fractional or too large number for an integer
// field is an `UnmarshalTypeError`; text that is not one JSON value is a `SyntaxError`.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/jsonfields/traits.h"

namespace orvane::common::lib::jsonfields {

namespace errors = ::orvane::common::lib::errors;

// How the JSON form treats a field.
enum class JsonMode {
  kAlways,     // always written
  kOmitEmpty,  // left out when empty (see above)
};
inline constexpr JsonMode kOmitEmpty = JsonMode::kOmitEmpty;

// A JSON value that does not fit the field it is read into.
class UnmarshalTypeError : public errors::Cause {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string field)
      : Value(std::move(value)), Type(std::move(type)), Field(std::move(field)) {}
  // "json: cannot unmarshal string into field Receipt.Items[0].Price of type uint64"
  std::string Text() const override {
    return "json: cannot unmarshal " + Value + " into field " + Field + " of type " + Type;
  }
  const std::string Value;  // the JSON value's kind: "string", "number -1", "array", ...
  const std::string Type;   // the field's type: "uint64", "string", "dto.ReceiptItem" (package.kind), ...
  const std::string Field;  // the field's path from the record
};

// Text that is not one well-formed JSON value.
class SyntaxError : public errors::Cause {
 public:
  SyntaxError(std::string message, std::size_t offset) : message_(std::move(message)), Offset(offset) {}
  std::string Text() const override { return message_; }

 private:
  std::string message_;

 public:
  const std::size_t Offset;  // byte offset of the fault in the text
};

// Parses one JSON value (nothing but blanks may follow it).
errors::Result<nlohmann::json> ParseJSON(std::string_view text);
// Dumps a JSON value; invalid UTF-8 in texts is replaced, never refused.
std::string DumpJSON(const nlohmann::ordered_json& j, int indent = -1);

namespace detail {

template <class T>
concept Described = requires { T::kKind; };
template <class T>
concept Packaged = requires { T::kPackage; };

template <class T>
std::string TypeName() {
  if constexpr (IsOptional<T>::value) return TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (Packaged<T>) return std::string(T::kPackage) + "." + std::string(T::kKind);
  else if constexpr (Described<T>) return std::string(T::kKind);
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (Described<T>) return false;
  else return v == T{};
}

template <class T>
nlohmann::ordered_json EncodeValue(const T& v);

struct Encoder {
  nlohmann::ordered_json& out;
  template <class T>
  void operator()(std::string_view name, const T& v, std::string_view /*rules*/ = {},
                  JsonMode mode = JsonMode::kAlways) {
    if (mode == JsonMode::kOmitEmpty && IsEmpty(v)) return;
    out[std::string(name)] = detail::EncodeValue(v);
  }
};

template <class T>
nlohmann::ordered_json EncodeValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v.has_value() ? detail::EncodeValue(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(detail::EncodeValue(e));
    return a;
  } else if constexpr (Described<T>) {
    auto o = nlohmann::ordered_json::object();
    Encoder e{o};
    Fields(e, v);
    return o;
  } else if constexpr (std::is_floating_point_v<T>) {
    // Integral values print without a fraction, as "41", not "41.0".
    if (v == static_cast<double>(static_cast<std::int64_t>(v)) && v > -9e15 && v < 9e15) {
      return static_cast<std::int64_t>(v);
    }
    return static_cast<double>(v);
  } else {
    return v;
  }
}

// The kind of a JSON value as the type error names it.
std::string ValueKind(const nlohmann::json& j);
// The field of `object` named `name`: exactly, else ignoring ASCII case; null when missing.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view name);

template <class T>
errors::CausePtr DecodeValue(const nlohmann::json& j, T& out, const std::string& path);

struct Decoder {
  const nlohmann::json& object;
  std::string path;
  errors::CausePtr err;
  template <class T>
  void operator()(std::string_view name, T& v, std::string_view /*rules*/ = {}, JsonMode /*mode*/ = {}) {
    if (err) return;
    if (const nlohmann::json* j = FindKey(object, name)) err = detail::DecodeValue(*j, v, path + "." + std::string(name));
  }
};

template <class T>
errors::CausePtr DecodeValue(const nlohmann::json& j, T& out, const std::string& path) {
  auto mismatch = [&] { return std::make_shared<UnmarshalTypeError>(ValueKind(j), TypeName<T>(), path); };
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return nullptr;
    }
    if (!out.has_value()) out.emplace();
    return detail::DecodeValue(j, *out, path);
  } else {
    if (j.is_null()) return nullptr;  // plain fields keep their value
    if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return mismatch();
      T list(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (auto e = detail::DecodeValue(j[i], list[i], path + "[" + std::to_string(i) + "]")) return e;
      }
      out = std::move(list);
      return nullptr;
    } else if constexpr (Described<T>) {
      if (!j.is_object()) return mismatch();
      Decoder d{j, path, nullptr};
      Fields(d, out);
      return d.err;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return mismatch();
      out = j.template get<std::string>();
      return nullptr;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return mismatch();
      out = j.template get<bool>();
      return nullptr;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return mismatch();
      out = j.template get<double>();
      return nullptr;
    } else if constexpr (std::is_integral_v<T>) {
      if (j.is_number_unsigned()) {
        const auto v = j.template get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return mismatch();
        out = static_cast<T>(v);
        return nullptr;
      }
      if (j.is_number_integer()) {
        const auto v = j.template get<std::int64_t>();
        if (v < 0 && !std::is_signed_v<T>) return mismatch();
        if constexpr (std::is_signed_v<T>) {
          if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return mismatch();
        } else if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return mismatch();
        }
        out = static_cast<T>(v);
        return nullptr;
      }
      return mismatch();  // fractions, exponents and numbers beyond 64 bits included
    }
  }
}

}  // namespace detail

// The JSON value of a described record (or of any member type).
template <class T>
nlohmann::ordered_json ToJSON(const T& v) {
  return detail::EncodeValue(v);
}

// The JSON text of a record; with indent >= 0, pretty-printed with that many blanks a level.
template <class T>
std::string Marshal(const T& v, int indent = -1) {
  return DumpJSON(detail::EncodeValue(v), indent);
}

// Reads a record from JSON text (Unmarshal) or from a parsed JSON value (FromJSON). The failure
// is a bare `SyntaxError` or `UnmarshalTypeError` reason (no context), for the caller to wrap.
template <class T>
  requires detail::Described<T>
errors::Result<T> FromJSON(const nlohmann::json& j) {
  T out{};
  if (auto e = detail::DecodeValue(j, out, std::string(T::kKind))) {
    auto info = std::make_shared<errors::ErrorInfo>();
    info->Reason = std::move(e);
    return errors::Error(std::move(info));
  }
  return out;
}
template <class T>
  requires detail::Described<T>
errors::Result<T> Unmarshal(std::string_view text) {
  nlohmann::json j = TRY(ParseJSON(text));
  return FromJSON<T>(j);
}

}  // namespace orvane::common::lib::jsonfields
