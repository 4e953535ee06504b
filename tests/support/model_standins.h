// Strict stand-ins for two model services, shared by the adapters' tests and the stand-in services the
// agent's end-to-end runs use: what Anthropic's Messages API and the Gemini API refuse, refused the way
// they refuse it (status and error body), and their streamed answers in the documented event sequence.
//
// Sources of the shapes (each rule below names its own where it differs):
//   Anthropic: https://docs.anthropic.com/en/api/messages (request), https://docs.anthropic.com/en/api/errors
//     (error bodies), https://docs.anthropic.com/en/docs/build-with-claude/streaming (events),
//     https://docs.anthropic.com/en/api/versioning (anthropic-version), anthropics/anthropic-sdk-python
//     src/anthropic/types/raw_message_stream_event.py.
//   Gemini: https://ai.google.dev/api/generate-content (request, streamGenerateContent with alt=sse),
//     https://ai.google.dev/gemini-api/docs/function-calling (functionCall / functionResponse turns),
//     https://ai.google.dev/gemini-api/docs/troubleshooting (error statuses), googleapis/python-genai
//     google/genai/types.py (FunctionDeclaration.parameters_json_schema, Content roles "user"/"model").
//
// Stateless functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace testsupport {

// An answer to stream: text pieces (one event each), then optionally one tool call.
struct ModelAnswer {
  std::vector<std::string> pieces;
  std::string toolName;        // empty: no tool call
  std::string toolArgs = "{}";  // the call's arguments, a JSON object's text
  bool errorMidway = false;    // after the first piece, the service's stream error event ends the stream
  bool endEarly = false;       // the body ends before the documented end of the stream
};

// The body and the offsets after each event, so that a pace set on the response paces the events.
struct ModelStream {
  std::string body;
  std::vector<size_t> cuts;
};

// Models each stand-in accepts; every other name (a retired one included) is refused as unknown.
extern const std::vector<std::string> kAnthropicModels;
extern const std::vector<std::string> kGeminiModels;

// Keys the stand-ins accept: any key with the service's prefix ("sk-ant-", "AIza") and no white space.
inline constexpr const char* kAnthropicStandinKey = "sk-ant-standin-key";
inline constexpr const char* kGeminiStandinKey = "AIzaStandinKey-0123456789abcdefghijklmn";

// POST /v1/messages: the service's refusal of the request, or nothing when it would be served.
std::optional<ScriptedResponse> AnthropicRefusal(const RecordedRequest& r);
// The request's "model" and whether it asked for a stream (read leniently; call after AnthropicRefusal).
std::string AnthropicModel(const RecordedRequest& r);
bool AnthropicWantsStream(const RecordedRequest& r);
ModelStream AnthropicStream(const ModelAnswer& a, const std::string& model);
ScriptedResponse AnthropicMessage(const ModelAnswer& a, const std::string& model);

// POST /v1beta/models/<model>:generateContent or :streamGenerateContent (?alt=sse): the refusal or nothing.
std::optional<ScriptedResponse> GeminiRefusal(const RecordedRequest& r);
std::string GeminiModel(const RecordedRequest& r);
bool GeminiWantsStream(const RecordedRequest& r);
ModelStream GeminiStream(const ModelAnswer& a, const std::string& model);
ScriptedResponse GeminiMessage(const ModelAnswer& a, const std::string& model);

// GET /v1/models and GET /v1beta/models, the model lists the agent warms its connections with: an empty
// page in the service's shape, or the service's refusal of a missing or malformed key.
ScriptedResponse AnthropicModelList(const RecordedRequest& r);
ScriptedResponse GeminiModelList(const RecordedRequest& r);

// `text` cut into streamed tokens: words (with the space before them), or `tokenChars` characters each.
std::vector<std::string> SplitIntoTokens(const std::string& text, int tokenChars);

}  // namespace testsupport
