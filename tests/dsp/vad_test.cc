#include "pkg/orchestrator/vad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "tests/support/recorded_speech.h"
#include "tests/support/speech_like.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;

// 441 samples (10 ms at 44.1 kHz) alternating +v and -v: RMS v/32768, as close to `rms` as 16 bits allow.
Bytes chunkOfRMS(double rms, size_t samples = 441) {
  const auto v = static_cast<int16_t>(std::lround(rms * 32768));
  std::vector<int16_t> s(samples);
  for (size_t i = 0; i < samples; ++i) s[i] = static_cast<int16_t>(i % 2 ? -v : v);
  return testaudio::ToBytes(s);
}

// The event type, "none" when no event.
std::string kind(const Result<std::optional<VADEvent>>& r) {
  EXPECT_TRUE(r.ok());
  return r.ok() && r.value() ? r.value()->Type.str() : "none";
}

class RMSVADTest : public ::testing::Test {
 protected:
  // The voice agent's detector.
  std::shared_ptr<RMSVAD> agentDetector() {
    auto v = NewRMSVAD(0.007, 250ms, clock_);
    v->SetMinConfirmed(2);
    return v;
  }
  // Fixed threshold, start on the first loud chunk.
  std::shared_ptr<RMSVAD> plainDetector(double threshold) {
    auto v = NewRMSVAD(threshold, 250ms, clock_);
    v->SetAdaptiveMode(false);
    v->SetMinConfirmed(1);
    return v;
  }
  std::string step(RMSVAD& v, const Bytes& chunk, platform::Duration advance = 10ms) {
    clock_->Advance(advance);
    return kind(v.Process(chunk));
  }

  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
};

TEST_F(RMSVADTest, NewDetectorDefaults) {
  auto v = NewRMSVAD(0.02, 300ms, clock_);
  EXPECT_EQ(v->Name(), "rms_vad");
  EXPECT_DOUBLE_EQ(v->Threshold(), 0.02);
  EXPECT_EQ(v->MinConfirmed(), 7);
  EXPECT_TRUE(v->AdaptiveMode());
  EXPECT_DOUBLE_EQ(v->NoiseFloor(), 0.005);
  EXPECT_FALSE(v->IsSpeaking());
  EXPECT_EQ(v->LastRMS(), 0);
}

TEST_F(RMSVADTest, AgentSettingsStartOnTheSecondChunkWithTheFloorRising) {
  auto v = agentDetector();
  const Bytes loud = chunkOfRMS(0.02);
  EXPECT_EQ(step(*v, loud), "none");
  EXPECT_NEAR(v->NoiseFloor(), 0.00575, 2e-6);  // the chunk is 0.019989, the nearest 16-bit level
  EXPECT_EQ(step(*v, loud), "SPEECH_START");
  EXPECT_NEAR(v->NoiseFloor(), 0.0064625, 2e-6);
  EXPECT_TRUE(v->IsSpeaking());
  EXPECT_NEAR(v->LastRMS(), 0.02, 2e-5);
}

TEST_F(RMSVADTest, EffectiveThresholdRules) {
  struct Case {
    const char* name;
    double threshold;
    bool adaptive;
    double rms;
    const char* want;
  } cases[] = {
      // The agent's detector starts at twice the 0.005 floor, not at 0.007 (the floor moves a little with
      // the chunk itself: 0.0095 gives an effective 0.01045).
      {"below twice the floor", 0.007, true, 0.0095, "SILENCE"},
      {"above twice the floor", 0.007, true, 0.0110, "SPEECH_START"},
      {"adaptive caps at 0.3", 0.5, true, 0.31, "SPEECH_START"},
      {"fixed threshold is not capped", 0.5, false, 0.31, "SILENCE"},
      {"fixed threshold below the floor", 0.007, false, 0.0080, "SPEECH_START"},
      {"empty chunk is quiet", 0.007, false, 0.0, "SILENCE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = NewRMSVAD(c.threshold, 250ms, clock_);
    v->SetMinConfirmed(1);
    v->SetAdaptiveMode(c.adaptive);
    EXPECT_EQ(step(*v, c.rms == 0 ? Bytes{} : chunkOfRMS(c.rms)), c.want);
  }
}

TEST_F(RMSVADTest, LevelEqualToTheThresholdIsQuiet) {
  const Bytes chunk = chunkOfRMS(1000.0 / 32768);  // exactly 0.030517578125
  auto equal = plainDetector(1000.0 / 32768);
  EXPECT_EQ(step(*equal, chunk), "SILENCE");
  auto below = plainDetector(std::nextafter(1000.0 / 32768, 0.0));
  EXPECT_EQ(step(*below, chunk), "SPEECH_START");
}

TEST_F(RMSVADTest, DigitalSilenceLeavesTheFloorAlone) {
  auto v = agentDetector();
  for (const Bytes& quiet : {Bytes(882, 0), chunkOfRMS(0.0001), Bytes{0x7f}}) {
    EXPECT_EQ(step(*v, quiet), "SILENCE");
    EXPECT_DOUBLE_EQ(v->NoiseFloor(), 0.005);
  }
  // A quiet but real background pulls the floor down, and the threshold with it.
  EXPECT_EQ(step(*v, chunkOfRMS(0.001)), "SILENCE");
  EXPECT_NEAR(v->NoiseFloor(), 0.001, 2e-5);
}

TEST_F(RMSVADTest, OddTrailingByteIsIgnored) {
  auto v = plainDetector(0.5);
  Bytes three = {0x00, 0x40, 0xff};  // one sample of 0.5; the stray byte would be loud if decoded
  (void)v->Process(three);
  EXPECT_DOUBLE_EQ(v->LastRMS(), 0.5);
  (void)v->Process(Bytes{0xff});
  EXPECT_DOUBLE_EQ(v->LastRMS(), 0.0);
}

TEST_F(RMSVADTest, SteadyToneReplacesTheFloorAfterTwoSecondsThenEnds) {
  auto v = agentDetector();
  const Bytes tone = chunkOfRMS(0.05);
  EXPECT_EQ(step(*v, tone, 0ms), "none");
  EXPECT_EQ(step(*v, tone), "SPEECH_START");  // t = 10 ms
  // The first chunk in speech (t = 20 ms) starts the floor's age; the first chunk more than 2 s later
  // makes the tone itself the floor, and with it the threshold 0.1.
  platform::Duration t = 10ms;
  std::string e;
  while (true) {
    t += 10ms;
    e = step(*v, tone);
    if (e != "none") break;
    ASSERT_LT(t, 3s);
  }
  EXPECT_EQ(e, "SILENCE");
  EXPECT_EQ(t, 2030ms);
  EXPECT_NEAR(v->NoiseFloor(), 0.05, 1e-4);
  while (true) {
    t += 10ms;
    e = step(*v, tone);
    if (e != "SILENCE") break;
    ASSERT_LT(t, 4s);
  }
  EXPECT_EQ(e, "SPEECH_END");
  EXPECT_EQ(t, 2280ms);
  EXPECT_FALSE(v->IsSpeaking());
}

TEST_F(RMSVADTest, MinConfirmedOfOneOrLessStartsOnTheFirstLoudChunk) {
  for (int n : {1, 0, -3}) {
    SCOPED_TRACE(n);
    auto v = plainDetector(0.01);
    v->SetMinConfirmed(n);
    EXPECT_EQ(step(*v, chunkOfRMS(0.1)), "SPEECH_START");
  }
  auto three = plainDetector(0.01);
  three->SetMinConfirmed(3);
  // A quiet chunk clears the count.
  for (const char* want : {"none", "none", "SILENCE", "none", "none", "SPEECH_START"}) {
    const bool quiet = std::string(want) == "SILENCE";
    EXPECT_EQ(step(*three, chunkOfRMS(quiet ? 0.001 : 0.1)), want);
  }
}

TEST_F(RMSVADTest, LoudChunkDuringHangOverRestartsIt) {
  auto v = plainDetector(0.01);
  const Bytes loud = chunkOfRMS(0.1), quiet = chunkOfRMS(0.001);
  ASSERT_EQ(step(*v, loud), "SPEECH_START");
  EXPECT_EQ(step(*v, quiet, 10ms), "SILENCE");   // hang-over starts
  EXPECT_EQ(step(*v, quiet, 200ms), "SILENCE");  // 200 ms
  EXPECT_EQ(step(*v, loud, 10ms), "none");       // cancels it
  EXPECT_EQ(step(*v, quiet, 100ms), "SILENCE");  // starts again here
  EXPECT_EQ(step(*v, quiet, 249ms), "SILENCE");  // 249 ms
  EXPECT_EQ(step(*v, quiet, 1ms), "SPEECH_END");  // 250 ms: ends on the chunk, not after 250 ms of audio
  EXPECT_EQ(step(*v, quiet, 1s), "SILENCE");
}

TEST_F(RMSVADTest, ResetDuringSpeechNeedsAFreshConfirmationAndSendsNoEnd) {
  auto v = plainDetector(0.01);
  v->SetMinConfirmed(2);
  const Bytes loud = chunkOfRMS(0.1), quiet = chunkOfRMS(0.001);
  (void)step(*v, loud);
  ASSERT_EQ(step(*v, loud), "SPEECH_START");
  EXPECT_EQ(step(*v, quiet), "SILENCE");
  v->Reset();
  EXPECT_FALSE(v->IsSpeaking());
  EXPECT_DOUBLE_EQ(v->Threshold(), 0.01);
  EXPECT_EQ(v->MinConfirmed(), 2);
  EXPECT_NEAR(v->LastRMS(), 0.001, 2e-5);  // kept
  EXPECT_EQ(step(*v, quiet, 1s), "SILENCE");  // no end for the reset speech
  EXPECT_EQ(step(*v, loud), "none");
  EXPECT_EQ(step(*v, loud), "SPEECH_START");
}

TEST_F(RMSVADTest, CloneOfASpeakingDetectorIsQuietWithTheSameFloorAndSettings) {
  auto v = agentDetector();
  v->SetThreshold(0.009);
  const Bytes loud = chunkOfRMS(0.05);
  (void)step(*v, loud);
  ASSERT_EQ(step(*v, loud), "SPEECH_START");
  auto clone = std::dynamic_pointer_cast<RMSVAD>(v->Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_FALSE(clone->IsSpeaking());
  EXPECT_EQ(clone->LastRMS(), 0);
  EXPECT_DOUBLE_EQ(clone->NoiseFloor(), v->NoiseFloor());
  EXPECT_DOUBLE_EQ(clone->Threshold(), 0.009);
  EXPECT_EQ(clone->MinConfirmed(), 2);
  EXPECT_TRUE(clone->AdaptiveMode());
  // Independent: the clone needs its own confirmation; the source is still speaking.
  EXPECT_EQ(step(*clone, loud), "none");
  EXPECT_TRUE(v->IsSpeaking());
}

TEST_F(RMSVADTest, EventsCarryTheWallClockInMilliseconds) {
  auto v = plainDetector(0.01);
  auto r = v->Process(chunkOfRMS(0.1));
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ(r.value()->Timestamp, clock_->Now().UnixMilli());
}

TEST_F(RMSVADTest, RetuningFromAnotherThreadIsSafe) {
  auto v = agentDetector();
  const Bytes speech = testaudio::ToBytes(testaudio::SpeechLike(441 * 200, 44100, 7));
  std::atomic<bool> done{false};
  std::thread tuner([&] {
    while (!done.load()) {
      const double t = v->Threshold();
      const int n = v->MinConfirmed();
      v->SetThreshold(0.007 * 1.2);
      v->SetMinConfirmed(4);
      v->SetThreshold(t);
      v->SetMinConfirmed(n);
      v->SetAdaptiveMode(true);
      (void)v->IsSpeaking();
      (void)v->LastRMS();
    }
  });
  for (size_t off = 0; off + 882 <= speech.size(); off += 882) {
    clock_->Advance(10ms);
    EXPECT_TRUE(v->Process(Bytes(speech.begin() + static_cast<std::ptrdiff_t>(off),
                                 speech.begin() + static_cast<std::ptrdiff_t>(off + 882)))
                    .ok());
  }
  done = true;
  tuner.join();
}

// Recorded people (their breath, soft onsets and dips between syllables), through the agent's detector in
// 10 ms chunks after half a second of room noise. Idle: the clip as recorded over noise at -60 dBFS; it must
// start within 150 ms of its first two loud periods (over 0.01 RMS) and end no sooner than one hang-over
// after its last. Behind the echo canceller while the agent talks: the canceller's double-talk suppression
// leaves the person some 20 dB down over a quiet residual (-80 dBFS), and the detector is tuned as the stream
// tunes it then for the WebRTC host (busy factor 0.3, four loud chunks); it must start within 250 ms of the
// same periods. Measured there: 30 to 210 ms (the short "Gracias", whose first syllable is breath); with the
// default busy factor of 1.2 one man's sentence is never heard and the other's after 710 ms.
TEST_F(RMSVADTest, RecordedVoicesStartPromptlyAndEndAfterTheirLastWord) {
  struct Case {
    const char* what;
    double gain;      // of the clip
    double noisePeak; // of the background
    double factor;    // of the base threshold 0.007; 0: the idle detector
    int confirm;
    long withinMs;    // of the clip's first loud periods
  } cases[] = {
      {"idle", 1.0, 0.001, 0, 2, 150},
      {"behind the canceller, agent talking", 0.1, 0.0001, 0.3, 4, 250},
  };
  constexpr size_t kChunk = 441;
  for (const testaudio::RecordedClip& clip : testaudio::RecordedClips()) {
    SCOPED_TRACE(std::string(clip.name) + " (" + clip.speaker + ")");
    auto pcm = testaudio::RecordedSpeech(clip, 44100);
    ASSERT_TRUE(pcm.ok()) << pcm.error().Message();
    // The clip's loud periods as recorded: where its speech begins and ends.
    std::vector<bool> loud;
    for (size_t off = 0; off + kChunk <= pcm->size(); off += kChunk) {
      double e = 0;
      for (size_t i = off; i < off + kChunk; ++i) e += static_cast<double>((*pcm)[i]) * (*pcm)[i];
      loud.push_back(std::sqrt(e / kChunk) / 32768 > 0.01);
    }
    size_t first = loud.size(), last = 0;
    for (size_t k = 0; k + 1 < loud.size(); ++k) {
      if (loud[k] && loud[k + 1]) {
        first = std::min(first, k);
        last = k + 1;
      }
    }
    ASSERT_LT(first, loud.size()) << "no speech in the clip";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto v = NewRMSVAD(0.007, 250ms, clock_);
      if (c.factor > 0) v->SetThreshold(0.007 * c.factor);
      v->SetMinConfirmed(c.confirm);
      constexpr size_t kLead = 50;  // chunks of noise before the clip
      const size_t total = kLead + loud.size() + 60;
      const std::vector<int16_t> noise = testaudio::WhiteNoise(total * kChunk, 5, c.noisePeak);
      std::vector<int16_t> audio = noise;
      for (size_t i = 0; i < pcm->size() && kLead * kChunk + i < audio.size(); ++i) {
        const long v2 = std::lround((*pcm)[i] * c.gain) + audio[kLead * kChunk + i];
        audio[kLead * kChunk + i] = static_cast<int16_t>(std::clamp(v2, -32768L, 32767L));
      }
      std::optional<size_t> start, end;
      for (size_t k = 0; k < total; ++k) {
        const std::vector<int16_t> chunk(audio.begin() + static_cast<std::ptrdiff_t>(k * kChunk),
                                         audio.begin() + static_cast<std::ptrdiff_t>((k + 1) * kChunk));
        const std::string e = step(*v, testaudio::ToBytes(chunk));
        if (e == VADSpeechStart.str() && !start) start = k;
        if (e == VADSpeechEnd.str()) end = k;
      }
      ASSERT_TRUE(start) << "never heard";
      const long delayMs = (static_cast<long>(*start) - static_cast<long>(kLead + first)) * 10;
      EXPECT_LE(delayMs, c.withinMs);
      ASSERT_TRUE(end) << "never ended";
      EXPECT_GT(*end, *start);
      // Suppressed, the last quiet syllables fall below the threshold: only the idle detector hears them all.
      if (c.factor == 0) {
        EXPECT_GE(*end, kLead + last + 25) << "ended before its last word";
      }
    }
  }
}

}  // namespace
}  // namespace orchestrator
