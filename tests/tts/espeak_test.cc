#include "pkg/providers/tts/espeak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

namespace espeak_test {
namespace {

using namespace std::chrono_literals;
using orchestrator::Bytes;
using orchestrator::Language;
using orchestrator::Voice;
using platform::Background;
using platform::ContextPtr;
using platform::Error;
using providers::tts::EspeakSettings;
using providers::tts::EspeakTTS;
using providers::tts::EspeakVoiceNames;
using providers::tts::ErrSynthesisAborted;

const std::string kText = "Hello, this is the offline voice speaking.";

struct Outcome {
  Error err;
  std::vector<Bytes> chunks;
  Bytes audio;
};

Outcome Speak(EspeakTTS& tts, const std::string& text = kText, const Language& lang = orchestrator::LanguageEnglish,
              const ContextPtr& ctx = Background(),
              const std::function<Error(size_t)>& onEach = nullptr) {
  Outcome out;
  out.err = tts.StreamSynthesize(ctx, text, orchestrator::VoiceF1, lang, [&](const Bytes& chunk) {
    out.chunks.push_back(chunk);
    out.audio.insert(out.audio.end(), chunk.begin(), chunk.end());
    return onEach ? onEach(out.chunks.size()) : Error();
  });
  return out;
}

// espeak varies its intonation a little from one synthesis to the next (it draws random numbers), so the
// same text comes back a fraction of a percent longer or shorter: lengths are compared within 3%.
bool SameLength(const Bytes& a, const Bytes& b) {
  return !a.empty() && std::abs(static_cast<double>(a.size()) / static_cast<double>(b.size()) - 1) < 0.03;
}

double Rms(const Bytes& pcm) {
  double sum = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const double s = static_cast<int16_t>(static_cast<uint16_t>(pcm[i] | pcm[i + 1] << 8));
    sum += s * s;
  }
  return pcm.size() < 2 ? 0 : std::sqrt(sum / static_cast<double>(pcm.size() / 2));
}

// Speech at the asked rate, streamed in pieces of about 50 ms: at 22050 Hz (espeak's own rate) the same
// text takes half the samples it takes at 44100 Hz.
TEST(EspeakTTS, SpeaksInPiecesAtTheAskedRate) {
  EspeakTTS at44k;
  Outcome a = Speak(at44k);
  ASSERT_FALSE(a.err) << a.err.Message();
  const double seconds = static_cast<double>(a.audio.size()) / 2 / 44100;
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 6.0);
  EXPECT_GT(Rms(a.audio), 500) << "speech, not silence";
  EXPECT_GT(a.chunks.size(), 10u) << "streamed, not in one piece";
  for (const Bytes& c : a.chunks) EXPECT_EQ(c.size() % 2, 0u);

  EspeakSettings native;
  native.sampleRate = 22050;
  EspeakTTS at22k(native);
  Outcome b = Speak(at22k);
  ASSERT_FALSE(b.err) << b.err.Message();
  Bytes doubled(2 * b.audio.size());
  EXPECT_TRUE(SameLength(a.audio, doubled)) << a.audio.size() << " bytes against " << b.audio.size();
}

// The voice is switched with the language from one synthesis to the next (the engine keeps the last one).
// These words take the English voice about 9% longer than the Spanish one.
TEST(EspeakTTS, VoiceFollowsTheLanguage) {
  EspeakTTS tts;
  const std::string words = "Uno dos tres.";
  Outcome en = Speak(tts, words, orchestrator::LanguageEnglish);
  Outcome es = Speak(tts, words, orchestrator::LanguageSpanish);
  Outcome enAgain = Speak(tts, words, orchestrator::LanguageEnglish);
  Outcome unknown = Speak(tts, words, Language("xx"));
  Outcome regional = Speak(tts, words, Language("es-MX"));
  for (const Outcome* o : {&en, &es, &enAgain, &unknown, &regional}) ASSERT_FALSE(o->err) << o->err.Message();
  EXPECT_FALSE(SameLength(en.audio, es.audio)) << en.audio.size() << " and " << es.audio.size();
  EXPECT_TRUE(SameLength(enAgain.audio, en.audio)) << enAgain.audio.size() << " and " << en.audio.size();
  EXPECT_TRUE(SameLength(unknown.audio, en.audio)) << "an unknown language falls back to English";
  EXPECT_TRUE(SameLength(regional.audio, es.audio)) << "a regional variant speaks its language";
}

TEST(EspeakTTS, VoiceNames) {
  using Names = std::vector<std::string>;
  const struct {
    const char* lang;
    const char* voice;
    Names want;
  } cases[] = {
      {"es", "F1", {"es+f1", "en+f1"}},
      {"en", "M3", {"en+m3"}},
      {"pt-BR", "f2", {"pt-br+f2", "pt+f2", "en+f2"}},
      {"en_GB", "F9", {"en_gb", "en"}},
      {"en", "", {"en"}},
      {"", "F1", {"en+f1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.voice);
    EXPECT_EQ(EspeakVoiceNames(Language(c.lang), Voice(c.voice)), c.want);
  }
}

TEST(EspeakTTS, NothingToSayGivesNoAudio) {
  EspeakTTS tts;
  Outcome out = Speak(tts, "  \n");
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.chunks.empty());
}

// Cancellation, Abort and the caller's own error each stop the synthesis at the next piece; the engine is
// left clean for the next one.
TEST(EspeakTTS, StopsAtTheNextPiece) {
  EspeakTTS tts;
  const Bytes whole = Speak(tts).audio;
  const Error mine = platform::NewError("player gone");

  {
    SCOPED_TRACE("context cancelled");
    auto [ctx, cancel] = platform::WithCancel(Background());
    Outcome out = Speak(tts, kText, orchestrator::LanguageEnglish, ctx, [&cancel](size_t n) {
      if (n == 2) cancel();
      return Error();
    });
    EXPECT_TRUE(platform::Is(out.err, platform::ErrCanceled)) << out.err.Message();
    EXPECT_EQ(out.chunks.size(), 2u);
  }
  {
    SCOPED_TRACE("aborted from another thread");
    std::promise<void> started;
    std::promise<void> abortDone;
    auto abortDoneF = abortDone.get_future().share();
    std::thread aborter([&] {
      started.get_future().wait();
      (void)tts.Abort();
      abortDone.set_value();
    });
    Outcome out = Speak(tts, kText, orchestrator::LanguageEnglish, Background(), [&](size_t n) {
      if (n == 1) {
        started.set_value();
        abortDoneF.wait();
      }
      return Error();
    });
    aborter.join();
    EXPECT_TRUE(platform::Is(out.err, ErrSynthesisAborted)) << out.err.Message();
    EXPECT_EQ(out.chunks.size(), 1u);
  }
  {
    SCOPED_TRACE("the caller's error");
    Outcome out = Speak(tts, kText, orchestrator::LanguageEnglish, Background(), [&](size_t n) {
      return n == 3 ? mine : Error();
    });
    EXPECT_TRUE(platform::Is(out.err, mine)) << out.err.Message();
    EXPECT_EQ(out.chunks.size(), 3u);
  }
  EXPECT_TRUE(SameLength(Speak(tts).audio, whole)) << "an Abort before a synthesis does not touch it";
}

// The engine is one per process: two providers on two threads take turns, each gets its own text's audio
// whole (a short and a long text, so audio that crossed over would show in the lengths), and one waiting for the engine gives up when its context ends or it is aborted.
TEST(EspeakTTS, OneEngineForTheProcess) {
  EspeakTTS english, spanish;
  const std::string shortText = "Hola.";
  const Bytes enAlone = Speak(english).audio;
  const Bytes esAlone = Speak(spanish, shortText, orchestrator::LanguageSpanish).audio;
  {
    SCOPED_TRACE("concurrent syntheses");
    for (int round = 0; round < 3; ++round) {
      auto en = std::async(std::launch::async, [&] { return Speak(english); });
      auto es = std::async(std::launch::async, [&] { return Speak(spanish, shortText, orchestrator::LanguageSpanish); });
      Outcome enOut = en.get(), esOut = es.get();
      EXPECT_FALSE(enOut.err);
      EXPECT_FALSE(esOut.err);
      EXPECT_TRUE(SameLength(enOut.audio, enAlone)) << enOut.audio.size() << " against " << enAlone.size();
      EXPECT_TRUE(SameLength(esOut.audio, esAlone)) << esOut.audio.size() << " against " << esAlone.size();
    }
  }

  // The English synthesis holds the engine (its callback waits) while the others queue up.
  std::promise<void> holding, release;
  auto releaseF = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    return Speak(english, kText, orchestrator::LanguageEnglish, Background(), [&](size_t n) {
      if (n == 1) {
        holding.set_value();
        releaseF.wait();
      }
      return Error();
    });
  });
  holding.get_future().wait();
  {
    SCOPED_TRACE("waiter's context ends");
    auto [ctx, cancel] = platform::WithTimeout(Background(), 100ms);
    Outcome out = Speak(spanish, kText, orchestrator::LanguageSpanish, ctx);
    EXPECT_TRUE(platform::Is(out.err, platform::ErrDeadlineExceeded)) << out.err.Message();
    EXPECT_TRUE(out.chunks.empty());
    cancel();
  }
  {
    SCOPED_TRACE("waiter aborted");
    auto waiter = std::async(std::launch::async, [&] { return Speak(spanish, kText, orchestrator::LanguageSpanish); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "it waits for the engine";
    // Again until it ends: an Abort that came before the waiter started is not meant for it.
    do (void)spanish.Abort();
    while (waiter.wait_for(10ms) != std::future_status::ready);
    Outcome out = waiter.get();
    EXPECT_TRUE(platform::Is(out.err, ErrSynthesisAborted)) << out.err.Message();
  }
  release.set_value();
  Outcome held = holder.get();
  EXPECT_FALSE(held.err) << "another provider's Abort leaves this one alone";
  EXPECT_TRUE(SameLength(held.audio, enAlone));
}

}  // namespace
}  // namespace espeak_test
