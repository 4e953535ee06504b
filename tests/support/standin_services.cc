#include "tests/support/standin_services.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/audio/wav.h"
#include "pkg/audio/resampler.h"
#include "pkg/platform/error.h"
#include "tests/support/chat_completions_standin.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/live_stt_standin.h"
#include "tests/support/model_standins.h"
#include "tests/support/spoken_parts.h"
#include "tests/support/ws_server.h"

namespace standin {

namespace {

// The key the agent is given for a stand-in service that checks it.
constexpr const char* kStandinKey = "standin-not-a-key";

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Mono 16-bit audio at another rate, through the same resampler the agent's voices use.
std::vector<int16_t> Resample(const std::vector<int16_t>& in, int from, int to) {
  if (from == to || in.empty()) return in;
  auto r = audio::Resampler::New(from, to);
  if (!r.ok()) return {};
  std::vector<int16_t> out = (*r)->Process(in);
  std::vector<int16_t> tail = (*r)->Flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The wall clock `laterMs` from now, in seconds with milliseconds (modulo 100000 s).
std::string NowStamp(int laterMs = 0) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
            laterMs;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000 % 100000),
                static_cast<long long>(ms % 1000));
  return buf;
}

// The value of `name` in a request target's query; empty when absent.
std::string SynthesisQueryValue(const std::string& target, const std::string& name) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  const std::string params = "&" + target.substr(q + 1);
  const size_t at = params.find("&" + name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return params.substr(start, params.find('&', start) - start);
}

// The upgrade checks of the synthesis sockets, any key accepted as long as one is given in the way the
// service takes it. Deepgram (https://developers.deepgram.com/docs/errors for the body's shape): a key in
// "Authorization: Token" (or a "Bearer" token), else 401; an Aura model, else 400. Cartesia: the key as
// "Authorization: Bearer", "X-API-Key" or the api_key query
// (https://docs.cartesia.ai/get-started/authenticate-your-client-applications), else 401; a version in the
// "Cartesia-Version" header or cartesia_version query (https://docs.cartesia.ai/use-the-api/api-conventions),
// else 400; bodies in the shape of https://docs.cartesia.ai/use-the-api/api-errors.
std::optional<testsupport::WsRefusal> CheckSynthesisUpgrade(const std::string& target,
                                                            const testsupport::WsHeaders& headers) {
  const std::string auth = testsupport::FindWsHeader(headers, "authorization").value_or("");
  auto credential = [&](const std::string& scheme) {
    return auth.size() > scheme.size() + 1 && auth.compare(0, scheme.size() + 1, scheme + " ") == 0;
  };
  if (target.rfind("/v1/speak", 0) == 0) {
    if (!credential("Token") && !credential("Bearer")) {
      return testsupport::WsRefusal{401, R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials.","request_id":"standin"})"};
    }
    if (SynthesisQueryValue(target, "model").rfind("aura-", 0) != 0) {
      return testsupport::WsRefusal{400, R"({"err_code":"Bad Request","err_msg":"Bad Request: unknown model.","request_id":"standin"})"};
    }
  } else if (target.rfind("/tts/websocket", 0) == 0) {
    const bool keyed = credential("Bearer") || !testsupport::FindWsHeader(headers, "x-api-key").value_or("").empty() ||
                       !SynthesisQueryValue(target, "api_key").empty();
    if (!keyed) {
      return testsupport::WsRefusal{
          401, R"({"error_code":"unauthorized","title":"Unauthorized","message":"Invalid API key.","request_id":"standin"})"};
    }
    if (SynthesisQueryValue(target, "cartesia_version").empty() &&
        testsupport::FindWsHeader(headers, "cartesia-version").value_or("").empty()) {
      return testsupport::WsRefusal{
          400, R"({"error_code":"invalid_request","title":"Invalid request","message":"A Cartesia-Version is required.","request_id":"standin"})"};
    }
  }
  return std::nullopt;
}

}  // namespace

platform::Result<Scenario> ParseScenario(const std::string& text) {
  Scenario sc;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t colon = t.find(':');
    if (colon == std::string::npos) return platform::NewError("scenario line " + std::to_string(n) + ": no ':'");
    std::string key = Trim(t.substr(0, colon)), value = Trim(t.substr(colon + 1));
    try {
      if (key == "transcript") {
        sc.transcripts.push_back(value);
      } else if (key == "answer") {
        ScriptedAnswer a;
        size_t bar = value.find(" | tool ");
        a.text = Trim(value.substr(0, bar));
        if (bar != std::string::npos) {
          std::string call = Trim(value.substr(bar + 8));
          size_t sp = call.find(' ');
          a.toolName = call.substr(0, sp);
          a.toolArgs = sp == std::string::npos ? "{}" : Trim(call.substr(sp + 1));
        }
        sc.answers.push_back(a);
      } else if (key == "error") {
        ScriptedAnswer a;
        size_t sp = value.find(' ');
        a.status = std::stoi(value.substr(0, sp));
        a.errorBody = sp == std::string::npos ? "" : Trim(value.substr(sp + 1));
        sc.answers.push_back(a);
      } else if (key == "stt_delay_ms") {
        sc.sttDelayMs = std::stoi(value);
      } else if (key == "handshake_ms") {
        sc.handshakeMs = std::stoi(value);
      } else if (key == "llm_delay_ms") {
        sc.llmDelayMs = std::stoi(value);
      } else if (key == "tts_speed") {
        sc.ttsSpeed = std::stod(value);
      } else if (key == "stt_ms_per_audio_s") {
        sc.sttMsPerAudioSec = std::stoi(value);
      } else if (key == "llm_tokens_per_s") {
        sc.llmTokensPerSec = std::stod(value);
      } else if (key == "llm_token_chars") {
        sc.llmTokenChars = std::stoi(value);
      } else if (key == "tts_first_audio_ms") {
        sc.ttsFirstAudioMs = std::stoi(value);
      } else if (key == "voice") {
        std::istringstream words(value);
        std::string lang;
        words >> sc.voice >> lang;
        if (!lang.empty()) sc.voiceLanguage = lang;
        if (sc.voice != "tembrix" && sc.voice != "openai" && sc.voice != "deepgram" && sc.voice != "cartesia" &&
            sc.voice != "espeak") {
          return platform::NewError("scenario line " + std::to_string(n) +
                                    ": voice must be tembrix, openai, deepgram, cartesia or espeak");
        }
      } else if (key == "model") {
        sc.model = value;
        if (value != "groq" && value != "anthropic" && value != "google") {
          return platform::NewError("scenario line " + std::to_string(n) + ": model must be groq, anthropic or google");
        }
      } else if (key == "transcription") {
        sc.transcription = value;
        if (value != "groq" && value != "deepgram-live" && value != "assemblyai-live") {
          return platform::NewError("scenario line " + std::to_string(n) +
                                    ": transcription must be groq, deepgram-live or assemblyai-live");
        }
      } else if (key == "misbehave") {
        std::istringstream words(value);
        std::string service, kind;
        words >> service >> kind;
        const std::map<std::string, std::pair<std::deque<std::string>*, std::vector<std::string>>> kinds = {
            {"stt", {&sc.sttMisbehaviours, {"none", "silent", "huge-length", "bad-text"}}},
            {"llm", {&sc.llmMisbehaviours, {"none", "silent", "huge-length", "bad-text", "endless-line", "endless-events", "stream-error"}}},
            {"tts", {&sc.ttsMisbehaviours, {"none", "silent", "oversized", "tiny-messages", "close-mid-message"}}},
        };
        auto it = kinds.find(service);
        if (it == kinds.end() ||
            std::find(it->second.second.begin(), it->second.second.end(), kind) == it->second.second.end()) {
          return platform::NewError("scenario line " + std::to_string(n) + ": no misbehaviour \"" + value + "\"");
        }
        it->second.first->push_back(kind);
      } else if (key == "timing") {
        if (value != "realistic") {
          return platform::NewError("scenario line " + std::to_string(n) + ": timing must be \"realistic\"");
        }
        sc.sttDelayMs = 150;
        sc.sttMsPerAudioSec = 30;
        sc.llmDelayMs = 350;
        sc.llmTokensPerSec = 60;
        sc.llmTokenChars = 4;
        sc.ttsFirstAudioMs = 150;
        sc.ttsSpeed = 3;
      } else {
        return platform::NewError("scenario line " + std::to_string(n) + ": unknown directive \"" + key + "\"");
      }
    } catch (const std::exception&) {
      return platform::NewError("scenario line " + std::to_string(n) + ": bad number");
    }
  }
  return sc;
}

platform::Result<std::vector<int16_t>> Speak(const std::string& text, const std::string& voice,
                                             int rate) {
  char dirTmpl[] = "/tmp/standin_tts_XXXXXX";
  if (mkdtemp(dirTmpl) == nullptr) return platform::NewError("mkdtemp failed");
  std::string dir = dirTmpl, textFile = dir + "/text.txt", wavFile = dir + "/speech.wav";
  { std::ofstream(textFile) << text; }  // a file, so no text is ever read as an option
  testsupport::ChildOptions espeak;
  espeak.argv = {"espeak-ng", "-v", voice, "-s", "170", "-w", wavFile, "-f", textFile};
  espeak.searchPath = true;
  const bool ok = testsupport::RunToEnd(espeak, std::chrono::seconds(60)) == 0;
  // audio::ReadWavFile takes 16-bit mono only, which is what espeak-ng writes.
  auto wav = audio::ReadWavFile(wavFile);
  std::remove(textFile.c_str());
  std::remove(wavFile.c_str());
  rmdir(dir.c_str());
  if (!ok) return platform::NewError("espeak-ng failed");
  if (!wav.ok()) return wav.error();
  std::vector<int16_t> samples(wav->PCM.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(wav->PCM[2 * i] | wav->PCM[2 * i + 1] << 8));
  }
  return Resample(samples, wav->SampleRate, rate);
}

struct StandinServices::Impl {
  Impl(Scenario scenario, Log log) : scenario_(std::move(scenario)), log_(std::move(log)) {}

  // `laterMs`: the request goes on for this long after the log line (a paced stream).
  void log(const std::string& what, std::chrono::steady_clock::time_point start, int laterMs = 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (log_) log_("[" + NowStamp(laterMs) + "] " + what + " (" + std::to_string(ms + laterMs) + " ms)");
  }

  static void sleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // The next misbehaviour of a service, or "" when it behaves.
  std::string nextMisbehaviour(std::deque<std::string> Scenario::*queue, const char* service) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& q = scenario_.*queue;
    if (q.empty()) return "";
    std::string kind = std::move(q.front());
    q.pop_front();
    if (kind == "none") return "";
    misbehaved_.push_back(std::string(service) + " " + kind);
    misbehavedChanged_.notify_all();
    return kind;
  }

  // A reply that misbehaves over HTTP, as JSON or as an event stream.
  static testsupport::ScriptedResponse misbehavingHttp(const std::string& kind, bool stream) {
    testsupport::ScriptedResponse resp;
    const std::string type = stream ? "text/event-stream" : "application/json";
    if (kind == "silent") {
      resp.stallBeforeHeaders = true;
    } else if (kind == "huge-length") {
      // Framing of its own: a Content-Length no body will ever fill.
      resp.headers = {{"Content-Type", type}, {"Content-Length", "1000000000000"}};
      resp.framing = testsupport::Framing::CloseDelimited;
      resp.body = stream ? "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Un\"}}]}\n\n" : "{";
      resp.stallAfter = resp.body.size();
    } else if (kind == "endless-line") {
      resp = testsupport::ScriptedResponse::Sse("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
                                                std::string(size_t{2} << 20, 'a'));
      resp.splitAt = testsupport::ScriptedResponse::Every(size_t{64} << 10, resp.body.size());
      resp.stallAfter = resp.body.size();
    } else if (kind == "endless-events") {
      // Short sentences, as a model that never stops talking would send them; 1 KiB an event.
      const std::string sentence = "Y otra cosa más. ";
      std::string text;
      while (text.size() < 1000) text += sentence;
      const std::string event =
          "data: " + nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump() + "\n\n";
      std::string sse;
      while (sse.size() < (size_t{5} << 20)) sse += event;
      resp = testsupport::ScriptedResponse::Sse(std::move(sse));
      resp.splitAt = testsupport::ScriptedResponse::Every(event.size() * 16, resp.body.size());
      resp.stallAfter = resp.body.size();
    }
    return resp;
  }

  // `text` with an invalid UTF-8 byte and a NUL in it: marked here, made raw by rawBytes once encoded (the
  // JSON encoder refuses invalid UTF-8).
  static std::string withBadBytes(const std::string& text) {
    const size_t cut = text.find(' ');
    const std::string mark = "\x01" "bad" "\x01";
    return cut == std::string::npos ? text + mark : text.substr(0, cut) + mark + text.substr(cut);
  }
  static std::string rawBytes(std::string json) {
    const std::string mark = "\\u0001bad\\u0001";
    for (size_t at; (at = json.find(mark)) != std::string::npos;) json.replace(at, mark.size(), "\xff\\u0000");
    return json;
  }

  // The scenario's next transcript for an upload holding `voiced` stretches of speech: the words of the
  // parts it holds. Taken from the script only when it holds them all (or the transcript is one part);
  // after the last, an empty text. `taken` is what to give back if the client cuts the request off.
  // An upload whose audio continues the last one that took a transcript (the utterance so far, sent at a
  // pause, then the whole of it) is the same utterance: it is answered with that transcript again, and the
  // script is left for the next utterance.
  std::string transcriptOfUpload(const std::string& body, size_t voiced, std::optional<std::string>* taken) {
    std::string audio = testsupport::UploadAudioBytes(body);
    std::lock_guard<std::mutex> lock(mu_);
    if (!lastUploadAudio_.empty() && audio.size() >= lastUploadAudio_.size() &&
        audio.compare(0, lastUploadAudio_.size(), lastUploadAudio_) == 0) {
      lastUploadAudio_ = std::move(audio);
      return lastUploadText_;
    }
    if (scenario_.transcripts.empty()) return "";
    const std::vector<std::string> parts = testsupport::SpokenParts(scenario_.transcripts.front());
    if (parts.size() > 1 && voiced < parts.size()) return testsupport::JoinSpokenParts(parts, 0, voiced);
    *taken = std::move(scenario_.transcripts.front());
    scenario_.transcripts.pop_front();
    lastUploadAudio_ = std::move(audio);
    lastUploadText_ = testsupport::JoinSpokenParts(parts, 0, parts.size());
    return lastUploadText_;
  }

  // Live transcription: each connection hears the next transcript from its first part, as much of it as
  // its audio holds (the engine sends an utterance it continues after a pause from its beginning again).
  // The transcript is the connection's for its whole life, and leaves the script once a connection has
  // heard all of its parts; one heard in part stays for the next connection.
  std::string liveTranscript(int connection) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto pinned = livePinned_.find(connection); pinned != livePinned_.end()) return pinned->second;
    if (scenario_.transcripts.empty()) return "";
    std::string text = scenario_.transcripts.front();
    if (testsupport::SpokenParts(text).size() == 1) scenario_.transcripts.pop_front();
    livePinned_[connection] = text;
    return text;
  }
  void liveHeard(int connection, size_t partsHeard) {
    std::lock_guard<std::mutex> lock(mu_);
    auto pinned = livePinned_.find(connection);
    if (pinned == livePinned_.end()) return;
    const std::string text = std::move(pinned->second);
    livePinned_.erase(pinned);
    const size_t parts = testsupport::SpokenParts(text).size();
    if (parts == 1 || partsHeard < parts) return;
    if (!scenario_.transcripts.empty() && scenario_.transcripts.front() == text) scenario_.transcripts.pop_front();
  }

  // A request the client cut off leaves its scripted reply for the next one, as a real service, which
  // never finished it, would answer that one anew.
  void giveBackTranscript(std::string text, int connection) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      scenario_.transcripts.push_front(std::move(text));
      lastUploadAudio_.clear();
    }
    cutOffLog("transcription", connection);
  }
  // The answer for a model request. A request about the same conversation as the last one that took an
  // answer, with another last message from the user (the agent threw the first answer away and asks about
  // what the user went on to say), is the same turn: it gets that answer again and the script stays for the
  // next turn. The same request again (a retry) takes the next answer, as before.
  std::optional<ScriptedAnswer> nextAnswer(const testsupport::RecordedRequest& r) {
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    std::string before, last;
    if (body.is_object()) {
      const char* field = body.contains("contents") ? "contents" : "messages";
      if (const auto it = body.find(field); it != body.end() && it->is_array() && !it->empty()) {
        nlohmann::json earlier = *it;
        last = earlier.back().dump();
        earlier.erase(earlier.size() - 1);
        before = earlier.dump() + body.value("system", nlohmann::json()).dump();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<ScriptedAnswer> answer;
    if (lastAnswer_ && !last.empty() && before == lastAnswerBefore_ && last != lastAnswerLast_ &&
        lastAnswer_->status == 200) {
      answer = lastAnswer_;
    } else if (!scenario_.answers.empty()) {
      answer = scenario_.answers.front();
      scenario_.answers.pop_front();
    }
    lastAnswer_ = answer;
    lastAnswerBefore_ = std::move(before);
    lastAnswerLast_ = std::move(last);
    return answer;
  }

  // An answer some of which was spoken (a synthesis of a piece of it ran to its end) was heard: the client
  // cut it off because the user barged in, and the script goes on with the next answer.
  void giveBackAnswer(ScriptedAnswer answer, int connection) {
    bool heard;
    {
      std::lock_guard<std::mutex> lock(mu_);
      heard = std::any_of(spokenWhole_.begin(), spokenWhole_.end(), [&](const std::string& piece) {
        return !piece.empty() && answer.text.find(piece) != std::string::npos;
      });
      if (!heard) {
        scenario_.answers.push_front(std::move(answer));
        lastAnswer_.reset();
      }
    }
    if (!heard) {
      cutOffLog("answer", connection);
    } else if (log_) {
      log_("[" + NowStamp() + "] connection " + std::to_string(connection) +
           " ended by the client after some of its answer was spoken: not given back");
    }
  }
  // No duration: the rehearsal's report reads it as a mark on the connection's request, not as a request.
  void cutOffLog(const char* what, int connection) {
    if (log_) {
      log_("[" + NowStamp() + "] connection " + std::to_string(connection) + " cut off by the client: its " + what +
           " given back");
    }
  }

  testsupport::ScriptedResponse serveHttp(const testsupport::RecordedRequest& r) {
    auto start = std::chrono::steady_clock::now();
    testsupport::ScriptedResponse resp;
    int streamMs = 0;
    std::string what = r.method + " " + r.path;
    if (r.path == "/openai/v1/audio/transcriptions" || r.path == "/v1/audio/transcriptions") {
      const std::string misbehaviour = nextMisbehaviour(&Scenario::sttMisbehaviours, "stt");
      if (!misbehaviour.empty() && misbehaviour != "bad-text") {
        log(what + " -> misbehaving: " + misbehaviour, start);
        return misbehavingHttp(misbehaviour, false);
      }
      const size_t voiced = testsupport::VoicedStretchesInUpload(r.body);
      std::optional<std::string> taken;
      std::string text = transcriptOfUpload(r.body, voiced, &taken);
      if (misbehaviour == "bad-text") text = withBadBytes(text);
      // The upload is 16-bit mono audio at 44100 Hz in a form: its length tells the audio's, near enough.
      const double audioSec = static_cast<double>(r.body.size()) / 88200.0;
      const int sttMs = scenario_.sttDelayMs + static_cast<int>(scenario_.sttMsPerAudioSec * audioSec);
      resp = testsupport::ScriptedResponse::Json(200, rawBytes(nlohmann::json{{"text", text}}.dump()));
      resp.headDelay = std::chrono::milliseconds(sttMs);
      if (taken && misbehaviour.empty()) {
        resp.onCutOff = [this, t = *taken, c = r.connection] { giveBackTranscript(t, c); };
      }
      streamMs = sttMs;
      what += " -> transcript \"" + text + "\"";
      if (!taken) what += ", " + std::to_string(voiced) + " of its parts heard";
      if (!misbehaviour.empty()) what += " (misbehaving: " + misbehaviour + ")";
      what += ", connection " + std::to_string(r.connection);
    } else if (const auto chatService = testsupport::chat::ServiceOfPath(r.path)) {
      // The request is checked as the service checks it before anything is scripted.
      if (auto refusal = testsupport::chat::Refusal(*chatService, r)) {
        log(what + " -> refused " + std::to_string(refusal->status) + ": " + refusal->body, start);
        return *refusal;
      }
      const bool stream = nlohmann::json::parse(r.body).value("stream", false);
      const std::string misbehaviour = nextMisbehaviour(&Scenario::llmMisbehaviours, "llm");
      if (misbehaviour == "stream-error" && stream) {
        log(what + " (stream) -> misbehaving: stream-error", start);
        return streamError(*chatService);
      }
      if (!misbehaviour.empty() && misbehaviour != "bad-text" && misbehaviour != "stream-error") {
        log(what + std::string(stream ? " (stream)" : "") + " -> misbehaving: " + misbehaviour, start);
        return misbehavingHttp(misbehaviour, stream);
      }
      std::optional<ScriptedAnswer> answer = nextAnswer(r);
      std::function<void()> giveBack;
      if (answer && misbehaviour.empty()) {
        giveBack = [this, a = *answer, c = r.connection] { giveBackAnswer(a, c); };
      }
      if (answer && misbehaviour == "bad-text") {
        answer->text = withBadBytes(answer->text);
        what += " (misbehaving: bad-text)";
      }
      if (!answer) {
        resp = testsupport::ScriptedResponse::Json(500, R"({"error":{"message":"scenario exhausted"}})");
        what += " -> 500 (scenario exhausted)";
      } else if (answer->status != 200) {
        resp = testsupport::ScriptedResponse::Json(answer->status, answer->errorBody);
        what += " -> " + std::to_string(answer->status);
      } else {
        resp = stream ? streamedAnswer(*answer, scenario_.llmTokenChars) : plainAnswer(*answer);
        what += std::string(stream ? " (stream)" : "") + " -> \"" + answer->text + "\"" +
                (answer->toolName.empty() ? "" : " + tool " + answer->toolName);
        if (stream && scenario_.llmTokensPerSec > 0 && !resp.splitAt.empty()) {
          // The events go out one by one at the model's pace after this returns: the log line counts the
          // time to the last one and is stamped when it will have gone.
          resp.pieceDelay = std::chrono::microseconds(static_cast<int64_t>(1e6 / scenario_.llmTokensPerSec));
          streamMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          resp.pieceDelay * static_cast<int64_t>(resp.splitAt.size()))
                                          .count());
          what += ", streamed over " + std::to_string(streamMs) + " ms";
        }
      }
      resp.headDelay = std::chrono::milliseconds(scenario_.llmDelayMs);
      resp.onCutOff = std::move(giveBack);
      streamMs += scenario_.llmDelayMs;
      what += ", connection " + std::to_string(r.connection);
    } else if (r.path == "/v1/messages" || r.path.rfind("/v1beta/models/", 0) == 0) {
      resp = modelServiceAnswer(r, &what, &streamMs);
    } else if (r.path == "/v1/audio/speech") {
      resp = openaiSpeech(r, start, &what, &streamMs);
    } else if (r.method == "GET" && (r.path == "/openai/v1/models" || r.path == "/v1/models" ||
                                     r.path == "/v1beta/models")) {
      resp = modelList(r);
      if (resp.status != 200) what += " -> " + std::to_string(resp.status);
    } else {
      resp = testsupport::ScriptedResponse::Json(404, R"({"error":{"message":"no such endpoint"}})");
      what += " -> 404";
    }
    log(what, start, streamMs);
    return resp;
  }

  // The model lists the agent warms its connections with: Groq's (/openai/v1/models), OpenAI's and
  // Anthropic's (/v1/models, told apart by Anthropic's key header) and Gemini's (/v1beta/models), each an
  // empty page in its service's shape (https://console.groq.com/docs/api-reference#models-list,
  // https://developers.openai.com/api/reference/resources/models/methods/list), refused without a usable key.
  static testsupport::ScriptedResponse modelList(const testsupport::RecordedRequest& r) {
    if (r.path == "/v1beta/models") return testsupport::GeminiModelList(r);
    if (r.path == "/v1/models" && r.HasHeader("x-api-key")) return testsupport::AnthropicModelList(r);
    const auto service = r.path == "/v1/models" ? testsupport::chat::ChatService::OpenAI : testsupport::chat::ChatService::Groq;
    if (auto refusal = testsupport::chat::KeyRefusal(service, r)) return *refusal;
    return testsupport::ScriptedResponse::Json(200, R"({"object":"list","data":[]})");
  }

  // Anthropic's Messages API and the Gemini API, as strict as the services: a request either refuses is
  // refused as it would refuse it; otherwise the scenario's next answer, streamed in the service's events
  // (paced like the chat stream) or whole.
  testsupport::ScriptedResponse modelServiceAnswer(const testsupport::RecordedRequest& r, std::string* what,
                                                   int* streamMs) {
    const bool anthropic = r.path == "/v1/messages";
    if (auto refusal = anthropic ? testsupport::AnthropicRefusal(r) : testsupport::GeminiRefusal(r)) {
      *what += " -> " + std::to_string(refusal->status) + " (refused: " + refusal->body + ")";
      return *refusal;
    }
    std::optional<ScriptedAnswer> answer = nextAnswer(r);
    *streamMs = scenario_.llmDelayMs;
    auto paced = [&](testsupport::ScriptedResponse resp) {
      *what += ", connection " + std::to_string(r.connection);
      resp.headDelay = std::chrono::milliseconds(scenario_.llmDelayMs);
      if (answer) resp.onCutOff = [this, a = *answer, c = r.connection] { giveBackAnswer(a, c); };
      return resp;
    };
    if (!answer) {
      *what += " -> 500 (scenario exhausted)";
      return paced(
          anthropic
              ? testsupport::ScriptedResponse::Json(
                    500, R"({"type":"error","error":{"type":"api_error","message":"scenario exhausted"}})")
              : testsupport::ScriptedResponse::Json(
                    500, R"({"error":{"code":500,"message":"scenario exhausted","status":"INTERNAL"}})"));
    }
    if (answer->status != 200) {
      *what += " -> " + std::to_string(answer->status);
      return paced(testsupport::ScriptedResponse::Json(answer->status, answer->errorBody));
    }
    testsupport::ModelAnswer a;
    a.pieces = testsupport::SplitIntoTokens(answer->text, scenario_.llmTokenChars);
    a.toolName = answer->toolName;
    if (!answer->toolName.empty()) a.toolArgs = answer->toolArgs;
    const bool stream = anthropic ? testsupport::AnthropicWantsStream(r) : testsupport::GeminiWantsStream(r);
    const std::string model = anthropic ? testsupport::AnthropicModel(r) : testsupport::GeminiModel(r);
    *what += std::string(stream ? " (stream)" : "") + " -> \"" + answer->text + "\"" +
             (answer->toolName.empty() ? "" : " + tool " + answer->toolName);
    if (!stream) {
      return paced(anthropic ? testsupport::AnthropicMessage(a, model) : testsupport::GeminiMessage(a, model));
    }
    auto events = anthropic ? testsupport::AnthropicStream(a, model) : testsupport::GeminiStream(a, model);
    auto resp = testsupport::ScriptedResponse::Sse(std::move(events.body));
    resp.splitAt = std::move(events.cuts);
    if (scenario_.llmTokensPerSec > 0 && !resp.splitAt.empty()) {
      resp.pieceDelay = std::chrono::microseconds(static_cast<int64_t>(1e6 / scenario_.llmTokensPerSec));
      const int overMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              resp.pieceDelay * static_cast<int64_t>(resp.splitAt.size()))
                                              .count());
      *streamMs += overMs;
      *what += ", streamed over " + std::to_string(overMs) + " ms";
    }
    return paced(std::move(resp));
  }

  static testsupport::ScriptedResponse plainAnswer(const ScriptedAnswer& a) {
    nlohmann::json body = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", a.text}}}}}}};
    return testsupport::ScriptedResponse::Json(200, rawBytes(body.dump()));
  }

  // The answer as a model streams it: a word per event, or tokens of `tokenChars` characters; each event
  // is a piece of its own, so a pace set on the response paces the tokens.
  static testsupport::ScriptedResponse streamedAnswer(const ScriptedAnswer& a, int tokenChars) {
    std::string sse;
    std::vector<size_t> cuts;
    auto event = [&](const nlohmann::json& delta) {
      nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", delta}}}}};
      sse += "data: " + rawBytes(chunk.dump()) + "\n\n";
      cuts.push_back(sse.size());
    };
    size_t pos = 0;
    while (pos < a.text.size()) {
      size_t next;
      if (tokenChars > 0) {
        next = pos;
        for (int c = 0; c < tokenChars && next < a.text.size(); ++c) {
          do ++next;
          while (next < a.text.size() && (static_cast<unsigned char>(a.text[next]) & 0xC0) == 0x80);
        }
      } else {
        next = a.text.find(' ', pos + 1);
        if (next == std::string::npos) next = a.text.size();
      }
      event({{"content", a.text.substr(pos, next - pos)}});
      pos = next;
    }
    if (!a.toolName.empty()) {
      event({{"tool_calls",
              {{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                {"function", {{"name", a.toolName}, {"arguments", ""}}}}}}});
      event({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", a.toolArgs}}}}}}});
    }
    sse += "data: [DONE]\n\n";
    testsupport::ScriptedResponse r = testsupport::ScriptedResponse::Sse(sse);
    r.splitAt = std::move(cuts);
    return r;
  }

  // A reply that starts and then fails with the service's documented error event, the way the service
  // ends such a stream (no [DONE] after it).
  static testsupport::ScriptedResponse streamError(testsupport::chat::ChatService service) {
    const std::string start = "data: " +
                              nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", "Un momento"}}}}}}}.dump() +
                              "\n\n";
    testsupport::ScriptedResponse r = testsupport::ScriptedResponse::Sse(start + testsupport::chat::StreamErrorEvent(service));
    r.splitAt = {start.size()};
    return r;
  }

  void recordSpokenWhole(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    spokenWhole_.push_back(text);
  }

  void recordSynthesis(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    synthesized_.push_back(text);
  }

  // OpenAI's speech endpoint: the speech as raw 24 kHz PCM in a chunked body, 50 ms a piece, the first
  // piece after the scenario's time to first audio and the rest at its pace.
  testsupport::ScriptedResponse openaiSpeech(const testsupport::RecordedRequest& r,
                                             std::chrono::steady_clock::time_point start, std::string* what,
                                             int* streamMs) {
    std::string text;
    try {
      auto body = nlohmann::json::parse(r.body);
      text = body.at("input").get<std::string>();
      if (body.value("response_format", "") != "pcm") throw std::runtime_error("not pcm");
    } catch (const std::exception&) {
      *what += " -> 400";
      return testsupport::ScriptedResponse::Json(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})");
    }
    recordSynthesis(text);
    auto pcm = Speak(text, scenario_.voiceLanguage == "es" ? "es" : "en", 24000);
    if (!pcm.ok()) {
      *what += " -> 500";
      return testsupport::ScriptedResponse::Json(500, R"({"error":{"message":"synthesis failed"}})");
    }
    sleepMs(scenario_.ttsFirstAudioMs);
    testsupport::ScriptedResponse resp;
    resp.headers = {{"Content-Type", "audio/pcm"}};
    resp.body.assign(reinterpret_cast<const char*>(pcm->data()), 2 * pcm->size());
    resp.framing = testsupport::Framing::Chunked;
    constexpr size_t kPieceBytes = 4800;  // 50 ms at 24 kHz
    resp.splitAt = testsupport::ScriptedResponse::Every(kPieceBytes, resp.body.size());
    if (scenario_.ttsSpeed > 0) {
      resp.pieceDelay = std::chrono::microseconds(static_cast<int64_t>(50000 / scenario_.ttsSpeed));
      *streamMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       resp.pieceDelay * static_cast<int64_t>(resp.splitAt.size()))
                                       .count());
    }
    const auto firstMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    *what += " -> \"" + text + "\", " + std::to_string(resp.body.size()) + " bytes, first audio " +
             std::to_string(firstMs) + " ms";
    return resp;
  }

  // Deepgram's speak socket: "Metadata" on connecting; "Speak" texts gathered until "Flush", then their
  // speech as binary messages of 50 ms at the URL's sample_rate and "Flushed"; "Close" closes. As the
  // service, it takes at most 20 flushes a minute on a socket (https://developers.deepgram.com/docs/tts-ws-flush)
  // and answers any beyond with the EXCESSIVE_FLUSH warning and no audio (the message as quoted in
  // https://github.com/deepgram/deepgram-python-sdk/pull/653).
  void serveDeepgramSpeak(testsupport::WsServerConn& conn) {
    const std::string& target = conn.Target();
    int rate = 24000;
    std::string lang = "en";
    if (size_t at = target.find("sample_rate="); at != std::string::npos) {
      rate = std::atoi(target.c_str() + at + 12);
    }
    if (size_t at = target.find("model="); at != std::string::npos) {
      const std::string model = target.substr(at + 6, target.find('&', at) - at - 6);
      if (model.size() > 3 && model.compare(model.size() - 3, 3, "-es") == 0) lang = "es";
    }
    if (rate < 8000 || rate > 48000) {
      conn.Close(1008, "DATA-0000");
      return;
    }
    conn.SendText(R"({"type":"Metadata","request_id":"standin","model_name":"aura-2","model_version":"standin","model_uuid":"standin"})");
    std::string pending;
    int flushes = 0;
    std::deque<std::chrono::steady_clock::time_point> lastMinute;
    for (;;) {
      auto msg = conn.Read();
      if (!msg) return;
      nlohmann::json body = nlohmann::json::parse(msg->data, nullptr, false);
      const std::string type = body.is_object() ? body.value("type", "") : "";
      if (type == "Speak") {
        pending += body.value("text", "");
      } else if (type == "Close") {
        conn.Close();
        return;
      } else if (type == "Flush") {
        auto start = std::chrono::steady_clock::now();
        while (!lastMinute.empty() && start - lastMinute.front() >= std::chrono::seconds(60)) lastMinute.pop_front();
        if (lastMinute.size() >= 20) {
          log("tts flush refused: more than 20 a minute on one socket (deepgram)", start);
          if (!conn.SendText(R"({"type":"Warning","warn_code":"EXCESSIVE_FLUSH","warn_msg":"Rate limit exceeded for flushes. Please try again later."})")) return;
          continue;
        }
        lastMinute.push_back(start);
        const std::string text = std::exchange(pending, "");
        recordSynthesis(text);
        auto pcm = Speak(text, lang, rate);
        if (!pcm.ok()) {
          conn.Close(1011, "standin synthesis failed");
          return;
        }
        if (!sendPaced(conn, *pcm, rate, text, start)) return;
        conn.SendText(R"({"type":"Flushed","sequence_id":)" + std::to_string(flushes++) + "}");
      } else {
        conn.SendText(R"({"type":"Warning","description":"Unknown message type.","code":"UNKNOWN"})");
      }
    }
  }

  static std::string base64(std::string_view b) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(b[k])); };
    for (; i + 2 < b.size(); i += 3) {
      const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
      for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
    }
    if (i + 1 == b.size()) {
      const uint32_t v = byte(i) << 16;
      out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == b.size()) {
      const uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
      out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
  }

  // Cartesia's socket: a generation request per context, its speech as base64 "chunk" messages of 50 ms at
  // output_format.sample_rate, then "done"; an unusable request gets an "error" message for its context.
  void serveCartesia(testsupport::WsServerConn& conn) {
    for (;;) {
      auto msg = conn.Read();
      if (!msg) return;
      auto start = std::chrono::steady_clock::now();
      nlohmann::json req = nlohmann::json::parse(msg->data, nullptr, false);
      if (!req.is_object() || req.value("cancel", false)) continue;
      const std::string id = req.value("context_id", "");
      auto reply = [&](nlohmann::json m) {
        m["context_id"] = id;
        return conn.SendText(m.dump());
      };
      int rate = 0;
      std::string text, model;
      try {
        rate = req.at("output_format").at("sample_rate").get<int>();
        text = req.at("transcript").get<std::string>();
        model = req.at("model_id").get<std::string>();
      } catch (const std::exception&) {
      }
      // Error events in the shape of https://docs.cartesia.ai/use-the-api/api-errors; the retired models
      // from https://docs.cartesia.ai/build-with-cartesia/tts-models/api-changes.
      if (model == "sonic" || model == "sonic-english" || model == "sonic-multilingual" ||
          model == "sonic-2-2025-03-07" || model == "sonic-turbo-2025-03-07") {
        reply({{"type", "error"}, {"done", true}, {"status_code", 400}, {"error_code", "model_sunsetted"},
               {"title", "Model sunsetted"},
               {"message", "The requested model has been sunsetted and is no longer available."}});
        continue;
      }
      if (rate < 8000 || rate > 48000 || text.empty() || model.empty()) {
        reply({{"type", "error"}, {"done", true}, {"status_code", 400}, {"error_code", "invalid_request"},
               {"title", "Invalid request"},
               {"message", "model_id, transcript and output_format.sample_rate are required, of their kinds."}});
        continue;
      }
      recordSynthesis(text);
      auto pcm = Speak(text, req.value("language", "en") == "es" ? "es" : "en", rate);
      if (!pcm.ok()) {
        reply({{"type", "error"}, {"done", true}, {"status_code", 500}, {"error", "synthesis failed"}});
        continue;
      }
      if (scenario_.ttsFirstAudioMs > 0 && !conn.Pause(std::chrono::milliseconds(scenario_.ttsFirstAudioMs))) return;
      const size_t chunkSamples = static_cast<size_t>(rate) / 20;
      for (size_t off = 0; off < pcm->size(); off += chunkSamples) {
        const size_t n = std::min(chunkSamples, pcm->size() - off);
        const std::string_view bytes(reinterpret_cast<const char*>(pcm->data() + off), 2 * n);
        if (!reply({{"type", "chunk"}, {"data", base64(bytes)}, {"done", false}, {"status_code", 206}})) return;
        if (scenario_.ttsSpeed > 0 &&
            !conn.Pause(std::chrono::microseconds(static_cast<int64_t>(n * 1e6 / rate / scenario_.ttsSpeed)))) {
          return;
        }
      }
      reply({{"type", "done"}, {"done", true}, {"status_code", 206}});
      recordSpokenWhole(text);
      log("tts \"" + text + "\" -> " + std::to_string(2 * pcm->size()) + " bytes (cartesia)", start);
    }
  }

  // Sends speech as binary messages of 50 ms: the first after the scenario's time to first audio, the rest
  // at its pace. False when the client went away (the synthesis was cut off) or the server stops.
  bool sendPaced(testsupport::WsServerConn& conn, const std::vector<int16_t>& s, int rate, const std::string& text,
                 std::chrono::steady_clock::time_point start) {
    if (scenario_.ttsFirstAudioMs > 0 && !conn.Pause(std::chrono::milliseconds(scenario_.ttsFirstAudioMs))) {
      return false;
    }
    const size_t chunkSamples = static_cast<size_t>(rate) / 20;
    // "first audio": when the first 60 ms had been sent, what a player gathers before it starts; the
    // rehearsal's report counts the time up to it as the stand-in's own.
    const size_t firstAudioSamples = static_cast<size_t>(rate) * 60 / 1000;
    std::string firstAudio;
    for (size_t off = 0; off < s.size(); off += chunkSamples) {
      size_t n = std::min(chunkSamples, s.size() - off);
      if (!conn.SendBinary(std::string_view(reinterpret_cast<const char*>(s.data() + off), 2 * n))) {
        cutOff_++;
        log("tts \"" + text + "\" -> cut off by the client" + firstAudio, start);
        return false;
      }
      if (firstAudio.empty() && (off + n >= firstAudioSamples || off + n == s.size())) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        firstAudio = ", first audio " + std::to_string(ms.count()) + " ms";
      }
      if (scenario_.ttsSpeed > 0 &&
          !conn.Pause(std::chrono::microseconds(static_cast<int64_t>(n * 1e6 / rate / scenario_.ttsSpeed)))) {
        return false;
      }
    }
    log("tts \"" + text + "\" -> " + std::to_string(2 * s.size()) + " bytes" + firstAudio, start);
    recordSpokenWhole(text);
    return true;
  }

  void serveSynthesis(testsupport::WsServerConn& conn, const std::string& request) {
    auto start = std::chrono::steady_clock::now();
    std::string text, lang = "es";
    try {
      auto body = nlohmann::json::parse(request);
      text = body.at("text").get<std::string>();
      lang = body.value("lang", "es");
    } catch (const std::exception&) {
      conn.SendText("ERR: bad request");
      log("tts -> ERR: bad request", start);
      return;
    }
    const std::string misbehaviour = nextMisbehaviour(&Scenario::ttsMisbehaviours, "tts");
    if (misbehaviour == "silent" || misbehaviour == "oversized") {
      if (misbehaviour == "oversized") conn.SendOversizedHeader(uint64_t{64} << 20);
      log("tts \"" + text + "\" -> misbehaving: " + misbehaviour, start);
      return;
    }
    recordSynthesis(text);
    auto pcm = Speak(text, lang == "es" ? "es" : "en");
    if (!pcm.ok()) {
      conn.SendText("ERR: " + pcm.error().Message());
      log("tts \"" + text + "\" -> ERR", start);
      return;
    }
    if (misbehaviour == "tiny-messages") {
      // Three bytes a message, so every other sample is split between two messages.
      const std::string_view bytes(reinterpret_cast<const char*>(pcm->data()), 2 * pcm->size());
      size_t sent = 0;
      for (size_t off = 0; off < bytes.size() && sent < 40000; off += 3, ++sent) {
        if (!conn.SendBinary(bytes.substr(off, 3))) return;
      }
      conn.SendText("EOS");
      log("tts \"" + text + "\" -> misbehaving: " + std::to_string(sent) + " tiny messages", start);
      return;
    }
    if (misbehaviour == "close-mid-message") {
      const size_t quarter = pcm->size() / 4;
      conn.SendBinary(std::string_view(reinterpret_cast<const char*>(pcm->data()), 2 * quarter));
      // Within the client's size limit, so it waits for the rest of the message; the rest never comes.
      conn.SendOversizedHeader(uint64_t{1} << 20);
      conn.Drop();
      log("tts \"" + text + "\" -> misbehaving: closed in the middle of a message", start);
      return;
    }
    if (sendPaced(conn, *pcm, 44100, text, start)) conn.SendText("EOS");
  }

  mutable std::mutex mu_;
  Scenario scenario_;  // queues guarded by mu_; the settings are fixed
  std::vector<std::string> synthesized_;  // guarded by mu_
  std::vector<std::string> misbehaved_;   // guarded by mu_
  std::vector<std::string> spokenWhole_;  // guarded by mu_; texts whose synthesis ran to its end
  std::string lastUploadAudio_, lastUploadText_;  // guarded by mu_; the last upload that took a transcript
  // guarded by mu_: the last model request's answer, its conversation before the last message, and that message
  std::optional<ScriptedAnswer> lastAnswer_;
  std::string lastAnswerBefore_, lastAnswerLast_;
  std::map<int, std::string> livePinned_;  // guarded by mu_; each live connection's transcript
  mutable std::condition_variable misbehavedChanged_;
  std::atomic<int> cutOff_{0};
  const Log log_;
  std::unique_ptr<testsupport::HttpTestServer> http_;
  std::unique_ptr<testsupport::WsServer> ws_;
};


platform::Result<std::unique_ptr<StandinServices>> StandinServices::Start(Scenario scenario, Log log) {
  std::unique_ptr<StandinServices> s(new StandinServices());
  s->impl_ = std::make_unique<Impl>(std::move(scenario), std::move(log));
  Impl* const impl = s->impl_.get();
  testsupport::HttpTestServerOptions httpOptions;
  httpOptions.handshakeDelay = std::chrono::milliseconds(impl->scenario_.handshakeMs);
  impl->http_ = std::make_unique<testsupport::HttpTestServer>(
      [p = impl](const testsupport::RecordedRequest& r) { return p->serveHttp(r); }, httpOptions);
  if (impl->http_->StartError()) return impl->http_->StartError();
  testsupport::WsConnHandler tembrix = testsupport::ServeRequests(
      [p = impl](testsupport::WsServerConn& conn, const std::string& req) { p->serveSynthesis(conn, req); });
  // Live transcription: each connection is an utterance, answered with the scenario's next transcript (the
  // parts its audio holds) word by word, its final text after the service's usual flush time.
  auto live = [p = impl](testsupport::LiveSTTFlavor flavor) {
    testsupport::LiveSTTStandinOptions options;
    options.flavor = flavor;
    options.flushDelay = std::chrono::milliseconds(p->scenario_.sttDelayMs);
    return testsupport::LiveSTTStandin(
        options, [p](int connection) { return p->liveTranscript(connection); },
        [p, flush = p->scenario_.sttDelayMs](int connection, size_t partsHeard, size_t parts, const std::string& text) {
          p->liveHeard(connection, partsHeard);
          // Stamped when the final will have been sent, the flush time after the end message.
          if (p->log_) {
            p->log_("[" + NowStamp(flush) + "] live transcription -> transcript \"" + text + "\"" +
                    (partsHeard < parts ? ", " + std::to_string(partsHeard) + " of its parts heard" : std::string()) +
                    ", connection " + std::to_string(connection) + " (" + std::to_string(flush) + " ms)");
          }
        });
  };
  testsupport::WsServerOptions wsOptions;
  wsOptions.checkUpgrade = CheckSynthesisUpgrade;
  const testsupport::LiveSTTStandin assemblyaiStandin = live(testsupport::LiveSTTFlavor::kAssemblyAI);
  auto ws = testsupport::WsServer::Start([p = impl, tembrix,
                                          deepgramLive = live(testsupport::LiveSTTFlavor::kDeepgram).Handler(),
                                          assemblyaiLive = assemblyaiStandin.Handler()](
                                             testsupport::WsServerConn& conn) {
    if (conn.Target().rfind("/v1/listen", 0) == 0) return deepgramLive(conn);
    if (conn.Target().rfind("/v3/ws", 0) == 0) return assemblyaiLive(conn);
    if (conn.Target().rfind("/v1/speak", 0) == 0) return p->serveDeepgramSpeak(conn);
    if (conn.Target().rfind("/tts/websocket", 0) == 0) return p->serveCartesia(conn);
    tembrix(conn);
  }, wsOptions);
  if (!ws.ok()) return ws.error();
  impl->ws_ = std::move(ws).value();
  assemblyaiStandin.RequireKey(kStandinKey, [server = impl->ws_.get()](int index) {
    return server->UpgradeHeader(index, "Authorization");
  });
  return s;
}

StandinServices::StandinServices() = default;
StandinServices::~StandinServices() { Stop(); }

void StandinServices::Stop() {
  if (impl_->ws_) impl_->ws_->Stop();
  if (impl_->http_) impl_->http_->Stop();
}

std::string StandinServices::HttpURL() const { return impl_->http_->BaseURL(); }
std::string StandinServices::WsURL() const { return impl_->ws_->URL(); }

std::string StandinServices::AgentSettings() const {
  std::string out = "AGENT_GROQ_URL=" + HttpURL() + "\nAGENT_OPENAI_URL=" + HttpURL() +
                    "\nAGENT_TEMBRIX_URL=" + WsURL() + "\nAGENT_DEEPGRAM_TTS_URL=" + WsURL() +
                    "\nAGENT_CARTESIA_URL=" + WsURL() + "\nAGENT_DEEPGRAM_LIVE_URL=" + WsURL() +
                    "\nAGENT_ASSEMBLYAI_LIVE_URL=" + WsURL() + "\nAGENT_ANTHROPIC_URL=" + HttpURL() +
                    "\nAGENT_GEMINI_URL=" + HttpURL() + "\n";
  if (impl_->scenario_.model == "anthropic") {
    out += std::string("LLM_PROVIDER=anthropic\nANTHROPIC_API_KEY=") + testsupport::kAnthropicStandinKey + "\n";
  } else if (impl_->scenario_.model == "google") {
    out += std::string("LLM_PROVIDER=google\nGOOGLE_API_KEY=") + testsupport::kGeminiStandinKey + "\n";
  }
  if (impl_->scenario_.voice != "tembrix") out += "TTS_PROVIDER=" + impl_->scenario_.voice + "\n";
  if (impl_->scenario_.voice == "openai") out += "OPENAI_API_KEY=standin-not-a-key\n";
  if (impl_->scenario_.voice == "deepgram") out += "DEEPGRAM_API_KEY=standin-not-a-key\n";
  if (impl_->scenario_.voice == "cartesia") out += "CARTESIA_API_KEY=standin-not-a-key\n";
  if (impl_->scenario_.transcription == "deepgram-live") {
    out += "STT_PROVIDER=deepgram\nAGENT_STT_STREAMING=1\nDEEPGRAM_API_KEY=standin-not-a-key\n";
  } else if (impl_->scenario_.transcription == "assemblyai-live") {
    out += "STT_PROVIDER=assemblyai\nAGENT_STT_STREAMING=1\nASSEMBLYAI_API_KEY=" + std::string(kStandinKey) + "\n";
  }
  return out;
}

const testsupport::HttpTestServer& StandinServices::Http() const { return *impl_->http_; }
const testsupport::WsServer& StandinServices::Ws() const { return *impl_->ws_; }

std::vector<std::string> StandinServices::Synthesized() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->synthesized_;
}

int StandinServices::CutOff() const { return impl_->cutOff_.load(); }

std::vector<std::string> StandinServices::Misbehaved() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->misbehaved_;
}

bool StandinServices::WaitMisbehaved(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  return impl_->misbehavedChanged_.wait_for(lock, timeout, [&] { return impl_->misbehaved_.size() >= n; });
}

}  // namespace standin
