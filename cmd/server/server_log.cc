#include "cmd/server/server_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "pkg/platform/format.h"

namespace voiceserver {

ServerLog::ServerLog(ServerSettings::LogLevel level, std::function<void(const std::string&)> sink)
    : level_(level), sink_(std::move(sink)) {}

void ServerLog::Info(const std::string& id, const std::string& what) { write("info", id, what); }

void ServerLog::Debug(const std::string& id, const std::string& what) {
  if (DebugEnabled()) write("debug", id, what);
}

namespace {

// "message key=value ...", leaving out what someone said unless `words`.
std::string libraryLine(const std::string& message, const orchestrator::LogFields& fields, bool words) {
  std::string line = message;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const bool said = fields[i] == "transcript" || fields[i] == "answer";
    if (said && !words) continue;
    line += " " + fields[i] + "=" + (said ? platform::Quote(fields[i + 1]) : fields[i + 1]);
  }
  return line;
}

}  // namespace

void ServerLog::Library(const std::string& id, const std::string& message, const orchestrator::LogFields& fields) {
  if (!DebugEnabled()) return;
  write("debug", id, libraryLine(message, fields, level_ == ServerSettings::LogLevel::kTranscripts));
}

std::string ConversationLogger::line(const std::string& msg, const orchestrator::LogFields& keyvals) {
  return libraryLine(msg, keyvals, false);
}

void ServerLog::write(const char* level, const std::string& id, const std::string& what) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  // What comes from outside (a service's error, a close reason) cannot move the terminal's cursor.
  const std::string line =
      std::string(stamp) + " " + level + " " + (id.empty() ? "-" : id) + " " + platform::EscapeForTerminal(what);
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace voiceserver
