// Reading decoded responses and keeping credentials out of error texts, shared by the language-model
// adapters: lenient JSON decoding, type checks for the members an adapter reads, secret redaction.
//
// All functions are stateless and safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/platform/error.h"
#include "pkg/providers/common/redact.h"

namespace providers::llm {

// Decodes the first JSON value of `text`; anything after it is ignored. Invalid UTF-8 inside strings is
// read as U+FFFD rather than failing. Nesting deeper than platform::kMaxJSONDepth fails.
platform::Result<nlohmann::json> DecodeFirstJSONValue(std::string_view text);

// Decodes `text` as exactly one JSON value (white space around it allowed), with the same leniency.
platform::Result<nlohmann::json> DecodeJSONValue(std::string_view text);

// Type checks for the members an adapter reads from a decoded response. A missing member or JSON null is
// accepted (the caller reads it as empty); any other kind than the wanted one fails with a decoder-style
// message naming `path`.
enum class JSONKind { Object, Array, String, Integer };
platform::Error CheckKind(const nlohmann::json& value, JSONKind kind, const std::string& path);
// The member `key` of `object`, or nullptr when `object` is not an object, lacks it or holds null there.
const nlohmann::json* Member(const nlohmann::json& object, const char* key);
// The member as text: "" when missing or null. Call CheckKind first.
std::string StringMember(const nlohmann::json& object, const char* key);

// The result unchanged, or its error with every occurrence of `secret` masked (see RedactError).
template <typename T>
platform::Result<T> Redacted(platform::Result<T> result, std::string_view secret) {
  if (result.ok()) return result;
  return RedactError(result.error(), secret);
}

}  // namespace providers::llm
