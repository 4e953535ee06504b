// Twilio's Media Streams messages, its request signatures and the telephony endpoints' HTTP answers, each
// without a socket.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cmd/server/telephony_http.h"
#include "cmd/server/telephony_protocol.h"
#include "tests/server/twilio_fixtures.h"

namespace servertest {
namespace {

using voiceserver::TwilioMessage;

TEST(TwilioMessages, ReadsTheDocumentedExamples) {
  auto connected = voiceserver::ParseTwilioMessage(kTwilioConnected);
  ASSERT_TRUE(connected.ok()) << connected.error().Message();
  EXPECT_EQ(connected->kind, TwilioMessage::Kind::kConnected);

  auto start = voiceserver::ParseTwilioMessage(kTwilioStart);
  ASSERT_TRUE(start.ok()) << start.error().Message();
  EXPECT_EQ(start->kind, TwilioMessage::Kind::kStart);
  EXPECT_EQ(start->streamSid, kTwilioStreamSid);
  EXPECT_EQ(start->callSid, "CAXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
  EXPECT_EQ(start->customParameters.at("RemoteParty"), "Bob");

  auto media = voiceserver::ParseTwilioMessage(kTwilioInboundMedia);
  ASSERT_TRUE(media.ok()) << media.error().Message();
  EXPECT_EQ(media->kind, TwilioMessage::Kind::kMedia);
  EXPECT_EQ(media->track, "inbound");
  EXPECT_EQ(media->audio, std::string("\x9e\x8f\x89\x86\x86\x89\x8e\x9c\xd2"));

  auto dtmf = voiceserver::ParseTwilioMessage(kTwilioDtmf);
  ASSERT_TRUE(dtmf.ok()) << dtmf.error().Message();
  EXPECT_EQ(dtmf->kind, TwilioMessage::Kind::kDtmf);
  EXPECT_EQ(dtmf->digit, '1');

  auto mark = voiceserver::ParseTwilioMessage(kTwilioMark);
  ASSERT_TRUE(mark.ok()) << mark.error().Message();
  EXPECT_EQ(mark->kind, TwilioMessage::Kind::kMark);
  EXPECT_EQ(mark->markName, "my label");

  auto stop = voiceserver::ParseTwilioMessage(kTwilioStop);
  ASSERT_TRUE(stop.ok()) << stop.error().Message();
  EXPECT_EQ(stop->kind, TwilioMessage::Kind::kStop);
  EXPECT_EQ(stop->streamSid, kTwilioStreamSid);
}

TEST(TwilioMessages, WritesTheDocumentedShapes) {
  const std::string payload("k}\xb8\xda\xc6\xb7", 6);  // "a3242sa3" decoded
  EXPECT_EQ(nlohmann::json::parse(voiceserver::TwilioMediaMessage(kTwilioStreamSid, payload)),
            nlohmann::json::parse(kTwilioSendMedia));
  EXPECT_EQ(nlohmann::json::parse(voiceserver::TwilioMarkMessage(kTwilioStreamSid, "my label")),
            nlohmann::json::parse(kTwilioSendMark));
  EXPECT_EQ(nlohmann::json::parse(voiceserver::TwilioClearMessage(kTwilioStreamSid)),
            nlohmann::json::parse(kTwilioSendClear));
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}}) {
    EXPECT_EQ(voiceserver::EncodeBase64(in), out);  // RFC 4648's test vectors
  }
}

TEST(TwilioMessages, RefusesWhatIsNotTheProtocol) {
  const struct {
    const char* text;
    const char* error;
  } table[] = {
      {"not json", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"streamSid":"MZ1"})", "no \"event\""},
      {R"({"event":"media","streamSid":"MZ1"})", "no \"media\" object"},
      {R"({"event":"media","streamSid":"MZ1","media":{"payload":"%%%"}})", "not base64"},
      {R"({"event":"media","streamSid":"MZ1","media":{"payload":7}})", "no \"payload\" text"},
      {R"({"event":"dtmf","streamSid":"MZ1","dtmf":{"digit":"12"}})", "not a telephone key"},
      {R"({"event":"dtmf","streamSid":"MZ1","dtmf":{"digit":"x"}})", "not a telephone key"},
      {R"({"event":"mark","streamSid":"MZ1","mark":{}})", "no \"name\" text"},
      {R"({"event":"start","start":{"streamSid":"MZ1","mediaFormat":{"encoding":"audio/x-l16","sampleRate":8000,"channels":1}}})",
       "unsupported media format"},
      {R"({"event":"start","start":{"streamSid":"MZ1","mediaFormat":{"encoding":"audio/x-mulaw","sampleRate":16000,"channels":1}}})",
       "unsupported media format"},
      {R"({"event":"start","start":{"streamSid":"../x","mediaFormat":{"encoding":"audio/x-mulaw","sampleRate":8000,"channels":1}}})",
       "bad streamSid"},
  };
  for (const auto& row : table) {
    auto m = voiceserver::ParseTwilioMessage(row.text);
    ASSERT_FALSE(m.ok()) << row.text;
    EXPECT_NE(m.error().Message().find(row.error), std::string::npos) << row.text << ": " << m.error().Message();
  }
  // An event this server does not know is Twilio's to add, not a fault.
  auto other = voiceserver::ParseTwilioMessage(R"({"event":"something-new","streamSid":"MZ1"})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->kind, TwilioMessage::Kind::kOther);
}

// The official SDK's own test vectors (twilio-python, tests/unit/test_request_validator.py).
TEST(TwilioSignature, MatchesTheSdksVectors) {
  const std::string token = "12345";
  const std::string uri = "https://mycompany.com/myapp.php?foo=1&bar=2";
  const platform::QueryValues params = {{"CallSid", {"CA1234567890ABCDE"}},
                                        {"Digits", {"1234"}},
                                        {"From", {"+14158675309"}},
                                        {"To", {"+18005551212"}},
                                        {"Caller", {"+14158675309"}}};
  EXPECT_EQ(voiceserver::TwilioSignature(token, uri, params), "RSOYDt4T1cUTdK1PDd93/VVr8B8=");
  EXPECT_TRUE(voiceserver::TwilioSignatureValid(token, uri, params, "RSOYDt4T1cUTdK1PDd93/VVr8B8="));
  // Names sorted, each name's values sorted and taken once.
  const platform::QueryValues repeated = {
      {"Sid", {"CA123"}}, {"SidAccount", {"AC123"}}, {"Digits", {"5678", "1234", "1234"}}};
  EXPECT_EQ(voiceserver::TwilioSignature(token, uri, repeated), "IK+Dwps556ElfBT0I3Rgjkr1wJU=");

  // Ports: the URL is tried without its port and with one (443 for https, 80 otherwise, when it has none).
  const struct {
    std::string url;
    std::string signature;
  } ports[] = {
      {"https://mycompany.com:1234/myapp.php?foo=1&bar=2", "RSOYDt4T1cUTdK1PDd93/VVr8B8="},
      {"http://mycompany.com:1234/myapp.php?foo=1&bar=2", "Zmvh+3yNM1Phv2jhDCwEM3q5ebU="},
      {"https://mycompany.com/myapp.php?foo=1&bar=2", "kvajT1Ptam85bY51eRf/AJRuM3w="},
      {"http://mycompany.com/myapp.php?foo=1&bar=2", "0ZXoZLH/DfblKGATFgpif+LLRf4="},
  };
  for (const auto& row : ports) EXPECT_TRUE(voiceserver::TwilioSignatureValid(token, row.url, params, row.signature)) << row.url;

  // Anything changed fails: the token, a parameter, the query, the signature, an empty signature.
  EXPECT_FALSE(voiceserver::TwilioSignatureValid("54321", uri, params, "RSOYDt4T1cUTdK1PDd93/VVr8B8="));
  platform::QueryValues changed = params;
  changed["Digits"] = {"1235"};
  EXPECT_FALSE(voiceserver::TwilioSignatureValid(token, uri, changed, "RSOYDt4T1cUTdK1PDd93/VVr8B8="));
  EXPECT_FALSE(voiceserver::TwilioSignatureValid(token, uri + "&x=1", params, "RSOYDt4T1cUTdK1PDd93/VVr8B8="));
  EXPECT_FALSE(voiceserver::TwilioSignatureValid(token, uri, params, "RSOYDt4T1cUTdK1PDd93/VVr8B8"));
  EXPECT_FALSE(voiceserver::TwilioSignatureValid(token, uri, params, ""));
  EXPECT_FALSE(voiceserver::TwilioSignatureValid("", uri, params, voiceserver::TwilioSignature("", uri, params)));
}

TEST(TwilioWebhook, AnswersOnlySignedCallsWithTheStreamsTwiML) {
  voiceserver::ServerSettings settings;
  settings.twilioAuthToken = "secret-token";
  settings.publicURL = "https://voice.example.org";
  const std::string body = "CallSid=CA1&From=%2B14155550100&To=%2B14155550199";
  const platform::QueryValues params = {{"CallSid", {"CA1"}}, {"From", {"+14155550100"}}, {"To", {"+14155550199"}}};
  const std::string target = "/telephony/twilio/voice?lang=en";
  const std::string good =
      voiceserver::TwilioSignature("secret-token", "https://voice.example.org" + target, params);
  const std::string form = "application/x-www-form-urlencoded; charset=utf-8";

  auto ok = voiceserver::AnswerTwilioVoice(settings, "POST", target, form, good, body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "text/xml; charset=utf-8");
  EXPECT_NE(ok.body.find("<Response><Connect><Stream url=\"wss://voice.example.org/telephony/twilio\"/></Connect></Response>"),
            std::string::npos)
      << ok.body;

  EXPECT_EQ(voiceserver::AnswerTwilioVoice(settings, "POST", target, form, "bm9wZQ==", body).status, 403);
  EXPECT_EQ(voiceserver::AnswerTwilioVoice(settings, "POST", target, form, good, body + "&Extra=1").status, 403);
  EXPECT_EQ(voiceserver::AnswerTwilioVoice(settings, "POST", "/telephony/twilio/voice", form, good, body).status, 403);
  EXPECT_EQ(voiceserver::AnswerTwilioVoice(settings, "GET", target, form, good, body).status, 405);
  EXPECT_EQ(voiceserver::AnswerTwilioVoice(settings, "POST", target, "application/json", good, body).status, 415);

  // The upgrade: signed over the stream's wss URL, without parameters.
  const std::string streamSig =
      voiceserver::TwilioSignature("secret-token", "wss://voice.example.org/telephony/twilio", {});
  EXPECT_EQ(voiceserver::CheckTwilioStreamUpgrade(settings, "/telephony/twilio", streamSig).status, 0);
  EXPECT_EQ(voiceserver::CheckTwilioStreamUpgrade(settings, "/telephony/twilio?x=1", streamSig).status, 403);
  EXPECT_EQ(voiceserver::CheckTwilioStreamUpgrade(settings, "/telephony/twilio", good).status, 403);

  // Without the token both are off.
  settings.twilioAuthToken.clear();
  EXPECT_EQ(voiceserver::AnswerTwilioVoice(settings, "POST", target, form, good, body).status, 404);
  EXPECT_EQ(voiceserver::CheckTwilioStreamUpgrade(settings, "/telephony/twilio", streamSig).status, 404);
}

TEST(TwilioWebhook, SettingsNeedThePublicURLWithTheToken) {
  auto read = [](std::map<std::string, std::string> env) {
    return voiceserver::ReadServerSettings([&](const std::string& k) { return env.count(k) ? env[k] : ""; });
  };
  auto off = read({});
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->twilioAuthToken.empty());
  auto on = read({{"TWILIO_AUTH_TOKEN", "s3cr3t-twilio"}, {"AGENT_PUBLIC_URL", "https://voice.example.org/"}});
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_EQ(on->publicURL, "https://voice.example.org");
  auto noURL = read({{"TWILIO_AUTH_TOKEN", "s3cr3t-twilio"}});
  ASSERT_FALSE(noURL.ok());
  EXPECT_NE(noURL.error().Message().find("AGENT_PUBLIC_URL must be set"), std::string::npos);
  auto badURL = read({{"TWILIO_AUTH_TOKEN", "s3cr3t-twilio"}, {"AGENT_PUBLIC_URL", "voice.example.org"}});
  ASSERT_FALSE(badURL.ok());
  // The token never appears in an error.
  EXPECT_EQ(badURL.error().Message().find("s3cr3t"), std::string::npos) << badURL.error().Message();
}

TEST(TwilioWebhook, PublicURLMustBeAnOrigin) {
  EXPECT_EQ(*voiceserver::NormalizePublicURL("https://voice.example.org/"), "https://voice.example.org");
  EXPECT_EQ(*voiceserver::NormalizePublicURL("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  for (const char* bad : {"voice.example.org", "ftp://x", "https://", "https://x/path", "https://x?q=1",
                          "https://user@x", "https://x\"><y"}) {
    EXPECT_FALSE(voiceserver::NormalizePublicURL(bad).ok()) << bad;
  }
  EXPECT_EQ(voiceserver::PublicWebSocketURL("http://127.0.0.1:8080", "/telephony/twilio"),
            "ws://127.0.0.1:8080/telephony/twilio");
}

}  // namespace
}  // namespace servertest
