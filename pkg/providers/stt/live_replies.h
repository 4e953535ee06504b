// Reading the text messages of the live transcription services, apart from their connections so that a
// message can be read (and its reading tested) without a socket. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/platform/error.h"

namespace providers::stt {

// What one reply of a live transcription service means.
struct LiveReply {
  enum class Kind {
    kIgnore,   // metadata, acknowledgements, anything else the adapter does not need
    kPartial,  // `text` is the segment in progress
    kSegment,  // `text` finishes the segment in progress (may be empty)
    kFlushed,  // the service has sent everything for the audio it was given
    kError,    // the service reports a failure; `text` says what
  };
  Kind kind = Kind::kIgnore;
  std::string text;
};

// Deepgram's streaming replies ("Results", "Metadata", "Error"); an error when the message does not parse.
platform::Result<LiveReply> ReadDeepgramLiveReply(std::string_view message);

// AssemblyAI's Universal Streaming replies ("Turn", "Termination", an "error" text); an error when the
// message does not parse.
platform::Result<LiveReply> ReadAssemblyAILiveReply(std::string_view message);

}  // namespace providers::stt
