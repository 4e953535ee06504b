// Speech synthesis on this machine with libespeak-ng: no key, no network, so a newcomer hears the agent at
// once. The voice is robotic but immediate, and costs a small share of one core.
//
// The library keeps its state in globals (one engine per process, one voice and one callback at a time), so
// every use of it, by every EspeakTTS in the process, goes through one process-wide engine lock; a second
// synthesis waits for the first to end (its wait honours its context and Abort). The engine is set up once,
// on first use, in its synchronous mode: espeak_Synth runs on the caller's thread and hands audio to a
// callback every 50 ms of speech, which is where cancellation, Abort and the caller's own error stop it.
//
// espeak speaks at 22050 Hz; the audio is resampled (speexdsp) to the rate asked for, the device's by
// default, and handed on as 16-bit little-endian mono bytes, a piece per engine buffer.
//
// Threads: any thread may synthesize; onChunk runs on the synthesizing thread while the engine lock is held
// (it may block: other syntheses then wait). Abort may be called from any thread at any moment and stops
// every synthesis of this object that started (or was waiting for the engine) before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/providers/tts/synthesis_common.h"

namespace providers::tts {

using orchestrator::Bytes;
using orchestrator::Language;
using orchestrator::Voice;
using platform::ContextPtr;
using platform::Error;
using platform::Result;

struct EspeakSettings {
  int sampleRate = 44100;    // of the audio handed on
  int wordsPerMinute = 170;  // espeak's default is 175; a touch slower is easier to follow on a phone line
  // Directory that holds espeak-ng-data; empty means the library's own default.
  std::string dataPath;
};

class EspeakTTS final : public orchestrator::TTSProvider {
 public:
  explicit EspeakTTS(const EspeakSettings& settings = {});

  // Stops the syntheses in progress within one engine buffer; they return ErrSynthesisAborted.
  Error Abort() override;
  std::string Name() const override { return "espeak"; }
  // Speaks `text` (plain text, never markup) in the language's espeak voice (see EspeakVoiceNames): voice
  // "F<n>"/"M<n>" picks espeak's female or male variant n where it exists. Returns after the last chunk, on cancellation (ctx->Err()),
  // after Abort, or with onChunk's first error.
  Error StreamSynthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice, const Language& lang,
                         AudioCallback onChunk) override;
  Result<Bytes> Synthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                           const Language& lang) override;

 private:
  const EspeakSettings settings_;
  std::atomic<uint64_t> abortGen_{0};
};

std::shared_ptr<EspeakTTS> NewEspeakTTS(const EspeakSettings& settings = {});

// The espeak voices tried for a language and voice style, best first: the language as given, its base
// language, English, each with the style's variant, e.g. ("es-MX", "F1") -> "es-mx+f1", "es+f1", "en+f1".
std::vector<std::string> EspeakVoiceNames(const Language& lang, const Voice& voice);

}  // namespace providers::tts
