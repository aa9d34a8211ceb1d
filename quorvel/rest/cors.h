// The REST service's CORS layer, for one configured origin: every request of that origin (or
// of any with the origin "*") is allowed, with the methods GET, PUT, POST, DELETE and the
// headers Origin, Content-Type, Accept.
//
// Every answer gets "Vary: Origin". A request of the allowed origin gets
// "Access-Control-Allow-Origin" (the origin, or "*"); a preflight (OPTIONS) is answered here,
// 204, and when its origin is allowed with "Vary: Access-Control-Request-Method",
// "Vary: Access-Control-Request-Headers", "Access-Control-Allow-Origin",
// "Access-Control-Allow-Methods: GET,PUT,POST,DELETE" and
// "Access-Control-Allow-Headers: Origin,Content-Type,Accept".
//
// Thread safety: immutable after construction.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::rest {

class CORS {
 public:
  // `origin` empty: no CORS at all.
  explicit CORS(std::string origin) : origin_(std::move(origin)) {}

  bool On() const { return !origin_.empty(); }
  // For a request of this method and "Origin" value ("" when absent): adds its CORS fields to
  // the answer's `fields`; true when it is a preflight answered here (status 204, `fields` its
  // fields).
  bool Screen(std::string_view method, std::string_view origin,
              std::vector<std::pair<std::string, std::string>>& fields) const;

 private:
  std::string origin_;
};

}  // namespace quorvel::rest
