/*
 * Turns records read from the drive into the JSON objects of the REST answers. Each public
 * function feeds a record to `answerWriter`, either as hand-written name and member pairs or
 * through the record's own field table, and `Value` picks the JSON form by the member's type. A
 * member without a value gets no key, and fields whose encoding is marked secret are skipped on
 * the table path. The JSON type keeps insertion order, so the order of the calls is the order of
 * the keys.
 */
#include "quorvel/rest/answers.h"

#include <optional>
#include <string>
#include <utility>

#include "quorvel/dto/error_message.h"
#include "quorvel/rest/frame.h"

namespace quorvel::rest {
namespace {

namespace types = applet0400::types;
using Json = nlohmann::ordered_json;

// A version number of the drive, answered as four hex digits.
struct version {
  // A reference into the record, so a `version` is only for use within the call it is made in.
  // Without this wrapper 0x0401 would take the arithmetic overload and come out as 1025.
  const std::optional<std::uint16_t>& Value;
};

// Writes the answer form (see the header) of the fields it is handed into one object: the rows
// of an applet record's table, or (name, member) pairs.
class answerWriter {
 public:
  // Keeps a pointer to `out`, which must outlive the writer.
  explicit answerWriter(Json& out) : out_(&out) {}

  template <class T>
  void operator()(std::string_view name, const T& member) {
    if (std::optional<Json> j = Value(member)) (*out_)[std::string(name)] = std::move(*j);
  }
  template <class T, class As>
  void operator()(std::uint8_t /*tag*/, std::string_view name, const T& member, const As& /*encoding*/) {
    // Decided at compile time from the encoding's type. The two-argument form has no encoding to
    // look at, so whoever lists members by hand decides what is shown.
    if constexpr (!types::kSecret<As>) (*this)(name, member);
  }

  // The object of a record with a field table.
  template <types::HasFields R>
  static Json Object(const R& r) {
    // Starts as an object, so a record with every field left out gives {} and not null.
    Json out = Json::object();
    answerWriter w(out);
    Fields(w, r);
    return out;
  }

 private:
  // The answer form of a value; nothing for a value left out.
  template <class T>
  static std::optional<Json> Value(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    // Goes through the overloads again, so an optional that holds empty bytes is left out as well.
    return Value(*v);
  }
  static std::optional<Json> Value(const types::Bytes& b) {
    if (b.empty()) return std::nullopt;
    return Hex(b);
  }
  static std::optional<Json> Value(const codec::TerminalID& id) { return dto::TerminalIDString(id); }
  static std::optional<Json> Value(types::Time t) { return DateTime(t); }
  static std::optional<Json> Value(types::ReceiptType t) { return types::String(t); }
  static std::optional<Json> Value(types::OperationType t) { return types::String(t); }
  static std::optional<Json> Value(const version& v) {
    if (!v.Value) return std::nullopt;
    return Version(*v.Value);
  }
  template <class T>
    requires std::is_arithmetic_v<T>
  static std::optional<Json> Value(T v) {
    // Zero and false are values and are written; only an unset optional drops a number.
    return Json(v);
  }
  template <types::HasFields R>
  static std::optional<Json> Value(const R& r) {
    return Object(r);
  }

  Json* out_;
};

}  // namespace

// Only the members named here are answered; a field added to `Info` stays out until it gets a
// line.
Json InfoAnswer(const applet0400::Info& r) {
  Json out = Json::object();
  answerWriter w(out);
  w("AppletVersion", version{r.AppletVersion});
  w("Patch", r.Patch);
  w("CPLC", r.CPLC);
  w("TerminalID", r.TerminalID);
  w("SyncChallenge", r.SyncChallenge);
  w("Locked", r.Locked);
  w("JCREVersion", version{r.JCREVersion});
  w("Mode", r.Mode);
  w("POSLocked", r.POSLocked);
  w("POSAuth", r.POSAuth);
  w("MemoryInfo", r.MemoryInfo);
  return out;
}

// The strings are the keys clients see, so their spelling is part of the answer.
Json FiscalMemoryInfoAnswer(const applet0400::FiscalMemoryInfo& r) {
  Json out = Json::object();
  answerWriter w(out);
  w("TerminalID", r.TerminalID);
  w("ReceiptSeq", r.ReceiptSeq);
  w("LastOperationTime", r.LastOperationTime);
  w("FirstUnacknowledgedReceiptTime", r.FirstUnacknowledgedReceiptTime);
  w("ZReportsCount", r.ZReportsCount);
  w("ReceiptsCount", r.ReceiptsCount);
  w("ZReportsCapacity", r.ZReportsCapacity);
  w("ReceiptsCapacity", r.ReceiptsCapacity);
  w("ZReportsAllocated", r.ZReportsAllocated);
  w("ReceiptsAllocated", r.ReceiptsAllocated);
  w("FReportCurrentIndex", r.FReportCurrentIndex);
  w("ZReportCurrentIndex", r.ZReportCurrentIndex);
  w("ReceiptCurrentIndex", r.ReceiptCurrentIndex);
  w("BorrowedReceiptFilesCount", r.BorrowedReceiptFilesCount);
  w("CashAccomulator", r.CashAccomulator);
  w("CardAccomulator", r.CardAccomulator);
  w("VATAccomulator", r.VATAccomulator);
  return out;
}

// Follows the record's field table: a new row there shows up here unless its encoding is secret.
Json ReceiptInfoAnswer(const applet0400::ReceiptInfo& r) { return answerWriter::Object(r); }

Json ZReportInfoAnswer(const applet0400::ZReportInfo& r) { return answerWriter::Object(r); }

}  // namespace quorvel::rest
