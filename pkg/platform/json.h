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

// The deepest nesting of arrays and objects any decoder here accepts. Copying, printing or destroying a
// value recurses once per level, so a reply of tens of thousands of nested brackets would exhaust the
// stack; no service reply comes near this depth.
inline constexpr int kMaxJSONDepth = 64;

// Fails when `text` nests arrays and objects deeper than `maxDepth` (brackets inside strings do not
// count). Invalid JSON otherwise passes: the decoder reports that.
Error CheckJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

// `text` with each byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view text);
bool IsValidUTF8(std::string_view text);

// Parses JSON text. The error names what was wrong and where. Nesting deeper than kMaxJSONDepth fails;
// invalid UTF-8 inside strings reads as U+FFFD rather than failing.
Result<nlohmann::json> DecodeJSON(std::string_view text);
Result<nlohmann::ordered_json> DecodeOrderedJSON(std::string_view text);

// Escapes '<' '>' '&' in already-encoded JSON text (they only occur inside strings there).
std::string EscapeHTMLInJSON(std::string encoded);

}  // namespace platform
