// The synthesis services' text messages (tembrix's "EOS" and "ERR:" texts, Cartesia's JSON events with
// base64 audio, Deepgram's speech socket events): any message reads as an event or an error, never a crash,
// and error texts stay short enough for one console line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "pkg/providers/tts/service_replies.h"

namespace {

constexpr size_t kMaxErrorText = 8192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int service = in.Byte() % 4;
  const std::string_view message = in.Rest();
  switch (service) {
    case 0: {
      auto end = providers::tts::ReadTembrixText(message);
      if (!end.ok()) FUZZ_CHECK(end.error().Message().size() <= kMaxErrorText);
      if (end.ok() && *end) FUZZ_CHECK(message == "EOS");
      break;
    }
    case 1: {
      auto reply = providers::tts::ReadCartesiaMessage(message, "reply-1");
      if (!reply.ok()) {
        FUZZ_CHECK(reply.error().Message().size() <= kMaxErrorText);
      } else if (reply->kind == providers::tts::CartesiaReply::Kind::kError) {
        FUZZ_CHECK(reply->data.size() <= kMaxErrorText);
      } else if (reply->kind == providers::tts::CartesiaReply::Kind::kChunk) {
        FUZZ_CHECK(reply->data.size() <= message.size());
      }
      break;
    }
    case 2: {
      auto reply = providers::tts::ReadDeepgramSpeakMessage(message);
      if (!reply.ok()) {
        FUZZ_CHECK(reply.error().Message().size() <= kMaxErrorText);
      } else if (reply->kind == providers::tts::DeepgramSpeakReply::Kind::kError) {
        FUZZ_CHECK(reply->text.size() <= kMaxErrorText);
      }
      break;
    }
    default: {
      auto pcm = providers::tts::DecodeBase64(message);
      if (pcm) FUZZ_CHECK(pcm->size() <= message.size() * 3 / 4 + 1);
      break;
    }
  }
  return 0;
}
