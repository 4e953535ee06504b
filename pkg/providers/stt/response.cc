#include "pkg/providers/stt/response.h"

#include <nlohmann/json.hpp>

#include "pkg/platform/format.h"
#include "pkg/platform/json.h"

namespace providers::stt {

std::string EndpointURL(const std::string& baseURL, const std::string& defaultBase, const std::string& path) {
  std::string base = baseURL.empty() ? defaultBase : baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

std::shared_ptr<platform::HttpClient> ClientFor(const STTSettings& settings) {
  return settings.client ? settings.client : platform::DefaultHttpClient();
}

std::string BodyText(platform::HttpResponse& response) {
  std::string partial;
  auto all = response.ReadAll(&partial);
  return platform::ClipText(all.ok() ? *all : partial);
}

platform::Result<nlohmann::json> DecodeBody(platform::HttpResponse& response) {
  auto text = response.ReadAll();
  if (!text.ok()) return text.error();
  return platform::DecodeJSON(*text);
}

std::string ErrorBodyValue(platform::HttpResponse& response) {
  auto value = DecodeBody(response);
  return platform::ClipText(value.ok() ? platform::FormatJSONValue(*value) : platform::FormatNoValue());
}

platform::Error TypeError(const nlohmann::json& value, const std::string& what) {
  std::string kind;
  switch (value.type()) {
    case nlohmann::json::value_t::object: kind = "object"; break;
    case nlohmann::json::value_t::array: kind = "array"; break;
    case nlohmann::json::value_t::string: kind = "string"; break;
    case nlohmann::json::value_t::boolean: kind = "bool"; break;
    default: kind = "number"; break;
  }
  return platform::NewError("json: cannot unmarshal " + kind + " into " + what);
}

platform::Result<std::string> StringMember(const nlohmann::json& object, const std::string& key) {
  if (object.is_null()) return std::string();
  if (!object.is_object()) return TypeError(object, "an object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return TypeError(*it, "field \"" + key + "\" of type string");
  return it->get<std::string>();
}

}  // namespace providers::stt
