#include "cmd/agent/device_bridge.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace agent {

std::string FormatLatencyLine(const LatencyFigures& f) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "⏱️ [LATENCY] user→stt=%" PRId64 "ms stt=%" PRId64 "ms user→llm=%" PRId64 "ms llm=%" PRId64
                "ms llm_first=%" PRId64 "ms user→tts_first=%" PRId64 "ms llm→tts_first=%" PRId64 "ms tts_total=%" PRId64
                "ms user→play=%" PRId64 "ms",
                f.UserToSTT, f.STT, f.UserToLLM, f.LLM, f.LLMFirstToken, f.UserToTTSFirstByte, f.LLMToTTSFirstByte, f.TTSTotal,
                f.UserToPlay);
  return buf;
}

DeviceBridge::DeviceBridge(StreamPort& stream, PlaybackState& playback, LineSink printLine,
                           std::unique_ptr<audio::EchoCanceller> canceller)
    : stream_(stream), playback_(playback), printLine_(std::move(printLine)), canceller_(std::move(canceller)) {
  if (canceller_) {
    const size_t frame = kDeviceSampleRate / 100;
    nearFrame_.resize(frame);
    farFrame_.resize(frame);
    rawDelay_ = static_cast<size_t>(std::max(0, canceller_->Stats().latencySamples));
    rawLine_.assign(rawDelay_ + frame, 0);
    rawFrame_.resize(frame);
  }
}

DeviceBridge::~DeviceBridge() { Stop(); }

void DeviceBridge::Start() {
  captureTask_ = std::thread([this] { captureLoop(); });
  playedTask_ = std::thread([this] { playedLoop(); });
}

void DeviceBridge::Stop() {
  inputQueue_.Close();
  playedQueue_.Close();
  if (captureTask_.joinable()) captureTask_.join();
  if (playedTask_.joinable()) playedTask_.join();
}

void DeviceBridge::captureLoop() {
  while (inputQueue_.Pop([this](const uint8_t* p, size_t n) {
    const size_t half = n / 2;
    if (canceller_) {
      cancelAndWrite(p, p + half, half);
    } else {
      stream_.Write(p, half);
    }
  })) {
  }
}

void DeviceBridge::cancelAndWrite(const uint8_t* captured, const uint8_t* played, size_t n) {
  const size_t frame = nearFrame_.size();
  size_t samples = n / 2;
  while (samples > 0) {
    const size_t take = std::min(samples, frame - frameFill_);
    std::memcpy(nearFrame_.data() + frameFill_, captured, 2 * take);
    std::memcpy(farFrame_.data() + frameFill_, played, 2 * take);
    captured += 2 * take;
    played += 2 * take;
    samples -= take;
    frameFill_ += take;
    if (frameFill_ < frame) break;
    frameFill_ = 0;
    delayRaw();
    // A frame the canceller refuses goes on as captured: the stream's own echo check still sees it.
    if (canceller_->AnalyzePlayed(farFrame_.data(), frame) || canceller_->ProcessCaptured(nearFrame_.data(), frame)) {
      cancellerErrors_++;
    }
    const audio::EchoCancellerStats st = canceller_->Stats();
    const std::vector<int16_t>& out = st.converging ? rawFrame_ : nearFrame_;
    tuneDetector(st);  // before the frame it applies to
    stream_.Write(reinterpret_cast<const uint8_t*>(out.data()), 2 * frame);
    reportEchoDelay(st);
  }
}

void DeviceBridge::tuneDetector(const audio::EchoCancellerStats& st) {
  // Behind the WebRTC canceller the stream hears a person talking over the agent 20 to 40 dB down (its
  // double-talk suppression), and the echo lower still: once its output has run a while, the detector
  // listens closely. While it converges the stream hears the microphone as it was, echo and all.
  if (std::strcmp(canceller_->Name(), "webrtc") != 0) return;
  settledFrames_ = st.converging ? 0 : std::min(settledFrames_ + 1, kCloseListeningAfterFrames);
  const bool close = settledFrames_ >= kCloseListeningAfterFrames;
  if (close == closeListening_) return;
  closeListening_ = close;
  stream_.SetBargeInBusyFactor(close ? kCancelledBusyFactor : 0);
}

void DeviceBridge::delayRaw() {
  const size_t ring = rawLine_.size(), frame = nearFrame_.size();
  for (size_t i = 0; i < frame; ++i) rawLine_[(rawWrite_ + i) % ring] = nearFrame_[i];
  // The frame that ends rawDelay_ samples before the newest sample.
  const size_t start = (rawWrite_ + ring - rawDelay_) % ring;
  for (size_t i = 0; i < frame; ++i) rawFrame_[i] = rawLine_[(start + i) % ring];
  rawWrite_ = (rawWrite_ + frame) % ring;
}

void DeviceBridge::reportEchoDelay(const audio::EchoCancellerStats& st) {
  if (!st.delayKnown) return;
  const int delayMs = st.delayMs + st.latencyMs;
  if (delayMs == reportedDelayMs_) return;
  reportedDelayMs_ = delayMs;
  stream_.SetEchoPathDelay(std::chrono::milliseconds(delayMs));
}

void DeviceBridge::playedLoop() {
  while (playedQueue_.Pop([this](const uint8_t* p, size_t n) {
    if (n > 0) stream_.RecordPlayedOutput(p, n);
  })) {
    LatencyFigures f;
    if (latencyLine_.TryTake(&f)) printLine_(FormatLatencyLine(f));
  }
}

void DeviceBridge::OnPeriod(uint8_t* output, const uint8_t* input, uint32_t frames) {
  const size_t need = 2 * static_cast<size_t>(frames);
  if (output == nullptr) {
    if (input != nullptr) inputQueue_.TryPushPair(input, nullptr, need);
    return;
  }

  size_t played = 0;  // bytes of queued agent audio in this period
  {
    platform::MutexLock lock(playback_.mu);
    if (playback_.preRolling && playback_.bytes.Size() < PlaybackState::kPreRollBytes) {
      std::memset(output, 0, need);
    } else {
      playback_.preRolling = false;
      if (!playback_.paused) played = playback_.bytes.Consume(output, need);
      std::memset(output + played, 0, need - played);

      // Only a period that played this turn's audio may report the turn's figures.
      if (played > 0 && !playback_.e2eLogged.load()) {
        LatencyFigures f = stream_.GetLatencyBreakdown();
        bool expected = false;
        if (LatencyReady(f) && playback_.e2eLogged.compare_exchange_strong(expected, true)) {
          latencyLine_.TryPost(f);
        }
      }
      stream_.NotifyAudioPlayed();
    }
  }
  // The captured period goes with what was played beside it, which the canceller needs first.
  if (input != nullptr) inputQueue_.TryPushPair(input, output, need);
  playedQueue_.TryPush(output, need);
}

}  // namespace agent
