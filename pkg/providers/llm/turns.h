// The conversation history in the shape the Anthropic and Gemini services require, before either writes
// it in its own JSON: the system texts apart, then turns that alternate between the user and the model,
// the first and the last being the user's.
//
// Both services refuse what the history may hold as it is: a "system" role among the messages, an empty
// text, a conversation that ends on the model's words (Gemini refuses it outright, newer Claude models
// refuse it as "prefill", older ones would continue the model's text instead of answering), and Gemini
// also neighbours of the same role. So:
//   - every non-empty system text goes into `system`, in order, joined by a blank line;
//   - a user or assistant message gives a text block when its text is not empty; an assistant message's
//     tool calls (the chat-completion record form) give tool-call blocks; a "tool" message gives a
//     tool-result block in a user turn, named after the call it answers;
//   - turns left without blocks are dropped and neighbours of the same role merged;
//   - a history that does not start with the user's turn gets kConversationStartNote before it, and one
//     that does not end with it gets kUserSilentNote after it (the greeting is asked for when the history
//     holds only the assistant's "Hello!").
//
// Stateless functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"

namespace providers::llm {

inline constexpr const char* kConversationStartNote = "(The conversation starts.)";
inline constexpr const char* kUserSilentNote = "(The user has not said anything yet.)";

struct TurnBlock {
  enum class Kind { Text, ToolCall, ToolResult };
  Kind kind = Kind::Text;
  std::string text;       // Text: the text; ToolResult: the tool's answer
  std::string callID;     // ToolCall, ToolResult: the call's id
  std::string name;       // ToolCall, ToolResult: the tool's name
  std::string arguments;  // ToolCall: the arguments as JSON text, exactly as the model wrote them
};

struct Turn {
  bool fromUser = true;  // false: the model's (assistant) turn
  std::vector<TurnBlock> blocks;
};

struct Conversation {
  std::string system;  // "" when there is no system text
  std::vector<Turn> turns;
};

Conversation ShapeConversation(const std::vector<orchestrator::Message>& messages);

// The arguments text of a tool call as a JSON object: {} when it is empty or not an object.
nlohmann::json ArgumentsObject(const std::string& arguments);

}  // namespace providers::llm
