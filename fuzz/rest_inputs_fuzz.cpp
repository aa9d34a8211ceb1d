// The REST service's reading of request inputs: the route table over arbitrary paths and
// methods, and every shared input (factory id, Tags, Index, DateTime, X-POS-Auth) from the
// query, a form-encoded or multipart body and a header, each failure turned into its error
// reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/common/lib/logger/logger.h"
#include "quorvel/rest/frame.h"
#include "quorvel/rest/router.h"

namespace rest = ::quorvel::rest;

namespace {

rest::Reply ReadInputs(rest::Context& c) {
  auto id = rest::FactoryIDParam(c);
  auto tags = rest::TagsField(c);
  auto index = rest::IndexField(c);
  auto t = rest::DateTimeField(c);
  auto auth = rest::POSAuthHeader(c);
  if (tags && tags->size() > 32) __builtin_trap();
  (void)rest::DecodeHex(c.FormValue("SecretKey"), true);
  if (!id) return std::unexpected(id.error());
  if (!index) return std::unexpected(index.error());
  if (!t) return std::unexpected(t.error());
  if (!auth) return std::unexpected(auth.error());
  c.OK();
  return {};
}

const rest::Router& Routes() {
  static const rest::Router r = [] {
    rest::Router router;
    router.Root().Sub("/FiscalDrive").POST("/Info/:FactoryID", ReadInputs);
    router.Root().Sub("/DataBase/Files").POST("/List/:FactoryID/:Limit/:Offset", ReadInputs);
    router.Root().GET("/swagger/*", [](rest::Context& c) -> rest::Reply {
      c.OK();
      return {};
    });
    return router;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    ::orvane::common::lib::logger::SetLevel(::orvane::common::lib::logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  // Input: method, path?query, X-POS-Auth value, Content-Type (empty: form-encoded) and body,
  // separated by line feeds.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto next = [&] {
    const std::size_t nl = in.find('\n');
    std::string_view part = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return std::string(part);
  };
  rest::Request req;
  req.method = next();
  req.target = next();
  req.path = rest::DecodeURL(std::string_view(req.target).substr(0, req.target.find('?')), false);
  req.headers.emplace_back("X-POS-Auth", next());
  const std::string type = next();
  req.headers.emplace_back("Content-Type", type.empty() ? "application/x-www-form-urlencoded" : type);
  req.body = std::string(in);
  rest::Response res;
  (void)Routes().Serve(req, res);

  // The parsers on their own.
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)rest::ParseDateTime(text);
  (void)rest::ParseInt(text, 16);
  (void)rest::ParseUint(text, 16, 8);
  auto hex = rest::DecodeHex(text);
  if (hex && rest::Hex(*hex).size() != text.size()) __builtin_trap();
  return 0;
}
