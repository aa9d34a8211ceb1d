/*
 * Holds the parts of the JSON record code that need no templates. ParseJSON and DumpJSON convert
 * between text and values, with parse failures returned as a SyntaxError instead of thrown. The
 * decoder uses FindKey to fetch a field's value and ValueKind to word a type mismatch.
 */
#include "orvane/common/lib/jsonfields/jsonfields.h"

namespace orvane::common::lib::jsonfields {

errors::Result<nlohmann::json> ParseJSON(std::string_view text) {
  auto bare = [](errors::CausePtr c) {
    auto info = std::make_shared<errors::ErrorInfo>();
    info->Reason = std::move(c);
    return errors::Error(std::move(info));
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the library's tag.
    std::string msg = e.what();
    // Erasing p + 2 characters drops the tag with its "] "; a message of another shape stays
    // whole.
    if (auto p = msg.find("] "); msg.starts_with("[json.exception.") && p != std::string::npos) msg.erase(0, p + 2);
    return bare(std::make_shared<SyntaxError>(std::move(msg), e.byte));
  } catch (const std::exception& e) {
    return bare(std::make_shared<SyntaxError>(e.what(), 0));
  }
}

std::string DumpJSON(const nlohmann::ordered_json& j, int indent) {
  // The library's default handler is strict and throws on invalid UTF-8.
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace detail {

std::string ValueKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // The number itself is included, so -1 read into an unsigned field is reported as "number
      // -1".
      return "number " + j.dump();
    default:
      return "null";
  }
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view name) {
  // An exact match wins wherever it stands: with "price" and "Price" both present, field "Price"
  // gets the latter.
  if (auto it = object.find(name); it != object.end()) return &*it;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const nlohmann::json* found = nullptr;
  // Keys come in sorted order, so for "Price" the key "price" beats "PRICE".
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < k.size(); ++i) same = lower(k[i]) == lower(name[i]);
    if (same) found = &*it;  // the last such key wins, as a repeated key would
  }
  return found;
}

}  // namespace detail

}  // namespace orvane::common::lib::jsonfields
