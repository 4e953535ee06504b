// Reading a fuzzer's bytes as the few choices a target makes (which adapter, which status, how to split)
// followed by the payload. Running out of bytes yields zeros, so every input is a valid one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // Everything not yet taken.
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// `text` cut at every occurrence of `sep`; always at least one part.
inline std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  parts.push_back(text);
  return parts;
}

// A failed property: libFuzzer and the replay driver both report an abort with the input that caused it.
[[noreturn]] void Fail(const char* what);

#define FUZZ_CHECK(cond)                            \
  do {                                              \
    if (!(cond)) ::fuzz::Fail("check failed: " #cond); \
  } while (0)

}  // namespace fuzz
