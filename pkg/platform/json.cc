#include "pkg/platform/json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace platform {

std::string EscapeHTMLInJSON(std::string encoded) {
  if (encoded.find_first_of("<>&") == std::string::npos) return encoded;
  std::string out;
  out.reserve(encoded.size() + 16);
  for (char c : encoded) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EncodeJSON(const nlohmann::json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJSON(const nlohmann::ordered_json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

nlohmann::ordered_json SortKeys(nlohmann::ordered_json object) {
  if (!object.is_object()) return object;
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& k : keys) out[k] = std::move(object[k]);
  return out;
}

template <typename J>
static Result<J> decode(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return NewError(std::string("invalid json: ") + e.what());
  }
}

Result<nlohmann::json> DecodeJSON(std::string_view text) { return decode<nlohmann::json>(text); }
Result<nlohmann::ordered_json> DecodeOrderedJSON(std::string_view text) {
  return decode<nlohmann::ordered_json>(text);
}

}  // namespace platform
