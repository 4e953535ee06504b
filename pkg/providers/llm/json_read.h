// Reading decoded responses and keeping credentials out of error texts, shared by the language-model
// adapters: lenient JSON decoding, type checks for the members an adapter reads, secret masking.
//
// All functions are stateless and safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/platform/error.h"

namespace providers::llm {

// Decodes the first JSON value of `text`; anything after it is ignored. Invalid UTF-8 inside strings is
// read as U+FFFD rather than failing.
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

// Every occurrence of `secret` in `text` replaced by a mask. Services echo credentials in their error
// bodies, and transport errors may carry URLs.
std::string MaskSecret(std::string text, const std::string& secret);
// `err` unchanged when its text does not contain `secret` (so sentinels such as a cancellation keep their
// identity); otherwise a new error with the masked text and no cause, so the secret cannot be reached
// through the chain either.
platform::Error MaskSecret(const platform::Error& err, const std::string& secret);

template <typename T>
platform::Result<T> MaskSecret(platform::Result<T> result, const std::string& secret) {
  if (result.ok()) return result;
  return MaskSecret(result.error(), secret);
}

}  // namespace providers::llm
