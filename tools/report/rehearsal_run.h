// One run of a rehearsal: the stand-in services with a scenario, and the real agent beside them with the
// file device (a microphone file in, a speaker file out, echo simulated), until the agent has said what it
// was expected to say; then SIGINT to the agent and to the stand-ins.
//
// Everything the run leaves is in its directory: scenario.txt, microphone.wav (when there is one),
// speaker.wav, conversation.wav (microphone and speaker mixed, to listen to both sides), console.txt (the
// agent's standard output), console-times.txt (each console line with the device time it appeared at),
// agent.err, standin.log (the stand-ins' request log).
//
// Blocking; one run at a time per directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/platform/error.h"
#include "tools/report/rehearsal_logs.h"
#include "tools/report/room.h"

namespace report {

struct RunSetup {
  std::string binDir;               // where the `agent` and `standin` programs are
  std::string dir;                  // the run's directory, created if missing
  std::string scenario;             // the stand-ins' scenario
  std::vector<int16_t> microphone;  // empty: the agent hears silence (and its own echo)
  Room room;                        // what the microphone hears of the speaker, and what else
  std::string aec;                  // AGENT_AEC for the agent; empty: the agent's default
  std::vector<std::string> env;     // more of the agent's settings, "NAME=value"
  int expectedReplies = 1;          // "🔊 [TTS] Speaking" lines to wait for
  double minSeconds = 0;            // never stop earlier (the microphone file's length)
  double quietSeconds = 1.5;        // then stop once the speaker has been silent this long
  double timeoutSeconds = 120;      // stop anyway after this long, and say so
};

struct RunResult {
  std::vector<int16_t> speaker;
  std::string console;
  std::vector<TimedLine> timedConsole;  // the console's lines, stamped with the device time they appeared at
  std::string standinLog;
  std::string agentErr;
  bool timedOut = false;
  double seconds = 0;
  // How far the file device fell behind the wall clock at worst, judged by the speaker file's growth. It
  // catches up after a late period, but while it lags, every time in the recordings is off by as much.
  double worstDeviceLagMs = 0;
};

platform::Result<RunResult> Rehearse(const RunSetup& setup);

// Writes a 16-bit mono 44100 Hz WAV file.
platform::Error WriteWav(const std::string& path, const std::vector<int16_t>& samples);
// Reads one; the error names the file.
platform::Result<std::vector<int16_t>> ReadWav(const std::string& path);

}  // namespace report
