// A loopback stand-in for the live transcription services (Deepgram's streaming endpoint, AssemblyAI's
// Universal Streaming), served by a WsServer: each connection is one utterance whose transcript is
// scripted. As audio arrives the words are "heard" one by one (bytesPerWord bytes each) and answered with
// the service's own messages: a partial result per new word, a finished segment every wordsPerSegment
// words. At the end message ("CloseStream" / "Terminate") the stand-in waits flushDelay (the time the
// service takes to finish), finishes every word still unsaid, sends the service's closing summary
// ("Metadata" / "Termination") and closes with status 1000. KeepAlive messages are taken silently.
//
// A transcript in spoken parts ("Quiero saber | el tiempo en Madrid", tests/support/spoken_parts.h) is heard
// as the audio holds them: the words of a part come only once a stretch of speech for it has begun, all of
// them once a quiet long enough to end it followed, and the final text holds the parts heard, no more. The
// transcript is asked for again as audio arrives.
//
// Refused as the services refuse them: AssemblyAI closes the session with 3007 ("Input duration
// violation", after an "Error" message carrying the same code and text) on an audio message under 50 ms or
// over 1000 ms at the URL's sample_rate and, once RequireKey is called, a connection whose Authorization
// header is not the raw key (1008 "Unauthorized Connection: ...").
//
// Thread-safe: connections are served on the server's threads; the counters may be read from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/platform/clock.h"
#include "tests/support/ws_server.h"

namespace testsupport {

enum class LiveSTTFlavor { kDeepgram, kAssemblyAI };

struct LiveSTTStandinOptions {
  LiveSTTFlavor flavor = LiveSTTFlavor::kDeepgram;
  // Audio that reveals one word: 0.4 s at 44.1 kHz, about a speaker's pace.
  size_t bytesPerWord = 35280;
  size_t wordsPerSegment = 4;
  // From the end message to the last results.
  Duration flushDelay{};
};

// The Authorization header of the upgrade of connection `index` (WsServer::UpgradeHeader).
using UpgradeHeaderSource = std::function<std::optional<std::string>(int index)>;

class LiveSTTStandin {
 public:
  // `transcriptFor(n)` gives the n-th connection's transcript (counted from 0), asked again as audio arrives;
  // `heard`, when given, is told at a connection's end message how many of the transcript's parts (of
  // `parts`) its final text holds, and the text.
  using HeardFn = std::function<void(int connection, size_t partsHeard, size_t parts, const std::string& text)>;
  LiveSTTStandin(LiveSTTStandinOptions options, std::function<std::string(int connection)> transcriptFor,
                 HeardFn heard = nullptr);

  // The handler to start a WsServer with; it keeps the stand-in's state alive.
  WsConnHandler Handler() const;

  // AssemblyAI: checks each connection's key from now on.
  void RequireKey(std::string key, UpgradeHeaderSource authorization) const;

  // Audio bytes received over all connections, and a wait for them.
  size_t AudioBytes() const;
  bool WaitAudioBytes(size_t atLeast, Duration timeout) const;
  // The size of every audio message received, over all connections, in order.
  std::vector<size_t> AudioMessages() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One "Results" message as Deepgram sends it.
std::string DeepgramResults(const std::string& transcript, bool isFinal, double start, double duration,
                            bool fromFinalize = false);
// Deepgram's closing summary.
std::string DeepgramMetadata(double duration);
// One "Turn" message as AssemblyAI sends it.
std::string AssemblyAITurn(int turnOrder, const std::string& transcript, bool endOfTurn, bool formatted);
std::string AssemblyAITermination(double audioSeconds);
// AssemblyAI's "Error" message, sent just before it closes the session with the same code.
std::string AssemblyAIError(int code, const std::string& text);

}  // namespace testsupport
