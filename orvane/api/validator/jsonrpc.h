// JSON-RPC 2.0 over HTTP: one call per POST, the body "application/json".
//
// A call is an object {"jsonrpc": "2.0", "method": <text>, "params": <object>, "id": <id>};
// the answer is {"jsonrpc": "2.0", "result": <value>, "id": <id>} or {"jsonrpc": "2.0",
// "error": {"code": <int>, "message": <text>}, "id": <id>}, with HTTP status 200 either way.
// "params" may also be an array holding the one params object, or be absent or null (an empty
// object). A call without "id" is a notification: it runs, and the answer is 204 without body.
//
// Malformed calls get the standard errors, with id null when the call's id cannot be read:
//   -32700 "Parse error"       the body is not one JSON value
//   -32600 "Invalid Request"   not an object (batches are not served), "jsonrpc" not "2.0",
//                              "method" not a text, "id" not a text, number or null
//   -32601 "Method not found"
//   -32602 "Invalid params"    params of another shape, or fields of the wrong JSON type
// Other HTTP methods than POST are the router's 405; another content type is answered 415.
//
// Thread safety: register methods before serving; Serve may then run on any number of threads.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/httpserver/httpserver.h"
#include "orvane/common/lib/jsonfields/jsonfields.h"

namespace orvane::api::validator::jsonrpc {

namespace httpserver = ::orvane::common::lib::httpserver;
namespace jsonfields = ::orvane::common::lib::jsonfields;

// The error object of an answer.
struct Error {
  int Code = 0;
  std::string Message;
  friend bool operator==(const Error&, const Error&) = default;
};

inline const Error ErrParse{-32700, "Parse error"};
inline const Error ErrInvalidRequest{-32600, "Invalid Request"};
inline const Error ErrMethodNotFound{-32601, "Method not found"};
inline const Error ErrInvalidParams{-32602, "Invalid params"};

using Result = std::expected<nlohmann::ordered_json, Error>;
// A method: the params object and the HTTP request it came with (for the caller's address).
using Method = std::function<Result(const nlohmann::json& params, const httpserver::Request& http)>;

// A method on records with field tables (jsonfields): params are read into `Args` (keys exact,
// else ignoring ASCII case; unknown keys ignored), the reply written from `Reply`.
template <class Args, class Reply>
Method Bind(std::function<std::expected<Reply, Error>(const Args&, const httpserver::Request&)> f) {
  return [f = std::move(f)](const nlohmann::json& params, const httpserver::Request& http) -> Result {
    auto args = jsonfields::FromJSON<Args>(params);
    if (!args) return std::unexpected(ErrInvalidParams);
    auto reply = f(*args, http);
    if (!reply) return std::unexpected(reply.error());
    return jsonfields::ToJSON(*reply);
  };
}

class Server {
 public:
  void Register(std::string name, Method m) { methods_[std::move(name)] = std::move(m); }
  // The answer to one HTTP request.
  httpserver::Response Serve(const httpserver::Request& req) const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace orvane::api::validator::jsonrpc
