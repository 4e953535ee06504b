// Small UTF-8 text helpers shared by the turn analysis and the transcription stages. White space is Unicode
// white space (the ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Invalid UTF-8 bytes are treated as ordinary non-space characters. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orchestrator::text {

// Removes white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Number of runs of non-white-space characters.
int CountWords(std::string_view s);
// Unicode lower case (simple case mapping); bytes that are not valid UTF-8 are copied as they are.
std::string ToLower(std::string_view s);
// Removes every leading and trailing byte found in `set` (an ASCII set).
std::string_view TrimChars(std::string_view s, std::string_view set);

inline bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace orchestrator::text
