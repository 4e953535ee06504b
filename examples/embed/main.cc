// embed: one conversation turn with the library, a WAV file standing in for the microphone.
//
//   embed INPUT.wav OUTPUT.wav
//
// The agent's speech goes to OUTPUT.wav (44.1 kHz mono), its events to standard output, one JSON object a
// line. Transcription is Groq's, the model is LLM_PROVIDER's (groq, openai, anthropic or google), the voice is
// espeak on this machine. Keys come from GROQ_API_KEY and <PROVIDER>_API_KEY, hosts from AGENT_GROQ_URL and
// AGENT_<PROVIDER>_URL (AGENT_GEMINI_URL for google) when set: the stand-in services (build/standin) print
// those settings.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/audio/resampler.h"
#include "pkg/audio/wav.h"
#include "pkg/orchestrator/managed_stream.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/vad.h"
#include "pkg/providers/llm/anthropic.h"
#include "pkg/providers/llm/google.h"
#include "pkg/providers/llm/groq.h"
#include "pkg/providers/llm/openai.h"
#include "pkg/providers/stt/groq.h"
#include "pkg/providers/tts/espeak.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The model service the user chose, at AGENT_<SERVICE>_URL when set; AGENT_LLM_MODEL names its model.
std::shared_ptr<orchestrator::LLMProvider> modelService(const std::string& name) {
  namespace llm = providers::llm;
  std::string model = env("AGENT_LLM_MODEL");
  llm::LLMSettings at;
  if (name == "openai") {
    at.baseURL = env("AGENT_OPENAI_URL");
    return llm::NewOpenAILLM(env("OPENAI_API_KEY"), model.empty() ? "gpt-6-luna" : model, at);
  }
  if (name == "anthropic") {
    at.baseURL = env("AGENT_ANTHROPIC_URL");
    return llm::NewAnthropicLLM(env("ANTHROPIC_API_KEY"), model.empty() ? "claude-haiku-4-5" : model, at);
  }
  if (name == "google") {
    at.baseURL = env("AGENT_GEMINI_URL");
    return llm::NewGoogleLLM(env("GOOGLE_API_KEY"), model.empty() ? "gemini-3.5-flash" : model, at);
  }
  at.baseURL = env("AGENT_GROQ_URL");
  return llm::NewGroqLLM(env("GROQ_API_KEY"), model.empty() ? "openai/gpt-oss-120b" : model, at);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed INPUT.wav OUTPUT.wav\n");
    return 2;
  }
  auto wav = audio::ReadWavFile(argv[1]);
  if (!wav.ok()) {
    std::fprintf(stderr, "embed: %s\n", wav.error().Message().c_str());
    return 1;
  }
  orchestrator::Config config = orchestrator::DefaultConfig();  // 44.1 kHz, Spanish: set Language to change
  config.Language = orchestrator::Language(env("AGENT_LANGUAGE").empty() ? "en" : env("AGENT_LANGUAGE"));
  config.FirstSpeaker = orchestrator::FirstSpeaker("user");  // "bot" would greet before the user speaks
  // The microphone's audio at the stream's rate.
  auto toStream = audio::Resampler::New(wav->SampleRate, config.SampleRate);
  if (!toStream.ok()) {
    std::fprintf(stderr, "embed: %s\n", toStream.error().Message().c_str());
    return 1;
  }
  orchestrator::Bytes mic = (*toStream)->ProcessBytes(wav->PCM);
  orchestrator::Bytes tail = (*toStream)->FlushBytes();
  mic.insert(mic.end(), tail.begin(), tail.end());
  mic.resize(mic.size() + config.SampleRate * 2 * 2, 0);  // two seconds of silence: the user has finished

  providers::stt::STTSettings sttAt;
  sttAt.baseURL = env("AGENT_GROQ_URL");
  auto stt = providers::stt::NewGroqSTT(env("GROQ_API_KEY"), "whisper-large-v3-turbo", sttAt);
  stt->SetSampleRate(config.SampleRate);
  providers::tts::EspeakSettings voice;
  voice.sampleRate = config.SampleRate;
  auto vad = orchestrator::NewRMSVAD(config.BargeInVADThreshold, std::chrono::milliseconds(250));
  auto orch = orchestrator::NewWithVAD(stt, modelService(env("LLM_PROVIDER")),
                                       providers::tts::NewEspeakTTS(voice), vad, config);
  auto session = orch->NewSessionWithDefaults("embed-user");
  orch->SetSystemPrompt(*session, "You are a helpful voice assistant. Answer in one or two short sentences.");

  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  auto stream = orch->NewManagedStream(ctx, session);
  stream->SetEchoSampleRates(config.SampleRate, config.SampleRate);

  // The microphone: 20 ms a period, in real time, from a thread of the host's own.
  std::thread capture([&] {
    const size_t period = config.SampleRate / 50 * 2;
    for (size_t at = 0; at < mic.size(); at += period) {
      stream->Write(mic.data() + at, std::min(period, mic.size() - at));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The events, on one consumer. A host with a speaker plays each chunk, then hands it to
  // RecordPlayedOutput and calls NotifyAudioPlayed; here the "speaker" is the output file.
  orchestrator::Bytes spoken;
  int64_t generation = 0;
  bool answered = false, failed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto lastEvent = std::chrono::steady_clock::now();
  auto events = stream->Events();
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = events->RecvFor(std::chrono::milliseconds(100));
    if (!ev) {
      // Answered and quiet for two seconds: the reply has been spoken and the agent waits for the user.
      if (answered && std::chrono::steady_clock::now() - lastEvent > std::chrono::seconds(2)) break;
      continue;
    }
    lastEvent = std::chrono::steady_clock::now();
    if (ev->Type == orchestrator::EventInterrupted) generation = ev->Generation;
    if (const auto* pcm = ev->Audio()) {
      if (ev->Generation < generation) continue;  // audio of a reply the user cut off
      spoken.insert(spoken.end(), pcm->begin(), pcm->end());
      stream->RecordPlayedOutput(*pcm);
      stream->NotifyAudioPlayed();
      continue;
    }
    std::printf("%s\n", orchestrator::ToJSON(*ev).dump().c_str());
    std::fflush(stdout);
    answered = answered || ev->Type == orchestrator::EventBotResponse;
    failed = failed || ev->Type == orchestrator::EventError;
  }
  capture.join();
  stream->Close();
  cancel();

  const orchestrator::Bytes file = audio::NewWavBuffer(spoken, config.SampleRate);
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "embed: cannot write %s\n", argv[2]);
    return 1;
  }
  std::fprintf(stderr, "embed: %.1f s of speech in %s\n", spoken.size() / 2.0 / config.SampleRate, argv[2]);
  return answered && !failed && !spoken.empty() ? 0 : 1;
}
