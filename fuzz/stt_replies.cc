// The batch transcription adapters reading a service's answers: any statuses and bodies (the transcript,
// an error body, AssemblyAI's upload, job and poll answers in turn) end in a transcript or an error, never a
// crash; an error text never holds the key and stays short enough for one console line.
//
// Input: an adapter byte, then the replies in the order the adapter asks for them, separated by "\n===\n",
// each a status byte, a piece-size byte and the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fake_http.h"
#include "fuzz/fuzz_input.h"
#include "pkg/platform/context.h"
#include "pkg/providers/stt/assemblyai.h"
#include "pkg/providers/stt/deepgram.h"
#include "pkg/providers/stt/groq.h"
#include "pkg/providers/stt/openai.h"

namespace {

constexpr const char* kKey = "dg-fuzz-secret-key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int adapter = in.Byte() % 4;
  auto client = std::make_shared<fuzz::FakeClient>();
  for (std::string_view part : fuzz::Split(in.Rest(), "\n===\n")) client->Add(fuzz::ReplyFrom(part));
  providers::stt::STTSettings settings;
  settings.baseURL = "http://127.0.0.1:9";
  settings.client = client;
  const platform::ContextPtr ctx = platform::Background();
  const orchestrator::Bytes pcm(320, 0);
  const orchestrator::Language lang("en");

  platform::Result<std::string> text = std::string();
  switch (adapter) {
    case 0: text = providers::stt::NewDeepgramSTT(kKey, settings)->Transcribe(ctx, pcm, lang); break;
    case 1: text = providers::stt::NewOpenAISTT(kKey, "whisper-1", settings)->Transcribe(ctx, pcm, lang); break;
    case 2: text = providers::stt::NewGroqSTT(kKey, "", settings)->Transcribe(ctx, pcm, lang); break;
    default: {
      providers::stt::AssemblyAIOptions options;
      options.pollInterval = platform::Duration::zero();
      text = providers::stt::NewAssemblyAISTT(kKey, settings, options)->Transcribe(ctx, pcm, lang);
      break;
    }
  }
  if (!text.ok()) {
    const std::string& message = text.error().Message();
    FUZZ_CHECK(message.find(kKey) == std::string::npos);
    FUZZ_CHECK(message.size() <= 8192);
  }
  return 0;
}
