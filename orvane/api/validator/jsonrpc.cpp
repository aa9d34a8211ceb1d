/*
 * Turns one HTTP request into one JSON-RPC answer. `Serve` checks the content type, parses the
 * body, validates the envelope, picks the params object and runs the registered method; a failed
 * step ends in the matching error. Results and errors meet in `Reply`, which builds the envelope.
 * Serving only reads the method map.
 */
#include "orvane/api/validator/jsonrpc.h"

namespace orvane::api::validator::jsonrpc {

namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";

httpserver::Response Answer(nlohmann::ordered_json body) {
  return httpserver::Response::Text(200, kJSON, jsonfields::DumpJSON(body));
}

httpserver::Response Reply(const nlohmann::json& id, const Result& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["jsonrpc"] = "2.0";
  if (r) {
    out["result"] = *r;
  } else {
    out["error"] = nlohmann::ordered_json{{"code", r.error().Code}, {"message", r.error().Message}};
  }
  out["id"] = nlohmann::ordered_json(id);
  return Answer(std::move(out));
}

// The media type of a Content-Type value, without parameters and blanks, in lower case.
std::string MediaType(std::string_view v) {
  // Without a ';' find gives npos and the whole value is kept; "Application/JSON; charset=utf-8"
  // becomes "application/json".
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

httpserver::Response Server::Serve(const httpserver::Request& req) const {
  if (MediaType(req.Header("Content-Type")) != "application/json") {
    return httpserver::Response::Text(415, "text/plain; charset=utf-8",
                                      "415 unsupported media type: application/json expected\n");
  }
  const nlohmann::json null;
  auto call = jsonfields::ParseJSON(req.Body);
  if (!call) return Reply(null, std::unexpected(ErrParse));
  if (!call->is_object()) return Reply(null, std::unexpected(ErrInvalidRequest));

  const auto id = call->find("id");
  const bool notification = id == call->end();
  if (!notification && !id->is_string() && !id->is_number() && !id->is_null()) {
    return Reply(null, std::unexpected(ErrInvalidRequest));
  }
  // From here on errors can carry the call's own id. The reference points into `call`, which must
  // stay unchanged until the reply is built.
  const nlohmann::json& reply_id = notification ? null : *id;
  const auto version = call->find("jsonrpc");
  const auto name = call->find("method");
  if (version == call->end() || *version != "2.0" || name == call->end() || !name->is_string()) {
    return Reply(reply_id, std::unexpected(ErrInvalidRequest));
  }

  Result result = std::unexpected(ErrMethodNotFound);
  if (auto m = methods_.find(name->get_ref<const std::string&>()); m != methods_.end()) {
    const auto p = call->find("params");
    const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json* params = &empty;
    if (p != call->end() && p->is_object()) params = &*p;
    else if (p != call->end() && p->is_array() && p->size() == 1 && (*p)[0].is_object()) params = &(*p)[0];
    // `params` still pointing at `empty` means no usable shape was found. That is fine when the
    // member is absent or null, but a string or a two-element array, say, ends as invalid params
    // without running the method.
    if (p != call->end() && !p->is_null() && params == &empty) result = std::unexpected(ErrInvalidParams);
    else result = m->second(*params, req);
  }
  // Comes after the method ran: a notification has its effect, but even an unknown method or a
  // method's error is answered 204.
  if (notification) return httpserver::Response{204, {}, ""};
  return Reply(reply_id, result);
}

}  // namespace orvane::api::validator::jsonrpc
