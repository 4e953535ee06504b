// Recorded human speech for audio tests and the rehearsal: Debian's packaged recordings of real voices,
// read and brought to the rate a test works at with the project's resampler.
//
// A synthesizer's voice starts abruptly, at a steady level, with little breath or decay; a person does not.
// These clips let the detector, the echo check and the rehearsal hear people too:
//  - asterisk-core-sounds-es-wav: telephone prompts read by one woman (Allison), Mexican Spanish, 8 kHz WAV,
//    CC-BY-SA 3.0;
//  - pocketsphinx-testdata: LibriVox sentences of "Sense and Sensibility" read by a man, 16 kHz WAV, public
//    domain;
//  - codec2-examples: a man's and a woman's test sentences, 8 kHz headerless 16-bit little-endian, LGPL-2.1.
// scripts/install-deps installs all three. A missing file is an error that names the package to install.
//
// Reading is safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/platform/error.h"

namespace testaudio {

struct RecordedClip {
  const char* name;     // short and stable, for tables and labels
  const char* package;  // the Debian package that installs it
  const char* path;
  int rawRate;          // 0: a WAV file; otherwise headerless 16-bit little-endian mono at this rate
  const char* speaker;  // "woman" or "man"
  const char* words;    // what is said, as far as the package tells (empty when it does not)
};

// Every clip the tests and the rehearsal use, women's and men's, both languages.
const std::vector<RecordedClip>& RecordedClips();
// The clip of that name; nullptr when there is none.
const RecordedClip* FindRecordedClip(const std::string& name);

// The clip as 16-bit mono at `sampleRate`. Errors: "recorded voice <path> is missing: install the Debian
// package <package> (scripts/install-deps does)", or what the reader or the resampler said.
platform::Result<std::vector<int16_t>> RecordedSpeech(const RecordedClip& clip, int sampleRate);
// The same by name; an unknown name is an error.
platform::Result<std::vector<int16_t>> RecordedSpeech(const std::string& name, int sampleRate);

}  // namespace testaudio
