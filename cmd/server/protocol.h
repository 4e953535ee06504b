// The conversation protocol's messages from the client, and the checks made before a conversation opens
// (token, Origin). docs/protocol.md describes the protocol for client authors.
//
// Free functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error.h"

namespace voiceserver {

// The first message of a conversation.
struct StartRequest {
  int sampleRate = 0;           // of the PCM the client sends and wants back
  std::string language;         // "en", "es", ...; empty: the server's AGENT_LANGUAGE
  std::string firstSpeaker;     // "bot", "user"; empty: the server's FIRST_SPEAKER
};

// What the client's player did since its previous report.
struct PlayedReport {
  int64_t generation = 0;  // the latest "INTERRUPTED" generation the player had honoured
  int64_t audio = 0;       // samples of agent audio played
  int64_t silence = 0;     // samples of silence played
};

// Parses the first message; the error text says what is wrong with it, for the close reason.
platform::Result<StartRequest> ParseStart(std::string_view text);

// A later text message: a playback report (type "played"). Errors: malformed JSON, another type, bad fields.
platform::Result<PlayedReport> ParsePlayed(std::string_view text);

// Whether the request target's query holds token=`token`, compared in constant time. An empty `token`
// accepts every request.
bool TokenAccepted(std::string_view target, const std::string& token);

// Whether a browser page at `origin` may open a conversation. No Origin (not a browser) passes: the token
// is what guards those. A page served by this server itself (same host and port as `host`, the request's
// Host header) passes, as does any origin in `allowed` ("*" allows all).
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed);

// The request target's path, without the query.
std::string_view TargetPath(std::string_view target);

}  // namespace voiceserver
