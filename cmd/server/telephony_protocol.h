// Twilio's Media Streams protocol and its request signatures, apart from the sockets so that each message
// and signature can be read (and tested) without a call.
//
// The messages are those of "Media Streams - WebSocket Messages"
// (https://www.twilio.com/docs/voice/media-streams/websocket-messages): from Twilio "connected", "start",
// "media", "dtmf", "mark" and "stop"; to Twilio "media", "mark" and "clear". The signature is Twilio's
// X-Twilio-Signature (https://www.twilio.com/docs/usage/webhooks/webhooks-security), computed and checked
// as the official SDK's RequestValidator does (twilio-python, twilio/request_validator.py).
//
// Free functions without state; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/platform/error.h"
#include "pkg/platform/url_query.h"

namespace voiceserver {

// The one audio format a Media Stream carries, both ways.
inline constexpr int kTelephonySampleRate = 8000;

// One message from Twilio.
struct TwilioMessage {
  enum class Kind { kConnected, kStart, kMedia, kDtmf, kMark, kStop, kOther };
  Kind kind = Kind::kOther;
  std::string event;      // as sent
  std::string streamSid;  // every message but "connected"
  // "start"
  std::string callSid;
  std::map<std::string, std::string> customParameters;
  // "media": the μ-law bytes (decoded from base64) of the caller's track
  std::string track;
  std::string audio;
  // "mark"
  std::string markName;
  // "dtmf": '0'-'9', '*', '#' or 'A'-'D'
  char digit = 0;
};

// Reads one text message. Errors (for the close reason): not a JSON object, no "event", a known event whose
// fields are missing or of the wrong type, a payload that is not base64, a "start" whose media format is not
// μ-law at 8000 Hz on one channel, a DTMF digit that is not a key. An event this reader does not know is
// kOther, not an error: Twilio may add events.
platform::Result<TwilioMessage> ParseTwilioMessage(std::string_view text);

// Messages to Twilio. `mulaw` is raw μ-law at 8000 Hz.
std::string TwilioMediaMessage(const std::string& streamSid, std::string_view mulaw);
std::string TwilioMarkMessage(const std::string& streamSid, const std::string& name);
std::string TwilioClearMessage(const std::string& streamSid);

// Standard base64 (RFC 4648) with padding.
std::string EncodeBase64(std::string_view data);

// X-Twilio-Signature for a request to `url` (the full URL Twilio requested, with its query as sent) with
// the POST form parameters `params`: HMAC-SHA1 keyed with `authToken` over the URL followed by each
// parameter's name and value, names in sorted order, each name's distinct values in sorted order; base64.
std::string TwilioSignature(const std::string& authToken, std::string_view url, const platform::QueryValues& params);

// Whether `signature` is Twilio's for the request, compared in constant time. As the SDK does, the URL is
// tried both without its port and with one (the scheme's default, 443 for https and 80 for any other, when
// it has none), since Twilio's own signing is not consistent about ports.
bool TwilioSignatureValid(const std::string& authToken, std::string_view url, const platform::QueryValues& params,
                          std::string_view signature);

// The TwiML that connects the call to a bidirectional stream at `streamURL`.
std::string TwiMLConnectStream(const std::string& streamURL);

// The public URL's scheme and authority ("https://voice.example.org"): the check of AGENT_PUBLIC_URL. An
// http or https URL with a host, and no path (other than "/"), query, fragment or user name.
platform::Result<std::string> NormalizePublicURL(std::string_view url);

// The WebSocket URL at `path` of a public URL as NormalizePublicURL gives it: https becomes wss, http ws.
std::string PublicWebSocketURL(const std::string& publicURL, std::string_view path);

}  // namespace voiceserver
