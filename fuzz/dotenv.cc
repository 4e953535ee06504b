// The `.env` reader: any text parses or fails with a line number, never a crash; every name it returns is
// a valid variable name, and each name appears once.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_input.h"
#include "pkg/platform/dotenv.h"

namespace {

bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::ParseDotEnv(text);
  if (!parsed.ok()) {
    // Values are often secrets: an error names the line, never quotes the file.
    FUZZ_CHECK(parsed.error().Message().size() <= 200);
    return 0;
  }
  std::set<std::string> names;
  for (const auto& [name, value] : *parsed) {
    FUZZ_CHECK(validName(name));
    FUZZ_CHECK(names.insert(name).second);
    FUZZ_CHECK(value.size() <= text.size());
  }
  return 0;
}
