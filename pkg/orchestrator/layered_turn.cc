#include "pkg/orchestrator/layered_turn.h"

#include "pkg/orchestrator/debug_line.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/text.h"

namespace orchestrator {

const Error ErrTurnIncompleteWait = platform::NewError("Turn incomplete. Response suppressed.");

const std::string kLayer3Instruction =
    "You are a conversational AI. Before you formulate your response, you must evaluate if the user has "
    "finished their thought. Output EXACTLY ONE of the following tokens at the very beginning of your "
    "response:\n"
    "\xE2\x9C\x93 : Respond now (The user provided a complete thought, answered a question, or gave a short "
    "practical instruction like 'Contin\xC3\xBA" "a' or 'Ay\xC3\xBA" "dame').\n"
    "\xE2\x97\x8B : Wait 5 seconds (The user objectively stopped mid-sentence with no semantic conclusion, "
    "e.g. 'Quiero que...')\n"
    "\xE2\x97\x90 : Wait 10 seconds (The user explicitly asked to wait, e.g. 'Espera un momento').\n"
    "CRITICAL: Be extremely stingy with \xE2\x97\x8B and \xE2\x97\x90. Always default to \xE2\x9C\x93 unless "
    "the thought is structurally broken. Short responses like 'No s\xC3\xA9', 'No', 'S\xC3\xAD', "
    "'Contin\xC3\xBA" "a' are ALWAYS \xE2\x9C\x93. Respond immediately to them.After the token, if you chose "
    "\xE2\x9C\x93, output your response. If you chose \xE2\x97\x8B or \xE2\x97\x90, you may output nothing "
    "else.";

TurnEvaluation ParseTurnAnswer(const std::string& answer) {
  std::string_view trimmed = text::TrimSpace(answer);
  // Tokens are three bytes; an answer shorter than that matches none.
  if (text::HasPrefix(trimmed, TurnComplete.str())) {
    std::string_view rest = text::TrimSpace(trimmed.substr(TurnComplete.str().size()));
    return {TurnComplete, std::string(rest)};
  }
  if (text::HasPrefix(trimmed, TurnIncompleteShort.str())) return {TurnIncompleteShort, ""};
  if (text::HasPrefix(trimmed, TurnIncompleteLong.str())) return {TurnIncompleteLong, ""};
  return {TurnComplete, std::string(trimmed)};
}

Result<TurnEvaluation> Layer3LLMAnalyzer::EvaluateContext(const ContextPtr& ctx,
                                                          const ConversationSession& session) const {
  std::vector<Message> history = session.GetContextCopy();
  std::vector<Message> messages;
  messages.reserve(history.size() + 1);
  Message instruction;
  instruction.Role = "system";
  instruction.Content = kLayer3Instruction;
  messages.push_back(std::move(instruction));
  for (auto& m : history) messages.push_back(std::move(m));

  if (!llm_) return platform::NewError("no language model provider configured");
  auto answer = llm_->Complete(ctx, messages, session.GetTools());
  if (!answer.ok()) return answer.error();

  // The answer is printed byte for byte, as received.
  EmitDebugLine(logger_, "\n[LAYER 3 DEBUG]: " + *answer + "\n", "LAYER 3", {"answer", *answer});
  return ParseTurnAnswer(*answer);
}

std::unique_ptr<Layer3LLMAnalyzer> NewLayer3LLMAnalyzer(std::shared_ptr<LLMProvider> llm) {
  return std::make_unique<Layer3LLMAnalyzer>(std::move(llm));
}

Result<std::string> Orchestrator::GenerateResponse(const ContextPtr& ctx,
                                                   const ConversationSession& session) const {
  Layer3LLMAnalyzer analyzer(llm_, logger_.get());
  auto eval = analyzer.EvaluateContext(ctx, session);
  if (!eval.ok()) return eval.error();
  if (eval->Turn == TurnIncompleteShort || eval->Turn == TurnIncompleteLong) {
    logger_->Info("LLM determined turn is incomplete", {"turn", eval->Turn.str(), "sessionID", session.ID});
    return ErrTurnIncompleteWait;
  }
  return std::move(eval->Reply);
}

}  // namespace orchestrator
