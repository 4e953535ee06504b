// JSON decoding, encoding and the text forms of values and of text from outside: any bytes decode to a
// value or an error, never a crash; a decoded value encodes to JSON that decodes to the same value; text
// made safe for a terminal holds no control character and is valid UTF-8; clipping and UTF-8 repair keep
// their promises; a double's shortest form reads back to the same double.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_input.h"
#include "pkg/platform/format.h"
#include "pkg/platform/json.h"

namespace {

bool hasTerminalControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void checkValue(std::string_view text) {
  auto value = platform::DecodeJSON(text);
  (void)platform::CheckJSONDepth(text);
  if (!value.ok()) return;
  const std::string formatted = platform::FormatJSONValue(*value);
  const std::string encoded = platform::EncodeJSON(*value);
  FUZZ_CHECK(platform::IsValidUTF8(encoded));
  auto again = platform::DecodeJSON(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *value);
  auto ordered = platform::DecodeOrderedJSON(text);
  FUZZ_CHECK(ordered.ok());
  (void)platform::EncodeJSON(platform::SortKeys(*ordered));
  (void)platform::ClipText(formatted);
}

void checkText(std::string_view text, size_t clip) {
  const std::string safe = platform::EscapeForTerminal(text);
  FUZZ_CHECK(!hasTerminalControl(safe));
  FUZZ_CHECK(platform::IsValidUTF8(safe));
  const std::string quoted = platform::Quote(text);
  FUZZ_CHECK(!hasTerminalControl(quoted));
  FUZZ_CHECK(platform::IsValidUTF8(quoted));
  const std::string sanitized = platform::SanitizeUTF8(text);
  FUZZ_CHECK(platform::IsValidUTF8(sanitized));
  if (platform::IsValidUTF8(text)) FUZZ_CHECK(sanitized == text);
  const std::string clipped = platform::ClipText(std::string(text), clip);
  if (text.size() <= clip) {
    FUZZ_CHECK(clipped == text);
  } else {
    FUZZ_CHECK(clipped.size() <= clip + 32);
    if (platform::IsValidUTF8(text)) FUZZ_CHECK(platform::IsValidUTF8(clipped));
  }
  (void)platform::EscapeHTMLInJSON(std::string(text));
}

void checkFloat(std::string_view bytes) {
  if (bytes.size() < sizeof(double)) return;
  double v;
  std::memcpy(&v, bytes.data(), sizeof v);
  const std::string s = platform::FormatFloat(v);
  if (!std::isfinite(v)) return;
  FUZZ_CHECK(std::strtod(s.c_str(), nullptr) == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.Byte();
  const std::string_view rest = in.Rest();
  switch (choice % 3) {
    case 0: checkValue(rest); break;
    case 1: checkText(rest, choice / 3); break;
    default: checkFloat(rest); break;
  }
  return 0;
}
