// The stand-ins with a hesitating user: a transcript said in parts is answered with what the audio holds,
// and a request the client cuts off leaves its scripted reply for the next request, as the agent's thrown-
// away preemptive answers need.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/audio/wav.h"
#include "pkg/providers/stt/deepgram_live.h"
#include "tests/support/model_standins.h"
#include "tests/support/spoken_parts.h"
#include "tests/support/standin_services.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// One rate serves the tone, the WAV header and the live connection's settings. Sample counts below
// scale with it, so a change here changes every upload's size.
constexpr int kHesitationRate = 44100;

// Audio of stretches of a tone (speech enough for the stand-in) and silence, in milliseconds: {tone, quiet,
// tone, ...}, as 16-bit PCM.
audio::Bytes hesitationPcm(const std::vector<int>& toneThenQuietMs) {
  // Stretch i is tone when i is even and quiet when odd, so {0, 800} gives only quiet. Each sample
  // is two bytes, low byte first.
  audio::Bytes pcm;
  for (size_t i = 0; i < toneThenQuietMs.size(); ++i) {
    // The sample count is rate × ms / 1000. For example, 400 ms gives 44100 × 400 / 1000 = 17640
    // samples, or 35280 bytes. The multiplication happens in size_t before the division, so
    // fractions of a sample are dropped only once.
    const size_t n = static_cast<size_t>(kHesitationRate) * toneThenQuietMs[i] / 1000;
    for (size_t k = 0; k < n; ++k) {
      // A 220 Hz sine at amplitude 8000, about a quarter of full scale, is loud enough to count as
      // speech. Quiet stretches are exact zeros.
      const auto v = static_cast<int16_t>(i % 2 == 0 ? 8000 * std::sin(2 * M_PI * 220 * k / kHesitationRate) : 0);
      pcm.push_back(static_cast<uint8_t>(v & 0xff));
      pcm.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
    }
  }
  return pcm;
}

// That audio as a WAV file inside a multipart form, as the agent uploads it.
std::string hesitationUpload(const std::vector<int>& toneThenQuietMs) {
  // The boundary "b" here must match the one in transcriptionRequest's Content-Type header, or the
  // form cannot be split into its model and file fields.
  const audio::Bytes wav = audio::NewWavBuffer(hesitationPcm(toneThenQuietMs), kHesitationRate);
  return "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-large-v3\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n" +
         std::string(wav.begin(), wav.end()) + "\r\n--b--\r\n";
}

struct HesitationRequest {
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The authorization and content-type headers are sent as given, with the boundary the upload was
// built with.
HesitationRequest transcriptionRequest(const std::vector<int>& audio) {
  return {"/openai/v1/audio/transcriptions", hesitationUpload(audio),
          {{"Authorization", "Bearer standin-key"}, {"Content-Type", "multipart/form-data; boundary=b"}}};
}

// The model requests of the three services' routes, as their documentation shapes them.
HesitationRequest modelRequest(const std::string& service) {
  // Any service name other than "anthropic" and "google" falls through to the streaming chat
  // request at the end.
  if (service == "anthropic") {
    return {"/v1/messages",
            R"({"model":"claude-sonnet-4-5","max_tokens":256,"messages":[{"role":"user","content":"Hola"}]})",
            {{"x-api-key", testsupport::kAnthropicStandinKey}, {"anthropic-version", "2023-06-01"},
             {"Content-Type", "application/json"}}};
  }
  if (service == "google") {
    return {"/v1beta/models/gemini-2.5-flash:generateContent",
            R"({"contents":[{"role":"user","parts":[{"text":"Hola"}]}]})",
            {{"x-goog-api-key", testsupport::kGeminiStandinKey}, {"Content-Type", "application/json"}}};
  }
  // This body asks for a stream. AnAnswerThrownAwayWholeIsTheNextTrysToo replaces the body with
  // one that has no "stream" field, so that the reply is a single JSON object.
  return {"/openai/v1/chat/completions",
          R"({"model":"llama-3.3-70b-versatile","stream":true,"messages":[{"role":"user","content":"Hola"}]})",
          {{"Authorization", "Bearer standin-key"}, {"Content-Type", "application/json"}}};
}

void sendRequest(beast::tcp_stream& stream, const HesitationRequest& r) {
  // The 11 is HTTP/1.1. prepare_payload sets Content-Length from the body, so the body must be set
  // before it is called.
  http::request<http::string_body> req{http::verb::post, r.target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : r.headers) req.set(k, v);
  req.body() = r.body;
  req.prepare_payload();
  http::write(stream, req);
}

std::string portOf(const standin::StandinServices& s) {
  // The port is whatever follows the last ':' of the HTTP URL.
  const std::string url = s.HttpURL();
  return url.substr(url.rfind(':') + 1);
}

// The whole reply to one request on a connection of its own.
std::string exchange(const standin::StandinServices& s, const HesitationRequest& r) {
  // Each call uses its own io_context and connection, and reads one whole response. The connection
  // closes when the stream goes out of scope, so one exchange never leaves state for the next.
  boost::asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  stream.connect(resolver.resolve("127.0.0.1", portOf(s)));
  sendRequest(stream, r);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return res.body();
}

// The log's lines, and a wait for one that holds a text.
struct HesitationLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  // The sink captures this, so the log must outlive the services it is given to. In the tests it
  // is declared before them, so it is destroyed after them.
  standin::StandinServices::Log Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
      cv.notify_all();
    };
  }
  // Every line logged so far is checked, not only new ones, so a line logged before the call still
  // counts. Returns false after 10 s without a match.
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& l : lines) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
};

// A reply without a "text" field reads as "?", so a missing transcript fails the comparison
// instead of matching an empty one.
std::string transcriptOf(const std::string& body) { return nlohmann::json::parse(body).value("text", "?"); }

TEST(StandinHesitationTest, AnUploadIsAnsweredWithThePartsItsAudioHolds) {
  auto scenario = standin::ParseScenario(
      "stt_delay_ms: 0\ntranscript: Quiero saber | el tiempo en Madrid\ntranscript: Gracias\ntranscript: Adiós\n");
  ASSERT_TRUE(scenario.ok());
  // The cases share these services and the scenario's transcripts. Whether a case takes a
  // transcript decides what every later case hears, so the cases cannot be reordered.
  auto services = standin::StandinServices::Start(*scenario, nullptr);
  ASSERT_TRUE(services.ok()) << services.error().Message();
  // In order: each upload after the ones above it.
  struct Case {
    const char* what;
    std::vector<int> audio;
    std::string transcript;
  } cases[] = {
      {"the first part, then the pause", {400, 600}, "Quiero saber"},
      {"the first part again: the script was not taken", {300, 150, 300, 400}, "Quiero saber"},
      {"nothing but quiet", {0, 800}, ""},
      {"both parts: the whole transcript, taken", {300, 400, 600, 300}, "Quiero saber el tiempo en Madrid"},
      {"a transcript in one part is taken by any upload", {0, 500}, "Gracias"},
      {"the same audio and more: the same utterance, nothing taken", {0, 500, 300}, "Gracias"},
      {"another utterance takes the next", {300}, "Adiós"},
  };
  // Tracing the table: {400, 600} holds one stretch, so only "Quiero saber" is heard and the
  // transcript stays. {300, 150, 300, 400} is still one stretch, since a 150 ms gap is no pause.
  // {300, 400, 600, 300} holds two stretches, so the whole transcript is given and taken.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(transcriptOf(exchange(**services, transcriptionRequest(c.audio))), c.transcript);
  }
}

// Each case starts its own services with its own log. The 300 ms delay leaves time to close the
// socket after the request is taken but before its reply is written.
TEST(StandinHesitationTest, ARequestCutOffGivesItsReplyToTheNext) {
  struct Case {
    const char* service;
    std::string scenario;
    HesitationRequest request;
    std::string expect;  // a text in the reply to the request after the cut-off one
  } cases[] = {
      {"transcription", "stt_delay_ms: 300\ntranscript: primero\ntranscript: segundo\n",
       transcriptionRequest({400}), "primero"},
      {"groq", "llm_delay_ms: 300\nanswer: ✓ Primera.\nanswer: ✓ Segunda.\n", modelRequest("groq"), "Primera"},
      {"anthropic", "model: anthropic\nllm_delay_ms: 300\nanswer: ✓ Primera.\nanswer: ✓ Segunda.\n",
       modelRequest("anthropic"), "Primera"},
      {"google", "model: google\nllm_delay_ms: 300\nanswer: ✓ Primera.\nanswer: ✓ Segunda.\n",
       modelRequest("google"), "Primera"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    HesitationLog log;
    auto scenario = standin::ParseScenario(c.scenario);
    ASSERT_TRUE(scenario.ok()) << scenario.error().Message();
    auto services = standin::StandinServices::Start(*scenario, log.Sink());
    ASSERT_TRUE(services.ok()) << services.error().Message();
    {
      // The block destroys the io_context and stream, so the closed connection is fully gone
      // before the next request.
      boost::asio::io_context ioc;
      tcp::resolver resolver(ioc);
      beast::tcp_stream stream(ioc);
      stream.connect(resolver.resolve("127.0.0.1", portOf(**services)));
      sendRequest(stream, c.request);
      // Taken (its reply decided), then given up while the service still thinks.
      ASSERT_TRUE(log.WaitFor(" -> "));
      stream.socket().close();
    }
    ASSERT_TRUE(log.WaitFor("cut off by the client"));
    // The repeated request is expected to get the first scripted reply, not the second, because
    // the cut-off request gave its reply back.
    const std::string reply = exchange(**services, c.request);
    EXPECT_NE(reply.find(c.expect), std::string::npos) << reply;
  }
}

TEST(StandinHesitationTest, AWholeReplyIsNotGivenBack) {
  HesitationLog log;
  // At 100 tokens per second the stream takes some time, so the reader is still connected while
  // the answer arrives.
  auto scenario = standin::ParseScenario("llm_tokens_per_s: 100\nanswer: ✓ Primera.\nanswer: ✓ Segunda.\n");
  ASSERT_TRUE(scenario.ok());
  auto services = standin::StandinServices::Start(*scenario, log.Sink());
  ASSERT_TRUE(services.ok());
  {
    // As the agent reads a stream: up to "[DONE]", then the connection closed without waiting for the
    // chunked body's end.
    boost::asio::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.connect(resolver.resolve("127.0.0.1", portOf(**services)));
    sendRequest(stream, modelRequest("groq"));
    std::string got;
    char buf[4096];
    // Raw bytes are read, including chunk-size lines. The loop ends at "[DONE]" or on any read
    // error. The chunked terminator after "[DONE]" is never awaited.
    while (got.find("[DONE]") == std::string::npos) {
      boost::system::error_code ec;
      const size_t n = stream.socket().read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    EXPECT_NE(got.find("Primera"), std::string::npos);
    stream.socket().close();
  }
  // Because the first reply was read whole, the next request gets the second answer, not the first
  // again.
  EXPECT_NE(exchange(**services, modelRequest("groq")).find("Segunda"), std::string::npos);
  // The lock is taken because the sink may still be writing lines from the services' threads.
  std::lock_guard<std::mutex> lock(log.mu);
  for (const auto& l : log.lines) EXPECT_EQ(l.find("cut off"), std::string::npos) << l;
}

TEST(StandinHesitationTest, AnAnswerThrownAwayWholeIsTheNextTrysToo) {
  auto scenario = standin::ParseScenario("answer: ✓ Primera.\nanswer: ✓ Segunda.\nanswer: ✓ Tercera.\n");
  ASSERT_TRUE(scenario.ok());
  auto services = standin::StandinServices::Start(*scenario, nullptr);
  ASSERT_TRUE(services.ok());
  // Only the messages are compared. The reply is parsed as a non-streamed completion, so a
  // streamed or error reply fails in the parse or in the indexing.
  auto ask = [&](const std::string& messages) {
    HesitationRequest r = modelRequest("groq");
    r.body = R"({"model":"llama-3.3-70b-versatile","messages":)" + messages + "}";
    return nlohmann::json::parse(exchange(**services, r))["choices"][0]["message"]["content"].get<std::string>();
  };
  const std::string sys = R"({"role":"system","content":"s"})";
  struct Case {
    const char* what;
    std::string messages;
    std::string answer;
  } cases[] = {
      {"asked at a pause", "[" + sys + R"(,{"role":"user","content":"¿Cuál es"}])", "✓ Primera."},
      {"the user went on: the same turn", "[" + sys + R"(,{"role":"user","content":"¿Cuál es la capital?"}])",
       "✓ Primera."},
      {"the same request again: a retry", "[" + sys + R"(,{"role":"user","content":"¿Cuál es la capital?"}])",
       "✓ Segunda."},
      {"the next turn", "[" + sys +
           R"(,{"role":"user","content":"¿Cuál es la capital?"},{"role":"assistant","content":"Segunda."},)"
           R"({"role":"user","content":"¿Y de Italia?"}])",
       "✓ Tercera."},
  };
  // Tracing the cases: a user message that extends the previous one is the same turn and gets the
  // same answer. An identical repeat counts as a retry and moves on to the next answer. A request
  // whose history holds an assistant reply is the next turn.
  for (const Case& c : cases) EXPECT_EQ(ask(c.messages), c.answer) << c.what;
}

// Live transcription: a connection hears the parts its audio holds, from the first; the transcript stays
// for the next connection until one has heard it all (the agent sends an utterance it continues after a
// pause from its beginning again).
TEST(StandinHesitationTest, ALiveConnectionHearsThePartsItsAudioHolds) {
  auto scenario = standin::ParseScenario(
      "transcription: deepgram-live\nstt_delay_ms: 0\ntranscript: Quiero saber | el tiempo en Madrid\n"
      "transcript: Gracias\n");
  ASSERT_TRUE(scenario.ok());
  auto services = standin::StandinServices::Start(*scenario, nullptr);
  ASSERT_TRUE(services.ok()) << services.error().Message();
  providers::stt::LiveSTTSettings settings;
  settings.baseURL = (*services)->WsURL();
  settings.sampleRate = kHesitationRate;
  auto stt = providers::stt::NewDeepgramLiveSTT("standin-key", settings);

  // Each case is one connection, after the ones above it: {tone, quiet, tone, ...} in milliseconds.
  struct Case {
    const char* what;
    std::vector<int> audio;
    std::string final;
  } cases[] = {
      {"the first part, then the pause", {500, 400}, "Quiero saber"},
      {"the utterance from its beginning: the whole, taken", {500, 400, 500}, "Quiero saber el tiempo en Madrid"},
      {"the next connection takes the next transcript", {500}, "Gracias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> finals;
    // Only final texts are kept. Interim ones still wake the waiter, which then keeps waiting
    // until a final arrives.
    auto queue = stt->StreamTranscribe(platform::Background(), orchestrator::LanguageSpanish,
                                       [&](const std::string& text, bool isFinal) {
                                         std::lock_guard<std::mutex> lock(mu);
                                         if (isFinal) finals.push_back(text);
                                         cv.notify_all();
                                         return platform::Error();
                                       });
    ASSERT_TRUE(queue.ok()) << queue.error().Message();
    // 100 ms messages, as the agent's periods add up to.
    const audio::Bytes pcm = hesitationPcm(c.audio);
    // 44100 / 10 = 4410 samples, times 2 bytes, makes 8820 bytes, which is 100 ms of mono 16-bit
    // audio. The last message holds whatever is left and may be shorter.
    const size_t chunk = static_cast<size_t>(kHesitationRate) / 10 * 2;
    for (size_t at = 0; at < pcm.size(); at += chunk) {
      const size_t end = std::min(pcm.size(), at + chunk);
      ASSERT_TRUE((*queue)->TrySend(audio::Bytes(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                                 pcm.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    (*queue)->Close();
    std::unique_lock<std::mutex> lock(mu);
    // The wait ends at the first final or after 10 s.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !finals.empty(); }));
    EXPECT_EQ(finals, std::vector<std::string>{c.final});
  }
}

// The pause threshold lies between 100 ms, which is a gap between words, and 300 ms, which is a
// hesitation. The 20 ms tone shows that a stretch also needs some length to count as speech.
TEST(StandinHesitationTest, SpokenPartsCountStretchesApartByAPause) {
  struct Case {
    std::vector<int> audio;
    size_t stretches;
  } cases[] = {
      {{500}, 1},
      {{300, 100, 300}, 1},          // a gap between words, not a pause
      {{300, 300, 300}, 2},          // a hesitation
      {{300, 400, 300, 500, 300}, 3},
      {{20, 500, 300}, 1},           // a click is no speech
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testsupport::VoicedStretchesInUpload(hesitationUpload(c.audio)), c.stretches)
        << ::testing::PrintToString(c.audio);
  }
  // The text is split into parts at '|'. Each part's surrounding spaces are trimmed, and the parts
  // are joined with single spaces.
  EXPECT_EQ(testsupport::JoinSpokenParts(testsupport::SpokenParts(" a b |c| "), 0, 5), "a b c");
}

}  // namespace
