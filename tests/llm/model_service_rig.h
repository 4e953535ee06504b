// What the Anthropic and Gemini service tests share: a loopback server that refuses requests exactly as its
// service does (tests/support/model_standins.h) and otherwise plays scripted answers, a raw POST for the
// requests the adapters used to send, and a managed stream that greets, calls a tool and answers through
// a real adapter, in either speaking mode.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/orchestrator/managed_stream.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/platform/http_client.h"
#include "tests/support/http_server.h"
#include "tests/support/model_standins.h"

namespace model_service_rig {

enum class Service { Anthropic, Gemini };

inline orchestrator::Message Msg(std::string role, std::string content) {
  orchestrator::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Serves one service strictly: a refused request gets the service's refusal, an accepted one the next
// scripted answer, streamed or whole as asked.
class StrictModelServer {
 public:
  explicit StrictModelServer(Service service)
      : service_(service), server_([this](const testsupport::RecordedRequest& r) { return serve(r); }) {}

  void Push(testsupport::ModelAnswer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(a));
  }
  // Streams go out in pieces of `n` bytes (cut inside lines, CRLF pairs and UTF-8 sequences) instead of an
  // event a piece; 0 restores the events.
  void SplitEvery(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    splitEvery_ = n;
  }
  // Statuses of the answers given so far, in order.
  std::vector<int> Statuses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  std::string BaseURL() const { return server_.BaseURL(); }
  const testsupport::HttpTestServer& Server() const { return server_; }

 private:
  testsupport::ScriptedResponse serve(const testsupport::RecordedRequest& r) {
    const bool anthropic = service_ == Service::Anthropic;
    auto refusal = anthropic ? testsupport::AnthropicRefusal(r) : testsupport::GeminiRefusal(r);
    std::lock_guard<std::mutex> lock(mu_);
    if (refusal) {
      statuses_.push_back(refusal->status);
      return *refusal;
    }
    if (answers_.empty()) {
      statuses_.push_back(500);
      return testsupport::ScriptedResponse::Json(500, R"({"error":{"message":"no scripted answer"}})");
    }
    testsupport::ModelAnswer a = std::move(answers_.front());
    answers_.pop_front();
    statuses_.push_back(200);
    const bool stream = anthropic ? testsupport::AnthropicWantsStream(r) : testsupport::GeminiWantsStream(r);
    const std::string model = anthropic ? testsupport::AnthropicModel(r) : testsupport::GeminiModel(r);
    if (!stream) return anthropic ? testsupport::AnthropicMessage(a, model) : testsupport::GeminiMessage(a, model);
    auto s = anthropic ? testsupport::AnthropicStream(a, model) : testsupport::GeminiStream(a, model);
    auto resp = testsupport::ScriptedResponse::Sse(std::move(s.body));
    resp.splitAt = splitEvery_ > 0 ? testsupport::ScriptedResponse::Every(splitEvery_, resp.body.size()) : std::move(s.cuts);
    return resp;
  }

  const Service service_;
  mutable std::mutex mu_;
  std::deque<testsupport::ModelAnswer> answers_;  // guarded by mu_
  std::vector<int> statuses_;                     // guarded by mu_
  size_t splitEvery_ = 0;                         // guarded by mu_
  testsupport::HttpTestServer server_;            // last: its threads call serve()
};

// Posts `body` with `headers` to `url`; the status and the error message of the body ("error.message").
inline std::pair<int, std::string> RawPost(const std::string& url, platform::HttpHeaders headers, std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto resp = platform::DefaultHttpClient()->Do(platform::Background(), request);
  if (!resp.ok()) return {0, resp.error().Message()};
  auto all = (*resp)->ReadAll();
  const auto parsed = nlohmann::json::parse(all.ok() ? *all : std::string(), nullptr, false);
  std::string message;
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    message = parsed["error"].value("message", "");
  }
  return {(*resp)->Status(), message};
}

// Records what it is asked to say and answers each with 10 ms of silence.
class RecordingTTS final : public orchestrator::TTSProvider {
 public:
  platform::Error Abort() override { return platform::Error(); }
  std::string Name() const override { return "recording-tts"; }
  platform::Error StreamSynthesize(const platform::ContextPtr&, const std::string& text, const orchestrator::Voice&,
                                   const orchestrator::Language&, AudioCallback onChunk) override {
    record(text);
    return onChunk(orchestrator::Bytes(882, 0));
  }
  platform::Result<orchestrator::Bytes> Synthesize(const platform::ContextPtr&, const std::string& text,
                                                   const orchestrator::Voice&, const orchestrator::Language&) override {
    record(text);
    return orchestrator::Bytes(882, 0);
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  // Waits (at most `timeout`) until what was asked so far satisfies `pred`.
  bool WaitForTexts(const std::function<bool(const std::vector<std::string>&)>& pred,
                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return pred(texts_); });
  }

 private:
  void record(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      texts_.push_back(text);
    }
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> texts_;
};

struct SpokenTurn {
  std::vector<orchestrator::ToolCallEventData> toolCalls;
  std::vector<std::string> responses;  // BOT_RESPONSE texts
  std::vector<std::string> errors;     // ERROR texts
  std::vector<std::string> spoken;     // what the synthesis was asked to say
};

// A stream that greets first, with `llm` as its model and a get_time tool, runs until an answer naming the
// time ("15:04") has been spoken or an error is reported (20 s at most), then closes.
inline SpokenTurn RunGreetingWithTool(const std::shared_ptr<orchestrator::LLMProvider>& llm, bool speakWhileWriting) {
  orchestrator::Config config = orchestrator::DefaultConfig();
  config.FirstSpeaker = orchestrator::FirstSpeakerBot;
  config.Language = orchestrator::LanguageEnglish;
  config.SpeakWhileWriting = speakWhileWriting;
  auto tts = std::make_shared<RecordingTTS>();
  auto orch = std::make_shared<orchestrator::Orchestrator>(nullptr, llm, tts, nullptr, nullptr, config,
                                                           std::make_shared<orchestrator::NoOpLogger>());
  orch->RegisterTool("get_time", [](const std::string& args) -> platform::Result<std::string> {
    return args == R"({"tz":"UTC"})" ? std::string("15:04") : std::string("bad arguments: " + args);
  });
  auto session = orch->NewSessionWithDefaults("caller");
  orch->SetSystemPrompt(*session, "You are a voice assistant.");
  session->SetTools({{"function", nlohmann::ordered_json::parse(
                                      R"({"name":"get_time","description":"The current time",)"
                                      R"("parameters":{"type":"object","properties":{"tz":{"type":"string"}}}})")}});
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  auto stream = orch->NewManagedStream(ctx, session);
  auto events = stream->Events();
  SpokenTurn out;
  auto [wait, stopWaiting] = platform::WithTimeout(ctx, std::chrono::seconds(20));
  bool answered = false;
  while (!answered && out.errors.empty()) {
    auto e = events->Recv(wait);
    if (!e.ok()) break;
    if (e->Type == orchestrator::EventToolCall) out.toolCalls.push_back(*e->ToolCall());
    if (e->Type == orchestrator::EventError) out.errors.push_back(*e->Text());
    if (e->Type == orchestrator::EventBotResponse) out.responses.push_back(*e->Text());
    // Done once the answer has been announced and its last piece (ending in "?") given to the synthesis.
    if (!out.responses.empty() && out.responses.back().find("15:04") != std::string::npos) {
      const auto texts = tts->Texts();
      answered = !texts.empty() && texts.back().find('?') != std::string::npos;
    }
  }
  stopWaiting();
  stream->Close();
  cancel();
  out.spoken = tts->Texts();
  return out;
}

// The adapter serves `history` streamed and whole, each answered "Sure." by `server`.
inline void ExpectAccepted(StrictModelServer& server, orchestrator::StreamingLLMProvider& llm,
                           const std::vector<orchestrator::Message>& history) {
  server.Push(testsupport::ModelAnswer{{"Sure."}, "", "{}", false, false});
  server.Push(testsupport::ModelAnswer{{"Sure."}, "", "{}", false, false});
  auto streamed = llm.StreamComplete(platform::Background(), history, {}, nullptr, nullptr);
  ASSERT_TRUE(streamed.ok()) << streamed.error().Message();
  EXPECT_EQ(*streamed, "Sure.");
  auto whole = llm.Complete(platform::Background(), history, {});
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(*whole, "Sure.");
}

// One streamed call with `tools` and callbacks that log "chunk <piece>" and "call <id> <name> <arguments>".
struct StreamLog {
  platform::Result<std::string> result = std::string();
  std::vector<std::string> log;
};
inline StreamLog StreamWithLog(orchestrator::StreamingLLMProvider& llm, const std::vector<orchestrator::Message>& history,
                               const std::vector<orchestrator::Tool>& tools = {}) {
  StreamLog out;
  out.result = llm.StreamComplete(
      platform::Background(), history, tools,
      [&](const std::string& piece) {
        out.log.push_back("chunk " + piece);
        return platform::Error();
      },
      [&](const orchestrator::ToolCallEventData& c) {
        out.log.push_back("call " + c.CallID + " " + c.Name + " " + c.Arguments);
        return platform::Error();
      });
  return out;
}

// A stream that fails: the answer played, the error the call ends with, and the log of what was handed
// over before (never a call).
struct StreamFailure {
  const char* name;
  testsupport::ModelAnswer answer;
  std::string error;
  std::vector<std::string> log;
};

inline void ExpectStreamFailures(
    Service service, const std::function<std::shared_ptr<orchestrator::StreamingLLMProvider>(const std::string&)>& make,
    const std::vector<StreamFailure>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StrictModelServer server(service);
    server.Push(row.answer);
    const auto got = StreamWithLog(*make(server.BaseURL()), {Msg("user", "hi")});
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error().Message(), row.error);
    EXPECT_EQ(got.log, row.log);
  }
}

// Scripts the greeting's two answers (a get_time call, then the answer naming the time) and checks the
// turn: one call, both requests accepted, the filler and the answer announced and spoken (piece by piece
// while written, or whole).
inline void ExpectGreetingWithTool(StrictModelServer& server, const std::shared_ptr<orchestrator::LLMProvider>& llm,
                                   bool whileWriting) {
  server.Push(testsupport::ModelAnswer{{}, "get_time", R"({"tz":"UTC"})", false, false});
  server.Push(testsupport::ModelAnswer{{"\xE2\x9C\x93 It ", "is ", "15:04. ", "Anything ", "else?"}, "", "{}", false, false});
  const auto turn = RunGreetingWithTool(llm, whileWriting);
  EXPECT_TRUE(turn.errors.empty()) << turn.errors.front();
  EXPECT_EQ(server.Statuses(), (std::vector<int>{200, 200}));
  ASSERT_EQ(turn.toolCalls.size(), 1u);
  EXPECT_EQ(turn.toolCalls[0].Name, "get_time");
  EXPECT_EQ(turn.toolCalls[0].Arguments, R"({"tz":"UTC"})");
  EXPECT_EQ(turn.responses, (std::vector<std::string>{"One moment...", "It is 15:04. Anything else?"}));
  std::vector<std::string> want = {"One moment..."};
  if (whileWriting) {
    want.insert(want.end(), {"It is 15:04.", "Anything else?"});
  } else {
    want.push_back("It is 15:04. Anything else?");
  }
  EXPECT_EQ(turn.spoken, want);
}

}  // namespace model_service_rig
