#include "pkg/providers/llm/json_read.h"

#include <cstdint>
#include <limits>
#include <sstream>

#include "pkg/platform/json.h"

namespace providers::llm {

using nlohmann::json;
using platform::Error;
using platform::Result;

namespace {

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace

Result<json> DecodeFirstJSONValue(std::string_view text) {
  // Trailing text after the first value is scanned too: deep nesting there is no more plausible.
  if (Error err = platform::CheckJSONDepth(text)) return err;
  std::istringstream in(platform::IsValidUTF8(text) ? std::string(text) : platform::SanitizeUTF8(text));
  json value;
  try {
    in >> value;  // stops after the first value, like a streaming decoder
  } catch (const json::exception& e) {
    return platform::NewError(std::string("invalid json: ") + e.what());
  }
  return value;
}

Result<json> DecodeJSONValue(std::string_view text) {
  if (Error err = platform::CheckJSONDepth(text)) return err;
  try {
    if (platform::IsValidUTF8(text)) return json::parse(text.begin(), text.end());
    const std::string clean = platform::SanitizeUTF8(text);
    return json::parse(clean.begin(), clean.end());
  } catch (const json::exception& e) {
    return platform::NewError(std::string("invalid json: ") + e.what());
  }
}

Error CheckKind(const json& value, JSONKind kind, const std::string& path) {
  if (value.is_null()) return Error();
  const char* want = "";
  switch (kind) {
    case JSONKind::Object:
      if (value.is_object()) return Error();
      want = "object";
      break;
    case JSONKind::Array:
      if (value.is_array()) return Error();
      want = "array";
      break;
    case JSONKind::String:
      if (value.is_string()) return Error();
      want = "string";
      break;
    case JSONKind::Integer:
      if (value.is_number_integer() &&
          (!value.is_number_unsigned() ||
           value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        return Error();
      }
      want = "int";
      break;
  }
  std::string what = kindName(value);
  if (value.is_number()) what += " " + value.dump();
  return platform::NewError("json: cannot unmarshal " + what + " into " + (path.empty() ? "response" : path) +
                            " of type " + want);
}

const json* Member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string StringMember(const json& object, const char* key) {
  const json* v = Member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace providers::llm
