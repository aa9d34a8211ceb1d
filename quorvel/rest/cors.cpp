/*
 * Works out the CORS fields of one answer and whether the request ends here; fields are only
 * appended, so earlier entries stay.
 */
#include "quorvel/rest/cors.h"

namespace quorvel::rest {

bool CORS::Screen(std::string_view method, std::string_view origin,
                  std::vector<std::pair<std::string, std::string>>& fields) const {
  if (origin_.empty()) return false;
  const bool preflight = method == "OPTIONS";
  fields.emplace_back("Vary", "Origin");
  // Even with "*", a request without an Origin value gets no allow field.
  const bool allowed = !origin.empty() && (origin_ == "*" || origin_ == origin);
  // A refused preflight still ends here, carrying only "Vary: Origin"; other methods go on.
  if (!allowed) return preflight;
  const std::string allow = origin_ == "*" ? "*" : std::string(origin);
  if (!preflight) {
    fields.emplace_back("Access-Control-Allow-Origin", allow);
    return false;
  }
  fields.emplace_back("Vary", "Access-Control-Request-Method");
  fields.emplace_back("Vary", "Access-Control-Request-Headers");
  fields.emplace_back("Access-Control-Allow-Origin", allow);
  fields.emplace_back("Access-Control-Allow-Methods", "GET,PUT,POST,DELETE");
  fields.emplace_back("Access-Control-Allow-Headers", "Origin,Content-Type,Accept");
  return true;
}

}  // namespace quorvel::rest
