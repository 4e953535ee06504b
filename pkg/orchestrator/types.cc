#include "pkg/orchestrator/types.h"

namespace orchestrator {

nlohmann::ordered_json ToJSON(const Message& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["role"] = m.Role;
  j["content"] = m.Content;
  if (!m.Name.empty()) j["name"] = m.Name;
  if (!m.ToolCallID.empty()) j["tool_call_id"] = m.ToolCallID;
  if (m.ToolCalls) j["tool_calls"] = *m.ToolCalls;
  return j;
}

nlohmann::ordered_json ToJSON(const Tool& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = t.Type;
  j["function"] = t.Function;
  return j;
}

nlohmann::ordered_json ToJSON(const ToolCallEventData& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = t.Name;
  j["arguments"] = t.Arguments;
  j["call_id"] = t.CallID;
  return j;
}

nlohmann::ordered_json ToJSON(const OrchestratorEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = e.Type.str();
  j["session_id"] = e.SessionID;
  if (const auto* text = std::get_if<std::string>(&e.Data)) {
    j["data"] = *text;
  } else if (const auto* audio = std::get_if<Bytes>(&e.Data)) {
    // Byte arrays travel as base64 text in JSON.
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((audio->size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < audio->size(); i += 3) {
      uint32_t v = (uint32_t((*audio)[i]) << 16) | (uint32_t((*audio)[i + 1]) << 8) | (*audio)[i + 2];
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += kAlphabet[v & 63];
    }
    if (i < audio->size()) {
      uint32_t v = uint32_t((*audio)[i]) << 16;
      if (i + 1 < audio->size()) v |= uint32_t((*audio)[i + 1]) << 8;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += (i + 1 < audio->size()) ? kAlphabet[(v >> 6) & 63] : '=';
      out += '=';
    }
    j["data"] = out;
  } else if (const auto* call = std::get_if<ToolCallEventData>(&e.Data)) {
    j["data"] = ToJSON(*call);
  }
  if (e.Generation != 0) j["generation"] = e.Generation;
  return j;
}

nlohmann::ordered_json ToJSON(const std::vector<Message>& messages) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& m : messages) j.push_back(ToJSON(m));
  return j;
}

nlohmann::ordered_json ToJSON(const std::vector<Tool>& tools) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& t : tools) j.push_back(ToJSON(t));
  return j;
}

double MockProsodyAnalyzer::IsSentenceComplete(const Bytes&) { return threshold_; }

std::shared_ptr<MockProsodyAnalyzer> NewMockProsodyAnalyzer(double threshold) {
  return std::make_shared<MockProsodyAnalyzer>(threshold);
}

Config DefaultConfig() { return Config{}; }

}  // namespace orchestrator
