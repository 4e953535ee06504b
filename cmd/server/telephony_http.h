// The telephony endpoints' HTTP side: Twilio's incoming-call webhook (POST /telephony/twilio/voice, answered
// with the TwiML that connects the call to the media stream) and the checks on the media stream's upgrade
// (/telephony/twilio). Both are off (404) without TWILIO_AUTH_TOKEN, and both take a request only with
// Twilio's valid X-Twilio-Signature over AGENT_PUBLIC_URL and the request's path and query (and, for the
// webhook, its form parameters).
//
// Free functions without state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "cmd/server/server_settings.h"

namespace voiceserver {

inline constexpr std::string_view kTwilioStreamPath = "/telephony/twilio";
inline constexpr std::string_view kTwilioVoicePath = "/telephony/twilio/voice";

// An answer to give, or (status 0) the request may go on.
struct TelephonyAnswer {
  int status = 0;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::string allow;    // for 405
  std::string refusal;  // the metrics' label of a refused upgrade
};

// Whether `path` is one of the telephony endpoints.
bool IsTelephonyPath(std::string_view path);

// The webhook's answer. `target` is the request target as received (path and query), `body` the form.
TelephonyAnswer AnswerTwilioVoice(const ServerSettings& settings, std::string_view method, std::string_view target,
                                  std::string_view contentType, std::string_view signature, const std::string& body);

// A plain (not upgrade) request for the stream's path: 426 when telephony is on, 404 when off.
TelephonyAnswer AnswerTwilioStreamWithoutUpgrade(const ServerSettings& settings);

// The checks on the stream's upgrade: status 0 when it may proceed.
TelephonyAnswer CheckTwilioStreamUpgrade(const ServerSettings& settings, std::string_view target,
                                         std::string_view signature);

}  // namespace voiceserver
