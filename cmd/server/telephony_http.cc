#include "cmd/server/telephony_http.h"

#include "cmd/server/protocol.h"
#include "cmd/server/telephony_protocol.h"
#include "pkg/platform/url_query.h"

namespace voiceserver {

namespace {

TelephonyAnswer telephonyText(int status, std::string body, std::string refusal = "") {
  TelephonyAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.refusal = std::move(refusal);
  return a;
}

TelephonyAnswer telephonyOff() { return telephonyText(404, "not found\n"); }

// The media type of a Content-Type value, lower case, without its parameters.
std::string telephonyMediaType(std::string_view contentType) {
  std::string type(contentType.substr(0, contentType.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

}  // namespace

bool IsTelephonyPath(std::string_view path) { return path == kTwilioStreamPath || path == kTwilioVoicePath; }

TelephonyAnswer AnswerTwilioVoice(const ServerSettings& settings, std::string_view method, std::string_view target,
                                  std::string_view contentType, std::string_view signature, const std::string& body) {
  if (settings.twilioAuthToken.empty()) return telephonyOff();
  if (method != "POST") {
    TelephonyAnswer a = telephonyText(405, "method not allowed\n");
    a.allow = "POST";
    return a;
  }
  if (telephonyMediaType(contentType) != "application/x-www-form-urlencoded") {
    return telephonyText(415, "the webhook's body is a form (application/x-www-form-urlencoded)\n");
  }
  const platform::QueryValues params = platform::ParseQuery(body);
  if (!TwilioSignatureValid(settings.twilioAuthToken, settings.publicURL + std::string(target), params, signature)) {
    return telephonyText(403, "invalid X-Twilio-Signature\n", "signature");
  }
  TelephonyAnswer a;
  a.status = 200;
  a.contentType = "text/xml; charset=utf-8";
  a.body = TwiMLConnectStream(PublicWebSocketURL(settings.publicURL, kTwilioStreamPath));
  return a;
}

TelephonyAnswer AnswerTwilioStreamWithoutUpgrade(const ServerSettings& settings) {
  if (settings.twilioAuthToken.empty()) return telephonyOff();
  return telephonyText(426, "the media stream is a WebSocket\n");
}

TelephonyAnswer CheckTwilioStreamUpgrade(const ServerSettings& settings, std::string_view target,
                                         std::string_view signature) {
  if (settings.twilioAuthToken.empty()) return telephonyOff();
  // Twilio signs the upgrade as it signs a webhook: the URL it requested (the stream's, as the TwiML gave
  // it) with no form parameters.
  const std::string url = PublicWebSocketURL(settings.publicURL, target);
  if (!TwilioSignatureValid(settings.twilioAuthToken, url, {}, signature)) {
    return telephonyText(403, "invalid X-Twilio-Signature\n", "signature");
  }
  return {};
}

}  // namespace voiceserver
