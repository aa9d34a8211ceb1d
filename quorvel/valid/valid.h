// Validation of the service's request records against the rules in their field tables.
//
// Each record lists, per field, a rule key such as "required,lte=9999999999999999" (see
// quorvel/dto). `Validator` walks a record in field order, depth first, and checks every field:
//
//   required      a number is not 0, a text not empty, an optional value or list present
//                 (an empty list that is present passes)
//   min=N         a text has at least N characters (a number: is at least N)
//   lte=N, gte=N  a number is at most / at least N (a text: its length)
//   omitempty     a zero number, an empty text or an absent optional value skips the field's
//                 other rules; a present optional value is checked even when it is 0
//   dive          each present record of a list is checked; absent elements are skipped
//   <name>        a registered rule over the text (see `New` for the service's six)
//
// A present optional record is always checked field by field, an absent one skipped. The rules
// of a field run left to right and the first that fails is reported; every failing field is
// reported. The failure is a `ValidationErrors` reason whose text has one line per field:
//
//   Key: 'Receipt.Items[0].Price' Error:Field validation for 'Price' failed on the 'required' tag
//
// Thread safety: rules are registered before use; afterwards a `Validator` is only read and may
// be used from any thread.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/jsonfields/jsonfields.h"
#include "quorvel/dto/receipt.h"

namespace quorvel::valid {

namespace errors = ::orvane::common::lib::errors;

// One field that broke a rule.
struct FieldError {
  std::string Namespace;  // path from the record kind: "Receipt.Items[0].Price"
  std::string Field;      // the field's name: "Price"
  std::string Tag;        // the rule's name without parameter: "lte"
  std::string Param;      // the rule's parameter: "99"
  // "Key: '%s' Error:Field validation for '%s' failed on the '%s' tag"
  std::string Error() const;
};

// Every field that broke a rule, in field order.
class ValidationErrors : public errors::Cause {
 public:
  explicit ValidationErrors(std::vector<FieldError> e) : Errors(std::move(e)) {}
  // One line per field, joined by line feeds, none at the end.
  std::string Text() const override;
  const std::vector<FieldError> Errors;
};

// A named rule over a text field: true when the text is valid.
using Func = std::function<bool(std::string_view)>;

class Validator {
 public:
  // Adds (or replaces) a named rule.
  void RegisterValidation(std::string name, Func fn) { custom_[std::move(name)] = std::move(fn); }

  // Checks a described record; null when every field keeps its rules.
  template <class R>
    requires ::orvane::common::lib::jsonfields::detail::Described<R>
  std::shared_ptr<const ValidationErrors> Struct(const R& record) const;

 private:
  friend class Walker;
  std::map<std::string, Func, std::less<>> custom_;
};

// The service's validator: one field, `Validator`, with the custom rules registered.
struct JSONValidator {
  ::quorvel::valid::Validator Validator;

  // Validates a bound request record. A failure is the `ValidationErrors` reason with the
  // context "json validation fail" recorded at the call site of the caller (the route handler).
  template <class R>
  errors::Result<void> Validate(const R& record, std::source_location at = std::source_location::current()) const {
    if (auto failed = Validator.Struct(record)) {
      return errors::Errorsfl(errors::CausePtr(std::move(failed)), at, "json validation fail");
    }
    return {};
  }
};

// Registers the rules "isDateTime", "isDateTimeNS", "isValidTIN", "isValidPINFL",
// "isTerminalID" and "isValidPhoneNumber" on `v` and returns the validator holding it.
JSONValidator New(Validator v = {});

// The custom rules. None fails; each answers whether the text is valid.
// "YYYY-MM-DD", one or more blanks, "h:mm:ss" or "hh:mm:ss" (hour 0..23), optionally a fraction
// of a second ("." or "," and digits); the day must exist in that month and year.
bool IsDateTime(std::string_view s);
// "YYYYMMDDhhmmss" with the same ranges and calendar check, optionally the same fraction.
bool IsDateTimeNS(std::string_view s);
// Empty, or exactly nine decimal digits.
bool IsValidTIN(std::string_view s);
// Empty, or exactly fourteen decimal digits.
bool IsValidPINFL(std::string_view s);
// Empty, or "998" followed by exactly nine decimal digits.
bool IsValidPhoneNumber(std::string_view s);
// A 14-character terminal id text: two capital letters A..Z and twelve decimal digits.
bool IsTerminalID(std::string_view s);

// The online check of the receipt that a refund refers to (implemented by the operator
// exchange client): true when the operator confirms the receipt, false when it does not, an
// error when no answer was obtained.
class RefundInfoValidator {
 public:
  virtual ~RefundInfoValidator() = default;
  // The refunded receipt's terminal id, sequence number, time (8-byte packed time) and fiscal
  // sign (the 12 digits of its text read as 6 hex bytes).
  virtual errors::Result<bool> Check(const ::orvane::common::lib::codec::TerminalID& terminal_id,
                                     const ::orvane::common::lib::bcd::BCD8& receipt_seq,
                                     const ::orvane::common::lib::bcd::PackedTime& time,
                                     const std::array<std::uint8_t, 6>& fiscal_sign) = 0;
};

// ---- implementation ----

// The most items one receipt may carry. The drive counts a receipt's items in a 16-bit field
// that it reads as signed, so a longer list would wrap the count that the drive signs.
inline constexpr std::size_t kMaxReceiptItems = 32767;
// Requests come from outside: the elements of a longer list are not looked into (the list's
// own bound fails instead), and at most this many field failures are collected, so a hostile
// body can neither hold the service for seconds nor make an answer of many megabytes.
inline constexpr std::size_t kMaxDiveElements = kMaxReceiptItems;
inline constexpr std::size_t kMaxFieldFailures = 100;

// One parsed rule of a field key.
struct Rule {
  std::string_view name;
  std::string_view param;
};
// Splits "required,lte=99" into its rules.
std::vector<Rule> ParseRules(std::string_view key);

// Walks a record's field table and collects the failures.
class Walker {
 public:
  Walker(const Validator& v, std::string ns, std::vector<FieldError>& out) : v_(v), ns_(std::move(ns)), out_(out) {}

  template <class T>
  void operator()(std::string_view name, const T& value, std::string_view rules = {},
                  ::orvane::common::lib::jsonfields::JsonMode /*json*/ = {}) {
    Field(ns_ + "." + std::string(name), name, value, ParseRules(rules));
  }

 private:
  template <class T>
  static constexpr bool kIsOptional = ::orvane::common::lib::jsonfields::IsOptional<T>::value;
  template <class T>
  static constexpr bool kIsVector = ::orvane::common::lib::jsonfields::IsVector<T>::value;

  template <class T>
  void Field(const std::string& path, std::string_view name, const T& value, const std::vector<Rule>& rules) {
    if constexpr (kIsOptional<T>) {
      if (!value.has_value()) {
        for (const Rule& r : rules) {
          if (r.name == "omitempty") return;
          if (r.name == "required") return Fail(path, name, r);
        }
        return;
      }
      using E = typename T::value_type;
      if constexpr (::orvane::common::lib::jsonfields::detail::Described<E>) {
        Walker sub(v_, path, out_);
        Fields(sub, *value);
      } else if constexpr (kIsVector<E>) {
        for (const Rule& r : rules) {
          if (r.name != "dive" || value->size() > kMaxDiveElements) continue;
          for (std::size_t i = 0; i < value->size() && out_.size() < kMaxFieldFailures; ++i) {
            Element(path + "[" + std::to_string(i) + "]", (*value)[i]);
          }
        }
      } else {
        Scalar(path, name, *value, rules, /*present=*/true);
      }
    } else if constexpr (::orvane::common::lib::jsonfields::detail::Described<T>) {
      Walker sub(v_, path, out_);
      Fields(sub, value);
    } else if constexpr (kIsVector<T>) {
      for (const Rule& r : rules) {
        if (r.name == "required") {
          return;  // a plain list is always present
        }
      }
    } else {
      Scalar(path, name, value, rules, /*present=*/false);
    }
  }

  template <class E>
  void Element(const std::string& path, const E& e) {
    if constexpr (kIsOptional<E>) {
      if (e.has_value()) Element(path, *e);
    } else if constexpr (::orvane::common::lib::jsonfields::detail::Described<E>) {
      Walker sub(v_, path, out_);
      Fields(sub, e);
    }
  }

  // Numbers and texts. `present`: an optional value that is there, so never "empty".
  template <class T>
  void Scalar(const std::string& path, std::string_view name, const T& value, const std::vector<Rule>& rules,
              bool present) {
    const bool empty = !present && value == T{};
    for (const Rule& r : rules) {
      if (r.name == "omitempty") {
        if (empty) return;
        continue;
      }
      if (r.name == "required" && present) continue;  // a present optional value is there
      if (!Holds(value, r)) return Fail(path, name, r);
    }
  }

  // Whether the value keeps one rule (numbers and texts).
  template <class T>
  bool Holds(const T& value, const Rule& r) const {
    if constexpr (std::is_same_v<T, std::string>) return HoldsText(value, r);
    else if constexpr (std::is_floating_point_v<T>) return HoldsFloat(static_cast<double>(value), r);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return HoldsSigned(value, r);
    else return HoldsUnsigned(static_cast<std::uint64_t>(value), r);
  }
  bool HoldsText(const std::string& s, const Rule& r) const;
  bool HoldsUnsigned(std::uint64_t v, const Rule& r) const;
  bool HoldsSigned(std::int64_t v, const Rule& r) const;
  bool HoldsFloat(double v, const Rule& r) const;

  void Fail(const std::string& path, std::string_view name, const Rule& r) {
    if (out_.size() >= kMaxFieldFailures) return;
    out_.push_back({path, std::string(name), std::string(r.name), std::string(r.param)});
  }

  const Validator& v_;
  std::string ns_;
  std::vector<FieldError>& out_;
};

// Rules over a whole record, checked after its fields. Records without such rules have none.
template <class R>
void RecordRules(const R& /*record*/, std::vector<FieldError>& /*out*/) {}
// Receipt.Items holds at most kMaxReceiptItems elements (rule "max").
void RecordRules(const ::quorvel::dto::Receipt& record, std::vector<FieldError>& out);

template <class R>
  requires ::orvane::common::lib::jsonfields::detail::Described<R>
std::shared_ptr<const ValidationErrors> Validator::Struct(const R& record) const {
  std::vector<FieldError> out;
  Walker w(*this, std::string(R::kKind), out);
  Fields(w, record);
  RecordRules(record, out);
  if (out.empty()) return nullptr;
  return std::make_shared<ValidationErrors>(std::move(out));
}

}  // namespace quorvel::valid
