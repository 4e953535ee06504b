#include "cmd/server/metrics.h"

#include <cstdio>

namespace voiceserver {

namespace {

// From a fast turn (a quarter of a second) to a stalled service (the agent's time limits are 10-20 s).
const std::vector<double> kLatencyBounds = {0.1, 0.25, 0.5, 0.75, 1, 1.5, 2, 3, 5, 10, 20};

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

void header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), buckets_(bounds_.size(), 0) {}

void Histogram::Observe(double seconds) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (seconds <= bounds_[i]) {
      buckets_[i]++;
      break;
    }
  }
  count_++;
  sum_ += seconds;
}

void Histogram::Render(std::string& out, const std::string& name, const std::string& labels) const {
  const std::string sep = labels.empty() ? "" : labels + ",";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += buckets_[i];
    out += name + "_bucket{" + sep + "le=\"" + number(bounds_[i]) + "\"} " + std::to_string(cumulative) + "\n";
  }
  out += name + "_bucket{" + sep + "le=\"+Inf\"} " + std::to_string(count_) + "\n";
  const std::string braces = labels.empty() ? "" : "{" + labels + "}";
  out += name + "_sum" + braces + " " + number(sum_) + "\n";
  out += name + "_count" + braces + " " + std::to_string(count_) + "\n";
}

Metrics::Metrics() : gap_(kLatencyBounds) {
  for (const char* s : {"stt", "llm", "tts_first_audio"}) stages_.emplace(s, Histogram(kLatencyBounds));
  // Every series exists from the start, so a rate over a window that saw none is 0, not absent.
  for (const char* r : {"token", "origin", "host", "bad_request", "capacity", "draining", "signature"}) refused_[r] = 0;
  for (const char* e : {"stt", "llm", "tts", "protocol", "other"}) errors_[e] = 0;
}

void Metrics::Refused(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  refused_[reason]++;
}
void Metrics::TokenFailed() {
  std::lock_guard<std::mutex> lock(mu_);
  tokenFailures_++;
}
void Metrics::WaitingForStart(int delta) {
  std::lock_guard<std::mutex> lock(mu_);
  waiting_ += delta;
}
int64_t Metrics::WaitingConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}
void Metrics::Opened() {
  std::lock_guard<std::mutex> lock(mu_);
  open_++;
  opened_++;
}
void Metrics::Closed() {
  std::lock_guard<std::mutex> lock(mu_);
  open_--;
}
void Metrics::Turn() {
  std::lock_guard<std::mutex> lock(mu_);
  turns_++;
}
void Metrics::ResponseGap(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  gap_.Observe(seconds);
}
void Metrics::StageLatency(const std::string& stage, double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stages_.find(stage);
  if (it != stages_.end()) it->second.Observe(seconds);
}
void Metrics::Error(const std::string& stage) {
  std::lock_guard<std::mutex> lock(mu_);
  errors_[stage]++;
}
void Metrics::SlowClientDropped() {
  std::lock_guard<std::mutex> lock(mu_);
  slowDropped_++;
}
int64_t Metrics::OpenConversations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

std::string Metrics::Render() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  header(out, "voice_conversations_open", "gauge", "Conversations open now.");
  out += "voice_conversations_open " + std::to_string(open_) + "\n";
  header(out, "voice_connections_waiting_start", "gauge",
         "Connections upgraded that have not sent their start message yet; they count against the limit.");
  out += "voice_connections_waiting_start " + std::to_string(waiting_) + "\n";
  header(out, "voice_conversations_total", "counter", "Conversations opened.");
  out += "voice_conversations_total " + std::to_string(opened_) + "\n";
  header(out, "voice_conversations_refused_total", "counter", "Attempts to open a conversation that were refused.");
  for (const auto& [reason, n] : refused_) {
    out += "voice_conversations_refused_total{reason=\"" + reason + "\"} " + std::to_string(n) + "\n";
  }
  header(out, "voice_token_failures_total", "counter", "Requests that presented a wrong token, or more than one.");
  out += "voice_token_failures_total " + std::to_string(tokenFailures_) + "\n";
  header(out, "voice_slow_clients_dropped_total", "counter", "Conversations dropped because the client fell behind.");
  out += "voice_slow_clients_dropped_total " + std::to_string(slowDropped_) + "\n";
  header(out, "voice_turns_total", "counter", "User turns answered (the reply started).");
  out += "voice_turns_total " + std::to_string(turns_) + "\n";
  header(out, "voice_response_gap_seconds", "histogram", "End of the user's speech to the start of the reply.");
  gap_.Render(out, "voice_response_gap_seconds", "");
  header(out, "voice_stage_latency_seconds", "histogram",
         "Time spent in each stage of a turn: transcription, model, model end to first synthesized audio.");
  for (const auto& [stage, h] : stages_) h.Render(out, "voice_stage_latency_seconds", "stage=\"" + stage + "\"");
  header(out, "voice_errors_total", "counter", "Errors reported to clients, by stage.");
  for (const auto& [stage, n] : errors_) {
    out += "voice_errors_total{stage=\"" + stage + "\"} " + std::to_string(n) + "\n";
  }
  return out;
}

std::string ErrorStage(const std::string& text) {
  auto starts = [&](const char* p) { return text.rfind(p, 0) == 0; };
  if (starts("transcription error")) return "stt";
  if (starts("LLM error") || starts("Streaming LLM error")) return "llm";
  if (starts("TTS error")) return "tts";
  return "other";
}

}  // namespace voiceserver
