#include "tests/support/live_stt_standin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "tests/support/spoken_parts.h"

namespace testsupport {

struct LiveSTTStandin::State {
  LiveSTTStandinOptions options;
  std::function<std::string(int)> transcriptFor;
  LiveSTTStandin::HeardFn heard;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable size_t audioBytes = 0;  // guarded by mu
  mutable std::vector<size_t> audioMessages;  // guarded by mu
  mutable std::string key;                    // guarded by mu; empty: any key
  mutable UpgradeHeaderSource authorization;  // guarded by mu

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

// The sample_rate of a connection URL's query; AssemblyAI documents 16000 as its default.
long queryRate(const std::string& target) {
  const size_t at = target.find("sample_rate=");
  if (at == std::string::npos) return 16000;
  return std::strtol(target.c_str() + at + 12, nullptr, 10);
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

// Source: https://www.assemblyai.com/docs/streaming/common-session-errors-and-closures ("The Error message":
// type, error_code, error; the close code is the same value).
std::string AssemblyAIError(int code, const std::string& text) {
  nlohmann::ordered_json j = {{"type", "Error"}, {"error_code", code}, {"error", text}};
  return j.dump();
}

std::string AssemblyAITermination(double audioSeconds) {
  nlohmann::ordered_json j = {
      {"type", "Termination"}, {"audio_duration_seconds", audioSeconds}, {"session_duration_seconds", audioSeconds}};
  return j.dump();
}

void LiveSTTStandin::State::serve(WsServerConn& conn) const {
  const bool deepgram = options.flavor == LiveSTTFlavor::kDeepgram;
  std::vector<std::string> parts;
  std::vector<size_t> wordsBefore;  // wordsBefore[k]: the words of parts [0, k)
  std::vector<std::string> words;
  auto readScript = [&] {
    parts = SpokenParts(transcriptFor(conn.Index()));
    words.clear();
    wordsBefore.assign(1, 0);
    for (const std::string& part : parts) {
      for (std::string& w : splitWords(part)) words.push_back(std::move(w));
      wordsBefore.push_back(words.size());
    }
  };
  readScript();
  const double secondsPerWord = static_cast<double>(options.bytesPerWord) / 88200.0;
  const size_t perSegment = options.wordsPerSegment == 0 ? 1 : options.wordsPerSegment;
  size_t received = 0;
  size_t heard = 0;         // words revealed by the audio so far
  size_t segmentStart = 0;  // first word of the segment in progress
  int turn = 0;

  std::string expectedKey;
  UpgradeHeaderSource source;
  {
    std::lock_guard<std::mutex> lock(mu);
    expectedKey = key;
    source = this->authorization;
  }
  // Read outside the lock: the source takes the server's own.
  const std::optional<std::string> authorization = source ? source(conn.Index()) : std::nullopt;
  if (!deepgram && !expectedKey.empty() && authorization != expectedKey) {
    // The raw key, no scheme word. Source:
    // https://www.assemblyai.com/docs/speech-to-text/universal-streaming/common-session-errors-and-closures
    // (1008 "Unauthorized Connection: Missing Authorization header": missing or invalid key).
    const std::string reason = "Unauthorized Connection: Missing Authorization header";
    conn.SendText(AssemblyAIError(1008, reason));
    conn.Close(1008, reason);
    return;
  }
  // AssemblyAI's audio messages must last 50 to 1000 ms. Source:
  // https://www.assemblyai.com/docs/streaming/common-session-errors-and-closures (3007 "Input duration
  // violation: <time> ms. Expected between 50 and 1000 ms").
  const long rate = queryRate(conn.Target());
  VoicedStretches voice(static_cast<int>(rate));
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
        audioMessages.push_back(msg->data.size());
        cv.notify_all();
      }
      const long long samples = static_cast<long long>(msg->data.size() / 2);
      if (!deepgram && (rate <= 0 || samples * 1000 < 50LL * rate || samples * 1000 > 1000LL * rate)) {
        const long long ms = rate > 0 ? samples * 1000 / rate : 0;
        const std::string reason =
            "Input duration violation: " + std::to_string(ms) + " ms. Expected between 50 and 1000 ms";
        conn.SendText(AssemblyAIError(3007, reason));
        conn.Close(3007, reason);
        return;
      }
      received += msg->data.size();
      std::vector<int16_t> pcm(msg->data.size() / 2);
      std::memcpy(pcm.data(), msg->data.data(), 2 * pcm.size());
      voice.Feed(pcm.data(), pcm.size());
      readScript();
      size_t nowHeard = std::min(words.size(), received / options.bytesPerWord);
      if (parts.size() > 1) {
        // The parts spoken so far bound the words: all of an ended part's, none of a part not yet begun.
        const size_t begun = std::min(voice.Begun(), parts.size());
        const size_t ended = std::min(voice.Ended(), begun);
        nowHeard = std::clamp(nowHeard, wordsBefore[ended], wordsBefore[begun]);
      }
      nowHeard = std::max(nowHeard, std::min(heard, words.size()));
      while (heard < nowHeard) {
        ++heard;
        if (heard >= segmentStart + perSegment) {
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
    // A transcript in parts ends with the parts the audio held; one in a single part with all its words.
    // Heard by the service once the stream is ended, whether or not the client waits for the results.
    readScript();
    const size_t partsHeard = parts.size() > 1 ? std::min(voice.Begun(), parts.size()) : parts.size();
    if (this->heard) {
      this->heard(conn.Index(), partsHeard, parts.size(), joinWords(words, 0, wordsBefore[partsHeard]));
    }
    if (options.flushDelay > Duration::zero() && !conn.Pause(options.flushDelay)) return;
    heard = std::max(heard, wordsBefore[partsHeard]);
    heard = std::min(heard, words.size());
    if (heard > segmentStart && !sendSegment(heard, false)) return;
    const double seconds = static_cast<double>(received) / 88200.0;
    conn.SendText(deepgram ? DeepgramMetadata(seconds) : AssemblyAITermination(seconds));
    conn.Close(1000);
    return;
  }
}

LiveSTTStandin::LiveSTTStandin(LiveSTTStandinOptions options, std::function<std::string(int)> transcriptFor,
                               HeardFn heard)
    : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->transcriptFor = std::move(transcriptFor);
  state_->heard = std::move(heard);
}

WsConnHandler LiveSTTStandin::Handler() const {
  return [state = state_](WsServerConn& conn) { state->serve(conn); };
}

void LiveSTTStandin::RequireKey(std::string key, UpgradeHeaderSource authorization) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->key = std::move(key);
  state_->authorization = std::move(authorization);
}

std::vector<size_t> LiveSTTStandin::AudioMessages() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->audioMessages;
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
