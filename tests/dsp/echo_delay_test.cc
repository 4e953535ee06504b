// The echo check at the echo path's delay, on espeak-ng speech through simulated rooms: the agent's voice
// ("es") played, its echo captured, another voice ("es-419+f3") alone and over the echo.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkg/audio/room.h"
#include "pkg/audio/wav.h"
#include "pkg/orchestrator/echo_delay_tracker.h"
#include "pkg/orchestrator/echo_suppression.h"
#include "tests/support/recorded_speech.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 44100;
constexpr size_t kPeriod = 441;       // 10 ms: the device's period and the stream's chunk
constexpr size_t kLookBack = 8820;    // 0.2 s: what the stream checks before each chunk
constexpr int64_t kExtraDelay = 17;   // samples on top of the room's whole milliseconds: off any lag grid

// `text` spoken by espeak-ng in `voice`, at 44.1 kHz (sox's resampler). Made once per voice and text.
const std::vector<int16_t>& Speak(const std::string& voice, const std::string& text) {
  static std::mutex mu;
  static std::map<std::string, std::vector<int16_t>> cache;
  std::lock_guard<std::mutex> lock(mu);
  const std::string key = voice + "|" + text;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  char raw[] = "/tmp/echo_delay_rawXXXXXX";
  char out[] = "/tmp/echo_delay_outXXXXXX";
  const int fdRaw = mkstemp(raw), fdOut = mkstemp(out);
  if (fdRaw >= 0) close(fdRaw);
  if (fdOut >= 0) close(fdOut);
  const std::string cmd = "espeak-ng -v " + voice + " -w " + raw + " '" + text + "' >/dev/null 2>&1 && sox " +
                          raw + " -t wav -r 44100 -b 16 -c 1 " + out + " >/dev/null 2>&1";
  std::vector<int16_t>& samples = cache[key];
  if (std::system(cmd.c_str()) == 0) {
    if (auto wav = audio::ReadWavFile(out); wav.ok() && wav->SampleRate == kRate) {
      samples.resize(wav->PCM.size() / 2);
      for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(wav->PCM[2 * i] | wav->PCM[2 * i + 1] << 8));
      }
    }
  }
  unlink(raw);
  unlink(out);
  if (samples.empty()) ADD_FAILURE() << "espeak-ng or sox failed: " << cmd;
  return samples;
}

const std::vector<int16_t>& AgentSpeech() {
  return Speak("es",
               "Hola, soy tu asistente. Puedo ayudarte a reservar una mesa, consultar el tiempo o buscar una "
               "receta. Hoy hace sol en Madrid, con veinte grados por la tarde y algo de viento al anochecer. "
               "Si quieres, te leo las noticias más importantes del día o te recuerdo tus citas de mañana.");
}

const std::vector<int16_t>& OtherVoice() {
  return Speak("es-419+f3",
               "Perdona, espera un momento. Quería preguntarte otra cosa: ¿a qué hora abre la farmacia del "
               "barrio el domingo? Y también necesito saber si mañana va a llover.");
}

Bytes ToBytes(const int16_t* s, size_t n) {
  Bytes b(2 * n);
  for (size_t i = 0; i < n; ++i) {
    b[2 * i] = static_cast<uint8_t>(s[i] & 0xff);
    b[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) >> 8);
  }
  return b;
}

double Rms(const std::vector<int16_t>& s, size_t from, size_t n) {
  double e = 0;
  for (size_t i = from; i < from + n && i < s.size(); ++i) e += static_cast<double>(s[i]) * s[i];
  return std::sqrt(e / static_cast<double>(n)) / 32768;
}

// One session as the device and the stream see it: what was played, and what was captured (the room's
// echo of it, the other voice or both), period by period, the capture running kExtraDelay samples behind.
struct Session {
  std::vector<int16_t> played;
  std::vector<int16_t> echo;   // the echo alone, as captured
  std::vector<int16_t> voice;  // the other voice alone, as captured
  std::vector<int16_t> captured;
  int64_t trueDelay = 0;            // at the start
  std::vector<double> delayAt;      // in each period: the room's clocks may drift apart
};

enum class Content { kEchoAlone, kVoiceAlone, kVoiceOverEcho };

constexpr size_t kWarmUp = 3 * kRate / 2;  // echo alone before the content under test: the delay is learnt

// warmUp false: no echo at all in the voice-alone capture, as behind a canceller that takes all of it out.
// `agentVoice` and `otherVoice` replace the espeak-ng voices when given.
Session MakeSession(const audio::RoomOptions& room, Content content, bool warmUp = true,
                    const std::vector<int16_t>* agentVoice = nullptr, const std::vector<int16_t>* otherVoice = nullptr) {
  Session s;
  const std::vector<int16_t>& agent = agentVoice ? *agentVoice : AgentSpeech();
  s.played.assign(kRate / 5, 0);
  s.played.insert(s.played.end(), agent.begin(), agent.end());
  s.played.resize((s.played.size() + kRate) / kPeriod * kPeriod, 0);
  audio::Room r(room);
  std::vector<int16_t> mic(s.played.size(), 0);
  s.trueDelay = static_cast<int64_t>(std::llround(r.DirectDelaySamples())) + kExtraDelay;
  for (size_t off = 0; off + kPeriod <= s.played.size(); off += kPeriod) {
    s.delayAt.push_back(r.DirectDelaySamples() + kExtraDelay);
    r.MixInto(mic.data() + off, kPeriod);
    r.Played(s.played.data() + off, kPeriod);
  }
  s.echo.assign(kExtraDelay, 0);
  s.echo.insert(s.echo.end(), mic.begin(), mic.end() - kExtraDelay);
  s.voice.assign(s.played.size(), 0);
  const std::vector<int16_t>& other = otherVoice ? *otherVoice : OtherVoice();
  for (size_t i = 0; i < other.size() && kWarmUp + i < s.voice.size(); ++i) s.voice[kWarmUp + i] = other[i];
  s.captured.resize(s.played.size());
  for (size_t i = 0; i < s.captured.size(); ++i) {
    const bool withEcho = content != Content::kVoiceAlone || (warmUp && i < kWarmUp);
    const int v = (withEcho ? s.echo[i] : 0) + (content != Content::kEchoAlone ? s.voice[i] : 0);
    s.captured[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
  }
  return s;
}

// Feeds a suppressor as the stream does: each period the played audio is recorded (unless the host drops
// it), then the look-back and the chunk captured in that period are checked at their place in the count of
// captured samples.
class Rig {
 public:
  explicit Rig(double threshold = 0.35) : es(kRate, kRate, threshold, clock) {}

  bool Period(const Session& s, size_t p, bool recordPlayed = true) {
    clock->Advance(10ms);
    if (recordPlayed) es.RecordPlayedAudio(ToBytes(s.played.data() + p * kPeriod, kPeriod));
    const size_t end = (p + 1) * kPeriod;
    const size_t begin = end > kLookBack + kPeriod ? end - kLookBack - kPeriod : 0;
    input = ToBytes(s.captured.data() + begin, end - begin);
    return es.IsEchoAt(input, static_cast<int64_t>(end));
  }
  size_t Periods(const Session& s) const { return s.played.size() / kPeriod; }

  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  EchoSuppressor es;
  Bytes input;  // the last one checked
};

// Periods after the warm-up where the content under test is really there: the echo's direct path brings
// the agent's voice (echo alone), the other voice speaks (voice alone), both (voice over echo).
std::vector<size_t> Eligible(const Session& s, Content content) {
  std::vector<size_t> out;
  for (size_t p = kWarmUp / kPeriod + 30; (p + 1) * kPeriod <= s.played.size(); ++p) {
    const size_t end = (p + 1) * kPeriod;
    const bool echo = Rms(s.played, end - static_cast<size_t>(s.trueDelay) - kPeriod, kPeriod) > 0.01;
    const bool voice = Rms(s.voice, p * kPeriod, kPeriod) > 0.01;
    if ((content == Content::kEchoAlone && echo) || (content == Content::kVoiceAlone && voice) ||
        (content == Content::kVoiceOverEcho && echo && voice)) {
      out.push_back(p);
    }
  }
  return out;
}

audio::RoomOptions RoomWith(double gain, int rt60Ms, double distortion = 0) {
  audio::RoomOptions o;
  o.echoGain = gain;
  o.echoDelayMs = 30;
  o.rt60Ms = rt60Ms;
  o.distortion = distortion;
  o.noiseDbfs = -60;
  return o;
}

// The side-by-side measurement of the whole-ring search's faults, before and after: that search (IsEcho)
// and the check at the learnt delay (IsEchoAt), on the same inputs in the same run. The agent speaks for
// 1.5 s with only its echo captured (the delay is learnt there), then the content under test. Counts at 40
// random positions, as first measured, and the rate over every position, which the assertions hold to
// bounds: echo taken for echo at least 98 %, the other voice at most 2 %. Over an echo within about 10 dB of
// it (gains 0.3 and up here) the voice's chunks are often mostly echo: those rows are measured, not bounded,
// since without a canceller ahead of the stream no correlation can tell them from echo.
TEST(EchoDelayTest, SideBySideThroughRooms) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "one thread and a dozen rooms: minutes under ThreadSanitizer, which the race test covers";
#endif
  struct Path {
    const char* name;
    audio::RoomOptions room;
    bool voiceOverEchoHolds;  // the voice about 14 dB above the echo: the check alone keeps it
  };
  const Path paths[] = {
      {"direct, gain 0.6", RoomWith(0.6, 0), false},
      {"RT60 300 ms, gain 0.6", RoomWith(0.6, 300), false},
      {"RT60 600 ms, gain 0.3", RoomWith(0.3, 600), false},
      {"RT60 600 ms, gain 1.0, clipping", RoomWith(1.0, 600, 0.8), false},
      {"RT60 300 ms, gain 0.2", RoomWith(0.2, 300), true},
  };
  struct Row {
    size_t path;
    Content content;
  } rows[] = {
      {0, Content::kEchoAlone},     {0, Content::kVoiceAlone},    {0, Content::kVoiceOverEcho},
      {1, Content::kEchoAlone},     {1, Content::kVoiceOverEcho}, {2, Content::kEchoAlone},
      {2, Content::kVoiceOverEcho}, {3, Content::kEchoAlone},     {3, Content::kVoiceAlone},
      {3, Content::kVoiceOverEcho}, {4, Content::kEchoAlone},     {4, Content::kVoiceOverEcho},
  };
  const char* contents[] = {"echo alone", "voice alone", "voice over echo"};
  std::printf("%-32s %-16s %10s %10s %14s  %s\n", "echo path (delay 30 ms + 17)", "captured", "before", "after",
              "after, all", "delay learnt");
  for (const Row& row : rows) {
    const Path& path = paths[row.path];
    SCOPED_TRACE(std::string(path.name) + ", " + contents[static_cast<int>(row.content)]);
    const Session s = MakeSession(path.room, row.content);
    const std::vector<size_t> eligible = Eligible(s, row.content);
    ASSERT_GE(eligible.size(), 200u);
    std::vector<size_t> sample = eligible;
    std::shuffle(sample.begin(), sample.end(), std::mt19937(7));
    sample.resize(40);
    std::sort(sample.begin(), sample.end());

    Rig rig;
    int before = 0, after = 0, afterAll = 0;
    size_t nextAll = 0, nextSample = 0;
    for (size_t p = 0; p < rig.Periods(s); ++p) {
      const bool echo = rig.Period(s, p);
      if (nextAll < eligible.size() && eligible[nextAll] == p) {
        afterAll += echo;
        ++nextAll;
      }
      if (nextSample < sample.size() && sample[nextSample] == p) {
        before += rig.es.IsEcho(rig.input);
        after += echo;
        ++nextSample;
      }
    }
    const std::optional<int64_t> learnt = rig.es.EchoDelaySamples();
    std::printf("%-32s %-16s %7d/40 %7d/40 %8d/%-5zu  %lld (true %lld)\n", path.name,
                contents[static_cast<int>(row.content)], before, after, afterAll, eligible.size(),
                static_cast<long long>(learnt.value_or(-1)), static_cast<long long>(s.trueDelay));
    ASSERT_TRUE(learnt.has_value());
    EXPECT_NEAR(*learnt, s.trueDelay, 2);
    const double rate = static_cast<double>(afterAll) / static_cast<double>(eligible.size());
    switch (row.content) {
      case Content::kEchoAlone: EXPECT_GE(rate, 0.98); break;
      case Content::kVoiceAlone: EXPECT_LE(rate, 0.02); break;
      case Content::kVoiceOverEcho:
        if (path.voiceOverEchoHolds) {
          EXPECT_LE(rate, 0.02);
        }
        break;
    }
  }
}

// RMS over the periods louder than 0.01: the level of the speech itself, pauses left out.
double SpeechLevel(const std::vector<int16_t>& s) {
  double e = 0;
  size_t n = 0;
  for (size_t off = 0; off + kPeriod <= s.size(); off += kPeriod) {
    const double r = Rms(s, off, kPeriod);
    if (r > 0.01) {
      e += r * r;
      ++n;
    }
  }
  return n ? std::sqrt(e / static_cast<double>(n)) : 0;
}

// `clip` at the speech level of `like`, said again and again 200 ms apart until at least `seconds` long.
std::vector<int16_t> RepeatedFor(const std::vector<int16_t>& clip, double seconds, const std::vector<int16_t>& like) {
  const double gain = SpeechLevel(like) / std::max(SpeechLevel(clip), 1e-9);
  std::vector<int16_t> out;
  while (!clip.empty() && static_cast<double>(out.size()) < seconds * kRate) {
    for (int16_t v : clip) out.push_back(static_cast<int16_t>(std::clamp(std::lround(v * gain), -32768L, 32767L)));
    out.resize(out.size() + kRate / 5, 0);
  }
  return out;
}

// Recorded people in place of espeak-ng (their breath, soft onsets and uneven level), each brought to the
// espeak-ng user's speech level: each clip once as the agent's own voice coming back through a reverberant
// room (echo), and once as the user, alone after the delay was learnt from the agent's espeak-ng echo (not
// echo), and over that echo some 14 dB down. Measured: the echo taken for echo in 97.8 % (a man's short
// clip, codec2's big_dog) to 100 % of its periods; the user alone never above 2 %; over the echo, 0 to 12.6 %
// (a man's voice, with deep dips between syllables where the echo fills the check's 0.2 s), where espeak-ng's
// steadier voice stays within 2 % (SideBySideThroughRooms). Without a canceller ahead of the stream, such
// periods hide the user's speech from the detector; behind one the echo is gone and they do not occur.
TEST(EchoDelayTest, RecordedVoices) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a dozen sessions in one thread: minutes under ThreadSanitizer, which the race test covers";
#endif
  for (const testaudio::RecordedClip& clip : testaudio::RecordedClips()) {
    SCOPED_TRACE(std::string(clip.name) + " (" + clip.speaker + ")");
    auto pcm = testaudio::RecordedSpeech(clip, kRate);
    ASSERT_TRUE(pcm.ok()) << pcm.error().Message();
    const std::vector<int16_t> voice = RepeatedFor(*pcm, 4, OtherVoice());
    struct Case {
      const char* what;
      Content content;
      const std::vector<int16_t>* agent;
      const std::vector<int16_t>* other;
      double gain;
      double minRate, maxRate;  // of the eligible periods judged echo
    } cases[] = {
        {"as the agent, its echo", Content::kEchoAlone, &voice, nullptr, 0.6, 0.97, 1.0},
        {"as the user, alone", Content::kVoiceAlone, nullptr, &voice, 0.6, 0.0, 0.02},
        {"as the user, over the echo 14 dB down", Content::kVoiceOverEcho, nullptr, &voice, 0.2, 0.0, 0.15},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Session s = MakeSession(RoomWith(c.gain, 300), c.content, true, c.agent, c.other);
      const std::vector<size_t> eligible = Eligible(s, c.content);
      ASSERT_GE(eligible.size(), 30u);
      Rig rig;
      size_t next = 0;
      int echo = 0;
      for (size_t p = 0; p < rig.Periods(s); ++p) {
        const bool isEcho = rig.Period(s, p);
        if (next < eligible.size() && eligible[next] == p) {
          echo += isEcho;
          ++next;
        }
      }
      const double rate = static_cast<double>(echo) / static_cast<double>(eligible.size());
      EXPECT_GE(rate, c.minRate) << echo << " of " << eligible.size();
      EXPECT_LE(rate, c.maxRate) << echo << " of " << eligible.size();
    }
  }
}

// Behind a canceller that takes the echo out before the stream, the check never sees a match to learn
// from: only the host's delay keeps the user's voice from the whole-ring search.
TEST(EchoDelayTest, HintedDelayNeedsNoEcho) {
  const Session s = MakeSession(RoomWith(0.6, 300), Content::kVoiceAlone, /*warmUp=*/false);
  std::vector<size_t> voice = Eligible(s, Content::kVoiceAlone);
  Rig rig;
  rig.es.SetEchoDelayHint(30ms);
  int judged = 0, before = 0;
  size_t next = 0;
  for (size_t p = 0; p < rig.Periods(s); ++p) {
    const bool echo = rig.Period(s, p);
    if (next < voice.size() && voice[next] == p) {
      judged += echo;
      before += p % 20 == 0 && rig.es.IsEcho(rig.input);
      ++next;
    }
  }
  EXPECT_EQ(rig.es.EchoDelaySamples(), 1323) << "nothing to confirm it with, nothing to move it";
  std::printf("voice alone, no echo: judged echo %d/%zu with the host's delay; the whole-ring search: %d of every "
              "20th\n",
              judged, voice.size(), before);
  EXPECT_LE(judged, static_cast<int>(voice.size() / 50));
}

TEST(EchoDelayTest, HintUnits) {
  auto clock = std::make_shared<platform::FakeClock>();
  EchoSuppressor es(16000, 16000, 0.35, clock);
  EXPECT_EQ(es.EchoDelaySamples(), std::nullopt);
  es.SetEchoDelayHint(30ms);
  EXPECT_EQ(es.EchoDelaySamples(), 480) << "samples at the playback rate";
  es.SetEchoDelayHint(35ms);
  EXPECT_EQ(es.EchoDelaySamples(), 480) << "within the window: the delay followed stays";
  es.SetEchoDelayHintSamples(-2000);
  EXPECT_EQ(es.EchoDelaySamples(), -2000);
}

// The host's two counts move apart: periods of played audio never recorded (a full queue), or the device's
// clocks drifting. The check follows a small move at once, relearns a large one within a second, and keeps
// taking the echo for echo after that.
TEST(EchoDelayTest, FollowsTheDelayWhenTheCountsMoveApart) {
  struct Case {
    const char* name;
    double driftPpm;
    size_t dropped;  // played periods never recorded, 6 s in
    size_t withinPeriods;  // the new delay is followed this soon
  } cases[] = {
      {"one period dropped", 0, 1, 20},
      {"ten periods dropped", 0, 10, 150},
      {"clocks 500 ppm apart", 500, 0, 0},
  };
  constexpr size_t kDropAt = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio::RoomOptions room = RoomWith(0.6, 300);
    room.driftPpm = c.driftPpm;
    const Session s = MakeSession(room, Content::kEchoAlone);
    const int64_t shift = static_cast<int64_t>(c.dropped * kPeriod);
    Rig rig;
    std::optional<size_t> followedAt;
    int echo = 0, positions = 0;
    size_t lastSpoken = 0;
    for (size_t p = 0; p < rig.Periods(s) && positions < 300; ++p) {
      const bool dropped = p >= kDropAt && p < kDropAt + c.dropped;
      const bool judged = rig.Period(s, p, !dropped);
      const auto d = rig.es.EchoDelaySamples();
      if (p >= kDropAt && !followedAt && d && std::llabs(*d - (s.trueDelay + shift)) <= 3) followedAt = p;
      // The played counterpart has sound, and the delay has had time to be followed.
      const size_t end = (p + 1) * kPeriod;
      if (p >= kDropAt + c.withinPeriods + 30 &&
          Rms(s.played, end - static_cast<size_t>(s.trueDelay) - kPeriod, kPeriod) > 0.01) {
        echo += judged;
        ++positions;
        lastSpoken = p;
      }
    }
    if (c.dropped > 0) {
      ASSERT_TRUE(followedAt.has_value());
      EXPECT_LE(*followedAt - kDropAt, c.withinPeriods);
    } else {
      // The drift moves the direct path by over 100 samples by then: the delay is where the last echo put it.
      const auto d = rig.es.EchoDelaySamples();
      ASSERT_TRUE(d.has_value());
      EXPECT_GT(s.delayAt.front() - s.delayAt[lastSpoken], 100);
      EXPECT_NEAR(static_cast<double>(*d), s.delayAt[lastSpoken], 3);
    }
    ASSERT_EQ(positions, 300);
    EXPECT_GE(echo, positions * 98 / 100);
  }
}

// A tone matches itself every period: it must teach no delay.
TEST(EchoDelayTest, PeriodicSoundTeachesNothing) {
  Session s;
  s.played.resize(2 * kRate);
  for (size_t i = 0; i < s.played.size(); ++i) {
    s.played[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * 3.14159265358979 * 300 * i / kRate)));
  }
  s.captured.assign(1340, 0);
  for (size_t i = 0; s.captured.size() < s.played.size(); ++i) s.captured.push_back(s.played[i] / 2);
  Rig rig;
  for (size_t p = 0; p < rig.Periods(s); ++p) rig.Period(s, p);
  EXPECT_EQ(rig.es.EchoDelaySamples(), std::nullopt);
}

// Where the input sits decides, not only what it holds: a true copy of played audio is echo only at the
// delay's place in the count. Each case is the next check of a stream that has learnt the delay.
TEST(EchoDelayTest, OnlyTheDelaysPlaceCounts) {
  const Session s = MakeSession(RoomWith(0.6, 0), Content::kEchoAlone);
  // A period with the agent's voice in the echo, once the delay is learnt.
  size_t p = 100;
  while (Rms(s.played, (p + 1) * kPeriod - static_cast<size_t>(s.trueDelay) - kPeriod, kPeriod) < 0.05) ++p;
  const auto end = static_cast<int64_t>((p + 1) * kPeriod);
  const Bytes echo = ToBytes(s.captured.data() + end - kLookBack - kPeriod, kLookBack + kPeriod);
  struct Case {
    const char* name;
    int64_t claimedEnd;
    bool want;
  } cases[] = {
      {"at its place", end, true},
      {"5 ms off: within the window", end + 220, true},
      {"50 ms later", end + 2205, false},
      {"50 ms earlier", end - 2205, false},
      {"not played yet", end + kRate / 4, false},
      {"before anything was played", end - 3 * kRate, false},
  };
  auto learnt = [&](Rig& rig) {
    for (size_t q = 0; q < p; ++q) rig.Period(s, q);
    rig.es.RecordPlayedAudio(ToBytes(s.played.data() + p * kPeriod, kPeriod));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    learnt(rig);
    ASSERT_EQ(rig.es.EchoDelaySamples(), s.trueDelay);
    EXPECT_EQ(rig.es.IsEchoAt(echo, c.claimedEnd), c.want);
  }
  Rig rig;
  learnt(rig);
  rig.es.ClearEchoBuffer();
  EXPECT_FALSE(rig.es.IsEchoAt(echo, end)) << "its played counterpart is gone";
  EXPECT_EQ(rig.es.EchoDelaySamples(), s.trueDelay) << "the room's delay stays";
  rig.es.SetInputSampleRate(16000);
  EXPECT_EQ(rig.es.EchoDelaySamples(), std::nullopt) << "the counts no longer measure the same time";
}

// A finished utterance: the other voice, then the agent's echo alone. At the delay every echo frame is
// silenced and no frame of the voice; the whole-ring rule (every 128th lag) misses frames off its grid.
TEST(EchoDelayTest, PostProcessAtSilencesTheEchoFrames) {
  const Session s = MakeSession(RoomWith(0.6, 0), Content::kVoiceAlone);
  // 1 s of the other voice alone, then 1 s of echo alone (from the warm-up, agent speaking).
  const size_t voiceFrom = kWarmUp + kRate / 2, echoFrom = kRate;
  std::vector<int16_t> utterance(s.voice.begin() + voiceFrom, s.voice.begin() + voiceFrom + kRate);
  utterance.insert(utterance.end(), s.echo.begin() + echoFrom, s.echo.begin() + echoFrom + kRate);
  // As the stream would hold it: the ring has the played audio up to the utterance's end, which is captured
  // sample echoFrom + kRate.
  const int64_t end = static_cast<int64_t>(echoFrom + kRate);
  Rig rig;
  for (size_t q = 0; q * kPeriod < echoFrom + kRate; ++q) {
    rig.es.RecordPlayedAudio(ToBytes(s.played.data() + q * kPeriod, kPeriod));
  }
  rig.es.SetEchoDelayHintSamples(s.trueDelay);
  const Bytes input = ToBytes(utterance.data(), utterance.size());
  auto silenced = [&](const Bytes& out, size_t from, size_t to, size_t* loud) {
    size_t frames = 0;
    *loud = 0;
    for (size_t f = from; f + 882 <= to; f += 882) {
      if (Rms(utterance, f, 882) < 0.01) continue;
      ++*loud;
      bool zero = true;
      for (size_t i = f; i < f + 882; ++i) zero = zero && out[2 * i] == 0 && out[2 * i + 1] == 0;
      frames += zero;
    }
    return frames;
  };
  size_t voiceFrames, echoFrames;
  const Bytes at = rig.es.PostProcessAt(input, end);
  const Bytes grid = rig.es.PostProcess(input);
  const size_t voiceAt = silenced(at, 0, kRate, &voiceFrames), voiceGrid = silenced(grid, 0, kRate, &voiceFrames);
  const size_t echoAt = silenced(at, kRate, 2 * kRate, &echoFrames);
  const size_t echoGrid = silenced(grid, kRate, 2 * kRate, &echoFrames);
  std::printf("frames silenced: echo %zu/%zu at the delay, %zu on the whole-ring grid; voice %zu/%zu, %zu\n",
              echoAt, echoFrames, echoGrid, voiceAt, voiceFrames, voiceGrid);
  ASSERT_GT(echoFrames, 20u);
  EXPECT_EQ(echoAt, echoFrames);
  EXPECT_EQ(voiceAt, 0u);
}

// The delay's state machine, driven directly (44.1 kHz, default settings).
TEST(EchoDelayTest, Tracker) {
  struct Step {
    enum Kind { kPropose, kCheck, kHint, kOutOfRing } kind;
    int64_t delay;  // proposed, confirmed (0: none) or hinted
    int64_t end;    // samples
    bool loud = true;
  };
  using K = Step::Kind;
  const auto ms = [](int64_t n) { return n * kRate / 1000; };  // samples, as the settings convert them
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<int64_t> want;
    bool trusted;
  } cases[] = {
      {"two agreeing proposals 100 ms apart", {{K::kPropose, 1340, 0}, {K::kPropose, 1341, ms(100)}}, 1341, true},
      {"agreeing, but mostly the same audio", {{K::kPropose, 1340, 0}, {K::kPropose, 1340, ms(50)}}, {}, false},
      {"the first stays while the spacing grows",
       {{K::kPropose, 1340, 0}, {K::kPropose, 1340, ms(50)}, {K::kPropose, 1339, ms(100)}},
       1339,
       true},
      {"two proposals 2 ms apart disagree", {{K::kPropose, 1340, 0}, {K::kPropose, 1340 + ms(2), ms(100)}}, {}, false},
      {"a trusted delay ignores matches elsewhere",
       {{K::kPropose, 1340, 0}, {K::kPropose, 1340, ms(100)}, {K::kPropose, 9000, ms(200)},
        {K::kPropose, 9000, ms(300)}},
       1340,
       true},
      {"confirmations follow a drift", {{K::kHint, 1340, 0}, {K::kCheck, 1345, ms(10)}}, 1345, true},
      {"loud playback without a match for 1 s makes it suspect",
       {{K::kHint, 1340, 0}, {K::kCheck, 1340, ms(10)}, {K::kCheck, 0, ms(500)}, {K::kCheck, 0, ms(1011)}},
       1340,
       false},
      {"quiet without a match: still trusted",
       {{K::kHint, 1340, 0}, {K::kCheck, 1340, ms(10)}, {K::kCheck, 0, ms(5000), false}},
       1340,
       true},
      {"a suspect delay is given up for two agreeing matches elsewhere",
       {{K::kHint, 1340, 0}, {K::kCheck, 1340, ms(10)}, {K::kCheck, 0, ms(1100)}, {K::kPropose, 9000, ms(1150)},
        {K::kPropose, 9001, ms(1250)}},
       9001,
       true},
      {"checks without the played counterpart for 0.5 s",
       {{K::kHint, 1340, 0}, {K::kCheck, 1340, ms(10)}, {K::kOutOfRing, 0, ms(200)}, {K::kOutOfRing, 0, ms(511)}},
       1340,
       false},
      {"a hint is not trusted before the audio shows it", {{K::kHint, 1340, 0}}, 1340, false},
      {"a hint far from the learnt delay replaces it",
       {{K::kPropose, 1340, 0}, {K::kPropose, 1340, ms(100)}, {K::kHint, 2000, ms(200)}},
       2000,
       false},
      {"a hint near the learnt delay keeps it",
       {{K::kPropose, 1340, 0}, {K::kPropose, 1340, ms(100)}, {K::kHint, 1500, ms(200)}},
       1340,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoDelayTracker t;
    t.Configure(EchoDelaySettings{}, kRate);
    for (const Step& st : c.steps) {
      switch (st.kind) {
        case K::kPropose: t.Proposed(st.delay, st.end); break;
        case K::kCheck:
          t.Checked(st.end, st.delay != 0 ? std::optional<int64_t>(st.delay) : std::nullopt, st.loud);
          break;
        case K::kHint: t.Hint(st.delay); break;
        case K::kOutOfRing: t.OutOfRing(st.end); break;
      }
    }
    EXPECT_EQ(t.Known() ? std::optional<int64_t>(t.Delay()) : std::nullopt, c.want);
    EXPECT_EQ(t.Trusted(), c.trusted);
  }
  // Learning searches at most every 50 ms of captured audio, and not while the delay is trusted.
  EchoDelayTracker t;
  t.Configure(EchoDelaySettings{}, kRate);
  EXPECT_TRUE(t.TakeLearningTurn(0));
  EXPECT_FALSE(t.TakeLearningTurn(ms(49)));
  EXPECT_TRUE(t.TakeLearningTurn(ms(50)));
  t.Proposed(1340, 0);
  t.Proposed(1340, ms(200));
  EXPECT_FALSE(t.TakeLearningTurn(ms(400)));
}

}  // namespace
}  // namespace orchestrator
