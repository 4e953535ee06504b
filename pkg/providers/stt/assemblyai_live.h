// Live transcription through AssemblyAI's Universal Streaming (wss://streaming.assemblyai.com/v3/ws): one
// connection per utterance with the key in the "Authorization" header, the PCM as binary messages,
// {"type":"Terminate"} at the utterance's end. AssemblyAI then sends the turns still in flight, a
// "Termination" summary, and closes. It needs no keep-alive (its inactivity timeout is off unless asked for).
//
// Replies read: "Turn" (transcript is the turn so far; turns are requested formatted, so a turn is finished
// by the message with end_of_turn and turn_is_formatted both true, the unformatted end of turn before it
// being one more partial), "Termination" (everything has been sent), and a message with an "error" text.
// "Begin" and "SpeechStarted" are ignored. Failures otherwise come as close statuses with a reason, which
// the error text quotes.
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

  AssemblyAILiveSTT(std::string apiKey, LiveSTTSettings settings)
      : LiveSTT("assemblyai", std::move(apiKey), std::move(settings), kDefaultBaseURL) {}
  ~AssemblyAILiveSTT() override { Stop(); }
  std::string Name() const override { return "assemblyai-live-stt"; }

 protected:
  // Query, keys ascending: encoding=pcm_s16le, format_turns=true, sample_rate, speech_model (the English
  // model for "en" or no language, the multilingual one otherwise).
  std::string URL(const std::string& base, const Language& lang, int sampleRate) const override;
  platform::WebSocketHeaders Headers() const override { return {{"Authorization", apiKey()}}; }
  std::string KeepAliveMessage() const override { return ""; }
  std::string EndMessage() const override { return R"({"type":"Terminate"})"; }
  platform::Result<Reply> Read(std::string_view message) const override;
};

std::shared_ptr<AssemblyAILiveSTT> NewAssemblyAILiveSTT(std::string apiKey, LiveSTTSettings settings = {});

}  // namespace providers::stt
