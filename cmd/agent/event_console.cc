#include "cmd/agent/event_console.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "cmd/agent/device_bridge.h"
#include "cmd/agent/file_write.h"
#include "cmd/agent/wav_file.h"
#include "pkg/platform/format.h"

namespace agent {

namespace ev = orchestrator;

EventConsole::EventConsole(StreamPort& stream, PlaybackState& playback, EventConsoleOptions options)
    : stream_(stream), playback_(playback), options_(std::move(options)) {
  // Room for every block there can be (spares and parked ones together), so taking the parked blocks back
  // under the playback lock never grows the vector.
  spares_.reserve(2 * ByteFifo::kSlots);
}

void EventConsole::Run() {
  while (auto event = stream_.NextEvent()) Handle(*event);
}

std::string EventConsole::RawDumpName(const std::string& dir, const std::string& stamp) {
  return dir + "/tembrix_user_raw_" + stamp + ".wav";
}
std::string EventConsole::ProcessedDumpName(const std::string& dir, const std::string& stamp) {
  return dir + "/tembrix_user_processed_" + stamp + ".wav";
}

void EventConsole::Handle(const ev::OrchestratorEvent& e) {
  const auto& print = options_.printLine;
  const ev::EventType& t = e.Type;
  char buf[128];
  if (t == ev::EventUserSpeaking) {
    {
      platform::MutexLock lock(playback_.mu);
      playback_.paused = true;
    }
    playback_.e2eLogged.store(false);
    std::snprintf(buf, sizeof buf, "🎤 [USER] Speaking... (RMS: %.4f)", stream_.LastRMS());
    print(buf);
  } else if (t == ev::EventUserStopped) {
    print("⌛ [STT] Processing...");
  } else if (t == ev::EventTranscriptFinal) {
    const std::string* text = e.Text();
    if (text == nullptr) return;
    // The user's turn is accepted: whatever agent audio is still queued answers an earlier turn. It may
    // survive the barge-in when the old reply finished synthesizing before it could be interrupted.
    dropQueuedAudio(false);
    print("📝 [TRANSCRIPT] " + platform::EscapeForTerminal(*text));
    dumpUserAudio();
  } else if (t == ev::EventBotThinking) {
    print("🧠 [LLM] Thinking...");
  } else if (t == ev::EventBotResponse) {
    if (const std::string* text = e.Text()) print("💬 [AGENT] " + platform::EscapeForTerminal(*text));
  } else if (t == ev::EventBotSpeaking) {
    {
      platform::MutexLock lock(playback_.mu);
      playback_.paused = false;
    }
    overflowReported_ = false;
    int64_t latency = stream_.GetLatency();
    if (latency <= 0) {
      print("🔊 [TTS] Speaking...");
    } else {
      std::snprintf(buf, sizeof buf, "🔊 [TTS] Speaking... (latency: %" PRId64 "ms)", latency);
      print(buf);
    }
    reportLatency();
  } else if (t == ev::EventAudioChunk) {
    const ev::Bytes* audio = e.Audio();
    if (audio == nullptr || e.Generation < currentGeneration_) return;
    // The blocks this chunk may need are allocated here, not under the lock the device callback takes.
    while (spares_.size() < ByteFifo::BlocksFor(audio->size())) spares_.push_back(std::make_unique<ByteFifo::Block>());
    size_t kept;
    {
      platform::MutexLock lock(playback_.mu);
      const size_t queued = playback_.bytes.Size();
      const size_t room = queued < PlaybackState::kMaxQueuedBytes ? PlaybackState::kMaxQueuedBytes - queued : 0;
      kept = std::min(room, audio->size()) & ~size_t{1};  // whole samples
      kept = playback_.bytes.Append(audio->data(), kept, spares_);
      playback_.bytes.TakeSpent(spares_);
    }
    // A few blocks are kept at hand for the next chunks; the rest is freed, outside the lock.
    if (spares_.size() > kSpareBlocks) spares_.resize(kSpareBlocks);
    if (kept < audio->size() && !overflowReported_) {
      overflowReported_ = true;
      std::snprintf(buf, sizeof buf, "⚠️ [TTS] Audio arrives faster than it plays: %zu s queued, dropping the rest",
                    PlaybackState::kMaxQueuedBytes / 88200);
      print(buf);
    }
  } else if (t == ev::EventInterrupted) {
    dropQueuedAudio(true);
    std::snprintf(buf, sizeof buf, "🛑 [INTERRUPTED] User started talking (gen: %" PRId64 ").", e.Generation);
    print(buf);
    currentGeneration_ = e.Generation;
  } else if (t == ev::EventBotResumed || t == ev::EventTurnIncomplete) {
    {
      platform::MutexLock lock(playback_.mu);
      playback_.paused = false;
    }
    print(t == ev::EventBotResumed ? "▶️ [RESUMED] Noise detected, continuing..."
                                   : "⏳ [TURN] Incomplete thought detected, waiting...");
  } else if (t == ev::EventToolCall) {
    if (const ev::ToolCallEventData* call = e.ToolCall()) {
      print("🛠️ [TOOL] Calling " + platform::EscapeForTerminal(call->Name) + "(" +
            platform::EscapeForTerminal(call->Arguments) + ")...");
    }
  } else if (t == ev::EventError) {
    const std::string* text = e.Text();
    print("❌ [ERROR] " + (text != nullptr ? platform::EscapeForTerminal(*text) : std::string("<nil>")));
  }
}

void EventConsole::dropQueuedAudio(bool preRoll) {
  std::vector<ByteFifo::BlockPtr> storage;
  storage.reserve(ByteFifo::kSlots);
  {
    platform::MutexLock lock(playback_.mu);
    playback_.bytes.Release(storage);
    if (preRoll) {
      playback_.preRolling = true;
      playback_.paused = false;
    }
  }
}

void EventConsole::reportLatency() {
  if (playback_.e2eLogged.load()) return;
  LatencyFigures f = stream_.GetLatencyBreakdown();
  bool expected = false;
  if (LatencyReady(f) && playback_.e2eLogged.compare_exchange_strong(expected, true)) {
    options_.printLine(FormatLatencyLine(f));
  }
}

void EventConsole::dumpUserAudio() {
  if (!options_.saveUserAudio) return;
  UserAudio audio = stream_.ExportLastUserAudio();
  if (audio.raw.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string rawName = RawDumpName(options_.dumpDir, stamp);
  const std::string processedName = ProcessedDumpName(options_.dumpDir, stamp);

  auto wav = [](const ev::Bytes& pcm) {
    std::vector<uint8_t> out = WavHeader(44100, 1, static_cast<uint32_t>(pcm.size()));
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
  };
  // The user's own voice: readable by this user only.
  platform::Error err = WriteFileReplacing(rawName, wav(audio.raw), 0600);
  if (!err) err = WriteFileReplacing(processedName, wav(audio.processed), 0600);
  if (err) {
    options_.logError("failed to save user audio: " + err.Message());
    return;
  }
  options_.printLine("💾 Saved user audio: " + rawName + " (raw), " + processedName + " (processed)");
}

}  // namespace agent
