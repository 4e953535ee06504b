// JSON writing rules shared by every wire format of the system.
//
// Two kinds of object: records (messages, tools, events) keep their keys in field order and are built as
// nlohmann::ordered_json; bodies built as string-keyed maps write their keys in ascending order
// (nlohmann::json, or an ordered_json passed through SortKeys). Output is compact, '<' '>' '&' are written
// as \u003c \u003e \u0026, and invalid UTF-8 becomes U+FFFD instead of failing. Decoding never throws.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/platform/error.h"

namespace platform {

std::string EncodeJSON(const nlohmann::json& value);
std::string EncodeJSON(const nlohmann::ordered_json& value);

// Reorders the keys of one object level in ascending byte order; nested values keep their own order.
nlohmann::ordered_json SortKeys(nlohmann::ordered_json object);

// Parses JSON text. The error names what was wrong and where.
Result<nlohmann::json> DecodeJSON(std::string_view text);
Result<nlohmann::ordered_json> DecodeOrderedJSON(std::string_view text);

// Escapes '<' '>' '&' in already-encoded JSON text (they only occur inside strings there).
std::string EscapeHTMLInJSON(std::string encoded);

}  // namespace platform
