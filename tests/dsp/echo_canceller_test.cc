#include "pkg/audio/echo_canceller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <tuple>

#include "pkg/audio/room.h"
#include "tests/support/espeak_speech.h"

// Counts the C++ allocations made on a thread while it has counting on, to show that the per-frame calls
// allocate nothing (the engines' C parts allocate only when built, which their sources show). Every plain
// form is replaced, so that each new meets its own delete (the sanitizers check the pairs).
namespace {
thread_local bool tCounting = false;
std::atomic<size_t> gAllocations{0};

// Out of line, so that the compiler does not pair an inlined new with the free in delete.
__attribute__((noinline)) void* countedAlloc(size_t n) noexcept {
  if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
__attribute__((noinline)) void countedFree(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace audio {
namespace {

constexpr int kRate = 44100;

// The agent's voice and a person's voice, at one rate; made once per rate for the whole binary.
struct Voices {
  std::vector<int16_t> agent, person;
};

const Voices& voicesAt(int rate) {
  static std::map<int, Voices> cache;
  auto it = cache.find(rate);
  if (it != cache.end()) return it->second;
  Voices v;
  auto agent = testaudio::EspeakSpeech(
      "Hola, soy tu asistente de voz. Puedo ayudarte con el tiempo, con tus citas y con muchas otras cosas. "
      "Dime qué necesitas y lo buscaré enseguida.",
      "es", rate);
  auto person = testaudio::EspeakSpeech(
      "Perdona que te interrumpa, pero quería preguntarte otra cosa sobre el tren de mañana.", "es+f3", rate);
  EXPECT_TRUE(agent.ok()) << agent.error().Message();
  EXPECT_TRUE(person.ok()) << person.error().Message();
  if (agent.ok()) v.agent = *agent;
  if (person.ok()) v.person = *person;
  return cache.emplace(rate, std::move(v)).first->second;
}

struct RoomRun {
  std::vector<int16_t> captured;   // at the microphone: the echo, the noise and the person
  std::vector<int16_t> processed;  // what the canceller made of it
};

// Period by period, as a device does: the microphone hears the person and the room's echo of earlier
// periods, the speaker plays the far end, then the canceller gets the played frame and the captured one.
RoomRun throughRoom(EchoCanceller& aec, const RoomOptions& room, const std::vector<int16_t>& far,
                    const std::vector<int16_t>& person) {
  Room r(room);
  const size_t frame = static_cast<size_t>(room.sampleRate / 100);
  const size_t n = far.size() / frame * frame;
  RoomRun run;
  run.captured.assign(n, 0);
  std::copy(person.begin(), person.begin() + static_cast<ptrdiff_t>(std::min(n, person.size())),
            run.captured.begin());
  run.processed.resize(n);
  for (size_t at = 0; at < n; at += frame) {
    r.MixInto(&run.captured[at], frame);
    r.Played(&far[at], frame);
    std::copy(&run.captured[at], &run.captured[at] + frame, &run.processed[at]);
    EXPECT_FALSE(aec.AnalyzePlayed(&far[at], frame));
    EXPECT_FALSE(aec.ProcessCaptured(&run.processed[at], frame));
  }
  return run;
}

double energy(const std::vector<int16_t>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// How much quieter the processed audio is than the captured, in dB, over [from, to).
double reductionDb(const RoomRun& run, size_t from, size_t to) {
  return 10 * std::log10(energy(run.captured, from, to) / (energy(run.processed, from, to) + 1));
}

// The best normalised correlation of `out` with `clean` over [from, to) when `out` lags by lo..hi samples.
double correlation(const std::vector<int16_t>& out, const std::vector<int16_t>& clean, size_t from, size_t to,
                   int lo, int hi) {
  double best = -1;
  for (int lag = lo; lag <= hi; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < to; ++i) {
      const double x = out[i + static_cast<size_t>(lag)], y = clean[i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    best = std::max(best, xy / std::sqrt(xx * yy + 1));
  }
  return best;
}

std::unique_ptr<EchoCanceller> make(AecEngine engine, int rate, int initialDelayMs) {
  auto aec = EchoCanceller::Create({.sampleRate = rate, .initialDelayMs = initialDelayMs, .engine = engine});
  EXPECT_TRUE(aec.ok()) << aec.error().Message();
  return aec.ok() ? std::move(*aec) : nullptr;
}

// The room as the file device sets it up: the echo's gain, delay and reverberation, quiet background noise.
RoomOptions roomWith(int rate, int delayMs, int rt60Ms, double gain = 0.6) {
  return {.sampleRate = rate, .echoGain = gain, .echoDelayMs = delayMs, .rt60Ms = rt60Ms, .noiseDbfs = -60.0};
}

// The agent talking for `seconds` (its sentence over and over, half a second apart), and the person's
// sentence once, both peaking at half of full scale.
std::vector<int16_t> agentSpeech(double seconds, int rate = kRate) {
  return testaudio::Loop(voicesAt(rate).agent, static_cast<size_t>(seconds * rate), static_cast<size_t>(rate / 2), 0.5);
}
std::vector<int16_t> personSpeech() {
  return testaudio::Loop(voicesAt(kRate).person, voicesAt(kRate).person.size(), 0, 0.5);
}

// How well the processed audio keeps `person`, over [from, to): its best correlation with it around the
// canceller's latency (given in whole milliseconds, so within half of one either way).
double kept(const EchoCanceller& aec, const std::vector<int16_t>& processed, const std::vector<int16_t>& person,
            size_t from, size_t to) {
  const int latency = aec.Stats().latencyMs * kRate / 1000;
  return correlation(processed, person, from, to, latency - kRate / 1000, latency + kRate / 1000);
}

const char* engineName(AecEngine e) { return e == AecEngine::Speex ? "Speex" : "WebRtc"; }

template <typename Param>
class WithVoices : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(voicesAt(kRate).agent.empty());
    ASSERT_FALSE(voicesAt(kRate).person.empty());
  }
};

struct RoomCase {
  const char* name;
  int delayMs, rt60Ms;
  double distortion = 0, driftPpm = 0;
  double speexDb = 20, webrtcDb = 20;  // the least reduction wanted
};

const RoomCase kRooms[] = {
    {"Delay20Dry", 20, 0},        {"Delay20Rt300", 20, 300},   {"Delay20Rt600", 20, 600},
    {"Delay60Dry", 60, 0},        {"Delay60Rt300", 60, 300},   {"Delay60Rt600", 60, 600},
    {"Delay150Dry", 150, 0},      {"Delay150Rt300", 150, 300}, {"Delay150Rt600", 150, 600},
    {"LaptopSpeakerClipping", 40, 300, 0.3},
    // Separate playback and capture clocks: the echo slides by a sample every second or so, which Speex's
    // filter cannot follow (measured 13-15 dB; 25 dB at 10 ppm), while WebRTC's delay-agnostic mode can.
    {"ClocksDrifting25Ppm", 40, 300, 0.3, 25, 10, 20},
};

class EchoRemovalTest : public WithVoices<std::tuple<AecEngine, RoomCase>> {};

TEST_P(EchoRemovalTest, WithinTwoSecondsByTwentyDecibels) {
  const auto& [engine, c] = GetParam();
  const double want = engine == AecEngine::Speex ? c.speexDb : c.webrtcDb;
  const std::vector<int16_t> far = agentSpeech(8);
  auto aec = make(engine, kRate, c.delayMs);
  ASSERT_TRUE(aec);
  RoomOptions room = roomWith(kRate, c.delayMs, c.rt60Ms);
  room.distortion = c.distortion;
  room.driftPpm = c.driftPpm;
  const RoomRun run = throughRoom(*aec, room, far, {});
  EXPECT_GE(reductionDb(run, 2 * kRate, far.size()), want);
  const EchoCancellerStats s = aec->Stats();
  EXPECT_EQ(s.frames, far.size() / (kRate / 100));
  EXPECT_TRUE(s.erleKnown);
  EXPECT_GE(s.erleDb, want);
  EXPECT_TRUE(s.delayKnown);
  EXPECT_NEAR(s.delayMs, c.delayMs, 2);
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoRemovalTest,
                         ::testing::Combine(::testing::Values(AecEngine::Speex, AecEngine::WebRtc),
                                            ::testing::ValuesIn(kRooms)),
                         [](const auto& info) {
                           return std::string(engineName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

class DoubleTalkTest : public WithVoices<std::tuple<AecEngine, double>> {};

TEST_P(DoubleTalkTest, KeepsAPersonTalkingOverTheEcho) {
  const auto [engine, gain] = GetParam();
  // WebRTC's non-linear suppressor cannot tell a person from residual echo while both sound, and takes
  // away part of the person (measured 0.76-0.87 at these gains, Speex 0.96). The lower bound still catches a
  // broken near-end path.
  const double want = engine == AecEngine::Speex ? 0.9 : 0.6;
  const std::vector<int16_t> far = agentSpeech(10);
  const size_t start = 4 * kRate;  // after the canceller has converged
  std::vector<int16_t> person(start, 0);
  const std::vector<int16_t> voice = personSpeech();
  person.insert(person.end(), voice.begin(), voice.end());
  ASSERT_LT(person.size(), far.size());
  auto aec = make(engine, kRate, 60);
  ASSERT_TRUE(aec);
  const RoomRun run = throughRoom(*aec, roomWith(kRate, 60, 300, gain), far, person);
  EXPECT_GE(kept(*aec, run.processed, person, start, person.size()), want)
      << "without the canceller: " << correlation(run.captured, person, start, person.size(), 0, 0);
}

INSTANTIATE_TEST_SUITE_P(EchoGains, DoubleTalkTest,
                         ::testing::Combine(::testing::Values(AecEngine::Speex, AecEngine::WebRtc),
                                            ::testing::Values(0.3, 0.6, 1.0)),
                         [](const auto& info) {
                           return std::string(engineName(std::get<0>(info.param))) + "_Gain" +
                                  std::to_string(static_cast<int>(std::get<1>(info.param) * 10));
                         });

struct MisdelayCase {
  const char* name;
  int initialMs, actualMs;
};

class MisdelayTest : public WithVoices<std::tuple<AecEngine, MisdelayCase>> {};

TEST_P(MisdelayTest, FindsTheEchoAndCancelsItThere) {
  const auto& [engine, c] = GetParam();
  const std::vector<int16_t> far = agentSpeech(10);
  auto aec = make(engine, kRate, c.initialMs);
  ASSERT_TRUE(aec);
  const RoomRun run = throughRoom(*aec, roomWith(kRate, c.actualMs, 300), far, {});
  EXPECT_GE(reductionDb(run, 6 * kRate, far.size()), 20);
  EXPECT_TRUE(aec->Stats().delayKnown);
  EXPECT_NEAR(aec->Stats().delayMs, c.actualMs, 2);
}

INSTANTIATE_TEST_SUITE_P(WrongInitialDelays, MisdelayTest,
                         ::testing::Combine(::testing::Values(AecEngine::Speex, AecEngine::WebRtc),
                                            ::testing::Values(MisdelayCase{"Told0At250", 0, 250},
                                                              MisdelayCase{"Told300At40", 300, 40},
                                                              MisdelayCase{"Told100At500", 100, 500},
                                                              MisdelayCase{"Told1500At1350", 1500, 1350})),
                         [](const auto& info) {
                           return std::string(engineName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

class EchoCancellerTest : public WithVoices<AecEngine> {};

TEST_P(EchoCancellerTest, WithoutEchoFindsNoDelayAndPassesThePerson) {
  const std::vector<int16_t> far = agentSpeech(8);
  const std::vector<int16_t> person = testaudio::Loop(voicesAt(kRate).person, far.size(), kRate, 0.5);
  auto aec = make(GetParam(), kRate, 40);
  ASSERT_TRUE(aec);
  const RoomRun run = throughRoom(*aec, roomWith(kRate, 40, 300, 0), far, person);
  EXPECT_FALSE(aec->Stats().delayKnown) << aec->Stats().delayMs;
  EXPECT_GE(kept(*aec, run.processed, person, kRate, far.size() - kRate),
            GetParam() == AecEngine::Speex ? 0.9 : 0.7);
}

// Converging lasts for two seconds of far-end sound, however long the far end keeps quiet before.
TEST_P(EchoCancellerTest, ConvergesOverTwoSecondsOfFarEndSoundNotOfTime) {
  auto aec = make(GetParam(), kRate, 40);
  ASSERT_TRUE(aec);
  EXPECT_TRUE(aec->Stats().converging);
  throughRoom(*aec, roomWith(kRate, 40, 300), std::vector<int16_t>(5 * kRate, 0), {});
  EXPECT_TRUE(aec->Stats().converging) << "after five seconds of silence";
  std::vector<int16_t> far = agentSpeech(1.5);
  throughRoom(*aec, roomWith(kRate, 40, 300), far, {});
  EXPECT_TRUE(aec->Stats().converging) << "after 1.5 s of speech";
  far = agentSpeech(3);
  throughRoom(*aec, roomWith(kRate, 40, 300), far, {});
  EXPECT_FALSE(aec->Stats().converging) << "after 4.5 s of speech";
}

TEST_P(EchoCancellerTest, ResetStartsOverAtANewRate) {
  auto aec = make(GetParam(), 48000, 60);
  ASSERT_TRUE(aec);
  const std::vector<int16_t> far48 = agentSpeech(6, 48000);
  EXPECT_GE(reductionDb(throughRoom(*aec, roomWith(48000, 60, 300), far48, {}), 2 * 48000, far48.size()), 20);
  EXPECT_TRUE(aec->Stats().delayKnown);
  EXPECT_FALSE(aec->Stats().converging);

  ASSERT_FALSE(aec->Reset(16000));
  const EchoCancellerStats fresh = aec->Stats();
  EXPECT_EQ(fresh.frames, 0u);
  EXPECT_FALSE(fresh.delayKnown);
  EXPECT_FALSE(fresh.erleKnown);
  EXPECT_TRUE(fresh.converging);
  std::vector<int16_t> frame(480, 1000);
  EXPECT_TRUE(aec->ProcessCaptured(frame.data(), 480));  // the old rate's frame is now the wrong length
  const std::vector<int16_t> far16 = agentSpeech(6, 16000);
  EXPECT_GE(reductionDb(throughRoom(*aec, roomWith(16000, 60, 300), far16, {}), 2 * 16000, far16.size()), 20);

  // A rate it cannot take leaves it as it was.
  EXPECT_TRUE(aec->Reset(22050));
  EXPECT_EQ(aec->Stats().frames, far16.size() / 160);
  frame.assign(160, 0);
  EXPECT_FALSE(aec->ProcessCaptured(frame.data(), 160));
}

TEST_P(EchoCancellerTest, WrongFrameLengthsAreErrorsThatChangeNothing) {
  auto aec = make(GetParam(), kRate, 0);
  ASSERT_TRUE(aec);
  std::vector<int16_t> frame(442, 1234);
  for (size_t n : {size_t{0}, size_t{440}, size_t{442}, size_t{480}}) {
    SCOPED_TRACE(n);
    platform::Error played = aec->AnalyzePlayed(frame.data(), n);
    ASSERT_TRUE(played);
    EXPECT_NE(played.Message().find("441"), std::string::npos) << played.Message();
    EXPECT_TRUE(aec->ProcessCaptured(frame.data(), n));
    EXPECT_EQ(frame, std::vector<int16_t>(442, 1234));
  }
  EXPECT_EQ(aec->Stats().frames, 0u);
  EXPECT_FALSE(aec->AnalyzePlayed(frame.data(), 441));
  EXPECT_FALSE(aec->ProcessCaptured(frame.data(), 441));
  EXPECT_EQ(aec->Stats().frames, 1u);
}

TEST_P(EchoCancellerTest, FramesAllocateNothingAndStatsReadFromAnotherThread) {
  // Told no delay with the echo at 250 ms, so that the frames include finding the delay and moving to it.
  // Moving restarts WebRTC's module, which rebuilds its buffers: that one frame may allocate.
  const size_t allowed = GetParam() == AecEngine::Speex ? 0 : 1;
  auto aec = make(GetParam(), kRate, 0);
  ASSERT_TRUE(aec);
  std::atomic<bool> done{false};
  uint64_t seen = 0;
  bool monotonic = true;
  std::thread reader([&] {
    while (!done.load()) {
      const uint64_t f = aec->Stats().frames;
      monotonic = monotonic && f >= seen;
      seen = f;
    }
  });
  const std::vector<int16_t> far = agentSpeech(4);
  Room room(roomWith(kRate, 250, 300));
  std::vector<int16_t> mic(441);
  size_t allocating = 0;  // frames that allocated
  bool ok = true;
  for (size_t at = 0; ok && at + 441 <= far.size(); at += 441) {
    std::fill(mic.begin(), mic.end(), 0);
    room.MixInto(mic.data(), 441);
    room.Played(&far[at], 441);
    gAllocations = 0;
    tCounting = true;
    ok = !aec->AnalyzePlayed(&far[at], 441) && !aec->ProcessCaptured(mic.data(), 441);
    tCounting = false;
    allocating += gAllocations > 0 ? 1 : 0;
  }
  done = true;
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_LE(allocating, allowed);
  EXPECT_TRUE(monotonic);
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(aec->Stats().frames, far.size() / 441);
  EXPECT_EQ(aec->Stats().delayMs, 250);
}

INSTANTIATE_TEST_SUITE_P(Engines, EchoCancellerTest, ::testing::Values(AecEngine::Speex, AecEngine::WebRtc),
                         [](const auto& info) { return engineName(info.param); });

TEST(EchoCancellerCreateTest, RefusesWhatItCannotDo) {
  struct Case {
    EchoCancellerOptions options;
    const char* error;
  } cases[] = {
      {{.sampleRate = 22050}, "aec: unsupported sample rate 22050 (want 8000, 16000, 32000, 44100 or 48000)"},
      {{.sampleRate = 0}, "aec: unsupported sample rate 0 (want 8000, 16000, 32000, 44100 or 48000)"},
      {{.initialDelayMs = -1}, "aec: initial delay -1 ms out of range (0..2000)"},
      {{.initialDelayMs = 2001}, "aec: initial delay 2001 ms out of range (0..2000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    for (AecEngine engine : {AecEngine::Speex, AecEngine::WebRtc}) {
      EchoCancellerOptions o = c.options;
      o.engine = engine;
      auto aec = EchoCanceller::Create(o);
      ASSERT_FALSE(aec.ok());
      EXPECT_EQ(aec.error().Message(), c.error);
    }
  }
  for (int rate : {8000, 16000, 32000, 44100, 48000}) {
    SCOPED_TRACE(rate);
    auto aec = EchoCanceller::Create({.sampleRate = rate, .initialDelayMs = 2000});
    ASSERT_TRUE(aec.ok()) << aec.error().Message();
    EXPECT_STREQ((*aec)->Name(), "webrtc");  // the default engine
  }
  auto speex = EchoCanceller::Create({.engine = AecEngine::Speex});
  ASSERT_TRUE(speex.ok());
  EXPECT_STREQ((*speex)->Name(), "speex");
}

TEST(EchoCancellerCreateTest, ParsesEngineNames) {
  EXPECT_EQ(ParseAecEngine("speex").value_or(AecEngine::WebRtc), AecEngine::Speex);
  EXPECT_EQ(ParseAecEngine("webrtc").value_or(AecEngine::Speex), AecEngine::WebRtc);
  auto bad = ParseAecEngine("WebRTC");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "aec: unknown engine \"WebRTC\" (want webrtc or speex)");
}

}  // namespace
}  // namespace audio
