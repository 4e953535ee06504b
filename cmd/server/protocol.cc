#include "cmd/server/protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "pkg/platform/format.h"
#include "pkg/platform/json.h"
#include "pkg/platform/url_query.h"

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

namespace {

// Every byte of the longer text is looked at, so the time taken says nothing about how much matched.
bool sameInConstantTime(std::string_view given, std::string_view token) {
  unsigned diff = given.size() == token.size() ? 0 : 1;
  const size_t n = std::max(given.size(), token.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? given[i] : 0, b = i < token.size() ? token[i] : 0;
    diff |= a ^ b;
  }
  return diff == 0;
}

}  // namespace

TokenVerdict CheckToken(std::string_view target, const std::string& token) {
  if (token.empty()) return TokenVerdict::kAccepted;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return TokenVerdict::kMissing;
  std::string_view query = target.substr(q + 1);
  std::string given;
  int seen = 0;
  bool wellFormed = true;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    auto name = platform::QueryUnescape(pair.substr(0, eq));
    if (!name.ok()) {
      // A name that does not decode may still be meant as "token": refuse rather than guess.
      wellFormed = false;
    } else if (*name == "token") {
      ++seen;
      auto value = platform::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (value.ok()) {
        given = std::move(value).value();
      } else {
        wellFormed = false;
      }
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  if (seen > 1) return TokenVerdict::kRepeated;
  if (seen == 0) return wellFormed ? TokenVerdict::kMissing : TokenVerdict::kWrong;
  const bool same = sameInConstantTime(given, token);
  return same && wellFormed ? TokenVerdict::kAccepted : TokenVerdict::kWrong;
}

std::string ClientErrorText(const std::string& text, const std::vector<std::string>& secrets) {
  // The stages' own wordings, longest first where one begins another.
  static const std::pair<const char*, const char*> kStages[] = {
      {"transcription error: ", "transcription error: "},
      {"Streaming LLM error: ", "LLM error: "},
      {"LLM error: ", "LLM error: "},
      {"TTS error: ", "TTS error: "},
  };
  std::string prefix = "error: ";
  std::string detail = text;
  for (const auto& [from, to] : kStages) {
    if (text.rfind(from, 0) == 0) {
      prefix = to;
      detail = text.substr(std::strlen(from));
      break;
    }
  }
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    static const std::string kRedacted = "[redacted]";
    for (size_t at = detail.find(secret); at != std::string::npos; at = detail.find(secret, at + kRedacted.size())) {
      detail.replace(at, secret.size(), kRedacted);
    }
  }
  return prefix + platform::ClipText(std::move(detail), kMaxClientErrorDetailBytes);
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
