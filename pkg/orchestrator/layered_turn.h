// Turn-completion analysis: the model states, with a token at the very start of its answer, whether the
// user has finished their thought. The respond-now token releases the reply; the two wait tokens suppress
// it. Stateless and thread-safe; nothing here locks except the session's getters.
#pragma once

#include <memory>
#include <string>

#include "pkg/orchestrator/session.h"
#include "pkg/orchestrator/types.h"

namespace orchestrator {

// Respond now.
inline const TurnState TurnComplete{"\xE2\x9C\x93"};  // ✓ U+2713
// Wait: the user stopped in mid-sentence.
inline const TurnState TurnIncompleteShort{"\xE2\x97\x8B"};  // ○ U+25CB
// Wait: the user asked the agent to wait.
inline const TurnState TurnIncompleteLong{"\xE2\x97\x90"};  // ◐ U+25D0

// Returned by GenerateResponse for an incomplete turn; compare by identity (platform::Is).
extern const Error ErrTurnIncompleteWait;  // "Turn incomplete. Response suppressed."

// The system message that opens every analysis request (878 bytes).
extern const std::string kLayer3Instruction;

struct TurnEvaluation {
  TurnState Turn;
  std::string Reply;
};

// Asks the model for a reply and a verdict in one request.
class Layer3LLMAnalyzer {
 public:
  // The "[LAYER 3 DEBUG]" line goes to `logger` when it is a DebugLineSink (debug_line.h), else to standard
  // output. `logger`, when given, outlives the analyzer.
  explicit Layer3LLMAnalyzer(std::shared_ptr<LLMProvider> llm, Logger* logger = nullptr)
      : llm_(std::move(llm)), logger_(logger) {}

  // The verdict and the reply (empty for a wait verdict). A provider error passes through unchanged and
  // nothing is printed; otherwise the model's raw answer is printed as a "[LAYER 3 DEBUG]" line (message
  // "LAYER 3", the answer under "answer", when a sink takes it).
  Result<TurnEvaluation> EvaluateContext(const ContextPtr& ctx, const ConversationSession& session) const;

 private:
  std::shared_ptr<LLMProvider> llm_;
  Logger* logger_;
};

std::unique_ptr<Layer3LLMAnalyzer> NewLayer3LLMAnalyzer(std::shared_ptr<LLMProvider> llm);

// Parses the turn token at the start of an answer (after trimming white space), as EvaluateContext does.
TurnEvaluation ParseTurnAnswer(const std::string& answer);

}  // namespace orchestrator
