#include "pkg/providers/llm/turns.h"

#include <map>
#include <utility>

#include "pkg/providers/llm/json_read.h"

namespace providers::llm {

using nlohmann::json;

namespace {

// The calls of an assistant message in the chat-completion record form:
// [{"id": ..., "function": {"name": ..., "arguments": ...}}].
std::vector<TurnBlock> toolCallBlocks(const nlohmann::ordered_json& calls) {
  std::vector<TurnBlock> out;
  if (!calls.is_array()) return out;
  for (const auto& call : calls) {
    if (!call.is_object()) continue;
    TurnBlock b;
    b.kind = TurnBlock::Kind::ToolCall;
    if (auto id = call.find("id"); id != call.end() && id->is_string()) b.callID = id->get<std::string>();
    if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
      if (auto n = fn->find("name"); n != fn->end() && n->is_string()) b.name = n->get<std::string>();
      if (auto a = fn->find("arguments"); a != fn->end() && a->is_string()) b.arguments = a->get<std::string>();
    }
    out.push_back(std::move(b));
  }
  return out;
}

TurnBlock textBlock(std::string text) {
  TurnBlock b;
  b.text = std::move(text);
  return b;
}

}  // namespace

json ArgumentsObject(const std::string& arguments) {
  auto parsed = DecodeJSONValue(arguments);
  if (parsed.ok() && parsed->is_object()) return std::move(parsed).value();
  return json::object();
}

Conversation ShapeConversation(const std::vector<orchestrator::Message>& messages) {
  Conversation c;
  std::map<std::string, std::string> callNames;  // call id -> tool name, for the results
  std::vector<Turn> turns;
  for (const auto& m : messages) {
    if (m.Role == "system") {
      if (m.Content.empty()) continue;
      if (!c.system.empty()) c.system += "\n\n";
      c.system += m.Content;
      continue;
    }
    Turn t;
    if (m.Role == "tool") {
      TurnBlock b;
      b.kind = TurnBlock::Kind::ToolResult;
      b.callID = m.ToolCallID;
      auto name = callNames.find(m.ToolCallID);
      b.name = name != callNames.end() ? name->second : m.Name;
      b.text = m.Content;
      t.blocks.push_back(std::move(b));
    } else {
      t.fromUser = m.Role != "assistant";
      if (!m.Content.empty()) t.blocks.push_back(textBlock(m.Content));
      if (!t.fromUser && m.ToolCalls) {
        for (auto& b : toolCallBlocks(*m.ToolCalls)) {
          callNames[b.callID] = b.name;
          t.blocks.push_back(std::move(b));
        }
      }
    }
    if (t.blocks.empty()) continue;
    if (!turns.empty() && turns.back().fromUser == t.fromUser) {
      auto& into = turns.back().blocks;
      into.insert(into.end(), std::make_move_iterator(t.blocks.begin()), std::make_move_iterator(t.blocks.end()));
    } else {
      turns.push_back(std::move(t));
    }
  }
  if (turns.empty() || !turns.front().fromUser) {
    Turn start;
    start.blocks.push_back(textBlock(kConversationStartNote));
    turns.insert(turns.begin(), std::move(start));
  }
  if (!turns.back().fromUser) {
    Turn silent;
    silent.blocks.push_back(textBlock(kUserSilentNote));
    turns.push_back(std::move(silent));
  }
  c.turns = std::move(turns);
  return c;
}

}  // namespace providers::llm
