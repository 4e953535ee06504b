// Transcription through AssemblyAI in three stages: upload the audio as a WAV file (the service takes
// files in a container only; headerless PCM ends the job in "error"), submit a job for the uploaded file,
// poll the job every half second until it is "completed" (its text is the transcript) or "error".
//
// A stage the service refuses ends the call with an error naming the stage, the status and the body
// ("assemblyai upload failed (status 401): ..."), as does an upload or submission answer without its
// "upload_url" / "id"; a poll answered with a 5xx status is tried again at the next interval. Without these
// checks a refused call would poll empty fields until the caller gave up.
//
// Transcribe may run on several threads at once (it only reads the fields), and blocks its caller for the
// whole exchange (the context is the only bound). SetSampleRate writes without a lock and belongs to
// start-up, before any transcription.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/clock.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/stt/settings.h"

namespace providers::stt {

struct AssemblyAIOptions {
  // Sent as "speech_models" with each job, in order of preference; the second takes the languages the
  // first lacks. A model in the settings replaces the list.
  std::vector<std::string> speechModels = {"universal-3-5-pro", "universal-2"};
  // Wait before each poll, counted from the end of the previous request.
  platform::Duration pollInterval = std::chrono::milliseconds(500);
};

class AssemblyAISTT final : public orchestrator::STTProvider, public SampleRateSetter {
 public:
  static constexpr const char* kDefaultBaseURL = "https://api.assemblyai.com";

  std::string Name() const override { return "assemblyai-stt"; }
  platform::Result<std::string> Transcribe(const platform::ContextPtr& ctx, const orchestrator::Bytes& audioPCM,
                                           const orchestrator::Language& lang) override;
  // The rate the WAV header declares.
  void SetSampleRate(int hz) override { sampleRate = hz; }

 private:
  friend std::shared_ptr<AssemblyAISTT> NewAssemblyAISTT(std::string apiKey, STTSettings settings,
                                                         AssemblyAIOptions options);
  AssemblyAISTT(std::string apiKey, std::string baseURL, std::shared_ptr<platform::HttpClient> client,
                AssemblyAIOptions options)
      : apiKey(std::move(apiKey)), base_(std::move(baseURL)), client_(std::move(client)), options_(std::move(options)) {}

  platform::Result<std::string> transcribe(const platform::ContextPtr& ctx, const orchestrator::Bytes& audioPCM,
                                           const orchestrator::Language& lang);
  platform::Result<std::string> upload(const platform::ContextPtr& ctx, const orchestrator::Bytes& audioPCM);
  platform::Result<std::string> submit(const platform::ContextPtr& ctx, const std::string& uploadURL,
                                       const orchestrator::Language& lang);
  struct Poll {
    std::string text;
    std::string status;
    std::string error;  // why a job ended in "error", when the service says
    bool retry = false;  // the service failed this time (5xx); ask again
  };
  platform::Result<Poll> getTranscript(const platform::ContextPtr& ctx, const std::string& id);

  const std::string apiKey;
  const std::string base_;
  const std::shared_ptr<platform::HttpClient> client_;
  const AssemblyAIOptions options_;
  int sampleRate = 44100;
};

std::shared_ptr<AssemblyAISTT> NewAssemblyAISTT(std::string apiKey, STTSettings settings = {},
                                                AssemblyAIOptions options = {});

}  // namespace providers::stt
