// The shared vocabulary of the orchestration library: records that travel between components, the small
// text types, the provider interfaces through which the library reaches outside services, the logger and
// the configuration. Records are plain values: no locks, freely copied. Audio is raw 16-bit little-endian
// mono PCM without a header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/platform/channel.h"
#include "pkg/platform/clock.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

namespace orchestrator {

using platform::ContextPtr;
using platform::Duration;
using platform::Error;
using platform::Result;

// Raw PCM bytes.
using Bytes = std::vector<uint8_t>;

// A text value of its own type, so that a language cannot be passed where a voice is expected. Compared
// byte for byte.
template <typename Tag>
class TextType {
 public:
  TextType() = default;
  explicit TextType(std::string value) : value_(std::move(value)) {}
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const TextType& a, const TextType& b) = default;

 private:
  std::string value_;
};

using EventType = TextType<struct EventTypeTag>;
using VADEventType = TextType<struct VADEventTypeTag>;
using Language = TextType<struct LanguageTag>;
using Voice = TextType<struct VoiceTag>;
using FirstSpeaker = TextType<struct FirstSpeakerTag>;
using TurnState = TextType<struct TurnStateTag>;

inline const EventType EventUserSpeaking{"USER_SPEAKING"};
inline const EventType EventUserStopped{"USER_STOPPED"};
inline const EventType EventTranscriptPartial{"TRANSCRIPT_PARTIAL"};
inline const EventType EventTranscriptFinal{"TRANSCRIPT_FINAL"};
inline const EventType EventBotResumed{"BOT_RESUMED"};
inline const EventType EventBotThinking{"BOT_THINKING"};
inline const EventType EventTurnIncomplete{"TURN_INCOMPLETE"};
inline const EventType EventBotResponse{"BOT_RESPONSE"};
inline const EventType EventBotSpeaking{"BOT_SPEAKING"};
inline const EventType EventAudioChunk{"AUDIO_CHUNK"};
inline const EventType EventToolCall{"TOOL_CALL"};
inline const EventType EventInterrupted{"INTERRUPTED"};
inline const EventType EventError{"ERROR"};
// A key the caller pressed on a telephone (Data: the key, "0"-"9", "*", "#", "A"-"D"); not a turn.
inline const EventType EventDTMF{"DTMF"};

inline const VADEventType VADSpeechStart{"SPEECH_START"};
inline const VADEventType VADSpeechEnd{"SPEECH_END"};
inline const VADEventType VADSilence{"SILENCE"};

inline const Language LanguageEnglish{"en"};
inline const Language LanguageSpanish{"es"};
inline const Voice VoiceF1{"F1"};
inline const FirstSpeaker FirstSpeakerBot{"bot"};
inline const FirstSpeaker FirstSpeakerUser{"user"};

// One entry of a conversation history.
struct Message {
  std::string Role;
  std::string Content;
  std::string Name;                                // left out of JSON when empty
  std::string ToolCallID;                          // left out of JSON when empty
  std::optional<nlohmann::ordered_json> ToolCalls;  // left out of JSON when none
};

// A tool offered to the language model.
struct Tool {
  std::string Type;                 // "function"
  nlohmann::ordered_json Function;  // the declaration: "name", "description", "parameters"
};

// One tool call requested by the model.
struct ToolCallEventData {
  std::string Name;
  std::string Arguments;  // JSON text exactly as the model produced it
  std::string CallID;
};

// Takes the arguments text of a call; returns the result text.
using ToolHandler = std::function<Result<std::string>(const std::string& arguments)>;

// Event payload: none, text, PCM bytes or a tool call.
using EventData = std::variant<std::monostate, std::string, Bytes, ToolCallEventData>;

struct OrchestratorEvent {
  EventType Type;
  std::string SessionID;
  EventData Data;
  int64_t Generation = 0;  // left out of JSON when 0

  // Payload accessors; empty/null when the payload is of another kind.
  const std::string* Text() const { return std::get_if<std::string>(&Data); }
  const Bytes* Audio() const { return std::get_if<Bytes>(&Data); }
  const ToolCallEventData* ToolCall() const { return std::get_if<ToolCallEventData>(&Data); }
};

struct VADEvent {
  VADEventType Type;
  int64_t Timestamp = 0;  // wall-clock milliseconds since the Unix epoch
};

// JSON encodings, keys in field order.
nlohmann::ordered_json ToJSON(const Message& m);
nlohmann::ordered_json ToJSON(const Tool& t);
nlohmann::ordered_json ToJSON(const ToolCallEventData& t);
nlohmann::ordered_json ToJSON(const OrchestratorEvent& e);
nlohmann::ordered_json ToJSON(const std::vector<Message>& messages);
nlohmann::ordered_json ToJSON(const std::vector<Tool>& tools);

// ---- Provider interfaces. Every operation that takes a context gives up promptly, with an error, when
// the context is cancelled.

class STTProvider {
 public:
  virtual ~STTProvider() = default;
  virtual std::string Name() const = 0;
  virtual Result<std::string> Transcribe(const ContextPtr& ctx, const Bytes& audio, const Language& lang) = 0;
};

class StreamingSTTProvider : public STTProvider {
 public:
  // Receives partial (isFinal false) and final texts.
  using TranscriptCallback = std::function<Error(const std::string& text, bool isFinal)>;
  // Returns the queue the caller offers captured chunks to (without waiting); the caller closes it when the
  // utterance ends and cancels ctx when a new utterance starts.
  virtual Result<std::shared_ptr<platform::Channel<Bytes>>> StreamTranscribe(const ContextPtr& ctx,
                                                                            const Language& lang,
                                                                            TranscriptCallback onTranscript) = 0;
};

class LLMProvider {
 public:
  virtual ~LLMProvider() = default;
  virtual Result<std::string> Complete(const ContextPtr& ctx, const std::vector<Message>& messages,
                                       const std::vector<Tool>& tools) = 0;
  virtual std::string Name() const = 0;
};

class StreamingLLMProvider : public LLMProvider {
 public:
  using ChunkCallback = std::function<Error(const std::string& chunk)>;
  using ToolCallCallback = std::function<Error(const ToolCallEventData& call)>;
  virtual Result<std::string> StreamComplete(const ContextPtr& ctx, const std::vector<Message>& messages,
                                             const std::vector<Tool>& tools, ChunkCallback onChunk,
                                             ToolCallCallback onToolCall) = 0;
};

class TTSProvider {
 public:
  using AudioCallback = std::function<Error(const Bytes& pcm)>;
  virtual ~TTSProvider() = default;
  virtual Error Abort() = 0;
  virtual std::string Name() const = 0;
  virtual Error StreamSynthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                                 const Language& lang, AudioCallback onChunk) = 0;
  virtual Result<Bytes> Synthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                                   const Language& lang) = 0;
};

class VADProvider {
 public:
  virtual ~VADProvider() = default;
  virtual std::shared_ptr<VADProvider> Clone() const = 0;
  virtual std::string Name() const = 0;
  // An event, or none for a chunk that does not change the state.
  virtual Result<std::optional<VADEvent>> Process(const Bytes& chunk) = 0;
  virtual void Reset() = 0;
};

class Layer2ProsodyAnalyzer {
 public:
  virtual ~Layer2ProsodyAnalyzer() = default;
  virtual double IsSentenceComplete(const Bytes& audio) = 0;
};

// Holds a threshold; nothing consults it.
class MockProsodyAnalyzer final : public Layer2ProsodyAnalyzer {
 public:
  explicit MockProsodyAnalyzer(double threshold) : threshold_(threshold) {}
  double IsSentenceComplete(const Bytes& audio) override;
  double threshold() const { return threshold_; }

 private:
  double threshold_;
};
std::shared_ptr<MockProsodyAnalyzer> NewMockProsodyAnalyzer(double threshold);

// Key/value pairs alternate: {"sessionID", id, "error", text}.
using LogFields = std::vector<std::string>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(const std::string& msg, const LogFields& keyvals) = 0;
  virtual void Error(const std::string& msg, const LogFields& keyvals) = 0;
  virtual void Info(const std::string& msg, const LogFields& keyvals) = 0;
  virtual void Warn(const std::string& msg, const LogFields& keyvals) = 0;
};

class NoOpLogger final : public Logger {
 public:
  void Debug(const std::string&, const LogFields&) override {}
  void Error(const std::string&, const LogFields&) override {}
  void Info(const std::string&, const LogFields&) override {}
  void Warn(const std::string&, const LogFields&) override {}
};

struct Config {
  int SampleRate = 44100;
  int Channels = 1;
  int BytesPerSamp = 2;
  int MaxContextMessages = 20;
  Voice VoiceStyle = VoiceF1;
  int MinWordsToInterrupt = 1;
  ::orchestrator::Language Language = LanguageEnglish;
  unsigned STTTimeout = 30;
  unsigned LLMTimeout = 60;
  unsigned TTSTimeout = 30;
  double BargeInVADThreshold = 0.007;
  Duration BargeInVADTrailWindow = std::chrono::milliseconds(1500);
  // The detector's base threshold while the agent speaks or thinks, as a multiple of BargeInVADThreshold.
  // Above 1 for a microphone that hears the agent's echo. A host whose echo canceller takes the echo out
  // before the stream may lower it: the canceller also suppresses a person talking over the agent (by 20 to
  // 40 dB in a loud room), so a soft start is heard far below the idle threshold, while what is left of the
  // echo is lower still. The echo check and twice the detector's noise floor still apply. A host whose
  // canceller needs time to converge sets it per stream once it has (ManagedStream::SetBargeInBusyFactor).
  double BargeInBusyFactor = 1.2;
  double EchoSuppressionThreshold = 0.35;
  ::orchestrator::FirstSpeaker FirstSpeaker = FirstSpeakerBot;
  // With a streaming model: speak the answer sentence by sentence while the model is still writing it,
  // instead of after its last word. Off by default: the answer is then spoken whole, as before.
  bool SpeakWhileWriting = false;
  // Preemptive answers, with a streaming model: when the user pauses inside a turn, the stream transcribes
  // what was said so far (or takes the live transcript) and asks the model at once; the answer's text and
  // its first piece's audio are held until the turn is confirmed, then released at once, or thrown away
  // when the user goes on or the confirmed transcript differs. Costs a model request per pause the user
  // goes on after. Off by default.
  struct PreemptiveSettings {
    bool Enabled = false;
    // The detector's level below its threshold this long inside an utterance counts as a pause.
    Duration Pause = std::chrono::milliseconds(150);
    // Preemptive starts in one turn at most.
    int MaxStarts = 2;
    // No start once the user has spoken longer than this in the turn (a long turn pauses often, and its
    // answer costs more to throw away).
    Duration MaxSpeech = std::chrono::seconds(15);
  };
  PreemptiveSettings Preemptive;
};

Config DefaultConfig();

}  // namespace orchestrator
