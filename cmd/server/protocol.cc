#include "cmd/server/protocol.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "pkg/platform/json.h"

namespace voiceserver {

namespace {

using nlohmann::json;

platform::Result<json> parseObject(std::string_view text) {
  // Bounded nesting: a client's message cannot make the parser recurse without end.
  auto j = platform::DecodeJSON(text);
  if (!j.ok()) return platform::NewError("malformed JSON");
  if (!j->is_object()) return platform::NewError("not a JSON object");
  return std::move(j).value();
}

// A whole number of the JSON value, or an error naming `field`.
platform::Result<int64_t> integer(const json& j, const char* field, int64_t min, int64_t max) {
  auto it = j.find(field);
  if (it == j.end()) return platform::NewError(std::string("\"") + field + "\" is missing");
  if (!it->is_number_integer()) return platform::NewError(std::string("\"") + field + "\" must be a whole number");
  const int64_t v = it->get<int64_t>();
  if (v < min || v > max) {
    return platform::NewError(std::string("\"") + field + "\" must be between " + std::to_string(min) + " and " +
                              std::to_string(max));
  }
  return v;
}

platform::Result<std::string> optionalText(const json& j, const char* field) {
  auto it = j.find(field);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return platform::NewError(std::string("\"") + field + "\" must be a string");
  return it->get<std::string>();
}

}  // namespace

platform::Result<StartRequest> ParseStart(std::string_view text) {
  auto j = parseObject(text);
  if (!j.ok()) return j.error();
  if (j->value("type", json()) != "start") return platform::NewError("the first message must be {\"type\":\"start\"}");
  StartRequest r;
  auto rate = integer(*j, "sampleRate", 8000, 96000);
  if (!rate.ok()) return rate.error();
  r.sampleRate = static_cast<int>(*rate);
  auto lang = optionalText(*j, "language");
  if (!lang.ok()) return lang.error();
  // A language code goes into service requests: letters and '-' only, as "en" or "pt-BR".
  if (lang->size() > 16 || lang->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
                               std::string::npos) {
    return platform::NewError("\"language\" must be a language code such as \"en\"");
  }
  r.language = *lang;
  auto first = optionalText(*j, "firstSpeaker");
  if (!first.ok()) return first.error();
  if (!first->empty() && *first != "bot" && *first != "user") {
    return platform::NewError("\"firstSpeaker\" must be \"bot\" or \"user\"");
  }
  r.firstSpeaker = *first;
  return r;
}

platform::Result<PlayedReport> ParsePlayed(std::string_view text) {
  auto j = parseObject(text);
  if (!j.ok()) return j.error();
  if (j->value("type", json()) != "played") return platform::NewError("unknown message type");
  PlayedReport r;
  // At most a minute per report: a report is sent every few hundred milliseconds.
  constexpr int64_t kMaxSamples = 96000 * 60;
  auto gen = integer(*j, "generation", 0, INT64_MAX);
  if (!gen.ok()) return gen.error();
  auto audio = integer(*j, "audio", 0, kMaxSamples);
  if (!audio.ok()) return audio.error();
  auto silence = integer(*j, "silence", 0, kMaxSamples);
  if (!silence.ok()) return silence.error();
  r.generation = *gen;
  r.audio = *audio;
  r.silence = *silence;
  return r;
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

bool TokenAccepted(std::string_view target, const std::string& token) {
  if (token.empty()) return true;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  bool found = false;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.rfind("token=", 0) == 0) {
      std::string_view given = pair.substr(6);
      // Every byte of the longer text is looked at, so the time taken says nothing about how much matched.
      unsigned diff = given.size() == token.size() ? 0 : 1;
      const size_t n = std::max(given.size(), token.size());
      for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? given[i] : 0, b = i < token.size() ? token[i] : 0;
        diff |= a ^ b;
      }
      found = found || diff == 0;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return found;
}

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed) {
  if (origin.empty()) return true;
  for (const auto& a : allowed) {
    if (a == "*" || a == origin) return true;
  }
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos || host.empty()) return false;
  return origin.substr(sep + 3) == host;
}

}  // namespace voiceserver
