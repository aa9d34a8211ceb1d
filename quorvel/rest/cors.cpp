#include "quorvel/rest/cors.h"

namespace quorvel::rest {

bool CORS::Screen(const Request& req, Response& res) const {
  if (origin_.empty()) return false;
  const bool preflight = req.method == "OPTIONS";
  res.SetHeader("Vary", "Origin");
  const std::string origin = req.Header("Origin");
  const bool allowed = !origin.empty() && (origin_ == "*" || origin_ == origin);
  if (!allowed) {
    if (!preflight) return false;
    res.status = 204;
    return true;
  }
  const std::string allow = origin_ == "*" ? "*" : origin;
  if (!preflight) {
    res.SetHeader("Access-Control-Allow-Origin", allow);
    return false;
  }
  res.SetHeader("Vary", "Access-Control-Request-Method");
  res.SetHeader("Vary", "Access-Control-Request-Headers");
  res.SetHeader("Access-Control-Allow-Origin", allow);
  res.SetHeader("Access-Control-Allow-Methods", "GET,PUT,POST,DELETE");
  res.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Type,Accept");
  res.status = 204;
  return true;
}

}  // namespace quorvel::rest
