// The conversation protocol's messages from the client, and the checks made before a conversation opens
// (token, Origin). docs/protocol.md describes the protocol for client authors.
//
// Free functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/clock.h"
#include "pkg/platform/error.h"

namespace voiceserver {

// The first message of a conversation.
struct StartRequest {
  int sampleRate = 0;           // of the PCM the client sends and wants back
  std::string language;         // "en", "es", ...; empty: the server's AGENT_LANGUAGE
  std::string firstSpeaker;     // "bot", "user"; empty: the server's FIRST_SPEAKER
};

// What the client's player did since its previous report.
struct PlayedReport {
  int64_t generation = 0;  // the latest "INTERRUPTED" generation the player had honoured
  int64_t audio = 0;       // samples of agent audio played
  int64_t silence = 0;     // samples of silence played
};

// Keeps a client's audio to real time: from `start`, the audio received may run ahead of the time elapsed
// by `ahead` at most (a network's catch-up after a stall), whatever the pattern of its messages. Not
// thread-safe (one conversation's strand).
class AudioPacer {
 public:
  AudioPacer(int sampleRate, platform::Duration ahead, platform::TimePoint start)
      : bytesPerSecond_(2.0 * sampleRate), ahead_(ahead), start_(start) {}
  // Counts `bytes` of 16-bit audio received at `now`; false once the audio received is more than the time
  // since the start plus the margin.
  bool Admit(size_t bytes, platform::TimePoint now) {
    received_ += bytes;
    const double allowed = std::chrono::duration<double>(now.Sub(start_) + ahead_).count() * bytesPerSecond_;
    return static_cast<double>(received_) <= allowed;
  }

 private:
  double bytesPerSecond_;
  platform::Duration ahead_;
  platform::TimePoint start_;
  uint64_t received_ = 0;
};

// Parses the first message; the error text says what is wrong with it, for the close reason.
platform::Result<StartRequest> ParseStart(std::string_view text);

// A later text message: a playback report (type "played"). Errors: malformed JSON, another type, bad fields.
platform::Result<PlayedReport> ParsePlayed(std::string_view text);

// What the request target's query says about the token.
enum class TokenVerdict {
  kAccepted,  // token=`token` (percent-decoded), once; or the server has no token
  kMissing,   // no token parameter
  kWrong,     // one token parameter, another value (or a malformed percent-encoding)
  kRepeated,  // more than one token parameter: one request tries one token
};

// Checks the query's token against `token`, in constant time for a value of any length. Names and values
// are decoded once as a form's query is ("%2F" is "/", "+" a space). An empty `token` accepts every request.
TokenVerdict CheckToken(std::string_view target, const std::string& token);

// The most of a service's error detail a client is sent: enough for its message, not a whole error page.
inline constexpr size_t kMaxClientErrorDetailBytes = 300;

// The text of an "ERROR" event as a client receives it: one wording per stage ("transcription error: ",
// "LLM error: ", "TTS error: "; anything else "error: "), the detail clipped to a few hundred bytes, and
// every one of `secrets` (keys, the server's token) replaced by "[redacted]" wherever a service's answer
// repeated it.
std::string ClientErrorText(const std::string& text, const std::vector<std::string>& secrets);

// Whether a browser page at `origin` may open a conversation. No Origin (not a browser) passes: the token
// is what guards those. A page served by this server itself (same host and port as `host`, the request's
// Host header) passes, as does any origin in `allowed` ("*" allows all).
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed);

// The request target's path, without the query.
std::string_view TargetPath(std::string_view target);

}  // namespace voiceserver
