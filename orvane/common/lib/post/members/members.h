// The member records that every version of the operator's JSON receipt and Z-report documents
// writes alike (post2, post3 .. post10 through post/shape, post20): the commission agent, the
// refund reference, the location, the sender and the device's connection address, each with
// its field table (`Fields`, in the convention of orvane/common/lib/jsonfields). "omit" marks
// a member left out when empty; every other member is always written.
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "orvane/common/lib/jsonfields/jsonfields.h"

namespace orvane::common::lib::post::members {

using ::orvane::common::lib::jsonfields::kOmitEmpty;

// The item's commission agent.
struct JsonCommissionInfo {
  static constexpr std::string_view kKind = "JsonCommissionInfo";
  std::string TIN;    // at most 9 bytes
  std::string PINFL;  // at most 14 bytes
  friend bool operator==(const JsonCommissionInfo&, const JsonCommissionInfo&) = default;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonCommissionInfo>
void Fields(V& v, R& r) {
  v("TIN", r.TIN);
  v("PINFL", r.PINFL);
}

// The reference of a refund to the receipt it returns; every member always written.
struct JsonRefundInfo {
  static constexpr std::string_view kKind = "JsonRefundInfo";
  std::string TerminalID;  // "" when the reference has none
  std::string ReceiptSeq;  // decimal
  std::string DateTime;    // "20240131090405", "" when the reference has none
  std::string FiscalSign;  // lower-case hex, at most 12 digits
  friend bool operator==(const JsonRefundInfo&, const JsonRefundInfo&) = default;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonRefundInfo>
void Fields(V& v, R& r) {
  v("TerminalID", r.TerminalID);
  v("ReceiptSeq", r.ReceiptSeq);
  v("DateTime", r.DateTime);
  v("FiscalSign", r.FiscalSign);
}

// Latitude first, although the receipt body holds the longitude first.
struct JsonLocation {
  static constexpr std::string_view kKind = "JsonLocation";
  double Latitude = 0;
  double Longitude = 0;
  friend bool operator==(const JsonLocation&, const JsonLocation&) = default;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonLocation>
void Fields(V& v, R& r) {
  v("Latitude", r.Latitude);
  v("Longitude", r.Longitude);
}

// The sending application; every member omit.
struct JsonSenderInfo {
  static constexpr std::string_view kKind = "JsonSenderInfo";
  std::string Name;
  std::string SN;
  std::string Version;
  friend bool operator==(const JsonSenderInfo&, const JsonSenderInfo&) = default;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonSenderInfo>
void Fields(V& v, R& r) {
  v("Name", r.Name, "", kOmitEmpty);
  v("SN", r.SN, "", kOmitEmpty);
  v("Version", r.Version, "", kOmitEmpty);
}

// The device's connection address; both members always written.
struct JsonClientTCPAddress {
  static constexpr std::string_view kKind = "JsonClientTCPAddress";
  std::string IP;  // dotted decimal
  int Port = 0;
  friend bool operator==(const JsonClientTCPAddress&, const JsonClientTCPAddress&) = default;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonClientTCPAddress>
void Fields(V& v, R& r) {
  v("IP", r.IP);
  v("Port", r.Port);
}

}  // namespace orvane::common::lib::post::members
