#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/orchestrator/echo_suppression_internal.h"
#include "tests/support/speech_like.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using testaudio::Scaled;
using testaudio::SpeechLike;
using testaudio::ToBytes;
using testaudio::WhiteNoise;

class EchoSuppressorTest : public ::testing::Test {
 protected:
  std::shared_ptr<EchoSuppressor> make() { return NewEchoSuppressorWithConfig(DefaultConfig(), clock_); }

  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  const std::vector<int16_t> speech_ = SpeechLike(22050, 44100, 1);  // 0.5 s
};

TEST_F(EchoSuppressorTest, Helpers) {
  EXPECT_TRUE(bytesToSamples(Bytes{0x01}).empty());
  const std::vector<double> s = bytesToSamples(Bytes{0x00, 0x80, 0xff, 0x7f, 0x01, 0x00, 0x55});
  EXPECT_EQ(s, (std::vector<double>{-1.0, 0.999969482421875, 0.000030517578125}));
  EXPECT_EQ(calculateEnergy({0.5, -0.5}), 0.5);
  EXPECT_EQ(calculateEnergy({}), 0.0);
}

TEST_F(EchoSuppressorTest, Resample) {
  struct Case {
    std::vector<double> in;
    int from, to;
    std::vector<double> want;
  } cases[] = {
      {{0, 1, 2, 3}, 2, 4, {0, 0.5, 1, 1.5, 2, 2.5, 3, 3}},
      {{0, 1, 2, 3, 4, 5}, 4, 2, {0, 2, 4}},
      {{1, 2}, 44100, 44100, {1, 2}},
      {{1, 2}, 0, 16000, {1, 2}},
      {{1, 2}, 16000, -1, {1, 2}},
      {{}, 2, 4, {}},
      {{7}, 100, 1, {}},  // rounds to no sample
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " " + std::to_string(c.from) + "->" + std::to_string(c.to));
    EXPECT_EQ(resample(c.in, c.from, c.to), c.want);
  }
}

TEST_F(EchoSuppressorTest, Construction) {
  auto def = make();
  EXPECT_EQ(def->MaxSamples(), 88200);
  EXPECT_DOUBLE_EQ(def->EchoThreshold(), 0.35);
  Config zero = DefaultConfig();
  zero.SampleRate = 0;
  zero.EchoSuppressionThreshold = 0;
  auto fallback = NewEchoSuppressorWithConfig(zero, clock_);
  EXPECT_EQ(fallback->PlaybackSampleRate(), 44100);
  EXPECT_EQ(fallback->InputSampleRate(), 44100);
  EXPECT_DOUBLE_EQ(fallback->EchoThreshold(), 0.8);
  auto rates = NewEchoSuppressorWithRates(16000, -5, clock_);
  EXPECT_EQ(rates->MaxSamples(), 32000);
  EXPECT_EQ(rates->InputSampleRate(), 44100);
  EXPECT_DOUBLE_EQ(rates->EchoThreshold(), 0.8);
}

TEST_F(EchoSuppressorTest, Answers) {
  const std::vector<int16_t> inverted = Scaled(speech_, -1);
  struct Case {
    const char* name;
    std::vector<int16_t> played;
    std::vector<int16_t> captured;
    bool want;
  } cases[] = {
      {"identical copy", speech_, speech_, true},
      {"copy at a tenth of the level", speech_, Scaled(speech_, 0.1), true},
      {"inverted copy: only the envelopes match", speech_, inverted, true},
      {"other speech", speech_, SpeechLike(22050, 44100, 2), false},
      {"noise", speech_, WhiteNoise(22050, 3), false},
      {"silent ring", std::vector<int16_t>(88200, 0), speech_, false},
      {"silent capture", speech_, std::vector<int16_t>(8820, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto es = make();
    es->RecordPlayedAudio(ToBytes(c.played));
    EXPECT_EQ(es->IsEcho(ToBytes(c.captured)), c.want);
    EXPECT_EQ(es->IsEchoFast(ToBytes(c.captured)), c.want);
  }
  // The inverted copy's waveform correlation is -1, which never counts.
  auto es = make();
  es->RecordPlayedAudio(ToBytes(speech_));
  const EchoCorrelations inv = EchoSuppressorInspector::Correlations(*es, ToBytes(inverted), false);
  EXPECT_EQ(inv.waveform, 0.0);
  EXPECT_GT(inv.envelope, 0.99);
  EXPECT_GE(EchoSuppressorInspector::Correlations(*es, ToBytes(speech_), false).waveform, 0.999);
}

TEST_F(EchoSuppressorTest, EchoWindowClosesTwoSecondsAfterTheLastPlayback) {
  auto es = make();
  const Bytes pcm = ToBytes(speech_);
  EXPECT_FALSE(es->IsEcho(pcm));  // nothing played yet
  es->RecordPlayedAudio(pcm);
  clock_->Advance(2000ms);
  EXPECT_TRUE(es->IsEcho(pcm));
  clock_->Advance(1ms);
  EXPECT_FALSE(es->IsEcho(pcm));
  EXPECT_FALSE(es->IsEchoFast(pcm));
  es->RecordPlayedAudio(Bytes{0x01});  // no sample: changes nothing, not even the time
  EXPECT_FALSE(es->IsEcho(pcm));
  es->RecordPlayedAudio(Bytes(2, 0));  // the window reopens with the next recording
  EXPECT_TRUE(es->IsEcho(pcm));
}

TEST_F(EchoSuppressorTest, EmptyInputAndClearedRingAreNotEcho) {
  auto es = make();
  es->RecordPlayedAudio(ToBytes(speech_));
  EXPECT_FALSE(es->IsEcho({}));
  es->ClearEchoBuffer();
  EXPECT_EQ(es->Count(), 0);
  EXPECT_FALSE(es->IsEcho(ToBytes(speech_)));
  // Recording starts again from the start of the ring.
  es->RecordPlayedAudio(ToBytes({5, 6}));
  EXPECT_EQ(es->Count(), 2);
  EXPECT_DOUBLE_EQ(EchoSuppressorInspector::SampleAt(*es, 0), 5.0 / 32768);
}

TEST_F(EchoSuppressorTest, RingIndexingAfterWrapAround) {
  auto es = make();
  // Three seconds of a sequence whose sample i is (i mod 30000) - 15000: every value says where it came from.
  const int total = 3 * 44100;
  std::vector<int16_t> seq(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) seq[static_cast<size_t>(i)] = static_cast<int16_t>(i % 30000 - 15000);
  for (int off = 0; off < total; off += 1000) {  // in uneven pieces
    const int end = std::min(total, off + 1000);
    es->RecordPlayedAudio(ToBytes(std::vector<int16_t>(seq.begin() + off, seq.begin() + end)));
  }
  ASSERT_EQ(es->Count(), 88200);
  EXPECT_EQ(EchoSuppressorInspector::SampleAt(*es, 88199), seq.back() / 32768.0);
  EXPECT_EQ(EchoSuppressorInspector::SampleAt(*es, 0), seq[static_cast<size_t>(total - 88200)] / 32768.0);
  // The newest second, played again, is found at the end of the wrapped ring.
  const std::vector<int16_t> tail(seq.end() - 44100, seq.end());
  EXPECT_GE(EchoSuppressorInspector::Correlations(*es, ToBytes(tail), false).waveform, 0.999);
}

TEST_F(EchoSuppressorTest, RateChanges) {
  auto es = make();
  es->RecordPlayedAudio(ToBytes(speech_));
  for (int ignored : {44100, 0, -1, 1'000'001}) {
    SCOPED_TRACE(ignored);
    es->SetPlaybackSampleRate(ignored);
    EXPECT_EQ(es->PlaybackSampleRate(), 44100);
    EXPECT_EQ(es->MaxSamples(), 88200);
    EXPECT_EQ(es->Count(), 22050);
  }
  es->SetPlaybackSampleRate(16000);
  EXPECT_EQ(es->PlaybackSampleRate(), 16000);
  EXPECT_EQ(es->MaxSamples(), 32000);
  EXPECT_EQ(es->Count(), 0);
  es->SetInputSampleRate(0);
  EXPECT_EQ(es->InputSampleRate(), 44100);
  es->SetSampleRates(1'000'000, 8000);
  EXPECT_EQ(es->MaxSamples(), 2'000'000);
  EXPECT_EQ(es->InputSampleRate(), 8000);
}

TEST_F(EchoSuppressorTest, CaptureAtAnotherRateIsResampledBeforeTheSearch) {
  auto es = NewEchoSuppressorWithConfig(DefaultConfig(), clock_);
  es->SetInputSampleRate(16000);
  const std::vector<int16_t> played = SpeechLike(44100, 44100, 4);
  es->RecordPlayedAudio(ToBytes(played));
  // The same speech as a 16 kHz microphone would deliver it.
  std::vector<double> asDouble(played.size());
  for (size_t i = 0; i < played.size(); ++i) asDouble[i] = played[i] / 32768.0;
  std::vector<int16_t> captured;
  for (double v : resample(asDouble, 44100, 16000)) captured.push_back(static_cast<int16_t>(std::lround(v * 32768)));
  EXPECT_TRUE(es->IsEcho(ToBytes(captured)));
  EXPECT_FALSE(es->IsEcho(ToBytes(SpeechLike(16000, 16000, 5))));
}

TEST_F(EchoSuppressorTest, PostProcessSilencesMatchingFrames) {
  auto es = make();
  // Ring: 12 800 samples of noise, then 118 samples Y, which sits at lag 100 x 128.
  const std::vector<int16_t> y = WhiteNoise(118, 11);
  std::vector<int16_t> played = WhiteNoise(12800, 12);
  played.insert(played.end(), y.begin(), y.end());
  es->RecordPlayedAudio(ToBytes(played));
  // Input of 1000 samples: an unrelated first frame of 882, then Y as the short second frame.
  std::vector<int16_t> in = SpeechLike(882, 44100, 13);
  in.insert(in.end(), y.begin(), y.end());
  Bytes input = ToBytes(in);
  input.push_back(0x5a);  // a stray odd byte is kept
  const Bytes before = input;
  const Bytes out = es->PostProcess(input);
  EXPECT_EQ(input, before);
  ASSERT_EQ(out.size(), input.size());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1764, input.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + 1764, out.begin() + 2000, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(out[2000], 0x5a);
}

TEST_F(EchoSuppressorTest, PostProcessCopiesWhenNothingMatches) {
  auto es = make();
  const Bytes input = ToBytes(speech_);
  EXPECT_EQ(es->PostProcess(input), input);  // empty ring
  es->RecordPlayedAudio(ToBytes(WhiteNoise(44100, 21)));
  clock_->Advance(1h);  // the echo window does not matter after the fact
  EXPECT_EQ(es->PostProcess(input), input);
  EXPECT_TRUE(es->PostProcess({}).empty());
  // Only frames that line up with the 128-sample lag grid are found: with the input itself in an emptied
  // ring, the first frame (lag 0) is.
  es->ClearEchoBuffer();
  es->RecordPlayedAudio(input);
  clock_->Advance(1h);
  const Bytes out = es->PostProcess(input);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 1764, [](uint8_t b) { return b == 0; }));
}

TEST_F(EchoSuppressorTest, PostProcessAdvancesAtAnyInputRate) {
  // Below 50 Hz a 20 ms frame would hold no sample; the walk must still reach the end.
  auto es = make();
  es->RecordPlayedAudio(ToBytes(speech_));
  for (int rate : {1, 10, 49}) {
    SCOPED_TRACE(rate);
    es->SetInputSampleRate(rate);
    const Bytes input = ToBytes(std::vector<int16_t>(speech_.begin(), speech_.begin() + 40));
    EXPECT_EQ(es->PostProcess(input).size(), input.size());
  }
}

TEST_F(EchoSuppressorTest, RemoveEchoRealtime) {
  auto es = make();
  const Bytes pcm = ToBytes(speech_);
  es->RecordPlayedAudio(pcm);
  EXPECT_EQ(es->RemoveEchoRealtime(pcm), Bytes(pcm.size(), 0));
  const Bytes other = ToBytes(WhiteNoise(4410, 9));
  EXPECT_EQ(es->RemoveEchoRealtime(other), other);
}

TEST_F(EchoSuppressorTest, PlaybackFeedRacesTheChecks) {
  auto es = make();
  const Bytes played = ToBytes(SpeechLike(441 * 50, 44100, 31));
  const Bytes captured = ToBytes(SpeechLike(441 * 21, 44100, 32));
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (size_t off = 0; !done.load(); off = (off + 882) % played.size()) {
      es->RecordPlayedAudio(Bytes(played.begin() + static_cast<std::ptrdiff_t>(off),
                                  played.begin() + static_cast<std::ptrdiff_t>(std::min(off + 882, played.size()))));
      if (off == 0) es->ClearEchoBuffer();
    }
  });
  for (int i = 0; i < 20; ++i) {
    (void)es->IsEcho(captured);
    (void)es->PostProcess(captured);
    // The delay's state too: checks at positions (which teach it), hints, and a finished utterance.
    (void)es->IsEchoAt(captured, 441 * i);
    if (i % 5 == 0) es->SetEchoDelayHintSamples(1000 + i);
    (void)es->PostProcessAt(captured, 441 * i);
  }
  es->SetSampleRates(22050, 22050);
  (void)es->IsEcho(captured);
  (void)es->IsEchoAt(captured, 0);
  done = true;
  feeder.join();
}

}  // namespace
}  // namespace orchestrator
