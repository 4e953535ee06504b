// Streaming model pipeline: streams the answer, stops early on a wait token, runs the tools the model
// calls, speaks the reply (whole once written, or sentence by sentence while it is written) and starts a
// follow-up response that sees the tool results.
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/orchestrator/held_answer.h"
#include "pkg/orchestrator/layered_turn.h"
#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/sentence_cutter.h"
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

// Whether `s` (trimmed) could still become a turn token as more text arrives.
bool mayStartToken(std::string_view s) {
  for (const auto& token : {TurnComplete.str(), TurnIncompleteShort.str(), TurnIncompleteLong.str()}) {
    if (s.size() < token.size() && token.compare(0, s.size(), s) == 0) return true;
  }
  return false;
}

// Pieces of text the speaker may be behind by before the model's stream waits for it.
constexpr size_t kQueuedPieces = 64;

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

size_t SpokenTextStart(std::string_view fullText) {
  std::string_view rest = text::TrimSpace(fullText);
  if (startsWithWaitToken(rest)) return std::string_view::npos;
  while (startsWithAnyToken(rest)) rest = text::TrimSpace(rest.substr(3));
  // Tokens may still be arriving: leading white space, a token's first bytes, or a second token.
  if (rest.empty() || mayStartToken(rest)) return std::string_view::npos;
  return static_cast<size_t>(rest.data() - fullText.data());
}

std::vector<Message> StreamCore::pipelineMessages(std::vector<Message> history) {
  std::vector<Message> messages;
  messages.reserve(history.size() + 1);
  messages.push_back(Message{"system", kPipelineInstruction, "", "", std::nullopt});
  for (auto& m : history) messages.push_back(std::move(m));
  return messages;
}

// The model's task hands over complete pieces; a thread of the speaker's own synthesizes them in order,
// each as soon as the one before it is done, so the audio runs on without gaps while synthesis is faster
// than real time. The first piece starts the speech (and "BOT_SPEAKING") on the model's task, so the
// events keep their order. A cancelled speech (barge-in, interruption, a newer answer, Close) stops the
// piece being synthesized and drops the rest; after a failed piece, reported once, the rest is dropped too.
class StreamCore::PieceSpeaker {
 public:
  // `held`: a confirmed preemptive answer, whose first piece's audio may be waiting already.
  PieceSpeaker(StreamCore& stream, ContextPtr responseCtx, std::shared_ptr<HeldAnswer> held)
      : stream_(stream), responseCtx_(std::move(responseCtx)), held_(std::move(held)), pieces_(kQueuedPieces) {}
  PieceSpeaker(const PieceSpeaker&) = delete;
  PieceSpeaker& operator=(const PieceSpeaker&) = delete;
  ~PieceSpeaker() { Finish(); }

  bool Started() const { return speech_.has_value(); }

  void Say(std::string piece) {
    if (piece.empty() || finished_) return;
    if (!speech_) {
      {
        platform::MutexLock lock(stream_.mu);
        if (stream_.turn.firstText.IsZero()) stream_.turn.firstText = stream_.now();
      }
      speech_ = stream_.beginSpeech(responseCtx_);
      worker_ = std::thread([this] { run(); });
    }
    // Waits only while the speaker is kQueuedPieces behind; fails once the speech is cut off.
    (void)pieces_.Send(speech_->ctx, std::move(piece));
  }

  // No more pieces: waits until the last has been spoken or the speech cut off, then ends the speech.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (!speech_) return;
    pieces_.Close();
    worker_.join();
    stream_.endSpeech(*speech_);
  }

 private:
  void run() {
    bool failed = false;
    bool first = true;
    for (;;) {
      auto piece = pieces_.Recv(speech_->ctx);
      if (!piece.ok()) return;
      if (std::exchange(first, false) && held_ && *piece == held_->FirstPiece()) {
        Error err;
        if (stream_.speakHeld(*speech_, *held_, &err)) {
          if (err) failed = true;
          continue;
        }
      }
      if (!failed && stream_.speak(*speech_, *piece)) failed = true;
    }
  }

  StreamCore& stream_;
  const ContextPtr responseCtx_;
  const std::shared_ptr<HeldAnswer> held_;
  platform::Channel<std::string> pieces_;
  std::optional<Speech> speech_;  // set before the worker starts; then read-only
  std::thread worker_;
  bool finished_ = false;
};

void StreamCore::runStreamingLLMPipeline(const ContextPtr& responseCtx,
                                            const std::shared_ptr<StreamingLLMProvider>& llm,
                                            std::shared_ptr<HeldAnswer> held) {
  // The held answer's request and synthesis end with this response, whatever became of them; declared
  // before the speaker, so its audio is spoken before they end.
  struct CancelHeldOnExit {
    std::shared_ptr<HeldAnswer> h;
    ~CancelHeldOnExit() {
      if (h) h->Cancel();
    }
  } cancelHeld{held};
  std::vector<Message> messages = pipelineMessages(session->GetContextCopy());
  if (held) {
    // Released only when it was asked about the conversation as it stands (the user's confirmed message
    // included); otherwise the model is asked anew.
    std::vector<Message> current(messages.begin() + 1, messages.end());
    if (!HeldConversationHolds(current, held->Conversation())) held = nullptr;
  }
  if (held) {
    // The turn's figures count the model's time from the preemptive request, made before the confirmation.
    const HeldAnswer::Times times = held->GetTimes();
    platform::MutexLock lock(mu);
    ++preemptive.released;
    if (!times.llmStart.IsZero()) turn.llmStart = times.llmStart;
    if (!times.llmFirstToken.IsZero()) turn.llmFirstToken = times.llmFirstToken;
  }
  const std::shared_ptr<StreamingLLMProvider> source = held ? held : llm;
  bool toolsSpent;
  {
    platform::MutexLock lock(mu);
    toolsSpent = agent.toolRounds >= kMaxToolRounds;
  }
  const std::vector<Tool> tools = toolsSpent ? std::vector<Tool>{} : session->GetTools();

  // Shared by the callbacks, which the provider calls on this task.
  std::string fullText;
  bool hasToolCalls = false;
  bool turnEvaluated = false;
  bool responseSuppressed = false;
  std::vector<pendingToolResult> toolResults;

  bool refusedToolCalls = false;
  platform::FirstDataTimeout llmLimit(responseCtx, limitOf(&Config::LLMTimeout), clock);

  // Sentence by sentence: the answer's text after its leading tokens goes through the cutter, and each
  // completed piece to the speaker, once no wait token can lead the answer any more.
  const bool speakWhileWriting = orch->config().SpeakWhileWriting;
  SentenceCutter cutter;
  PieceSpeaker speaker(*this, responseCtx, held);
  bool cutting = false;
  size_t cutFrom = 0;  // fullText[0, cutFrom) has gone to the cutter
  auto cutArrivedText = [&] {
    if (!cutting) {
      const size_t start = SpokenTextStart(fullText);
      if (start == std::string_view::npos) return;
      cutting = true;
      cutFrom = start;
    }
    for (auto& piece : cutter.Push(std::string_view(fullText).substr(cutFrom))) speaker.Say(std::move(piece));
    cutFrom = fullText.size();
  };

  auto onChunk = [&](const std::string& chunk) -> Error {
    llmLimit.Arrived();
    {
      platform::MutexLock lock(mu);
      if (turn.llmFirstToken.IsZero()) turn.llmFirstToken = now();
    }
    fullText += chunk;
    if (!turnEvaluated && fullText.size() >= 2) {
      const std::string_view trimmed = text::TrimSpace(fullText);
      if (startsWithWaitToken(trimmed)) {
        responseSuppressed = true;
        turnEvaluated = true;
        emit(EventTurnIncomplete);
        return ErrResponseSuppressed;
      }
      if (text::HasPrefix(trimmed, TurnComplete.str())) turnEvaluated = true;
    }
    if (speakWhileWriting) cutArrivedText();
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

  auto streamed = source->StreamComplete(llmLimit.Context(), messages, tools, onChunk, onToolCall);
  if (!streamed.ok()) {
    // Whatever was already being said stops with the answer: cut off, or broken off by the model.
    speaker.Finish();
    if (responseSuppressed) {
      platform::MutexLock lock(mu);
      agent.thinking = false;
      agent.paused = false;
      return;
    }
    if (responseCtx->IsDone()) return;
    emit(EventError, "Streaming LLM error: " +
                         (llmLimit.Fired() ? "no reply within " + platform::FormatDuration(limitOf(&Config::LLMTimeout))
                                           : streamed.error().Message()));
    return;
  }
  {
    platform::MutexLock lock(mu);
    turn.llmEnd = now();
    if (turn.llmFirstToken.IsZero()) turn.llmFirstToken = turn.llmEnd;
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

  if (!text.empty()) {
    session->AddMessage("assistant", text);
    if (speakWhileWriting) {
      // The rest of the answer: its last piece, or all of it (a filler, or an answer too short to cut).
      // An answer written before any of it was spoken is announced before it is spoken, as when it is
      // spoken once written.
      std::string rest = cutting ? cutter.Finish() : text;
      if (speaker.Started()) {
        speaker.Say(std::move(rest));
        emit(EventBotResponse, text);
      } else {
        emit(EventBotResponse, text);
        speaker.Say(std::move(rest));
      }
      speaker.Finish();
    } else {
      emit(EventBotResponse, text);
      {
        platform::MutexLock lock(mu);
        if (turn.firstText.IsZero()) turn.firstText = turn.llmEnd;
      }
      const Speech speech = beginSpeech(responseCtx);
      (void)speak(speech, text);
      endSpeech(speech);
    }
  } else {
    platform::MutexLock lock(mu);
    agent.thinking = false;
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
    // The call and its answers go in as one step: a user message transcribed meanwhile must not come between
    // them (the services refuse a tool answer that does not follow its call).
    std::vector<Message> exchange;
    exchange.push_back(std::move(assistant));
    for (const auto& r : toolResults) {
      Message tool;
      tool.Role = "tool";
      tool.Content = r.result;
      tool.ToolCallID = r.tc.CallID;
      exchange.push_back(std::move(tool));
    }
    session->AddMessagesRaw(std::move(exchange));
    {
      platform::MutexLock lock(mu);
      ++agent.toolRounds;
    }
    // The follow-up hangs under the root context: a new utterance does not cancel it, an interruption does.
    goTask([this] { runLLMAndTTS(ctx, ""); });
  }
}

}  // namespace orchestrator
