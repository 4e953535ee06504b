// The live transcription services' messages (Deepgram's "Results" / "Metadata" / "Error", AssemblyAI's
// "Turn" / "Termination" / error texts): any text message reads as a reply or an error, never a crash.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "pkg/providers/stt/live_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool deepgram = in.Byte() % 2 == 0;
  const std::string_view message = in.Rest();
  auto reply = deepgram ? providers::stt::ReadDeepgramLiveReply(message)
                        : providers::stt::ReadAssemblyAILiveReply(message);
  if (reply.ok()) {
    using Kind = providers::stt::LiveReply::Kind;
    // Only these kinds carry text, and their text comes from the message.
    if (reply->kind == Kind::kIgnore || reply->kind == Kind::kFlushed) FUZZ_CHECK(reply->text.empty());
    FUZZ_CHECK(reply->text.size() <= message.size() * 3 + 3);
  } else {
    FUZZ_CHECK(reply.error().Message().size() <= 8192);
  }
  return 0;
}
