// The WAV container for raw PCM: signed 16-bit little-endian mono.
//
// NewWavBuffer wraps PCM in the canonical 44-byte RIFF/WAVE header (one "fmt " chunk, one "data" chunk), for
// uploads to transcription services and for dumps of captured audio. ReadWav and ReadWavFile do the
// reverse for files played or fed by the voice agent's file device: they accept 16-bit mono PCM WAV only
// and say clearly what else they found.
//
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/platform/error.h"

namespace audio {

using Bytes = std::vector<uint8_t>;

// A 44-byte header declaring PCM, one channel, 16 bits and `sampleRate`, followed by `pcm` unchanged (no
// pad byte after an odd-length data chunk). Never fails; sizes beyond the 32-bit header fields do not occur
// for the seconds-long audio this system handles.
Bytes NewWavBuffer(const Bytes& pcm, int sampleRate);

// The audio of a WAV file.
struct WavAudio {
  int SampleRate = 0;
  Bytes PCM;  // 16-bit little-endian mono samples, a trailing odd byte removed
};

// Parses a RIFF/WAVE file of 16-bit PCM, one channel. Chunks other than "fmt " and "data" are skipped
// (LIST, fact, ...); a data chunk that claims more bytes than the file holds is cut to what is there (as
// written by a recorder that was stopped before it could fix the header). Errors name what is wrong:
// "wav: not a RIFF/WAVE file", "wav: unsupported format 3 (want 16-bit PCM)", "wav: 2 channels (want
// mono)", "wav: 8 bits per sample (want 16)", "wav: missing fmt chunk", "wav: missing data chunk".
platform::Result<WavAudio> ReadWav(const Bytes& file);

// The largest WAV file read whole: about 50 minutes of 44.1 kHz stereo.
inline constexpr size_t kMaxWavFileBytes = size_t{512} << 20;

// Reads `path` (a regular file of at most kMaxWavFileBytes) and parses it with ReadWav; a read failure is
// "wav: open <path>: <reason>", e.g. "is a directory, not a regular file".
platform::Result<WavAudio> ReadWavFile(const std::string& path);

}  // namespace audio
