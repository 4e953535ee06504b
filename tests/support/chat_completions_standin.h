// The chat-completion endpoints of OpenAI ("/v1/chat/completions") and Groq ("/openai/v1/chat/completions")
// as strict as the services: a request they refuse is refused here the same way (status and error body),
// and the documented error event of a failing stream is at hand. Used by the model adapters' tests and by
// the stand-in services the agent runs against.
//
// Refused, in the order the services check:
//   - a missing or malformed "Authorization: Bearer <key>" header: 401;
//   - a body that is not a JSON object, a field of the wrong type, a missing required field: 400;
//   - a "tool" message that does not answer a call of the assistant message before it, and an assistant
//     message holding calls that are not all answered right after it: 400;
//   - an unknown model: 404 "model_not_found"; a model Groq has retired: 400 "model_decommissioned".
//
// Every payload below is a fixture of what the service sends, with its source beside it.
//
// Stateless functions, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "tests/support/http_server.h"

namespace testsupport::chat {

enum class ChatService { OpenAI, Groq };

// The service a request path belongs to, or nullopt for another path.
std::optional<ChatService> ServiceOfPath(const std::string& path);

// The models each service serves now; what the agent and the tests may ask for.
bool IsServedModel(ChatService service, const std::string& model);

// The refusal of a request without a usable key (any request of the service), or nullopt.
std::optional<ScriptedResponse> KeyRefusal(ChatService service, const RecordedRequest& request);
// The refusal of `request` by `service`, or nullopt when the service would accept it.
std::optional<ScriptedResponse> Refusal(ChatService service, const RecordedRequest& request);

// The documented mid-stream error event (its lines and the blank line after), and the message an adapter
// reads from it: the service's "message" and, in parentheses, its "code" when it has one.
std::string StreamErrorEvent(ChatService service);
std::string StreamErrorMessage(ChatService service);

// The last event of a documented stream: an empty delta with the finish reason ("stop" or "tool_calls").
std::string FinishEvent(const std::string& reason);

// A handler for HttpTestServer: refuses what the service refuses, answers the rest with `answer`.
HttpTestServer::Handler StrictHandler(ChatService service, HttpTestServer::Handler answer);

}  // namespace testsupport::chat
