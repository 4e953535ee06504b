// URL query strings: splitting a URL around its query, decoding and encoding key/value pairs with the
// usual form encoding (space as '+', bytes other than letters, digits and "-_.~" as %XX in upper case).
// Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error.h"

namespace platform {

// Values per key; EncodeQuery writes the keys in ascending byte order, each key's values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// A URL cut at its first '?' and the '#' after it.
struct SplitURL {
  std::string base;      // scheme, authority and path
  std::string rawQuery;  // without the '?'
  std::string fragment;  // without the '#'; empty when none

  // base, then "?" rawQuery when it is not empty, then "#" fragment when it is not empty.
  std::string String() const;
};

// Fails with `parse "<url>": ...` on control characters or malformed percent escapes.
Result<SplitURL> ParseURL(std::string_view url);

std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Pairs separated by '&'. Pairs that do not decode (bad escapes, a ';' in them) are left out, as a
// lenient reader of a URL's own query would.
QueryValues ParseQuery(std::string_view rawQuery);
std::string EncodeQuery(const QueryValues& values);

}  // namespace platform
