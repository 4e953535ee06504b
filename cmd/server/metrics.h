// The server's figures in the Prometheus text format (version 0.0.4): conversations open and refused,
// turns, the response gap and each stage's latency as histograms, errors by stage.
//
// Thread-safe: conversations record from their own tasks; one lock guards everything and is held only to
// update or render, never while calling out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace voiceserver {

class Histogram {
 public:
  // Upper bounds in seconds, ascending.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double seconds);
  // The series of one histogram under `name`, with `labels` ("stage=\"stt\"", or empty).
  void Render(std::string& out, const std::string& name, const std::string& labels) const;
  uint64_t Count() const { return count_; }

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> buckets_;  // per bound, not cumulative
  uint64_t count_ = 0;
  double sum_ = 0;
};

class Metrics {
 public:
  Metrics();

  // Why an attempt to open a conversation was refused: "token", "origin", "host", "bad_request",
  // "capacity", "draining".
  void Refused(const std::string& reason);
  // A request that presented a token that was not the server's (or more than one).
  void TokenFailed();
  // A connection upgraded and not yet started (+1), or one that started or ended (-1).
  void WaitingForStart(int delta);
  void Opened();
  void Closed();
  void Turn();
  void ResponseGap(double seconds);
  // "stt", "llm", "tts_first_audio".
  void StageLatency(const std::string& stage, double seconds);
  // "stt", "llm", "tts", "protocol", "other".
  void Error(const std::string& stage);
  void SlowClientDropped();

  int64_t OpenConversations() const;
  int64_t WaitingConnections() const;
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  int64_t open_ = 0;                               // guarded by mu_
  uint64_t opened_ = 0;                            // guarded by mu_
  uint64_t turns_ = 0;                             // guarded by mu_
  uint64_t slowDropped_ = 0;                       // guarded by mu_
  uint64_t tokenFailures_ = 0;                     // guarded by mu_
  int64_t waiting_ = 0;                            // guarded by mu_
  std::map<std::string, uint64_t> refused_;        // guarded by mu_
  std::map<std::string, uint64_t> errors_;         // guarded by mu_
  Histogram gap_;                                  // guarded by mu_
  std::map<std::string, Histogram> stages_;        // guarded by mu_
};

// The stage an "ERROR" event's text belongs to.
std::string ErrorStage(const std::string& text);

}  // namespace voiceserver
