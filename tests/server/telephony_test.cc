// Phone calls through the server: a fake Twilio, written from the Media Streams documentation's example
// messages (tests/server/twilio_fixtures.h), sends the caller's speech as μ-law "media", plays what it is sent
// at real time and answers each "mark" once the audio before it has played, and drops its queue on "clear"
// (answering the marks in it at once), as the documentation says Twilio does.
// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include).
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <deque>

#include "cmd/server/telephony_protocol.h"
#include "pkg/audio/mulaw.h"
#include "pkg/audio/resampler.h"
#include "pkg/providers/tts/service_replies.h"
#include "tests/server/harness.h"
#include "tests/server/twilio_fixtures.h"

namespace servertest {
namespace {

constexpr char kTwilioToken[] = "test-twilio-auth-token";
constexpr char kPublicURL[] = "https://voice.example.org";
constexpr int kLineRate = 8000;

// What the fake provider received, in order.
struct TwilioReceived {
  std::string event;     // "media", "mark", "clear"
  std::string markName;  // "mark"
  size_t samples = 0;    // "media": μ-law bytes
};

class FakeTwilio {
 public:
  // Opens the media stream as Twilio does, signed with `token` (empty: no signature header).
  static std::unique_ptr<FakeTwilio> Dial(uint16_t port, const std::string& token = kTwilioToken) {
    auto f = std::unique_ptr<FakeTwilio>(new FakeTwilio());
    platform::WebSocketHeaders headers;
    if (!token.empty()) {
      headers.push_back({"X-Twilio-Signature", voiceserver::TwilioSignature(
                                                   token, "wss://voice.example.org/telephony/twilio", {})});
    }
    auto conn = f->ws_.Dial(platform::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/telephony/twilio",
                            headers);
    if (!conn.ok()) {
      f->dialError_ = conn.error().Message();
      return f;
    }
    f->conn_ = std::move(conn).value();
    f->reader_ = std::thread([p = f.get()] { p->read(); });
    f->player_ = std::thread([p = f.get()] { p->play(); });
    return f;
  }
  ~FakeTwilio() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (conn_) conn_->Drop();
    if (reader_.joinable()) reader_.join();
    if (player_.joinable()) player_.join();
  }
  bool Connected() const { return conn_ != nullptr; }
  const std::string& DialError() const { return dialError_; }

  platform::Error Send(const std::string& text) {
    std::lock_guard<std::mutex> lock(writeMu_);
    return conn_->WriteText(platform::Background(), text);
  }
  // "connected" and "start" as documented; `firstSpeaker` goes in as a custom parameter.
  void Open(const std::string& firstSpeaker = "user") {
    ASSERT_FALSE(Send(kTwilioConnected));
    auto start = nlohmann::json::parse(kTwilioStart);
    start["start"]["customParameters"]["firstSpeaker"] = firstSpeaker;
    ASSERT_FALSE(Send(start.dump()));
  }
  // The caller's speech (at 8 kHz) as 20 ms "media" messages at real-time pace; stops early on `stop`.
  void Speak(const std::vector<int16_t>& pcm, const std::atomic<bool>* stop = nullptr) {
    auto next = std::chrono::steady_clock::now();
    for (size_t off = 0; off < pcm.size(); off += kLineRate / 50) {
      if (stop != nullptr && stop->load()) return;
      const size_t n = std::min<size_t>(kLineRate / 50, pcm.size() - off);
      nlohmann::json m = nlohmann::json::parse(kTwilioInboundMedia);
      m["sequenceNumber"] = std::to_string(++sequence_);
      m["media"]["chunk"] = std::to_string(sequence_);
      m["media"]["timestamp"] = std::to_string(off / (kLineRate / 1000));
      m["media"]["payload"] = voiceserver::EncodeBase64(audio::MulawEncode(pcm.data() + off, n));
      if (Send(m.dump())) return;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }
  void Silence(int ms, const std::atomic<bool>* stop = nullptr) {
    Speak(std::vector<int16_t>(static_cast<size_t>(kLineRate) * ms / 1000, 0), stop);
  }

  // Waits until `pred` holds over what was received, or the connection closed; whether it holds.
  bool WaitFor(const std::function<bool(const std::vector<TwilioReceived>&)>& pred, platform::Duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(received_) || !closed_.empty(); }) && pred(received_);
  }
  std::string WaitClosed(platform::Duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !closed_.empty(); });
    return closed_;
  }
  std::vector<TwilioReceived> Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // Waits until the agent's audio has all played: every mark received answered, and nothing new received
  // for `quiet` (the audio comes paced, so the player may catch up with it before its end).
  bool WaitPlayedOut(platform::Duration quiet, platform::Duration timeout) {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!closed_.empty()) return false;
      const auto now = std::chrono::steady_clock::now();
      const bool played = answered_.size() >= countMarksLocked();
      if (played && now - lastReceived_ >= quiet) return true;
      if (now >= limit) return false;
      cv_.wait_until(lock, played ? std::min(limit, lastReceived_ + quiet) : limit);
    }
  }
  // Marks answered (played, or dropped by a clear) so far.
  std::vector<std::string> Answered() {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s;
    for (const auto& r : received_) s += r.event + (r.markName.empty() ? "" : ":" + r.markName) + " ";
    return s + "| closed: " + closed_;
  }

 private:
  FakeTwilio() = default;

  // A queued piece of the agent's audio, or a mark after it.
  struct Queued {
    size_t samples = 0;
    std::string mark;
  };

  void read() {
    for (;;) {
      auto m = conn_->Read(platform::Background());
      std::unique_lock<std::mutex> lock(mu_);
      if (!m.ok()) {
        closed_ = m.error().Message();
        cv_.notify_all();
        return;
      }
      auto j = nlohmann::json::parse(m->Text(), nullptr, false);
      TwilioReceived r;
      r.event = j.is_object() ? j.value("event", "?") : "<not JSON>";
      // Every message to Twilio names its stream.
      if (j.is_object() && j.value("streamSid", "") != kTwilioStreamSid) r.event = "<wrong streamSid>";
      if (r.event == "media") {
        auto audio = providers::tts::DecodeBase64(j["media"].value("payload", "!"));
        r.samples = audio ? audio->size() : 0;
        if (!audio) r.event = "<payload not base64>";
        queue_.push_back({r.samples, ""});
      } else if (r.event == "mark") {
        r.markName = j["mark"].value("name", "");
        queue_.push_back({0, r.markName});
      } else if (r.event == "clear") {
        // The queue is emptied and its marks are sent back.
        std::vector<std::string> marks;
        for (const auto& q : queue_) {
          if (!q.mark.empty()) marks.push_back(q.mark);
        }
        queue_.clear();
        lock.unlock();
        for (const auto& name : marks) answerMark(name);
        lock.lock();
      }
      received_.push_back(r);
      lastReceived_ = std::chrono::steady_clock::now();
      cv_.notify_all();
    }
  }

  void answerMark(const std::string& name) {
    nlohmann::json m = nlohmann::json::parse(kTwilioMark);
    m["sequenceNumber"] = std::to_string(++sequence_);
    m["mark"]["name"] = name;
    Send(m.dump());
    std::lock_guard<std::mutex> lock(mu_);
    answered_.push_back(name);
    cv_.notify_all();
  }

  // Plays the queue at real time, 20 ms a step, answering each mark when the audio before it has played.
  void play() {
    std::unique_lock<std::mutex> lock(mu_);
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
      size_t budget = kLineRate / 50;
      std::vector<std::string> marks;
      while (!queue_.empty()) {
        Queued& q = queue_.front();
        if (!q.mark.empty()) {
          marks.push_back(q.mark);
          queue_.pop_front();
          continue;
        }
        if (budget == 0) break;
        const size_t take = std::min(budget, q.samples);
        q.samples -= take;
        budget -= take;
        if (q.samples == 0) queue_.pop_front();
      }
      lock.unlock();
      for (const auto& name : marks) answerMark(name);
      next += 20ms;
      std::this_thread::sleep_until(next);
      lock.lock();
    }
  }

  size_t countMarksLocked() const {
    size_t n = 0;
    for (const auto& r : received_) n += r.event == "mark" ? 1 : 0;
    return n;
  }

  platform::WebSocketClient ws_;
  std::shared_ptr<platform::WebSocketConn> conn_;
  std::string dialError_;
  std::thread reader_, player_;
  std::mutex writeMu_;  // one write at a time: the speaker and the player both send
  std::atomic<int> sequence_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;              // guarded by mu_
  std::vector<TwilioReceived> received_;  // guarded by mu_
  std::vector<std::string> answered_;     // guarded by mu_
  std::string closed_;                    // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  std::chrono::steady_clock::time_point lastReceived_;  // guarded by mu_
};

size_t countEvent(const std::vector<TwilioReceived>& r, const std::string& event) {
  return static_cast<size_t>(std::count_if(r.begin(), r.end(), [&](const TwilioReceived& x) { return x.event == event; }));
}

// The reply a mark's name carries ("reply<k>-<n>").
int markReply(const std::string& name) {
  return name.rfind("reply", 0) == 0 ? std::atoi(name.c_str() + 5) : -1;
}

class TelephonyTest : public ServerFixture {
 protected:
  void StartCalls(const std::string& scenario, const std::function<void(voiceserver::ServerSettings&)>& tune = {}) {
    StartAll(scenario, [&](voiceserver::ServerSettings& s) {
      s.twilioAuthToken = kTwilioToken;
      s.publicURL = kPublicURL;
      s.logSink = [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMu_);
        log_.push_back(line);
        logCv_.notify_all();
      };
      if (tune) tune(s);
    });
  }
  // Waits for a server log line holding `text`.
  bool WaitLog(const std::string& text, platform::Duration timeout) {
    std::unique_lock<std::mutex> lock(logMu_);
    return logCv_.wait_for(lock, timeout, [&] {
      for (const auto& l : log_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string ServerLog() {
    std::lock_guard<std::mutex> lock(logMu_);
    std::string s;
    for (const auto& l : log_) s += l + "\n";
    return s;
  }

  std::mutex logMu_;
  std::condition_variable logCv_;
  std::vector<std::string> log_;  // guarded by logMu_
};

// Greeting, a question in μ-law, the answer as media with marks; every mark comes back once played and the
// turn is counted as answered (its figures need the playback the marks report).
TEST_F(TelephonyTest, WholeCall) {
  StartCalls(R"(
answer: Hello! How can I help you today?
transcript: what time is it
answer: It is ten o'clock.
)");
  auto twilio = FakeTwilio::Dial(Port());
  ASSERT_TRUE(twilio->Connected()) << twilio->DialError();
  twilio->Open("bot");
  // The greeting arrives as media, each piece followed by its mark; the caller waits until it has played
  // (every mark back, nothing new for half a second).
  ASSERT_TRUE(twilio->WaitFor([](const auto& r) { return countEvent(r, "mark") >= 1; }, 20s)) << twilio->Log();
  auto samplesSoFar = [](const std::vector<TwilioReceived>& r) {
    size_t n = 0;
    for (const auto& x : r) n += x.samples;
    return n;
  };
  size_t greeting = 0;
  for (int stable = 0, i = 0; stable < 5 && i < 150; ++i) {
    twilio->Silence(100);
    const auto r = twilio->Received();
    const bool played = twilio->Answered().size() == countEvent(r, "mark");
    stable = played && samplesSoFar(r) == greeting ? stable + 1 : 0;
    greeting = samplesSoFar(r);
  }
  EXPECT_GE(greeting, size_t{kLineRate / 2}) << twilio->Log();
  twilio->Speak(Utterance("what time is it", kLineRate, 300, 0));
  std::atomic<bool> done{false};
  std::thread quiet([&] { twilio->Silence(15000, &done); });
  EXPECT_TRUE(WaitLog("TRANSCRIPT_FINAL", 20s)) << ServerLog();
  EXPECT_TRUE(WaitLog("turn answered", 20s)) << ServerLog();
  // The answer's audio: at least half a second of speech after the greeting's.
  EXPECT_TRUE(twilio->WaitFor([&](const auto& r) { return samplesSoFar(r) >= greeting + kLineRate / 2; }, 20s))
      << twilio->Log();
  // Once played, every mark has come back.
  EXPECT_TRUE(twilio->WaitPlayedOut(500ms, 20s)) << twilio->Log();
  EXPECT_EQ(twilio->Answered().size(), countEvent(twilio->Received(), "mark"));
  for (const auto& r : twilio->Received()) {
    EXPECT_TRUE(r.event == "media" || r.event == "mark") << twilio->Log();
  }
  EXPECT_GE(Series(Metrics(), "voice_turns_total"), 1);
  // The caller hangs up: "stop" ends the call and frees its place.
  ASSERT_FALSE(twilio->Send(kTwilioStop));
  EXPECT_NE(twilio->WaitClosed(10s).find("status 1000: call ended"), std::string::npos);
  done = true;
  quiet.join();
  EXPECT_TRUE(server->WaitOpenAtMost(0, 10s));
}

// A long answer to "tell me a story", and what the caller says over it once its first marks are back.
std::string storyScenario(const std::string& overIt) {
  return "tts_speed: 0\ntranscript: tell me a story\n"
         "answer: Once upon a time there was a small robot who lived in a quiet town and loved to count the stars "
         "every night of the year, one by one, until the sun came up again.\n" +
         overIt;
}

// The caller asks for the story, waits in silence until it plays, then says `text` over it; `done` ends the
// wait early.
std::thread speakOverTheStory(FakeTwilio& twilio, const std::string& text, int tailMs, std::atomic<bool>& done) {
  return std::thread([&twilio, text, tailMs, &done] {
    twilio.Speak(Utterance("tell me a story", kLineRate, 300, 0));
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (twilio.Answered().size() < 3 && !done && std::chrono::steady_clock::now() < limit) twilio.Silence(100);
    twilio.Speak(Utterance(text, kLineRate, 300, tailMs), &done);
  });
}

// The reply whose audio the first "clear" cut: that of the last mark before it.
int replyBeforeTheClear(const std::vector<TwilioReceived>& received) {
  int reply = -1;
  for (const auto& r : received) {
    if (r.event == "clear") break;
    if (r.event == "mark") reply = markReply(r.markName);
  }
  return reply;
}

// The caller speaks over a long answer: "clear" goes out, and no audio of the old answer after it (each
// media message is followed by its mark, which names the reply it belongs to).
TEST_F(TelephonyTest, BargeInClearsTheProvidersQueue) {
  StartCalls(storyScenario("transcript: stop please\nanswer: Okay.\n"));
  auto twilio = FakeTwilio::Dial(Port());
  ASSERT_TRUE(twilio->Connected()) << twilio->DialError();
  twilio->Open("user");
  std::atomic<bool> done{false};
  std::thread caller = speakOverTheStory(*twilio, "stop please", 6000, done);
  ASSERT_TRUE(twilio->WaitFor([](const auto& r) { return countEvent(r, "clear") >= 1; }, 40s)) << twilio->Log();
  const int oldReply = replyBeforeTheClear(twilio->Received());
  ASSERT_GE(oldReply, 1) << twilio->Log();
  // The answer to the interruption arrives...
  EXPECT_TRUE(twilio->WaitFor(
      [&](const auto& r) {
        for (const auto& x : r) {
          if (x.event == "mark" && markReply(x.markName) > oldReply) return true;
        }
        return false;
      },
      30s))
      << twilio->Log() << ServerLog();
  // ...and nothing of the old one came after the clear.
  bool afterClear = false;
  for (const auto& r : twilio->Received()) {
    afterClear = afterClear || r.event == "clear";
    if (afterClear && r.event == "mark") {
      EXPECT_GT(markReply(r.markName), oldReply) << twilio->Log();
    }
  }
  done = true;
  caller.join();
}

// A "thanks" over the answer: the provider's queue is cleared as soon as the caller is heard, and once the
// stream has judged it noise the rest of the same reply is sent again; nothing is interrupted.
TEST_F(TelephonyTest, ACoughOverTheAnswerHoldsItAndTheAgentGoesOn) {
  StartCalls(storyScenario("transcript: thanks\n"));
  auto twilio = FakeTwilio::Dial(Port());
  ASSERT_TRUE(twilio->Connected()) << twilio->DialError();
  twilio->Open("user");
  std::atomic<bool> done{false};
  std::thread caller = speakOverTheStory(*twilio, "thanks", 4000, done);
  ASSERT_TRUE(twilio->WaitFor([](const auto& r) { return countEvent(r, "clear") >= 1; }, 40s)) << twilio->Log();
  const int heldReply = replyBeforeTheClear(twilio->Received());
  ASSERT_GE(heldReply, 1) << twilio->Log();
  // The same reply goes on after the clear...
  EXPECT_TRUE(twilio->WaitFor(
      [&](const auto& r) {
        bool afterClear = false;
        for (const auto& x : r) {
          afterClear = afterClear || x.event == "clear";
          if (afterClear && x.event == "mark" && markReply(x.markName) == heldReply) return true;
        }
        return false;
      },
      30s))
      << twilio->Log() << ServerLog();
  EXPECT_TRUE(WaitLog("BOT_RESUMED", 10s)) << ServerLog();
  done = true;
  caller.join();
  // ...and was never cut.
  EXPECT_EQ(ServerLog().find("INTERRUPTED"), std::string::npos) << ServerLog();
}

// A key pressed is the stream's DTMF event, not a turn; "stop" while the answer plays ends the call at once.
TEST_F(TelephonyTest, DtmfAndStopMidAnswer) {
  StartCalls(R"(
tts_speed: 0
answer: Once upon a time there was a small robot who lived in a quiet town and loved to count the stars every night of the year.
)");
  auto twilio = FakeTwilio::Dial(Port());
  ASSERT_TRUE(twilio->Connected()) << twilio->DialError();
  twilio->Open("bot");
  ASSERT_FALSE(twilio->Send(kTwilioDtmf));
  EXPECT_TRUE(WaitLog("DTMF 1", 10s)) << ServerLog();
  ASSERT_TRUE(twilio->WaitFor([](const auto& r) { return countEvent(r, "media") >= 5; }, 20s)) << twilio->Log();
  EXPECT_EQ(Series(Metrics(), "voice_turns_total"), 0);
  ASSERT_FALSE(twilio->Send(kTwilioStop));
  EXPECT_NE(twilio->WaitClosed(10s).find("status 1000: call ended"), std::string::npos) << twilio->Log();
  EXPECT_TRUE(server->WaitOpenAtMost(0, 10s));
}

// Requests without Twilio's signature are refused before anything opens; without the auth token the
// endpoints do not exist.
TEST_F(TelephonyTest, SignatureGuardsTheWebhookAndTheStream) {
  StartCalls("");
  auto unsigned_ = FakeTwilio::Dial(Port(), "");
  EXPECT_FALSE(unsigned_->Connected());
  EXPECT_NE(unsigned_->DialError().find("403"), std::string::npos) << unsigned_->DialError();
  auto wrong = FakeTwilio::Dial(Port(), "another-token");
  EXPECT_FALSE(wrong->Connected());
  EXPECT_EQ(Series(Metrics(), "voice_conversations_refused_total{reason=\"signature\"}"), 2);

  const std::string body = "CallSid=CA1&From=%2B14155550100";
  const platform::QueryValues params = {{"CallSid", {"CA1"}}, {"From", {"+14155550100"}}};
  auto post = [&](const std::string& signature) {
    return RawStatus(Port(), "POST /telephony/twilio/voice HTTP/1.1\r\nHost: voice.example.org\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nX-Twilio-Signature: " +
                                 signature + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body);
  };
  EXPECT_EQ(post(voiceserver::TwilioSignature(kTwilioToken, std::string(kPublicURL) + "/telephony/twilio/voice", params)),
            200);
  EXPECT_EQ(post(voiceserver::TwilioSignature("another-token", std::string(kPublicURL) + "/telephony/twilio/voice", params)),
            403);
  EXPECT_EQ(Get(Port(), "/telephony/twilio").status, 426);
  EXPECT_EQ(server->Open(), 0u);
}

TEST_F(TelephonyTest, EndpointsAreOffWithoutTheAuthToken) {
  StartAll("");
  EXPECT_EQ(Get(Port(), "/telephony/twilio", {}, true).status, 404);
  EXPECT_EQ(RawStatus(Port(), "POST /telephony/twilio/voice HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n"),
            404);
}

// Whatever breaks the protocol closes the stream with the reason; the server goes on.
TEST_F(TelephonyTest, MalformedAndOversizedMessagesCloseWithAReason) {
  StartCalls("", [](voiceserver::ServerSettings& s) { s.maxMessageBytes = 16 * 1024; });
  const struct {
    std::vector<std::string> messages;
    std::string closed;  // part of the close reason
  } table[] = {
      {{"not json"}, "status 1008: malformed message: not JSON"},
      {{kTwilioStart}, "status 1008: the stream must open with \"connected\""},
      {{kTwilioConnected, R"({"event":"start","start":{"streamSid":"MZ1","mediaFormat":{"encoding":"audio/x-l16","sampleRate":16000,"channels":1}}})"},
       "status 1008: unsupported media format"},
      {{kTwilioConnected, kTwilioStart, R"({"event":"media","streamSid":"MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX","media":{"payload":"%%"}})"},
       "status 1008: malformed \"media\" message"},
      {{kTwilioConnected, kTwilioStart, R"({"event":"media","streamSid":"MZ-other","media":{"payload":""}})"},
       "status 1008: a message for another stream"},
      {{kTwilioConnected, kTwilioStart, kTwilioStart}, "status 1008: \"start\" may come only once"},
      {{kTwilioConnected, kTwilioStart, R"({"event":"dtmf","streamSid":"MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX","dtmf":{"digit":"Z"}})"},
       "status 1008: malformed \"dtmf\" message"},
      {{kTwilioConnected, std::string(20 * 1024, ' ')}, "status 1009"},
  };
  for (const auto& row : table) {
    auto twilio = FakeTwilio::Dial(Port());
    ASSERT_TRUE(twilio->Connected()) << twilio->DialError();
    for (const auto& m : row.messages) twilio->Send(m);
    const std::string closed = twilio->WaitClosed(10s);
    // Over the size limit the server closes at once while the rest of the message may still be on its way:
    // the fake's answer to the close frame can then meet a closed socket (the error count below says the
    // message was refused).
    const bool tooBig = row.closed == "status 1009" && (closed.find("Broken pipe") != std::string::npos ||
                                                        closed.find("not connected") != std::string::npos ||
                                                        closed.find("reset by peer") != std::string::npos);
    EXPECT_TRUE(closed.find(row.closed) != std::string::npos || tooBig) << row.closed << " / " << closed;
  }
  // Caller audio faster than real time: a minute of it in a burst.
  auto fast = FakeTwilio::Dial(Port());
  ASSERT_TRUE(fast->Connected());
  fast->Send(kTwilioConnected);
  fast->Send(kTwilioStart);
  const std::string frame = voiceserver::EncodeBase64(std::string(160, '\xff'));
  for (int i = 0; i < 3000; ++i) {
    if (fast->Send(R"({"event":"media","streamSid":"MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX","media":{"track":"inbound","payload":")" +
                   frame + "\"}}")) {
      break;
    }
  }
  EXPECT_NE(fast->WaitClosed(10s).find("status 1008: audio arrives faster than real time"), std::string::npos);
  EXPECT_EQ(Series(Metrics(), "voice_errors_total{stage=\"protocol\"}"), std::size(table) + 1);
  EXPECT_TRUE(server->WaitOpenAtMost(0, 15s));
  EXPECT_EQ(Get(Port(), "/healthz").status, 200);
}

}  // namespace
}  // namespace servertest
