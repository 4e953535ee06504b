// Reading the text messages of the synthesis services' WebSockets, apart from their connections so that a
// message can be read (and its reading tested) without a socket. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/error.h"

namespace providers::tts {

// Standard base64 (RFC 4648, padding optional); nullopt on a character outside the alphabet.
std::optional<std::string> DecodeBase64(std::string_view text);

// A text message of tembrix: true for "EOS" (the synthesis is complete), false for any other text (the
// service's own business); an "ERR:" text is the synthesis's error, clipped.
platform::Result<bool> ReadTembrixText(std::string_view text);

// What one text message of Cartesia means for the synthesis of `contextId`.
struct CartesiaReply {
  enum class Kind {
    kIgnore,  // another context's late message, timestamps, flush acknowledgements
    kChunk,   // `data` is the next piece of PCM
    kDone,    // the reply is complete
    kError,   // the service ended this context only; `data` is the error text
  };
  Kind kind = Kind::kIgnore;
  std::string data;
};
// Fails (and the connection is not to be trusted further) when the message is not a JSON object or a chunk
// is not base64.
platform::Result<CartesiaReply> ReadCartesiaMessage(std::string_view text, const std::string& contextId);

// What one text message of Deepgram's speech socket means.
struct DeepgramSpeakReply {
  enum class Kind {
    kIgnore,          // "Metadata", "Cleared" and whatever the service adds later
    kFlushed,         // the audio of the flushed text is complete
    kError,           // `text` is the error text
    kWarning,         // `text` is the warning's text; the synthesis goes on
    kFlushRefused,    // a warning that the Flush was over the service's limit: no audio will come for it
  };
  Kind kind = Kind::kIgnore;
  std::string text;
};
// Fails when the message is not JSON.
platform::Result<DeepgramSpeakReply> ReadDeepgramSpeakMessage(std::string_view text);

}  // namespace providers::tts
