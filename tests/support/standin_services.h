// Stand-ins for the agent's outside services, on 127.0.0.1: the OpenAI-compatible transcription, chat and
// streamed chat endpoints (Groq's "/openai/v1/..." paths and OpenAI's "/v1/..." paths, with tool calls; the
// chat endpoints refuse what the services refuse, see chat_completions_standin.h), and
// four speech-synthesis protocols whose audio is real speech made with espeak-ng from the text they
// receive: the Tembrix WebSocket (44100 Hz), OpenAI's speech endpoint (POST /v1/audio/speech, raw PCM at
// 24 kHz in a chunked body), Deepgram's speak WebSocket (/v1/speak: Speak, Flush, audio at the URL's
// sample_rate, Flushed) and Cartesia's WebSocket (/tts/websocket: a request per context, base64 "chunk"
// messages at the asked rate, "done"). What the services answer comes from a scenario, in order.
//
// Scenario text, one directive a line ('#' starts a comment line):
//   transcript: <text>        the next transcription result (after the last one: an empty text); "<part> |
//                             <part>" is an utterance said in parts with a pause between them: an upload
//                             whose audio holds fewer stretches of speech (apart by >= 250 ms of quiet) than
//                             parts is answered with the words of the parts it holds and leaves the transcript
//                             for the next upload, the one holding them all takes it; a live connection
//                             hears the parts as their speech arrives, from the first, and takes the
//                             transcript once it heard them all (tests/support/spoken_parts.h). An
//                             upload whose audio continues the last one that took a transcript (what was
//                             said up to a pause, then the whole) is the same utterance: the same text
//   answer: <text>            the next chat answer; "<text> | tool <name> <json args>" adds a tool call
//   error: <status> <body>    the next chat answer is this HTTP error
// The services' timing:
//   stt_delay_ms: <n>         time each transcription takes (default 50)
//   stt_ms_per_audio_s: <n>   plus this much per second of uploaded audio (default 0)
//   llm_delay_ms: <n>         time before each chat answer starts: the model's first token (default 50)
//   llm_tokens_per_s: <x>     a streamed answer then comes at this many tokens a second (default 0: at once)
//   llm_token_chars: <n>      characters per token of a streamed answer (default 0: a word per event)
//   tts_first_audio_ms: <n>   time before a synthesis sends its first audio (default 0)
//   tts_speed: <x>            audio is sent at x times real time (default 1; 0: as fast as possible)
//   voice: <name> [<lang>]    the synthesis the agent is pointed at: tembrix (default), openai, deepgram,
//                             cartesia or espeak (the agent's own); <lang> is the language OpenAI's stand-in speaks
//                             (its requests do not say; default es)
//   model: <name>             the model service the agent is pointed at: groq (default, the chat-completion
//                             routes), anthropic (POST /v1/messages) or google (POST /v1beta/models/<model>:
//                             generateContent or :streamGenerateContent?alt=sse); the last two refuse what their
//                             services refuse (tests/support/model_standins.h) and stream in their own events
//   transcription: <name>     the transcription the agent is pointed at: groq (default, uploads after each
//                             utterance), deepgram-live or assemblyai-live (streamed while the user speaks;
//                             AssemblyAI's stand-in refuses audio messages outside 50-1000 ms and a key
//                             other than the one AgentSettings gives, as the service does)
//   handshake_ms: <n>         each new HTTP connection waits this long before it is served, as the TCP and
//                             TLS set-up to a real service takes (default 0); kept connections do not
//   timing: realistic         all of the above as real services publish them: transcription 150 ms +
//                             30 ms per audio second, model 350 ms to the first token then 60 tokens/s of
//                             four characters, synthesis 150 ms to the first audio then 3x real time
// After the last answer the chat endpoints answer 500.
// A transcription or model request the client cuts off (its connection closed before the reply's end, as
// the agent does with an answer it throws away) gives its transcript or answer back: the next request gets
// it, as a real service, which never finished the first, would answer the next anew. The log says so in a
// line of its own: "connection <n> cut off by the client: its answer given back"; each request's line names
// its connection. An answer of which a piece was synthesized to its end was heard, and cut off by a
// barge-in: it is not given back ("connection <n> ended by the client after some of its answer was spoken").
// A model request about the same conversation as the last one, with another last user message (an answer
// the agent threw away although it had it whole, asked anew about what the user went on to say), gets the
// last answer again; the same request repeated (a retry) takes the next.
//
// Misbehaviour, each in place of one reply of its service (the next request after those already taken by
// earlier misbehaviours of the same service), the scripted transcripts and answers left for later;
// "misbehave: <service> none" lets one request behave, so a later misbehaviour waits for a later turn
// (the llm misbehaviours are played by the chat-completion routes only):
//   misbehave: stt silent             the transcription never answers (the connection is held open)
//   misbehave: stt huge-length        its reply announces a body of 10^12 bytes, sends one, then nothing
//   misbehave: stt bad-text           the next transcript, with an invalid UTF-8 byte and a NUL inserted
//   misbehave: llm silent             the same three for the next chat request (bad-text: its answer; the
//   misbehave: llm huge-length          streamed form sends one event before it stalls)
//   misbehave: llm bad-text
//   misbehave: llm endless-line       an event-stream line that never ends: 2 MiB without a line feed, then
//                                     a stall
//   misbehave: llm endless-events     events without end: sentence after sentence, 5 MiB of text (more
//                                     than any reply may hold), then a stall instead of [DONE]
//   misbehave: llm stream-error       a streamed reply that begins, then fails with the service's documented
//                                     error event (Groq: "event: error" with tool_use_failed; OpenAI: a data
//                                     object holding "error")
//   misbehave: tts silent             the next Tembrix synthesis gets no answer at all
//   misbehave: tts oversized          ... a binary message announced as 64 MiB (its first 64 KiB sent)
//   misbehave: tts tiny-messages      ... its speech in thousands of 3-byte messages, then EOS
//   misbehave: tts close-mid-message  ... some speech, then the start of a message and the connection dropped
//
// Used by tools/standin.cc and by the end-to-end tests. Thread-safe: requests arrive on server threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/error.h"
#include "tests/support/http_server.h"
#include "tests/support/ws_server.h"

namespace standin {

struct ScriptedAnswer {
  int status = 200;  // not 200: an error with `errorBody`
  std::string errorBody;
  std::string text;
  std::string toolName;  // empty: no tool call
  std::string toolArgs;
};

struct Scenario {
  std::deque<std::string> transcripts;
  std::deque<ScriptedAnswer> answers;
  int sttDelayMs = 50;
  int sttMsPerAudioSec = 0;
  int llmDelayMs = 50;
  double llmTokensPerSec = 0;
  int llmTokenChars = 0;
  int ttsFirstAudioMs = 0;
  double ttsSpeed = 1.0;
  int handshakeMs = 0;
  std::string voice = "tembrix";
  std::string transcription = "groq";
  std::string model = "groq";
  std::string voiceLanguage = "es";
  // The misbehaviours still to come, per service, in order.
  std::deque<std::string> sttMisbehaviours, llmMisbehaviours, ttsMisbehaviours;
};

platform::Result<Scenario> ParseScenario(const std::string& text);

// Speech for `text` in `voice` ("es", "en", ...) as 16-bit mono samples at `rate`, made by espeak-ng.
platform::Result<std::vector<int16_t>> Speak(const std::string& text, const std::string& voice, int rate = 44100);

class StandinServices {
 public:
  using Log = std::function<void(const std::string&)>;

  static platform::Result<std::unique_ptr<StandinServices>> Start(Scenario scenario, Log log);
  ~StandinServices();
  StandinServices(const StandinServices&) = delete;
  StandinServices& operator=(const StandinServices&) = delete;

  // Ends every connection, also those held by a stall, and joins the servers' threads. Idempotent.
  void Stop();

  std::string HttpURL() const;
  std::string WsURL() const;
  // The settings that point the agent at these services, one "NAME=value" a line: the hosts, and for a
  // voice other than Tembrix the agent's choice of it with a key the stand-in accepts.
  std::string AgentSettings() const;
  const testsupport::HttpTestServer& Http() const;
  const testsupport::WsServer& Ws() const;

  // Texts synthesized so far, and how many syntheses were cut off by the client.
  std::vector<std::string> Synthesized() const;
  int CutOff() const;
  // Misbehaviours played so far, each as "<service> <kind>".
  std::vector<std::string> Misbehaved() const;
  // Waits until at least `n` misbehaviours have begun; false if `timeout` passes first.
  bool WaitMisbehaved(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  StandinServices();
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
