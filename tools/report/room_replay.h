// What the agent's microphone heard in a rehearsal run, recomputed from the run's recordings: the room is
// seeded, so the same settings and the same played audio give the very echo and noise the file device mixed
// in; the canceller the agent named is run over it the way the agent runs it (each period's played frame
// before the frame captured beside it).
//
// Pure functions of their inputs; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/platform/error.h"
#include "tools/report/room.h"

namespace report {

struct ReplayedMicrophone {
  std::vector<int16_t> echo;   // what the room added at the microphone: the agent's echo and the noise
  std::vector<int16_t> heard;  // the user's speech with the room added, through the canceller when one ran
  bool cancelled = false;      // heard went through a canceller
};

// `canceller` is the start-up line's name ("webrtc", "speex"; anything else: none). `microphone` may be
// empty (nobody talks) or shorter than `speaker`.
platform::Result<ReplayedMicrophone> ReplayMicrophone(const Room& room, const std::vector<int16_t>& microphone,
                                                      const std::vector<int16_t>& speaker,
                                                      const std::string& canceller);

}  // namespace report
