// A scripted stand-in for the conversation stream, recording what the agent's bridge and console do to it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/agent/stream_port.h"
#include "pkg/platform/channel.h"

namespace agent_test {

using orchestrator::Bytes;
using orchestrator::OrchestratorEvent;

class FakeStream : public agent::StreamPort {
 public:
  void Write(const uint8_t* data, size_t n) override {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return !holdWrites; });
    written.emplace_back(data, data + n);
    cv.notify_all();
  }
  void RecordPlayedOutput(const uint8_t* data, size_t n) override {
    std::lock_guard<std::mutex> lock(mu);
    played.emplace_back(data, data + n);
    cv.notify_all();
  }
  void SetEchoPathDelay(std::chrono::milliseconds delay) override {
    std::lock_guard<std::mutex> lock(mu);
    echoDelays.push_back(delay);
  }
  void SetBargeInBusyFactor(double factor) override {
    std::lock_guard<std::mutex> lock(mu);
    busyFactors.push_back(factor);
  }
  agent::LatencyFigures GetLatencyBreakdown() override {
    std::lock_guard<std::mutex> lock(mu);
    breakdownCalls++;
    return figures;
  }
  void NotifyAudioPlayed() override {
    std::lock_guard<std::mutex> lock(mu);
    notified++;
  }
  double LastRMS() override { return rms; }
  int64_t GetLatency() override { return latency; }
  agent::UserAudio ExportLastUserAudio() override { return audio; }
  std::optional<OrchestratorEvent> NextEvent() override {
    auto r = events.Recv(platform::Background());
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }
  void Close() override { events.Close(); }

  // Waits until `pred` holds (under mu), at most 2 s.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(2), pred);
  }
  void SetHoldWrites(bool hold) {
    std::lock_guard<std::mutex> lock(mu);
    holdWrites = hold;
    cv.notify_all();
  }
  void SetFigures(const agent::LatencyFigures& f) {
    std::lock_guard<std::mutex> lock(mu);
    figures = f;
  }
  int Notified() {
    std::lock_guard<std::mutex> lock(mu);
    return notified;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> written;   // guarded by mu
  std::vector<Bytes> played;    // guarded by mu
  std::vector<std::chrono::milliseconds> echoDelays;  // guarded by mu
  std::vector<double> busyFactors;                    // guarded by mu
  int notified = 0;             // guarded by mu
  int breakdownCalls = 0;       // guarded by mu
  bool holdWrites = false;      // guarded by mu
  agent::LatencyFigures figures;  // guarded by mu
  double rms = 0;               // set before use
  int64_t latency = 0;          // set before use
  agent::UserAudio audio;       // set before use
  platform::Channel<OrchestratorEvent> events{1024};
};

// Polls `pred` until it holds, at most 2 s.
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline OrchestratorEvent Event(const orchestrator::EventType& type, orchestrator::EventData data = {},
                               int64_t gen = 0) {
  OrchestratorEvent e;
  e.Type = type;
  e.SessionID = "s";
  e.Data = std::move(data);
  e.Generation = gen;
  return e;
}

// Collects status lines; thread-safe.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  agent::LineSink Sink() {
    return [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(s);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

}  // namespace agent_test
