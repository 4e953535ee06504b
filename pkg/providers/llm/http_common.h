// HTTP helpers shared by the language-model adapters: endpoint URLs, sending a JSON POST, reading a
// response body as one JSON value.
//
// All functions are stateless and safe to call from any thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/llm/json_read.h"
#include "pkg/providers/llm/settings.h"

namespace providers::llm {

// `baseURL` (or `defaultBase` when it is empty) with trailing slashes removed, followed by `path`.
std::string EndpointURL(const std::string& baseURL, const std::string& defaultBase, const std::string& path);

// The settings' client, or the process-wide default one.
std::shared_ptr<platform::HttpClient> ClientFor(const LLMSettings& settings);

// Sends a POST with the given body and headers; returns once the status and headers have arrived.
platform::Result<std::unique_ptr<platform::HttpResponse>> PostJSON(platform::HttpClient& client,
                                                                   const platform::ContextPtr& ctx,
                                                                   const std::string& url,
                                                                   platform::HttpHeaders headers,
                                                                   std::string body);

// Reads the rest of a response body and decodes it as one JSON value. Read errors are returned unchanged.
platform::Result<nlohmann::json> ReadJSONBody(platform::HttpResponse& response);

// The default text form of an error body: the decoded value, or "<nil>" when the body cannot be read or
// decoded.
std::string FormatErrorBody(platform::HttpResponse& response);

}  // namespace providers::llm
