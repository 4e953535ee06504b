#include "cmd/server/server_settings.h"

#include "cmd/server/telephony_protocol.h"

#include <functional>
#include <limits>

#include "pkg/platform/format.h"

namespace voiceserver {

namespace {

platform::Result<uint64_t> positive(const std::string& variable, const std::string& value, uint64_t max) {
  if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) {
    return platform::NewError("Error: " + variable + " must be a positive whole number, got " +
                              platform::Quote(value));
  }
  const uint64_t n = std::stoull(value);
  if (n == 0 || n > max) {
    return platform::NewError("Error: " + variable + " must be between 1 and " + std::to_string(max) + ", got " +
                              value);
  }
  return n;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

namespace {

// A decimal number of 1 to `maxDigits` digits without leading zeros, at most `max`.
bool hostDecimal(std::string_view s, size_t maxDigits, unsigned max) {
  if (s.empty() || s.size() > maxDigits || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v <= max;
}

bool hostNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (hostNameEquals(host, "localhost") || host == "::1" || host == "[::1]") return true;
  // Four dotted decimal parts, the first 127: a name that merely starts like one is a name.
  std::string_view rest = host;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = rest.find('.');
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    const std::string_view p = rest.substr(0, dot);
    if (!hostDecimal(p, 3, 255) || (part == 0 && p != "127")) return false;
    rest = part < 3 ? rest.substr(dot + 1) : std::string_view();
  }
  return true;
}

bool IsLoopbackHostHeader(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  }
  if (name == "::1") return false;  // an IPv6 address in a Host header is always bracketed
  if (name.size() < host.size()) {
    const std::string_view port = host.substr(name.size());
    if (port[0] != ':' || !hostDecimal(port.substr(1), 5, 65535)) return false;
  }
  return IsLoopbackHost(name);
}

// TWILIO_AUTH_TOKEN and AGENT_PUBLIC_URL: both or neither (a token without the public URL could check no
// signature).
static platform::Error ReadTelephonySettings(const agent::Getenv& getenv, ServerSettings& s) {
  s.twilioAuthToken = getenv("TWILIO_AUTH_TOKEN");
  const std::string publicURL = getenv("AGENT_PUBLIC_URL");
  if (s.twilioAuthToken.empty()) return platform::Error();
  if (publicURL.empty()) {
    return platform::NewError("Error: AGENT_PUBLIC_URL must be set with TWILIO_AUTH_TOKEN (the https URL Twilio "
                              "reaches this server at)");
  }
  auto url = NormalizePublicURL(publicURL);
  if (!url.ok()) return platform::NewError("Error: " + url.error().Message());
  s.publicURL = *url;
  return platform::Error();
}

platform::Result<ServerSettings> ReadServerSettings(const agent::Getenv& getenv) {
  ServerSettings s;
  if (std::string addr = getenv("AGENT_SERVER_ADDR"); !addr.empty()) {
    const size_t colon = addr.rfind(':');
    auto bad = [&] {
      return platform::NewError("Error: AGENT_SERVER_ADDR must be host:port, got " + platform::Quote(addr));
    };
    if (colon == std::string::npos || colon == 0) return bad();
    std::string host = addr.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = addr.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
      return bad();
    }
    s.host = host;
    s.port = static_cast<uint16_t>(std::stoi(port));
  }

  s.token = getenv("AGENT_SERVER_TOKEN");
  for (unsigned char c : s.token) {
    if (c <= ' ' || c == 0x7F || c == '&' || c == '#' || c == '%' || c == '+') {
      return platform::NewError(
          "Error: AGENT_SERVER_TOKEN may hold only printable characters other than space, & # % +");
    }
  }
  // Without a token anyone who can reach the port could spend the service keys.
  if (s.token.empty() && !IsLoopbackHost(s.host)) {
    return platform::NewError("Error: AGENT_SERVER_TOKEN must be set to listen on " + platform::Quote(s.host) +
                              " (without a token the server listens on 127.0.0.1 only)");
  }

  if (std::string origins = getenv("AGENT_SERVER_ORIGINS"); !origins.empty()) {
    size_t start = 0;
    while (start <= origins.size()) {
      size_t comma = origins.find(',', start);
      if (comma == std::string::npos) comma = origins.size();
      std::string o = trim(origins.substr(start, comma - start));
      if (!o.empty() && o.back() == '/') o.pop_back();
      if (!o.empty()) {
        if (o != "*" && o.find("://") == std::string::npos) {
          return platform::NewError("Error: AGENT_SERVER_ORIGINS entries must be scheme://host[:port] or *, got " +
                                    platform::Quote(o));
        }
        s.origins.push_back(o);
      }
      start = comma + 1;
    }
  }

  struct Number {
    const char* variable;
    uint64_t max;
    std::function<void(uint64_t)> set;
  };
  const Number numbers[] = {
      {"AGENT_SERVER_MAX_CONVERSATIONS", 100000, [&](uint64_t n) { s.maxConversations = n; }},
      {"AGENT_SERVER_MAX_MESSAGE_BYTES", 16 << 20, [&](uint64_t n) { s.maxMessageBytes = n; }},
      {"AGENT_SERVER_MAX_CONVERSATION_S", 7 * 24 * 3600,
       [&](uint64_t n) { s.maxConversation = std::chrono::seconds(n); }},
      {"AGENT_SERVER_IDLE_S", 24 * 3600, [&](uint64_t n) { s.idle = std::chrono::seconds(n); }},
      {"AGENT_SERVER_DRAIN_S", 24 * 3600, [&](uint64_t n) { s.drain = std::chrono::seconds(n); }},
      {"AGENT_SERVER_START_TIMEOUT_S", 300, [&](uint64_t n) { s.startTimeout = std::chrono::seconds(n); }},
      {"AGENT_SERVER_AUDIO_AHEAD_S", 60, [&](uint64_t n) { s.audioAhead = std::chrono::seconds(n); }},
      {"AGENT_SERVER_MAX_UTTERANCE_S", 3600, [&](uint64_t n) { s.maxUtterance = std::chrono::seconds(n); }},
      {"AGENT_SERVER_SEND_BACKLOG_BYTES", 1ull << 32, [&](uint64_t n) { s.maxSendBacklogBytes = n; }},
      {"AGENT_SERVER_IO_THREADS", 64, [&](uint64_t n) { s.ioThreads = static_cast<int>(n); }},
  };
  for (const Number& n : numbers) {
    const std::string v = getenv(n.variable);
    if (v.empty()) continue;
    auto parsed = positive(n.variable, v, n.max);
    if (!parsed.ok()) return parsed.error();
    n.set(*parsed);
  }
  // Audio frames of 20 ms at 48 kHz are under 2 KiB; below 4 KiB a client could not send a sensible frame.
  if (s.maxMessageBytes < 4096) {
    return platform::NewError("Error: AGENT_SERVER_MAX_MESSAGE_BYTES must be at least 4096");
  }
  s.webDir = getenv("AGENT_SERVER_WEB_DIR");
  if (auto err = ReadTelephonySettings(getenv, s)) return err;
  if (const std::string level = getenv("AGENT_SERVER_LOG"); level == "debug") {
    s.logLevel = ServerSettings::LogLevel::kDebug;
  } else if (level == "transcripts") {
    s.logLevel = ServerSettings::LogLevel::kTranscripts;
  } else if (!level.empty() && level != "info") {
    return platform::NewError("Error: AGENT_SERVER_LOG must be info, debug or transcripts, got " +
                              platform::Quote(level));
  }
  return s;
}

}  // namespace voiceserver
