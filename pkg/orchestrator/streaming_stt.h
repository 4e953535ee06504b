// What a live transcription service adds to the streaming transcription interface: it can fail after
// StreamTranscribe has returned (the connection closes, the service reports an error, the final text never
// comes), and without being told the stream would wait for a final text for ever, paused. The stream finds
// this capability with dynamic_cast at every speech start.
#pragma once

#include <functional>
#include <memory>

#include "pkg/orchestrator/types.h"

namespace orchestrator {

class StreamingSTTFailureReporter {
 public:
  using FailureCallback = std::function<void(const Error& err)>;
  virtual ~StreamingSTTFailureReporter() = default;

  // StreamTranscribe with a failure path. `onFailure` is called at most once, on a provider thread, instead
  // of the final text: once the caller has closed the queue (the utterance is over, so the caller can
  // resume at once), or at once when it already has. Neither callback is called once ctx is cancelled.
  virtual Result<std::shared_ptr<platform::Channel<Bytes>>> StreamTranscribeReporting(
      const ContextPtr& ctx, const Language& lang, StreamingSTTProvider::TranscriptCallback onTranscript,
      FailureCallback onFailure) = 0;
};

}  // namespace orchestrator
