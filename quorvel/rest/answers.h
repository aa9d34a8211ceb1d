// The JSON answers of the drive routes.
//
// The drive information answers (`Info`, `FiscalMemoryInfo`, `ReceiptInfo`, `ZReportInfo`) are
// written straight from the applet's records: a field the drive gave no value for (an absent
// optional, an empty byte string) is left out, every other field is written, the members of
// the nested `MemoryInfo` and `Account` always. The keys are the field names of the record's
// table (applet0400/types/field.h), in its order and without its secret fields, except that
// `Info` answers `Patch` second and `FiscalMemoryInfo` answers `ZReportsAllocated` and
// `ReceiptsAllocated` before `FReportCurrentIndex`; those two have tables of their own here.
//
// `FiscalModule` and `FiscalSignInfo` are records of the service (keys equal the member names,
// in member order): every member of `FiscalModule` is written; every member of `FiscalSignInfo`
// is optional and left out when empty.
//
// Text forms: byte strings lower-case hex, terminal ids two letters and twelve hex digits,
// versions four hex digits, times "YYYY-MM-DD hh:mm:ss" in local time, receipt and operation
// types their names ("Purchase", "Sale", "Unknown", ...).
//
// Thread safety: records are plain values made per request; the functions are pure (times
// read the process's TZ setting).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "quorvel/dto/json.h"

namespace quorvel::rest {

namespace applet0400 = ::orvane::common::lib::applet::applet0400;
using ::quorvel::dto::kOmitEmpty;

// One connected drive of the list route.
struct FiscalModule {
  static constexpr std::string_view kKind = "FiscalModule";
  std::string ReaderName;
  std::string ATR;
  std::string Description;    // the ATR's name in the known-ATR table; "" when unknown
  std::string FactoryID;
  std::string AppletVersion;  // "" when selecting or probing the applet failed
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, FiscalModule>
void Fields(V& v, R& r) {
  v("ReaderName", r.ReaderName);
  v("ATR", r.ATR);
  v("Description", r.Description);
  v("FactoryID", r.FactoryID);
  v("AppletVersion", r.AppletVersion);
}

// The answer of a registered receipt (its road is in the receipt handlers).
struct FiscalSignInfo {
  static constexpr std::string_view kKind = "FiscalSignInfo";
  std::optional<std::string> TerminalID;
  std::optional<std::uint64_t> ReceiptSeq;
  std::optional<std::string> DateTime;
  std::string FiscalSign;
  std::optional<std::string> QRCodeURL;  // present whenever the drive gave a fiscal sign
  std::string QRCodeImage64;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, FiscalSignInfo>
void Fields(V& v, R& r) {
  v("TerminalID", r.TerminalID, "", kOmitEmpty);
  v("ReceiptSeq", r.ReceiptSeq, "", kOmitEmpty);
  v("DateTime", r.DateTime, "", kOmitEmpty);
  v("FiscalSign", r.FiscalSign, "", kOmitEmpty);
  v("QRCodeURL", r.QRCodeURL, "", kOmitEmpty);
  v("QRCodeImage64", r.QRCodeImage64, "", kOmitEmpty);
}

// The answers of the drive information routes, written from the applet's records: every key
// in the order the route answers it (see above).
nlohmann::ordered_json InfoAnswer(const applet0400::Info& r);
nlohmann::ordered_json FiscalMemoryInfoAnswer(const applet0400::FiscalMemoryInfo& r);
nlohmann::ordered_json ReceiptInfoAnswer(const applet0400::ReceiptInfo& r);
nlohmann::ordered_json ZReportInfoAnswer(const applet0400::ZReportInfo& r);

}  // namespace quorvel::rest
