/*
 * Compares a request's path with the route table segment by segment and runs the first route whose
 * path and method both fit. Patterns are cut up once when they are added, and a request path goes
 * through the same splitter, so both sides follow the same slash rules. Registration order decides
 * between patterns that overlap.
 */
#include "quorvel/rest/router.h"

namespace quorvel::rest {
namespace {

// The pieces are views into `path`, so the caller's string has to outlive them. Empty segments are
// kept: "/Info/" gives "Info" and "", while "/" and "" both give one empty segment.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A failure of the routing itself (no handler ran): the status text as its reason.
HTTPError RoutingError(int code, std::string reason) {
  dto::ErrorMessage m;
  m.Reason = std::move(reason);
  m.Type = "*dto.HTTPError";
  return HTTPError{code, std::move(m)};
}

}  // namespace

void Router::Add(std::string method, std::string pattern, Handle h) {
  Route r{std::move(method), std::move(pattern), {}, std::move(h)};
  // Copies the views into strings, because moving `r` into the table may relocate the text they
  // point at.
  for (auto s : Split(r.pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
}

bool Router::Match(const Route& route, const std::vector<std::string_view>& path, Params& params) {
  // Serve reuses one `params` for the whole table, and a failed match can leave some behind.
  params.clear();
  const auto& seg = route.segments;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == "*" && i + 1 == seg.size()) {
      std::string rest;
      for (std::size_t j = i; j < path.size(); ++j) {
        if (j > i) rest += '/';
        rest += path[j];
      }
      params.emplace_back("*", std::move(rest));
      return true;
    }
    if (i >= path.size()) return false;
    if (!seg[i].empty() && seg[i][0] == ':') {
      params.emplace_back(seg[i].substr(1), std::string(path[i]));
    } else if (seg[i] != path[i]) {
      return false;
    }
  }
  return seg.size() == path.size();
}

std::string Router::Serve(const Request& req, Response& res) const {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const auto path = Split(req.path);
  Params params;
  std::string allow;
  for (const Route& route : routes_) {
    if (!Match(route, path, params)) continue;
    // The path fits but the method doesn't: remember it for "Allow" and go on, since a later route
    // may have both.
    if (route.method != method) {
      if (allow.find(route.method) == std::string::npos) allow += (allow.empty() ? "" : ", ") + route.method;
      continue;
    }
    Context c(req, res, std::move(params));
    Reply r = route.handle(c);
    if (r) return {};
    WriteError(res, r.error());
    return r.error().Text();
  }
  HTTPError e = allow.empty() ? NotFound() : RoutingError(405, "Method Not Allowed");
  if (!allow.empty()) res.SetHeader("Allow", allow);
  WriteError(res, e);
  return e.Text();
}

HTTPError Router::NotFound() { return RoutingError(404, "Not Found"); }

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Route& r : routes_) out.push_back(r.method + " " + r.pattern);
  return out;
}

}  // namespace quorvel::rest
