#include "pkg/providers/tts/espeak.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/audio/resampler.h"
#include "pkg/platform/format.h"
#include "pkg/providers/tts/synthesis_common.h"

namespace providers::tts {

using platform::NewError;

namespace {

// One synthesis in the engine: what the callback needs to deliver audio and to know when to stop.
struct Job {
  const ContextPtr* ctx = nullptr;
  const std::atomic<uint64_t>* abortGen = nullptr;
  uint64_t gen = 0;
  audio::Resampler* resampler = nullptr;
  const orchestrator::TTSProvider::AudioCallback* onChunk = nullptr;
  Error err;  // why the synthesis stopped early
};

// The process's single espeak engine. `busy` is the engine lock: a flag under `mu` rather than a mutex held
// through the synthesis, so that a waiter can give up when its context ends or its provider is aborted.
struct Engine {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;  // guarded by mu

  // The rest is touched only by the holder of the engine lock (busy), which orders it between threads.
  bool initialized = false;
  Error initErr;
  int rate = 0;
  std::string voice;  // the voice last loaded
  Job* job = nullptr;
};

Engine& engine() {
  static Engine e;
  return e;
}

int synthCallback(short* wav, int numSamples, espeak_EVENT* /*events*/) {
  Job* job = engine().job;
  if (job == nullptr || job->err) return 1;
  if (Error err = (*job->ctx)->Err()) {
    job->err = err;
    return 1;
  }
  if (job->abortGen->load() != job->gen) {
    job->err = ErrSynthesisAborted;
    return 1;
  }
  if (wav == nullptr || numSamples <= 0) return 0;
  std::vector<int16_t> out;
  job->resampler->Process(wav, static_cast<size_t>(numSamples), out);
  if (out.empty()) return 0;
  if (Error err = (*job->onChunk)(audio::SamplesToBytes(out.data(), out.size()))) {
    job->err = err;
    return 1;
  }
  return 0;
}

// Holds the engine lock for a scope.
class EngineLock {
 public:
  EngineLock() = default;
  ~EngineLock() {
    if (!held_) return;
    Engine& e = engine();
    {
      std::lock_guard<std::mutex> lock(e.mu);
      e.busy = false;
    }
    e.cv.notify_all();
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

  Error Acquire(const ContextPtr& ctx, const std::atomic<uint64_t>& abortGen, uint64_t gen) {
    Engine& e = engine();
    platform::ScopedOnCancel wake(ctx, [&e] {
      std::lock_guard<std::mutex> lock(e.mu);
      e.cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(e.mu);
    e.cv.wait(lock, [&] { return !e.busy || ctx->IsDone() || abortGen.load() != gen; });
    if (ctx->IsDone()) return ctx->Err();
    if (abortGen.load() != gen) return ErrSynthesisAborted;
    e.busy = true;
    held_ = true;
    return Error();
  }

 private:
  bool held_ = false;
};

// Sets the engine up once; the holder of the engine lock calls it.
Error initialize(const std::string& dataPath) {
  Engine& e = engine();
  if (e.initialized) return e.initErr;
  e.initialized = true;
  // 50 ms buffers: the longest the synthesis runs on after a cancellation, and the size of each piece.
  // DONT_EXIT: a missing data directory is an error to report, not a reason for the library to end the
  // process.
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 50, dataPath.empty() ? nullptr : dataPath.c_str(),
                                     espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) {
    e.initErr = NewError("espeak: cannot initialise the engine (is espeak-ng-data installed?)");
    return e.initErr;
  }
  e.rate = rate;
  espeak_SetSynthCallback(synthCallback);
  return Error();
}

bool setVoice(const std::string& name) {
  Engine& e = engine();
  if (e.voice == name) return true;
  if (espeak_SetVoiceByName(name.c_str()) != EE_OK) return false;
  e.voice = name;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::string> EspeakVoiceNames(const Language& lang, const Voice& voice) {
  std::string full = lower(lang.str());
  if (full.empty()) full = "en";
  const std::string base = full.substr(0, full.find_first_of("-_"));
  const std::string v = lower(voice.str());
  // espeak's variants: f1..f5 and m1..m8.
  std::string variant;
  if (v.size() == 2 && ((v[0] == 'f' && v[1] >= '1' && v[1] <= '5') || (v[0] == 'm' && v[1] >= '1' && v[1] <= '8'))) {
    variant = "+" + v;
  }
  std::vector<std::string> names;
  for (const std::string& l : {full, base, std::string("en")}) {
    if (std::find(names.begin(), names.end(), l + variant) == names.end()) names.push_back(l + variant);
  }
  return names;
}

EspeakTTS::EspeakTTS(const EspeakSettings& settings) : settings_(settings) {}

std::shared_ptr<EspeakTTS> NewEspeakTTS(const EspeakSettings& settings) {
  return std::make_shared<EspeakTTS>(settings);
}

Error EspeakTTS::Abort() {
  abortGen_.fetch_add(1);
  // Wakes this object's syntheses that wait for the engine; one inside it sees the change at its next buffer.
  Engine& e = engine();
  {
    std::lock_guard<std::mutex> lock(e.mu);
  }
  e.cv.notify_all();
  return Error();
}

Error EspeakTTS::StreamSynthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                                  const Language& lang, AudioCallback onChunk) {
  if (!onChunk) return NewError("espeak: onChunk callback is required");
  const uint64_t gen = abortGen_.load();
  EngineLock lock;
  if (Error err = lock.Acquire(ctx, abortGen_, gen)) return err;
  if (Error err = initialize(settings_.dataPath)) return err;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error();

  Engine& e = engine();
  bool found = false;
  for (const std::string& name : EspeakVoiceNames(lang, voice)) {
    if ((found = setVoice(name))) break;
  }
  if (!found) return NewError("espeak: no voice for language " + platform::Quote(lang.str()));
  espeak_SetParameter(espeakRATE, settings_.wordsPerMinute, 0);

  auto resampler = audio::Resampler::New(e.rate, settings_.sampleRate);
  if (!resampler) return resampler.error();
  Job job;
  job.ctx = &ctx;
  job.abortGen = &abortGen_;
  job.gen = gen;
  job.resampler = resampler->get();
  job.onChunk = &onChunk;
  e.job = &job;
  // Plain UTF-8 text: a model's answer is never read as SSML. ENDPAUSE keeps the pause after the last
  // sentence, so replies spoken sentence by sentence do not run into each other.
  const espeak_ERROR rc = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                       espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, nullptr);
  e.job = nullptr;
  if (job.err) return job.err;
  if (rc != EE_OK) return NewError("espeak: synthesis failed (" + std::to_string(static_cast<int>(rc)) + ")");
  if (Error err = ctx->Err()) return err;
  if (abortGen_.load() != gen) return ErrSynthesisAborted;
  const std::vector<int16_t> tail = (*resampler)->Flush();
  if (tail.empty()) return Error();
  return onChunk(audio::SamplesToBytes(tail.data(), tail.size()));
}

Result<Bytes> EspeakTTS::Synthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                                    const Language& lang) {
  return SynthesizeWhole(*this, ctx, text, voice, lang);
}

}  // namespace providers::tts
