// Live transcription through Deepgram's streaming endpoint (wss://api.deepgram.com/v1/listen): one
// connection per utterance with the key in an "Authorization: Token" header, the PCM as binary messages,
// {"type":"KeepAlive"} while no audio flows, {"type":"CloseStream"} at the utterance's end. Deepgram then
// finalises what it holds, sends its last "Results", a "Metadata" summary, and closes.
//
// Replies read: "Results" (channel.alternatives[0].transcript; is_final true finishes a segment, false is
// the segment in progress), "Metadata" (after CloseStream: everything has been sent), "Error" (description
// or message). Others ("SpeechStarted", "UtteranceEnd") are ignored. Deepgram reports most failures in
// its close frame (status and a reason such as "NET-0001"), which the error text quotes.
//
// Threads and the transcript's assembly: see LiveSTT.
#pragma once

#include <memory>
#include <string>

#include "pkg/providers/stt/live_stt.h"

namespace providers::stt {

class DeepgramLiveSTT final : public LiveSTT {
 public:
  static constexpr const char* kDefaultBaseURL = "wss://api.deepgram.com";
  static constexpr const char* kPath = "/v1/listen";
  // Deepgram's general-purpose model, streaming included; settings.model replaces it.
  static constexpr const char* kDefaultModel = "nova-3";

  DeepgramLiveSTT(std::string apiKey, LiveSTTSettings settings)
      : LiveSTT("deepgram", std::move(apiKey), settings, kDefaultBaseURL),
        model_(settings.model.empty() ? kDefaultModel : settings.model) {}
  ~DeepgramLiveSTT() override { Stop(); }
  std::string Name() const override { return "deepgram-live-stt"; }

 protected:
  // Query, keys ascending: channels=1, encoding=linear16, interim_results=true, language (when given),
  // model, sample_rate, smart_format=true.
  std::string URL(const std::string& base, const Language& lang, int sampleRate) const override;
  platform::WebSocketHeaders Headers() const override;
  std::string KeepAliveMessage() const override { return R"({"type":"KeepAlive"})"; }
  std::string EndMessage() const override { return R"({"type":"CloseStream"})"; }
  platform::Result<Reply> Read(std::string_view message) const override;

 private:
  const std::string model_;
};

std::shared_ptr<DeepgramLiveSTT> NewDeepgramLiveSTT(std::string apiKey, LiveSTTSettings settings = {});

}  // namespace providers::stt
