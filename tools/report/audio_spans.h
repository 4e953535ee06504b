// Where speech is in a recording of the rehearsal: the user's utterances in the microphone file and the
// agent's audio in the speaker file, found by energy alone.
//
// Both recordings are 16-bit mono at 44100 Hz and analysed in the device's 441-sample periods (10 ms), so a
// period here is the very chunk the agent's detector judged. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace report {

constexpr int kRate = 44100;
constexpr size_t kPeriod = 441;  // samples in one device period (10 ms)

// The agent's detector ends an utterance after this much quiet.
constexpr double kHangoverMs = 250;

inline double SamplesToMs(double samples) { return samples * 1000.0 / kRate; }
inline size_t MsToSamples(double ms) { return static_cast<size_t>(ms * kRate / 1000.0 + 0.5); }

// Samples [begin, end).
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool Contains(size_t s) const { return s >= begin && s < end; }
  size_t Length() const { return end - begin; }
};

// Root mean square of one period of normalized samples (value / 32768); a short last period is averaged over
// the samples it has.
double PeriodRms(const std::vector<int16_t>& samples, size_t period);

struct SpeechOptions {
  // The detector's effective threshold in a quiet room: its base of 0.007, raised to twice its starting
  // noise floor of 0.005, which digital silence never lowers. A period the detector would call loud is
  // speech here, so the end found here is where the detector's hang-over starts.
  double rmsThreshold = 0.01;
  // Quiet shorter than the detector's hang-over does not end an utterance for the detector either.
  double bridgeMs = kHangoverMs;
  // The detector confirms a start after at least 2 loud periods in a row; a lone click is not speech.
  int minLoudPeriods = 2;
};

// Utterances: from the first sample of a loud period to the last sample of the last loud period, loud
// periods closer than `bridgeMs` joined into one. Spans are in time order and do not overlap.
std::vector<Span> SpeechSegments(const std::vector<int16_t>& samples, const SpeechOptions& options = {});

struct AudibleOptions {
  // About -41 dBFS. The speaker file holds exact zeros whenever the agent is silent, and synthesized speech
  // rises far above this within its first milliseconds, so the first sample over it is where a listener
  // starts to hear the agent.
  int amplitude = 300;
  // Pauses between the agent's words and clauses stay inside one run; a pause for the user or a reply that
  // ended leaves a longer silence.
  double bridgeMs = 250;
};

// Runs of agent audio: first audible sample to last audible sample + 1, gaps shorter than `bridgeMs` joined.
std::vector<Span> AudibleRuns(const std::vector<int16_t>& samples, const AudibleOptions& options = {});

// Where each utterance placed in the microphone file was heard: of the speech segments of `microphone`,
// each placement takes the unused one that overlaps it most, joined with the unused ones wholly inside it
// (an utterance said with a pause); nullopt where none overlaps.
std::vector<std::optional<Span>> FindPlaced(const std::vector<int16_t>& microphone, const std::vector<Span>& placed);

// Total length of `spans`, in milliseconds.
double TotalMs(const std::vector<Span>& spans);

}  // namespace report
