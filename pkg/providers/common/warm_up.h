// The request that opens a connection to a service before its first real request (see
// platform::ConnectionWarmer): for each service, a read-only call of its API reference that costs nothing
// and answers in a few KiB, sent with the key in the header the service's other requests use.
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "pkg/platform/http_client.h"

namespace providers {

// `service`: a transcription service ("groq", "openai", "deepgram", "assemblyai") or a model service
// ("groq", "openai", "anthropic", "google"); `baseURL`: scheme, host and optional port, empty for the real
// service. Nothing for another name, or without a key (the service would only refuse it).
std::optional<platform::HttpRequest> WarmUpRequest(const std::string& service, const std::string& baseURL,
                                                   const std::string& apiKey);

}  // namespace providers
