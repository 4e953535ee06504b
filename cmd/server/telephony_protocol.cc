#include "cmd/server/telephony_protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>
#include <set>

#include "pkg/platform/json.h"
#include "pkg/providers/tts/service_replies.h"

namespace voiceserver {

namespace {

using tjson = nlohmann::json;

// A string field of `j`; an error naming it when it is missing or not a string.
platform::Result<std::string> twilioText(const tjson& j, const char* field, const char* where) {
  auto it = j.find(field);
  if (it == j.end() || !it->is_string()) {
    return platform::NewError(std::string("malformed \"") + where + "\" message: no \"" + field + "\" text");
  }
  return it->get<std::string>();
}

// An object field of `j`.
platform::Result<const tjson*> twilioObject(const tjson& j, const char* field, const char* where) {
  auto it = j.find(field);
  if (it == j.end() || !it->is_object()) {
    return platform::NewError(std::string("malformed \"") + where + "\" message: no \"" + field + "\" object");
  }
  return &*it;
}

// A stream or call id: Twilio's are 34 characters of letters and digits; anything of that kind up to 64.
bool twilioIDValid(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

platform::Error readTwilioStart(const tjson& j, TwilioMessage& m) {
  auto start = twilioObject(j, "start", "start");
  if (!start.ok()) return start.error();
  const tjson& s = **start;
  auto sid = twilioText(s, "streamSid", "start");
  if (!sid.ok()) return sid.error();
  if (!twilioIDValid(*sid)) return platform::NewError("malformed \"start\" message: bad streamSid");
  m.streamSid = *sid;
  if (auto call = s.find("callSid"); call != s.end() && call->is_string()) m.callSid = call->get<std::string>();
  auto format = twilioObject(s, "mediaFormat", "start");
  if (!format.ok()) return format.error();
  const tjson& f = **format;
  const bool mulaw = f.value("encoding", tjson()) == "audio/x-mulaw";
  const bool rate = f.value("sampleRate", tjson()) == kTelephonySampleRate;
  const bool mono = f.value("channels", tjson()) == 1;
  if (!mulaw || !rate || !mono) {
    return platform::NewError("unsupported media format: this server takes audio/x-mulaw at 8000 Hz, one channel");
  }
  if (auto params = s.find("customParameters"); params != s.end() && params->is_object()) {
    for (const auto& [k, v] : params->items()) {
      if (v.is_string() && m.customParameters.size() < 32) m.customParameters[k] = v.get<std::string>();
    }
  }
  return platform::Error();
}

}  // namespace

platform::Result<TwilioMessage> ParseTwilioMessage(std::string_view text) {
  auto parsed = platform::DecodeJSON(text);
  if (!parsed.ok()) return platform::NewError("malformed message: not JSON");
  const tjson& j = *parsed;
  if (!j.is_object()) return platform::NewError("malformed message: not a JSON object");
  auto event = twilioText(j, "event", "any");
  if (!event.ok()) return platform::NewError("malformed message: no \"event\"");
  TwilioMessage m;
  m.event = *event;
  if (auto sid = j.find("streamSid"); sid != j.end() && sid->is_string()) m.streamSid = sid->get<std::string>();
  if (m.event == "connected") {
    m.kind = TwilioMessage::Kind::kConnected;
  } else if (m.event == "start") {
    m.kind = TwilioMessage::Kind::kStart;
    if (auto err = readTwilioStart(j, m)) return err;
  } else if (m.event == "media") {
    m.kind = TwilioMessage::Kind::kMedia;
    auto media = twilioObject(j, "media", "media");
    if (!media.ok()) return media.error();
    auto payload = twilioText(**media, "payload", "media");
    if (!payload.ok()) return payload.error();
    auto audio = providers::tts::DecodeBase64(*payload);
    if (!audio) return platform::NewError("malformed \"media\" message: the payload is not base64");
    m.audio = std::move(*audio);
    if (auto track = (*media)->find("track"); track != (*media)->end() && track->is_string()) {
      m.track = track->get<std::string>();
    }
  } else if (m.event == "dtmf") {
    m.kind = TwilioMessage::Kind::kDtmf;
    auto dtmf = twilioObject(j, "dtmf", "dtmf");
    if (!dtmf.ok()) return dtmf.error();
    auto digit = twilioText(**dtmf, "digit", "dtmf");
    if (!digit.ok()) return digit.error();
    static const std::string kKeys = "0123456789*#ABCD";
    if (digit->size() != 1 || kKeys.find((*digit)[0]) == std::string::npos) {
      return platform::NewError("malformed \"dtmf\" message: the digit is not a telephone key");
    }
    m.digit = (*digit)[0];
  } else if (m.event == "mark") {
    m.kind = TwilioMessage::Kind::kMark;
    auto mark = twilioObject(j, "mark", "mark");
    if (!mark.ok()) return mark.error();
    auto name = twilioText(**mark, "name", "mark");
    if (!name.ok()) return name.error();
    m.markName = *name;
  } else if (m.event == "stop") {
    m.kind = TwilioMessage::Kind::kStop;
  }
  return m;
}

std::string TwilioMediaMessage(const std::string& streamSid, std::string_view mulaw) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["event"] = "media";
  j["streamSid"] = streamSid;
  j["media"] = nlohmann::ordered_json{{"payload", EncodeBase64(mulaw)}};
  return platform::EncodeJSON(j);
}

std::string TwilioMarkMessage(const std::string& streamSid, const std::string& name) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["event"] = "mark";
  j["streamSid"] = streamSid;
  j["mark"] = nlohmann::ordered_json{{"name", name}};
  return platform::EncodeJSON(j);
}

std::string TwilioClearMessage(const std::string& streamSid) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["event"] = "clear";
  j["streamSid"] = streamSid;
  return platform::EncodeJSON(j);
}

std::string EncodeBase64(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string TwilioSignature(const std::string& authToken, std::string_view url, const platform::QueryValues& params) {
  std::string data(url);
  // QueryValues is ordered by name in byte order (UTF-8's byte order is its code point order, the order
  // the SDK sorts in); each name's values are sorted and taken once.
  for (const auto& [name, values] : params) {
    for (const auto& value : std::set<std::string>(values.begin(), values.end())) {
      data += name;
      data += value;
    }
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), authToken.data(), static_cast<int>(authToken.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &macLen);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

namespace {

// The URL with its authority's port taken out, and with one put in (the scheme's default when it has
// none), as the SDK's remove_port and add_port make them.
struct TwilioURLForms {
  std::string withoutPort, withPort;
};
TwilioURLForms twilioURLForms(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return {std::string(url), std::string(url)};
  const std::string_view scheme = url.substr(0, schemeEnd);
  const size_t hostStart = schemeEnd + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  const std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
  const std::string_view rest = url.substr(hostEnd);
  const size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  const bool hasPort = colon != std::string_view::npos && colon + 1 < authority.size();
  const std::string prefix = std::string(scheme) + "://";
  TwilioURLForms forms;
  forms.withoutPort = prefix + std::string(host) + std::string(rest);
  forms.withPort = hasPort ? std::string(url)
                           : prefix + std::string(authority) + (scheme == "https" ? ":443" : ":80") + std::string(rest);
  return forms;
}

bool twilioEqual(const std::string& a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool TwilioSignatureValid(const std::string& authToken, std::string_view url, const platform::QueryValues& params,
                          std::string_view signature) {
  if (authToken.empty() || signature.empty()) return false;
  const TwilioURLForms forms = twilioURLForms(url);
  const bool without = twilioEqual(TwilioSignature(authToken, forms.withoutPort, params), signature);
  const bool with = twilioEqual(TwilioSignature(authToken, forms.withPort, params), signature);
  return without || with;
}

std::string TwiMLConnectStream(const std::string& streamURL) {
  std::string escaped;
  for (char c : streamURL) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Connect><Stream url=\"" + escaped +
         "\"/></Connect></Response>\n";
}

platform::Result<std::string> NormalizePublicURL(std::string_view url) {
  auto bad = [&](const std::string& why) {
    return platform::NewError("AGENT_PUBLIC_URL must be the server's public https URL, e.g. https://voice.example.org (" +
                              why + ")");
  };
  std::string_view rest;
  std::string scheme;
  if (url.substr(0, 8) == "https://") {
    scheme = "https";
    rest = url.substr(8);
  } else if (url.substr(0, 7) == "http://") {
    scheme = "http";
    rest = url.substr(7);
  } else {
    return bad("not an http or https URL");
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return bad("no host");
  for (char c : rest) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
                    c == ']';
    if (!ok) return bad("a path, query, user name or character a host name cannot have");
  }
  return scheme + "://" + std::string(rest);
}

std::string PublicWebSocketURL(const std::string& publicURL, std::string_view path) {
  const bool secure = publicURL.rfind("https://", 0) == 0;
  const std::string authority = publicURL.substr(secure ? 8 : 7);
  return std::string(secure ? "wss://" : "ws://") + authority + std::string(path);
}

}  // namespace voiceserver
