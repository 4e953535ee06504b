// End of speech to final transcript: Deepgram's pre-recorded endpoint (the whole utterance uploaded once
// the user has stopped) against its live endpoint (the utterance streamed while spoken, then flushed), both
// against loopback stand-ins that take the same time per request. The batch stand-in may also charge per
// second of audio, as the rehearsal's realistic timing does; a live service has done that work while the
// user spoke. Read the two figures of one run as a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/providers/stt/deepgram.h"
#include "pkg/providers/stt/deepgram_live.h"
#include "tests/support/http_server.h"
#include "tests/support/live_stt_standin.h"
#include "tests/support/ws_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTranscript = "what is the weather like in lisbon tomorrow morning";
constexpr size_t kUtteranceBytes = 2 * 88200;  // two seconds at 44.1 kHz

orchestrator::Bytes Utterance() { return orchestrator::Bytes(kUtteranceBytes, 0x01); }

// Args: time per request (ms), batch cost per second of audio (ms).
void BM_DeepgramBatch(benchmark::State& state) {
  const auto perRequest = std::chrono::milliseconds(state.range(0));
  const auto perAudioSecond = std::chrono::milliseconds(state.range(1));
  testsupport::HttpTestServer server([&](const testsupport::RecordedRequest& r) {
    const double seconds = static_cast<double>(r.body.size()) / 88200.0;
    std::this_thread::sleep_for(perRequest + std::chrono::duration_cast<std::chrono::milliseconds>(perAudioSecond * seconds));
    return testsupport::ScriptedResponse::Json(
        200, std::string(R"({"results":{"channels":[{"alternatives":[{"transcript":")") + kTranscript + "\"}]}]}}");
  });
  providers::stt::STTSettings settings;
  settings.baseURL = server.BaseURL();
  auto stt = providers::stt::NewDeepgramSTT("k", settings);
  const auto audio = Utterance();
  for (auto _ : state) {
    const auto start = Clock::now();  // the user has just stopped: the upload starts
    auto text = stt->Transcribe(platform::Background(), audio, orchestrator::LanguageEnglish);
    const auto took = Clock::now() - start;
    if (!text.ok() || *text != kTranscript) state.SkipWithError("batch transcription failed");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

void BM_DeepgramLive(benchmark::State& state) {
  testsupport::LiveSTTStandinOptions options;
  options.flushDelay = std::chrono::milliseconds(state.range(0));
  testsupport::LiveSTTStandin standin(options, [](int) { return kTranscript; });
  auto server = testsupport::WsServer::Start(standin.Handler());
  if (!server.ok()) return state.SkipWithError("no stand-in");
  providers::stt::LiveSTTSettings settings;
  settings.baseURL = (*server)->URL();
  auto stt = providers::stt::NewDeepgramLiveSTT("k", settings);
  size_t sent = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> final;
    auto queue = stt->StreamTranscribe(platform::Background(), orchestrator::LanguageEnglish,
                                       [&](const std::string& text, bool isFinal) {
                                         if (!isFinal) return platform::Error();
                                         std::lock_guard<std::mutex> lock(mu);
                                         final = text;
                                         cv.notify_all();
                                         return platform::Error();
                                       });
    if (!queue.ok()) return state.SkipWithError("no live session");
    // The utterance as the microphone delivers it, in 10 ms chunks, all taken by the service before the
    // user stops (it keeps pace with speech).
    const auto audio = Utterance();
    for (size_t at = 0; at < audio.size(); at += 882) {
      (void)(*queue)->Send(platform::Background(),
                           orchestrator::Bytes(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                               audio.begin() + static_cast<std::ptrdiff_t>(std::min(at + 882, audio.size()))));
    }
    sent += audio.size();
    standin.WaitAudioBytes(sent, std::chrono::seconds(10));
    const auto start = Clock::now();  // the user has just stopped
    (*queue)->Close();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return final.has_value(); });
    const auto took = Clock::now() - start;
    if (final != std::string(kTranscript)) state.SkipWithError("live transcription failed");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

// The same time per request; then the rehearsal's realistic timing (150 ms, plus 30 ms per second of
// uploaded audio for the batch endpoint).
BENCHMARK(BM_DeepgramBatch)->Args({150, 0})->Args({150, 30})->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepgramLive)->Args({150})->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
