// Streaming model pipeline: streams the answer, stops early on a wait token, runs the tools the model
// calls, speaks the collected reply and starts a follow-up response that sees the tool results.
#include <nlohmann/json.hpp>

#include "pkg/orchestrator/layered_turn.h"
#include "pkg/orchestrator/managed_stream.h"
#include "pkg/orchestrator/stream_constants.h"
#include "pkg/orchestrator/text.h"
#include "pkg/platform/format.h"

namespace orchestrator {
namespace {

const std::string kPipelineInstruction =
    "You are a conversational AI. Before you formulate your response, you must evaluate if the user has "
    "finished their thought. Output EXACTLY ONE of the following tokens at the very beginning of your "
    "response:\n"
    "\xE2\x9C\x93 : Respond now\n"
    "\xE2\x97\x8B : Wait 5 seconds\n"
    "\xE2\x97\x90 : Wait 10 seconds\n"
    "After the token, if you chose \xE2\x9C\x93, output your response.";

const Error ErrResponseSuppressed = platform::NewError("response suppressed: wait token detected");

bool startsWithWaitToken(std::string_view s) {
  return text::HasPrefix(s, TurnIncompleteShort.str()) || text::HasPrefix(s, TurnIncompleteLong.str());
}

bool startsWithAnyToken(std::string_view s) {
  return text::HasPrefix(s, TurnComplete.str()) || startsWithWaitToken(s);
}

std::string runHandler(const ToolHandler& handler, const std::string& arguments) {
  try {
    auto result = handler(arguments);
    return result.ok() ? *result : "Error: " + result.error().Message();
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  }
}

}  // namespace

const std::string& StreamingPipelineInstruction() { return kPipelineInstruction; }

void ManagedStream::runStreamingLLMPipeline(const ContextPtr& responseCtx,
                                            const std::shared_ptr<StreamingLLMProvider>& llm) {
  std::vector<Message> messages;
  {
    auto history = session->GetContextCopy();
    messages.reserve(history.size() + 1);
    messages.push_back(Message{"system", kPipelineInstruction, "", "", std::nullopt});
    for (auto& m : history) messages.push_back(std::move(m));
  }
  bool toolsSpent;
  {
    std::lock_guard<std::mutex> lock(mu);
    toolsSpent = toolRounds >= kMaxToolRounds;
  }
  const std::vector<Tool> tools = toolsSpent ? std::vector<Tool>{} : session->GetTools();

  // Shared by the callbacks, which the provider calls on this task.
  std::string fullText;
  bool hasToolCalls = false;
  bool turnEvaluated = false;
  bool responseSuppressed = false;
  std::vector<pendingToolResult> toolResults;

  bool refusedToolCalls = false;
  platform::FirstDataTimeout llmLimit(responseCtx, limitOf(&Config::LLMTimeout));

  auto onChunk = [&](const std::string& chunk) -> Error {
    llmLimit.Arrived();
    fullText += chunk;
    if (turnEvaluated || fullText.size() < 2) return Error();
    const std::string_view trimmed = text::TrimSpace(fullText);
    if (startsWithWaitToken(trimmed)) {
      responseSuppressed = true;
      turnEvaluated = true;
      emit(EventTurnIncomplete);
      return ErrResponseSuppressed;
    }
    if (text::HasPrefix(trimmed, TurnComplete.str())) turnEvaluated = true;
    return Error();
  };
  auto onToolCall = [&](const ToolCallEventData& call) -> Error {
    llmLimit.Arrived();
    if (toolsSpent) {
      // A model that calls tools it was not offered would otherwise go round for ever.
      refusedToolCalls = true;
      return Error();
    }
    hasToolCalls = true;
    emit(EventToolCall, call);
    auto handler = orch->LookupTool(call.Name);
    std::string result = handler ? runHandler(*handler, call.Arguments) : "Error: tool not found";
    toolResults.push_back(pendingToolResult{call, std::move(result)});
    return Error();
  };

  auto streamed = llm->StreamComplete(llmLimit.Context(), messages, tools, onChunk, onToolCall);
  if (!streamed.ok()) {
    if (responseSuppressed) {
      std::lock_guard<std::mutex> lock(mu);
      isThinking = false;
      isPaused = false;
      return;
    }
    if (responseCtx->IsDone()) return;
    emit(EventError, "Streaming LLM error: " +
                         (llmLimit.Fired() ? "no reply within " + platform::FormatDuration(limitOf(&Config::LLMTimeout))
                                           : streamed.error().Message()));
    return;
  }

  std::string text(text::TrimSpace(fullText));
  while (startsWithAnyToken(text)) text = std::string(text::TrimSpace(std::string_view(text).substr(3)));

  if (text.empty() && hasToolCalls) {
    const auto history = session->GetContextCopy();
    const std::string last = history.empty() ? "" : history.back().Content;
    if (last.find("Un momento") == std::string::npos && last.find("One moment") == std::string::npos) {
      text = session->GetCurrentLanguage() == LanguageSpanish ? "Un momento..." : "One moment...";
    }
  }

  platform::CancelFunc ttsCancelFn;
  if (!text.empty()) {
    session->AddMessage("assistant", text);
    emit(EventBotResponse, text);
    {
      std::lock_guard<std::mutex> lock(mu);
      isSpeaking = true;
      isThinking = false;
    }
    if (vad) vad->Reset();
    ContextPtr ttsCtx;
    std::tie(ttsCtx, ttsCancelFn) = platform::WithCancel(responseCtx);
    uint64_t synthesis;
    {
      std::lock_guard<std::mutex> lock(mu);
      ttsCancel = ttsCancelFn;
      synthesis = ++ttsSeq;
      const auto t = now();
      botSpeakStartTime = t;
      ttsStartTime = t;
      audioBuf.clear();
    }
    emit(EventBotSpeaking);
    const Voice voice = session->GetCurrentVoice();
    const Language lang = session->GetCurrentLanguage();
    platform::FirstDataTimeout ttsLimit(ttsCtx, limitOf(&Config::TTSTimeout));
    Error err = orch->SynthesizeStream(ttsLimit.Context(), text, voice, lang,
                                       [this, ttsCtx, &ttsLimit](const Bytes& pcm) {
                                         ttsLimit.Arrived();
                                         return onSynthesizedAudio(ttsCtx, pcm, /*checkCancelled=*/false);
                                       });
    // A cancelled synthesis was cut off on purpose (barge-in, a newer reply, Close): nothing to report.
    if (err && !ttsCtx->IsDone()) emit(EventError, "TTS error: " + synthesisFailure(err, ttsLimit));
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ttsSeq == synthesis) {
        isSpeaking = false;
        ttsCancel = nullptr;
      }
    }
  } else {
    std::lock_guard<std::mutex> lock(mu);
    isThinking = false;
  }
  if (refusedToolCalls && text.empty()) {
    emit(EventError, "Streaming LLM error: no answer after " + std::to_string(kMaxToolRounds) +
                         " rounds of tool calls in this turn");
  }

  if (hasToolCalls) {
    // Keys in ascending order, as the call list is a string-keyed map.
    nlohmann::ordered_json calls = nlohmann::ordered_json::array();
    for (const auto& r : toolResults) {
      nlohmann::ordered_json fn = nlohmann::ordered_json::object();
      fn["arguments"] = r.tc.Arguments;
      fn["name"] = r.tc.Name;
      nlohmann::ordered_json call = nlohmann::ordered_json::object();
      call["function"] = std::move(fn);
      call["id"] = r.tc.CallID;
      call["type"] = "function";
      calls.push_back(std::move(call));
    }
    Message assistant;
    assistant.Role = "assistant";
    assistant.Content = text;
    assistant.ToolCalls = std::move(calls);
    session->AddMessageRaw(std::move(assistant));
    for (const auto& r : toolResults) {
      Message tool;
      tool.Role = "tool";
      tool.Content = r.result;
      tool.ToolCallID = r.tc.CallID;
      session->AddMessageRaw(std::move(tool));
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      ++toolRounds;
    }
    // The follow-up hangs under the root context: a new utterance does not cancel it, an interruption does.
    goTask([this] { runLLMAndTTS(ctx, ""); });
  }
  if (ttsCancelFn) ttsCancelFn();
}

}  // namespace orchestrator
