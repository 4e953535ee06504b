// The server's own log: one line per event, each with the conversation's id ("-" for a request that
// opened none), the time (UTC) and the level. Nobody's words are logged unless the level is
// "transcripts": the library's diagnostic lines come through Library(), which leaves them out otherwise.
//
// Thread-safe: conversations log from their strands and tasks; a lock keeps lines whole.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "cmd/server/server_settings.h"
#include "pkg/orchestrator/debug_line.h"
#include "pkg/orchestrator/types.h"

namespace voiceserver {

class ServerLog {
 public:
  // `sink` null: standard output.
  ServerLog(ServerSettings::LogLevel level, std::function<void(const std::string&)> sink);

  void Info(const std::string& id, const std::string& what);
  // Nothing below the "debug" level.
  void Debug(const std::string& id, const std::string& what);
  // A diagnostic line of the library (orchestrator::DebugLineSink) for conversation `id`, at debug level;
  // its "transcript" and "answer" fields only at the "transcripts" level.
  void Library(const std::string& id, const std::string& message, const orchestrator::LogFields& fields);
  bool DebugEnabled() const { return level_ != ServerSettings::LogLevel::kInfo; }

 private:
  void write(const char* level, const std::string& id, const std::string& what);

  const ServerSettings::LogLevel level_;
  const std::function<void(const std::string&)> sink_;
  std::mutex mu_;  // serializes lines
};

// One conversation's orchestrator logger: the library's messages and diagnostic lines into the server's
// log under the conversation's id. Thread-safe; the log outlives it.
class ConversationLogger final : public orchestrator::Logger, public orchestrator::DebugLineSink {
 public:
  ConversationLogger(ServerLog& log, std::string id) : log_(log), id_(std::move(id)) {}
  void Debug(const std::string& msg, const orchestrator::LogFields& keyvals) override { log_.Library(id_, msg, keyvals); }
  void Info(const std::string& msg, const orchestrator::LogFields& keyvals) override { log_.Library(id_, msg, keyvals); }
  void Warn(const std::string& msg, const orchestrator::LogFields& keyvals) override { log_.Info(id_, line(msg, keyvals)); }
  void Error(const std::string& msg, const orchestrator::LogFields& keyvals) override { log_.Info(id_, line(msg, keyvals)); }
  void DebugLine(const std::string& message, const orchestrator::LogFields& fields, const std::string&) override {
    log_.Library(id_, message, fields);
  }

 private:
  static std::string line(const std::string& msg, const orchestrator::LogFields& keyvals);

  ServerLog& log_;
  const std::string id_;
};

}  // namespace voiceserver
