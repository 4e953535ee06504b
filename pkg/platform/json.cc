/*
 * Checks and repairs UTF-8, encodes and decodes JSON, and reorders object keys for the platform's
 * wire formats. Encoding dumps compact text with invalid UTF-8 replaced, then escapes '<', '>' and
 * '&' afterwards. Decoding first rejects text nested deeper than the depth limit. Valid UTF-8 is
 * parsed as given; anything else is parsed from a sanitized copy. Parse exceptions are turned into
 * an Error, so neither decoder throws on bad input.
 */
#include "pkg/platform/json.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace platform {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not begin one.
size_t validSequenceLength(std::string_view s) {
  // Callers only pass non-empty text, since s[0] is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; leads above
  // 0xF4 would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected, not read past.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above U+10FFFF. For example, E0 80 80 decodes to
  // 0 (below 0x800), and F4 90 80 80 decodes to 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string SanitizeUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = validSequenceLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next byte is tried as a new start. The truncated
      // "\xE2\x82" therefore becomes two U+FFFD.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view text) {
  while (!text.empty()) {
    const size_t n = validSequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string EscapeHTMLInJSON(std::string encoded) {
  // When none of the three characters occur, the input is returned as is and no copy is built.
  if (encoded.find_first_of("<>&") == std::string::npos) return encoded;
  std::string out;
  out.reserve(encoded.size() + 16);
  for (char c : encoded) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EncodeJSON(const nlohmann::json& value) {
  // Indent -1 gives compact output. ensure_ascii false keeps non-ASCII text as UTF-8, and the
  // replace handler writes U+FFFD for invalid bytes instead of throwing.
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJSON(const nlohmann::ordered_json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

nlohmann::ordered_json SortKeys(nlohmann::ordered_json object) {
  if (!object.is_object()) return object;
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& k : keys) out[k] = std::move(object[k]);
  return out;
}

Error CheckJSONDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a string, a backslash makes the next byte literal, so \" does not end the string and
    // brackets there are not counted.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        // The 65th nested opener against a limit of 64 fails, and the byte position is reported
        // 1-based.
        if (++depth > maxDepth) {
          return NewError("invalid json: nested deeper than " + std::to_string(maxDepth) + " levels at byte " +
                          std::to_string(i + 1));
        }
        break;
      case ']':
      case '}':
        // Stray closers are clamped at zero, so they cannot earn extra depth for later openers.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return Error();
}

template <typename J>
static Result<J> decode(std::string_view text) {
  if (Error err = CheckJSONDepth(text)) return err;
  try {
    if (IsValidUTF8(text)) return J::parse(text.begin(), text.end());
    const std::string clean = SanitizeUTF8(text);
    return J::parse(clean.begin(), clean.end());
  } catch (const nlohmann::json::exception& e) {
    return NewError(std::string("invalid json: ") + e.what());
  }
}

Result<nlohmann::json> DecodeJSON(std::string_view text) { return decode<nlohmann::json>(text); }
Result<nlohmann::ordered_json> DecodeOrderedJSON(std::string_view text) {
  return decode<nlohmann::ordered_json>(text);
}

}  // namespace platform
