// Text forms used by the system's error and diagnostic texts.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/platform/clock.h"

namespace platform {

// A duration in short form with its unit: "1.5s", "850ms", "2m3s", "1h0m0s", "150µs", "12ns", "0s".
std::string FormatDuration(Duration d);

// Text in double quotes with escapes: control characters, quotes, backslashes and invalid UTF-8 escaped
// (\n, \t, \", \\, \x00 forms, \u00ad for non-printing code points), printable UTF-8 kept as it is.
std::string Quote(std::string_view text);

// The default text form of a decoded JSON value: objects as map[k:v ...] with ascending keys, arrays as
// [a b], strings bare, true/false, <nil> for null, numbers as the shortest digits that read back to the
// same double, with an exponent (1e+06, 1.5e-05) exactly when the decimal exponent is below -4 or at
// least 6.
std::string FormatJSONValue(const nlohmann::json& value);
// The same for "no value" (a body that did not decode): "<nil>".
std::string FormatNoValue();

// A double in the same shortest form as FormatJSONValue uses for numbers.
std::string FormatFloat(double v);

}  // namespace platform
