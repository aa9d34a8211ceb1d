// `post2`: the device's connection address as the operator's version-0 documents carry it (the
// short receipt of receipt.h; the same record as `post3` and `post20` have).
//
// Thread safety: a plain value.
#pragma once

#include <string>
#include <string_view>

#include "orvane/common/lib/jsonfields/jsonfields.h"

namespace orvane::common::lib::post::post2 {

// Both fields always written.
struct JsonClientTCPAddress {
  static constexpr std::string_view kKind = "JsonClientTCPAddress";
  std::string IP;  // dotted decimal, "0.0.0.0" when the address held none
  int Port = 0;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonClientTCPAddress>
void Fields(V& v, R& r) {
  v("IP", r.IP);
  v("Port", r.Port);
}

}  // namespace orvane::common::lib::post::post2
