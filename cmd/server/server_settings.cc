#include "cmd/server/server_settings.h"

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

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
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
  return s;
}

}  // namespace voiceserver
