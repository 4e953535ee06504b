// Text forms used by the system's error and diagnostic texts.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/platform/clock.h"

namespace platform {

// A duration in short form with its unit: "1.5s", "850ms", "2m3s", "1h0m0s", "150µs", "12ns", "0s".
std::string FormatDuration(Duration d);

// Text in double quotes with escapes: control characters, quotes, backslashes and invalid UTF-8 escaped
// (\n, \t, \", \\, \x00 forms, \u00ad for non-printing code points), printable UTF-8 kept as it is.
std::string Quote(std::string_view text);

// The same escapes as Quote for what is not printable, without the quotes and with '"' and '\' kept as
// they are: text from outside (transcripts, replies, error bodies) made safe to print on a terminal, which
// would otherwise obey the escape sequences in it.
std::string EscapeForTerminal(std::string_view text);

// The default text form of a decoded JSON value: objects as map[k:v ...] with ascending keys, arrays as
// [a b], strings bare, true/false, <nil> for null, numbers as the shortest digits that read back to the
// same double, with an exponent (1e+06, 1.5e-05) exactly when the decimal exponent is below -4 or at
// least 6.
std::string FormatJSONValue(const nlohmann::json& value);
// The same for "no value" (a body that did not decode): "<nil>".
std::string FormatNoValue();

// The longest service error body an error text repeats: enough for any real service's message, short
// enough that a hostile body cannot flood the console.
inline constexpr size_t kMaxErrorBodyBytes = 2048;

// `text` cut to at most `maxBytes` (never inside a UTF-8 sequence) with "... (N bytes)" appended, N the
// full length; unchanged when it fits.
std::string ClipText(std::string text, size_t maxBytes = kMaxErrorBodyBytes);

// A double in the same shortest form as FormatJSONValue uses for numbers.
std::string FormatFloat(double v);

// Decodes one UTF-8 sequence at s[i] (i < s.size()). Returns its length and sets `cp`; 0 when the bytes there
// are not a valid, shortest-form encoding of a scalar value (surrogates and values above U+10FFFF are
// invalid). The system's one UTF-8 decoder: the text forms here and the turn analysis' text helpers.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp);

}  // namespace platform
