// Any body posted to the validation API gets a well-formed JSON-RPC answer (or the empty answer
// of a notification): an object with "jsonrpc" "2.0", an "id", and either a result or an error.
// The bus has no state service, so a Check that gets that far is refused with "Try later".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "orvane/api/validator/validator.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/test-server/service/key_service.h"
#include "orvane/test-server/service/local_bus.h"

namespace validator = orvane::api::validator;
namespace httpserver = orvane::common::lib::httpserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto rpc = [] {
    orvane::common::lib::logger::SetLevel(0);
    auto api = std::make_shared<validator::ValidationApi>(std::make_shared<orvane::test_server::service::KeyService>(),
                                                          orvane::test_server::service::NewLocalBus());
    return api->RPC(api);
  }();
  httpserver::Request req;
  req.Method = "POST";
  req.Target = req.Path = std::string(validator::kRoute);
  req.Headers = {{"Content-Type", "application/json"}};
  req.Body.assign(reinterpret_cast<const char*>(data), size);
  req.RemoteAddr = "127.0.0.1:1";
  const httpserver::Response res = rpc.Serve(req);
  if (res.Status == 204 && res.Body.empty()) return 0;
  if (res.Status != 200) std::abort();
  const auto j = nlohmann::json::parse(res.Body, nullptr, false);
  if (!j.is_object() || j.value("jsonrpc", "") != "2.0" || !j.contains("id")) std::abort();
  if (j.contains("result") == j.contains("error")) std::abort();
  if (j.contains("error") && (!j["error"]["code"].is_number_integer() || !j["error"]["message"].is_string())) std::abort();
  return 0;
}
