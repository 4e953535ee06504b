// The echo check at the echo path's delay, on espeak-ng speech through simulated rooms: the agent's voice
// ("es") played, its echo captured, another voice ("es-419+f3") alone and over the echo.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pkg/audio/room.h"
#include "pkg/audio/wav.h"
#include "pkg/orchestrator/echo_suppression.h"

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
  int64_t trueDelay = 0;
};

enum class Content { kEchoAlone, kVoiceAlone, kVoiceOverEcho };

constexpr size_t kWarmUp = 4 * kRate;  // echo alone before the content under test starts

Session MakeSession(const audio::RoomOptions& room, Content content) {
  Session s;
  const std::vector<int16_t>& agent = AgentSpeech();
  s.played.assign(kRate / 5, 0);
  s.played.insert(s.played.end(), agent.begin(), agent.end());
  s.played.resize((s.played.size() + kRate) / kPeriod * kPeriod, 0);
  audio::Room r(room);
  std::vector<int16_t> mic(s.played.size(), 0);
  for (size_t off = 0; off + kPeriod <= s.played.size(); off += kPeriod) {
    r.MixInto(mic.data() + off, kPeriod);
    r.Played(s.played.data() + off, kPeriod);
  }
  s.echo.assign(kExtraDelay, 0);
  s.echo.insert(s.echo.end(), mic.begin(), mic.end() - kExtraDelay);
  s.trueDelay = static_cast<int64_t>(std::llround(r.DirectDelaySamples())) + kExtraDelay;
  s.voice.assign(s.played.size(), 0);
  const std::vector<int16_t>& other = OtherVoice();
  for (size_t i = 0; i < other.size() && kWarmUp + i < s.voice.size(); ++i) s.voice[kWarmUp + i] = other[i];
  s.captured.resize(s.played.size());
  for (size_t i = 0; i < s.captured.size(); ++i) {
    const bool withEcho = content != Content::kVoiceAlone || i < kWarmUp;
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

// The side-by-side measurement, before and after: today's whole-ring search (IsEcho) and the check
// at the learnt delay (IsEchoAt), on the same inputs in the same run. The agent speaks for 4 s with only its
// echo captured (the delay is learnt there), then the content under test. Counts at 40 random positions, as
// the original measurement, and the rate over every position, which the assertions use.
TEST(EchoDelayTest, SideBySideThroughRooms) {
  struct Path {
    const char* name;
    audio::RoomOptions room;
    bool voiceOverEchoHolds;  // the voice clearly above the echo: the check alone keeps it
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

}  // namespace
}  // namespace orchestrator
