// A long run of the real agent (the file device) against the stand-in services, turn after turn: plain
// answers, tool calls, barge-ins, service errors and misbehaving services in a repeating cycle. The agent's
// resident memory and thread count are read from /proc every second; the verdict is on the last half of the
// run, after start-up and the first turns have settled every cache and pool.
//
// Used by tools/soak.cc (`scripts/soak BUILD SECONDS`) and by the end-to-end suite's short form.
#pragma once

#include <string>
#include <vector>

#include "pkg/platform/error.h"

namespace soak {

struct SoakOptions {
  std::string agentBinary;  // path of the agent program
  std::string dir;          // the run's files (microphone, speaker, console, samples.csv); created if missing
  double seconds = 150;     // the microphone's length: the run ends with it
  // How many of the misbehaviours the cycles take in turn (0: all eleven). A short run takes few, so that
  // its last half repeats what its first half did and only a leak can make it grow.
  int misbehaviours = 0;
  // The verdict: over the last half, memory may grow at most this fast. A leak of one turn's audio (its
  // utterance or its reply, 100-300 KB) at the run's 10-15 turns a minute grows over a MiB a minute; the
  // allocator's own settling stays well below the bound.
  double maxSlopeKiBPerMin = 512;
  // Threads at the end may exceed the most seen over the first half by this many (a task running when the
  // sample is taken), no more.
  long maxExtraThreads = 4;
};

struct SoakSample {
  double seconds = 0;  // since the agent started
  long rssKiB = 0;
  long threads = 0;
};

struct SoakReport {
  double seconds = 0;
  int turns = 0;          // transcripts the agent acted on
  int answers = 0;        // replies spoken or written
  int bargeIns = 0;
  int errors = 0;         // error lines (service errors, misbehaviours)
  int toolCalls = 0;
  std::vector<SoakSample> samples;
  SoakSample start, middle, end;
  double slopeKiBPerMin = 0;  // least-squares slope of the RSS over the last half
  long maxThreadsFirstHalf = 0;
  bool exitedCleanly = false;  // SIGINT at the end, exit status 0 within 10 s
  bool flat = false;
  std::string verdict;  // why it passed or failed, one line

  // The report as a person reads it, a few lines.
  std::string Text() const;
};

platform::Result<SoakReport> RunSoak(const SoakOptions& options);

}  // namespace soak
