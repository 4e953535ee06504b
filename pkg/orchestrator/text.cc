#include "pkg/orchestrator/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "pkg/platform/format.h"

namespace orchestrator::text {
namespace {

using platform::DecodeUTF8;

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character at s[i], or 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  char32_t cp;
  size_t n = DecodeUTF8(s, i, cp);
  return (n > 0 && isSpace(cp)) ? n : 0;
}

// Length of the white-space character ending at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t cp;
    if (DecodeUTF8(s, end - len, cp) == len) return isSpace(cp) ? len : 0;
  }
  return 0;
}

locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

int CountWords(std::string_view s) {
  int words = 0;
  bool inWord = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    bool space = n > 0 && isSpace(cp);
    if (n == 0) n = 1;
    if (!space && !inWord) ++words;
    inWord = !space;
    i += n;
  }
  return words;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += s[i];
      ++i;
      continue;
    }
    char32_t lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + ('a' - 'A');
    } else if (loc != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    encode(lower, out);
    i += n;
  }
  return out;
}

std::string_view TrimChars(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return s.substr(s.size());
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

}  // namespace orchestrator::text
