// Connection settings and optional capabilities shared by the transcription adapters.
#pragma once

#include <memory>
#include <string>

#include "pkg/platform/http_client.h"

namespace providers::stt {

struct STTSettings {
  // Scheme, host and optional port ("http://127.0.0.1:18080") to which the adapter's fixed path is
  // appended; empty means the service's real host.
  std::string baseURL;
  // The client requests go through; empty means the process-wide platform::DefaultHttpClient().
  std::shared_ptr<platform::HttpClient> client;
  // The service's model; empty means the adapter's default.
  std::string model;
};

// Adapters that wrap audio into a WAV file need the rate of the PCM they are given. The voice agent finds
// this capability with dynamic_cast and calls it once at start-up, before any transcription.
class SampleRateSetter {
 public:
  virtual ~SampleRateSetter() = default;
  virtual void SetSampleRate(int hz) = 0;
};

}  // namespace providers::stt
