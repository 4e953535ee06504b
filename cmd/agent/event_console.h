// The event console: the agent's task that reads the stream's events in order, prints one status line per
// event, drives the playback state (queue synthesized audio, pause, resume, drop audio of an interrupted or
// superseded reply) and writes the user's last utterance to two WAV files after each final transcript (the
// user's voice: written 0600, and not at all when saveUserAudio is off). Audio beyond
// PlaybackState::kMaxQueuedBytes is dropped and reported once per reply. Text from the services is printed
// with its control characters escaped, so a reply cannot drive the terminal.
//
// Run executes on the console thread until the stream's event queue closes. The console takes the playback
// lock only around its own changes and never while calling into the stream.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/agent/playback_state.h"
#include "cmd/agent/stream_port.h"
#include "pkg/app/console_out.h"

namespace agent {

struct EventConsoleOptions {
  std::string dumpDir = "/tmp";  // where the WAV dumps go
  bool saveUserAudio = true;     // false: no dumps (AGENT_SAVE_AUDIO=0)
  LineSink printLine = PrintStatusLine;
  LineSink logError = LogMessage;  // failed dumps
};

class EventConsole {
 public:
  EventConsole(StreamPort& stream, PlaybackState& playback, EventConsoleOptions options = {});

  // Handles events until the event queue closes.
  void Run();
  // Handles one event (console thread only).
  void Handle(const orchestrator::OrchestratorEvent& ev);

  // The dump file names for a local time stamp such as "20250131-235959".
  static std::string RawDumpName(const std::string& dir, const std::string& stamp);
  static std::string ProcessedDumpName(const std::string& dir, const std::string& stamp);

 private:
  void reportLatency();
  void dumpUserAudio();

  StreamPort& stream_;
  PlaybackState& playback_;
  const EventConsoleOptions options_;
  // Drops the queued audio and frees its storage (outside the playback lock).
  void dropQueuedAudio(bool preRoll);

  int64_t currentGeneration_ = 0;  // generation of the latest INTERRUPTED
  bool overflowReported_ = false;  // this reply's dropped audio was reported
  // Empty playback blocks at hand, so that queueing audio allocates nothing
  // under the playback lock.
  static constexpr size_t kSpareBlocks = 4;
  std::vector<ByteFifo::BlockPtr> spares_;
};

}  // namespace agent
