// Reading what a rehearsal's processes wrote: the stand-in services' request log and the agent's console.
//
// Pure functions of the text; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace report {

// One request the stand-ins served, from a log line such as
//   standin: [41234.567] POST /openai/v1/audio/transcriptions -> transcript "hola" (52 ms)
//   standin: [41236.020] tts "Hola." -> 30870 bytes, first audio 184 ms (1020 ms)
//   standin: [41237.100] live transcription -> transcript "hola", connection 3 (150 ms)   (its final, after the
//                        end of the stream and the service's flush time)
// The stamp is the wall clock, in seconds, when the request ended; the duration in parentheses is the time it
// took; "first audio" is how long the synthesis took to send the audio a player gathers before it starts.
// A request thrown away by the agent shows as cut off: its own line says so (a synthesis), or a later line
// "connection <n> cut off by the client: ..." names the connection its line named (", connection <n>").
// A transcription whose upload held only the first parts of an utterance said with a pause says
// ", <k> of its parts heard".
struct ServiceRequest {
  enum class Kind { kTranscription, kChat, kSynthesis, kOther };
  Kind kind = Kind::kOther;
  double endSec = 0;
  double durationMs = 0;
  std::optional<double> firstAudioMs;
  int connection = 0;    // 0: not said
  bool cutOff = false;   // the client gave it up before its end
  bool partial = false;  // a transcription of part of an utterance
  std::string line;

  double StartSec() const { return endSec - durationMs / 1000.0; }
};

// The requests in log order; lines without a stamp and a duration are skipped.
std::vector<ServiceRequest> ParseStandinLog(const std::string& text);

// The figures of one latency line, by name ("user→stt", "stt", ..., "user→play"), in milliseconds.
using LatencyLine = std::map<std::string, int64_t>;

// Parses "⏱️ [LATENCY] user→stt=12ms stt=50ms ..."; nullopt for any other line.
std::optional<LatencyLine> ParseLatencyLine(const std::string& line);

// What the agent's console said.
struct ConsoleSummary {
  // Status lines without the line-erasing prefix, blank lines left out, up to the shutdown line: closing
  // the stream at shutdown interrupts the agent, which is no event of the conversation.
  std::vector<std::string> lines;
  int speechStarts = 0;            // "🎤 [USER] Speaking..."
  int interruptions = 0;           // "🛑 [INTERRUPTED] ..."
  int transcripts = 0;             // "📝 [TRANSCRIPT] ..."
  int resumed = 0;                 // "▶️ [RESUMED] ..."
  int replies = 0;                 // "🔊 [TTS] Speaking..."
  int errors = 0;                  // "❌ [ERROR] ..."
  int thrownAway = 0;              // "[DEBUG] Preemptive answer thrown away": its request cut off
  // Latency lines with the number of transcripts printed before each (1: it follows the first transcript).
  struct Latency {
    int afterTranscripts = 0;
    LatencyLine figures;
  };
  std::vector<Latency> latency;
};

ConsoleSummary ReadConsole(const std::string& text);

// A console line with the time it appeared, in seconds of the speaker file (device time): the rehearsal
// stamps each line as it sees it, a few tens of milliseconds after the agent printed it.
struct TimedLine {
  double sec = 0;
  std::string text;
};

// When the conversation's events happened, from stamped console lines, up to the shutdown line.
struct ConsoleTimes {
  struct SpeechStart {
    double sec = 0;
    std::string line;  // with the detector's RMS, which says how loud the start was
  };
  std::vector<SpeechStart> speechStarts;  // "🎤 [USER] Speaking..."
  // "⌛ [STT] Processing...": the detector called the speech ended and it goes to transcription. One per
  // utterance the engine heard, whatever the transcription then says (a noise word prints no transcript).
  std::vector<double> speechEnds;
};

ConsoleTimes ReadConsoleTimes(const std::vector<TimedLine>& lines);

// The lines of a run's console-times.txt: each a time in seconds, a space, and the console line. Lines that
// do not start with a time are skipped.
std::vector<TimedLine> ParseTimedConsole(const std::string& text);

// The echo canceller's own account, from the agent's start-up and shutdown lines:
//   Echo cancellation: webrtc (initial delay 30 ms)      or   Echo cancellation: off
//   Echo cancellation (webrtc): ERLE 23.4 dB, echo delay 31 ms      (either figure may be "unknown")
struct CancellerReport {
  std::string mode;                      // as the start-up line names it; empty: no such line
  std::optional<double> initialDelayMs;
  bool healthLine = false;               // the shutdown line was printed
  std::optional<double> erleDb;          // echo return loss enhancement
  std::optional<double> delayMs;         // the echo delay the canceller found
};

// Reads the lines from anywhere in `text` (the console and the agent's standard error, concatenated).
CancellerReport ReadCanceller(const std::string& text);

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

}  // namespace report
