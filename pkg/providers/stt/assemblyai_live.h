// Live transcription through AssemblyAI's Universal Streaming (wss://streaming.assemblyai.com/v3/ws): one
// connection per utterance with the key in the "Authorization" header, the PCM as binary messages,
// {"type":"Terminate"} at the utterance's end. AssemblyAI then sends the turns still in flight, a
// "Termination" summary, and closes. It needs no keep-alive (its inactivity timeout is off unless asked for).
//
// Replies read: "Turn" (transcript is the turn so far; turns are requested formatted, so a turn is finished
// by the message with end_of_turn and turn_is_formatted both true, the unformatted end of turn before it
// being one more partial), "Termination" (everything has been sent), and a message with an "error" text
// (the "Error" message the service sends just before it closes with the same error_code). "Begin" and
// "SpeechStarted" are ignored. Failures otherwise come as close statuses with a reason, which the error
// text quotes.
//
// Audio goes out in messages of 50 to 100 ms whatever the caller queues (see AudioBounds).
//
// Threads and the transcript's assembly: see LiveSTT.
#pragma once

#include <memory>
#include <string>

#include "pkg/providers/stt/live_stt.h"

namespace providers::stt {

class AssemblyAILiveSTT final : public LiveSTT {
 public:
  static constexpr const char* kDefaultBaseURL = "wss://streaming.assemblyai.com";
  static constexpr const char* kPath = "/v3/ws";

  static constexpr const char* kEnglishModel = "universal-streaming-english";
  static constexpr const char* kMultilingualModel = "universal-streaming-multilingual";

  AssemblyAILiveSTT(std::string apiKey, LiveSTTSettings settings)
      : LiveSTT("assemblyai", std::move(apiKey), settings, kDefaultBaseURL), model_(settings.model) {}
  ~AssemblyAILiveSTT() override { Stop(); }
  std::string Name() const override { return "assemblyai-live-stt"; }

 protected:
  // Query, keys ascending: encoding=pcm_s16le, format_turns=true (for the Universal-Streaming models; the
  // others always format), sample_rate, speech_model (the settings' model, or by default the English
  // model for "en" or no language and the multilingual one otherwise).
  std::string URL(const std::string& base, const Language& lang, int sampleRate) const override;
  platform::WebSocketHeaders Headers() const override { return {{"Authorization", apiKey()}}; }
  std::string KeepAliveMessage() const override { return ""; }
  std::string EndMessage() const override { return R"({"type":"Terminate"})"; }
  platform::Result<Reply> Read(std::string_view message) const override;
  // The service closes the session (3007, "Input duration violation") on an audio message under 50 ms or
  // over 1000 ms; 50 to 100 ms is what it recommends.
  AudioMessageBounds AudioBounds() const override {
    return {std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  }

 private:
  const std::string model_;
};

std::shared_ptr<AssemblyAILiveSTT> NewAssemblyAILiveSTT(std::string apiKey, LiveSTTSettings settings = {});

}  // namespace providers::stt
