#include "tests/support/live_stt_standin.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace testsupport {

struct LiveSTTStandin::State {
  LiveSTTStandinOptions options;
  std::function<std::string(int)> transcriptFor;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable size_t audioBytes = 0;  // guarded by mu

  void serve(WsServerConn& conn) const;
};

namespace {

std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string joinWords(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

bool isType(const std::string& message, const char* type) {
  auto j = nlohmann::json::parse(message, nullptr, false);
  return j.is_object() && j.value("type", "") == type;
}

}  // namespace

std::string DeepgramResults(const std::string& transcript, bool isFinal, double start, double duration,
                            bool fromFinalize) {
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  for (const std::string& w : splitWords(transcript)) {
    words.push_back({{"word", w}, {"start", start}, {"end", start + duration}, {"confidence", 0.99}});
  }
  nlohmann::ordered_json j = {
      {"type", "Results"},
      {"channel_index", {0, 1}},
      {"duration", duration},
      {"start", start},
      {"is_final", isFinal},
      {"speech_final", isFinal},
      {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.99}, {"words", words}}}}}},
      {"metadata", {{"request_id", "standin"}, {"model_info", {{"name", "2-general-nova"}, {"arch", "nova-2"}}}}},
      {"from_finalize", fromFinalize},
  };
  return j.dump();
}

std::string DeepgramMetadata(double duration) {
  nlohmann::ordered_json j = {{"type", "Metadata"},   {"transaction_key", "deprecated"},
                              {"request_id", "standin"}, {"created", "2024-08-29T22:37:55.202Z"},
                              {"duration", duration}, {"channels", 1}};
  return j.dump();
}

std::string AssemblyAITurn(int turnOrder, const std::string& transcript, bool endOfTurn, bool formatted) {
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  for (const std::string& w : splitWords(transcript)) {
    words.push_back({{"start", 0}, {"end", 80}, {"text", w}, {"confidence", 0.9}, {"word_is_final", true}});
  }
  nlohmann::ordered_json j = {{"turn_order", turnOrder},
                              {"turn_is_formatted", formatted},
                              {"end_of_turn", endOfTurn},
                              {"transcript", transcript},
                              {"end_of_turn_confidence", endOfTurn ? 0.9 : 0.01},
                              {"words", words},
                              {"utterance", ""},
                              {"type", "Turn"}};
  return j.dump();
}

std::string AssemblyAITermination(double audioSeconds) {
  nlohmann::ordered_json j = {
      {"type", "Termination"}, {"audio_duration_seconds", audioSeconds}, {"session_duration_seconds", audioSeconds}};
  return j.dump();
}

void LiveSTTStandin::State::serve(WsServerConn& conn) const {
  const bool deepgram = options.flavor == LiveSTTFlavor::kDeepgram;
  const std::vector<std::string> words = splitWords(transcriptFor(conn.Index()));
  const double secondsPerWord = static_cast<double>(options.bytesPerWord) / 88200.0;
  const size_t perSegment = options.wordsPerSegment == 0 ? 1 : options.wordsPerSegment;
  size_t received = 0;
  size_t heard = 0;         // words revealed by the audio so far
  size_t segmentStart = 0;  // first word of the segment in progress
  int turn = 0;

  if (!deepgram) {
    conn.SendText(R"({"type":"Begin","id":"standin","expires_at":1759796682})");
  }
  auto sendPartial = [&] {
    const std::string text = joinWords(words, segmentStart, heard);
    if (deepgram) return conn.SendText(DeepgramResults(text, false, segmentStart * secondsPerWord,
                                                       (heard - segmentStart) * secondsPerWord));
    return conn.SendText(AssemblyAITurn(turn, text, false, false));
  };
  auto sendSegment = [&](size_t end, bool fromFinalize) {
    const std::string text = joinWords(words, segmentStart, end);
    bool ok;
    if (deepgram) {
      ok = conn.SendText(DeepgramResults(text, true, segmentStart * secondsPerWord,
                                         (end - segmentStart) * secondsPerWord, fromFinalize));
    } else {
      ok = conn.SendText(AssemblyAITurn(turn, text, true, false)) && conn.SendText(AssemblyAITurn(turn, text, true, true));
      ++turn;
    }
    segmentStart = end;
    return ok;
  };

  while (auto msg = conn.Read()) {
    if (msg->binary) {
      {
        std::lock_guard<std::mutex> lock(mu);
        audioBytes += msg->data.size();
        cv.notify_all();
      }
      received += msg->data.size();
      const size_t nowHeard = std::min(words.size(), received / options.bytesPerWord);
      while (heard < nowHeard) {
        ++heard;
        if (heard - segmentStart >= perSegment) {
          if (!sendSegment(heard, false)) return;
        } else if (!sendPartial()) {
          return;
        }
      }
      continue;
    }
    const bool end = deepgram ? isType(msg->data, "CloseStream") : isType(msg->data, "Terminate");
    if (deepgram && isType(msg->data, "Finalize")) {
      if (heard > segmentStart && !sendSegment(heard, true)) return;
      continue;
    }
    if (!end) continue;  // KeepAlive and anything else: no answer
    if (options.flushDelay > Duration::zero() && !conn.Pause(options.flushDelay)) return;
    heard = words.size();
    if (heard > segmentStart && !sendSegment(heard, false)) return;
    const double seconds = static_cast<double>(received) / 88200.0;
    conn.SendText(deepgram ? DeepgramMetadata(seconds) : AssemblyAITermination(seconds));
    conn.Close(1000);
    return;
  }
}

LiveSTTStandin::LiveSTTStandin(LiveSTTStandinOptions options, std::function<std::string(int)> transcriptFor)
    : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->transcriptFor = std::move(transcriptFor);
}

WsConnHandler LiveSTTStandin::Handler() const {
  return [state = state_](WsServerConn& conn) { state->serve(conn); };
}

size_t LiveSTTStandin::AudioBytes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->audioBytes;
}

bool LiveSTTStandin::WaitAudioBytes(size_t atLeast, Duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->audioBytes >= atLeast; });
}

}  // namespace testsupport
