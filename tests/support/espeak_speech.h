// Real synthesized speech for audio tests and benchmarks: espeak-ng speaks a text in a voice, and sox
// resamples it (no dither, so the samples are the same on every run) to the rate the test works at.
//
// Needs the espeak-ng and sox programs (Debian packages of the same names). Runs them through the shell
// with a temporary file; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/platform/error.h"

namespace testaudio {

// `text` said by espeak-ng `voice` (e.g. "es", "es+f3", "en+m3"), 16-bit mono at `sampleRate`. The text must
// not contain a single quote. Errors say which program failed.
platform::Result<std::vector<int16_t>> EspeakSpeech(const std::string& text, const std::string& voice,
                                                    int sampleRate);

// `speech` repeated (with `gapSamples` of silence between repetitions) and cut to exactly `n` samples,
// scaled so that its peak is `peak` of full scale.
std::vector<int16_t> Loop(const std::vector<int16_t>& speech, size_t n, size_t gapSamples, double peak);

}  // namespace testaudio
