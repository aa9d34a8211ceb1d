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

#include "quorvel/rest/frame.h"

namespace quorvel::rest {

class CORS {
 public:
  // `origin` empty: no CORS at all (Screen never touches a request).
  explicit CORS(std::string origin) : origin_(std::move(origin)) {}

  // Adds the request's CORS fields to `res`; true when the request is answered here (a
  // preflight, `res` its whole answer).
  bool Screen(const Request& req, Response& res) const;

 private:
  std::string origin_;
};

}  // namespace quorvel::rest
