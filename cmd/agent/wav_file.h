// WAV files of the file-backed audio device: reading a whole 16-bit PCM file, and writing one period by period
// with the header completed when the writer is finished.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/platform/error.h"

namespace agent {

struct WavData {
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;
  std::vector<int16_t> samples;  // interleaved; filled only for 16-bit PCM
};

// The largest WAV file read whole: about 50 minutes of 44.1 kHz stereo.
inline constexpr size_t kMaxWavFileBytes = size_t{512} << 20;

// Reads `path` (a regular file of at most kMaxWavFileBytes; anything else fails with one line naming the path
// and what is wrong) and parses it as a RIFF/WAVE file: the "fmt " and "data" chunks, other chunks skipped. Fails on anything that is not
// integer PCM (format 1, or the extensible format with the PCM sub-format) or is truncated.
platform::Result<WavData> ReadWavFile(const std::string& path);

// Writes a 16-bit PCM WAV file. The RIFF and data sizes are written by Finish; a file never finished keeps
// zero sizes, which readers treat as empty.
class WavFileWriter {
 public:
  WavFileWriter() = default;
  ~WavFileWriter();
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  platform::Error Open(const std::string& path, int sampleRate, int channels);
  platform::Error Append(const int16_t* samples, size_t count);
  // Completes the header and closes the file. Idempotent.
  platform::Error Finish();
  uint64_t DataBytes() const { return dataBytes_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  uint64_t dataBytes_ = 0;
  platform::Error writeErr_;  // first write failure, reported by Finish
};

// The 44-byte header of a 16-bit PCM WAV file holding `dataBytes` of samples.
std::vector<uint8_t> WavHeader(int sampleRate, int channels, uint32_t dataBytes);

}  // namespace agent
