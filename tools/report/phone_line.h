// The rehearsal's phone-line run: the real voice server over the stand-ins, with a caller on a simulated
// telephone line reaching it through Twilio's media stream protocol. The caller's speech is band-limited to
// 300-3400 Hz and μ-law coded at 8 kHz, and every message between the line and the server is held for a
// one-way network delay each way. The caller asks a question, asks for a story, cuts into the story, and
// listens. The synthesis stand-in sends at three times real time, as real services do, so the line holds a
// queue of the agent's voice that only a "clear" drops. The figures are as the caller hears them:
//  - voice-to-voice gap: from the end of the caller's question to the first sound of the answer at the line;
//  - barge-in stop time: from the caller's first word over the agent to the moment the agent's voice stops
//    at the line: the server's "clear" has reached it, or what it had queued ran out;
//  - false starts: "clear"s while the caller was silent, and replies beyond the three the script asks for.
//
// Blocking; one run at a time per directory (it leaves server.log and standin.log there).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/platform/error.h"

namespace report {

struct PhoneLineSetup {
  std::string binDir;  // where the `server` and `standin` programs are
  std::string dir;     // the run's directory, created if missing
  int delayMs = 100;   // the network's one-way delay, each way
  // The caller's three utterances at 8 kHz, before the line: "what time is it", "tell me a story" and
  // "stop please" (the stand-ins' script expects these words).
  std::vector<int16_t> ask1, ask2, barge;
};

struct PhoneLineFigures {
  int delayMs = 0;
  std::vector<double> gapsMs;       // one per answered question
  std::vector<double> bargeStopMs;  // one per barge-in that was cut off
  int bargeIns = 0;                 // barge-ins the caller made
  int bargeClears = 0;              // "clear"s that reached the line while the caller cut in
  int falseStarts = 0;
  std::vector<std::string> problems;
};

platform::Result<PhoneLineFigures> RehearsePhoneLine(const PhoneLineSetup& setup);

// The run's section of the report.
std::string FormatPhoneLine(const PhoneLineFigures& f);

}  // namespace report
