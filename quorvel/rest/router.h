// The route table of the REST service: method and path patterns to handlers.
//
// A pattern is a path of segments; a segment ":Name" matches any one segment (also an empty
// one) and makes it the path parameter Name; a last segment "*" matches the rest of the path
// (parameter "*"). A request whose path matches no pattern gets 404, one whose path matches
// only under other methods 405 (with "Allow"), both with an `ErrorMessage` body. HEAD is
// served as GET.
//
// Adding a route: one line in `RegisterRoutes` (routes.cpp), binding a method of `Api`:
//
//   fd.POST("/Info/:FactoryID", api, &Api::Info);
//
// Thread safety: routes are added before serving; afterwards the table is only read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/rest/api.h"
#include "quorvel/rest/frame.h"

namespace quorvel::rest {

class Router {
 public:
  using Handle = std::function<Reply(Context&)>;

  // A route prefix ("/FiscalDrive", then "/ZReport" inside it).
  class Group {
   public:
    Group(Router& r, std::string prefix) : r_(r), prefix_(std::move(prefix)) {}
    Group Sub(std::string_view prefix) const { return Group(r_, prefix_ + std::string(prefix)); }
    void POST(std::string_view path, Handle h) const { r_.Add("POST", prefix_ + std::string(path), std::move(h)); }
    void GET(std::string_view path, Handle h) const { r_.Add("GET", prefix_ + std::string(path), std::move(h)); }
    // A handler method of `api` (which must outlive the router).
    void POST(std::string_view path, Api& api, Reply (Api::*m)(Context&)) const {
      POST(path, [&api, m](Context& c) { return (api.*m)(c); });
    }

   private:
    Router& r_;
    std::string prefix_;
  };

  Group Root() { return Group(*this, ""); }
  void Add(std::string method, std::string pattern, Handle h);

  // Runs the route of the request and writes its reply. Returns the failure's text for the
  // request log ("" on success).
  std::string Serve(const Request& req, Response& res) const;

  // The patterns, for tests and the document check ("POST /FiscalDrive/List").
  std::vector<std::string> Patterns() const;
  // The reply for a path nothing answers.
  static HTTPError NotFound();

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handle handle;
  };
  // Whether `route` matches the path's segments; fills the parameters.
  static bool Match(const Route& route, const std::vector<std::string_view>& path, Params& params);

  std::vector<Route> routes_;
};

// The 22 POST routes of the service bound to `api` (routes.cpp).
void RegisterRoutes(Router& r, Api& api);
// GET /swagger/*: the API document and its viewer (quorvel/docs; routes.cpp).
void RegisterDocs(Router& r);

}  // namespace quorvel::rest
