#include "pkg/providers/llm/json_read.h"

#include <cstdint>
#include <limits>
#include <sstream>

namespace providers::llm {

using nlohmann::json;
using platform::Error;
using platform::Result;

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not begin one.
size_t validSequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Replaces each byte that does not belong to a valid UTF-8 sequence by U+FFFD, as a lenient decoder reads
// such strings.
std::string sanitizeUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = validSequenceLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

bool isValidUTF8(std::string_view text) {
  while (!text.empty()) {
    const size_t n = validSequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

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
  std::istringstream in(isValidUTF8(text) ? std::string(text) : sanitizeUTF8(text));
  json value;
  try {
    in >> value;  // stops after the first value, like a streaming decoder
  } catch (const json::exception& e) {
    return platform::NewError(std::string("invalid json: ") + e.what());
  }
  return value;
}

Result<json> DecodeJSONValue(std::string_view text) {
  try {
    if (isValidUTF8(text)) return json::parse(text.begin(), text.end());
    const std::string clean = sanitizeUTF8(text);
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
