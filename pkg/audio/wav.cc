/*
 * Builds and parses the RIFF/WAVE container for 16-bit mono PCM. Small helpers write and read
 * little-endian integers and four-byte chunk tags. NewWavBuffer appends a fixed header and then
 * the PCM. ReadWav walks the chunks after the 12-byte RIFF header, validates "fmt " and returns at
 * the first "data" chunk that follows it. ReadWavFile reads the file under a size cap and hands
 * the bytes to ReadWav.
 */
#include "pkg/audio/wav.h"

#include <cstring>

#include "pkg/platform/file_read.h"

namespace audio {
namespace {

// Least significant byte first, so 0x12345678 is written as 78 56 34 12.
void putU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void putTag(Bytes& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

// Needs four bytes at `at`; ReadWav checks at + 8 <= size before reading the size field at at + 4.
uint32_t getU32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t getU16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
bool tagAt(const Bytes& b, size_t at, const char* tag) { return std::memcmp(b.data() + at, tag, 4) == 0; }

}  // namespace

Bytes NewWavBuffer(const Bytes& pcm, int sampleRate) {
  const auto n = static_cast<uint32_t>(pcm.size());
  const auto rate = static_cast<uint32_t>(sampleRate);
  Bytes out;
  out.reserve(44 + pcm.size());
  putTag(out, "RIFF");
  // The RIFF size counts everything after this field: the 36 header bytes from "WAVE" through the
  // data size, plus the PCM; 1000 PCM bytes give 1036.
  putU32(out, n + 36);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  putU32(out, 16);
  putU16(out, 1);  // PCM
  putU16(out, 1);  // mono
  putU32(out, rate);
  putU32(out, rate * 2);  // byte rate
  putU16(out, 2);         // block align
  putU16(out, 16);        // bits per sample
  putTag(out, "data");
  putU32(out, n);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

platform::Result<WavAudio> ReadWav(const Bytes& file) {
  if (file.size() < 12 || !tagAt(file, 0, "RIFF") || !tagAt(file, 8, "WAVE")) {
    return platform::NewError("wav: not a RIFF/WAVE file");
  }
  bool haveFmt = false;
  WavAudio audio;
  size_t at = 12;
  // Each chunk header is a four-byte tag and a four-byte size; a truncated header ends the walk.
  while (at + 8 <= file.size()) {
    const uint32_t size = getU32(file, at + 4);
    const size_t body = at + 8;
    const size_t avail = file.size() - body;
    if (tagAt(file, at, "fmt ")) {
      if (size < 16 || avail < 16) return platform::NewError("wav: short fmt chunk");
      const uint16_t format = getU16(file, body);
      const uint16_t channels = getU16(file, body + 2);
      const uint32_t rate = getU32(file, body + 4);
      // Bits per sample is at offset 14, after format, channels, rate, byte rate and block align.
      const uint16_t bits = getU16(file, body + 14);
      // WAVE_FORMAT_EXTENSIBLE (0xFFFE) carries the real format in its sub-format GUID.
      uint16_t effective = format;
      // The extensible sub-format starts 24 bytes into the body, and its first two bytes hold the
      // format code; it is read only when the chunk is long enough.
      if (format == 0xFFFE && size >= 40 && avail >= 40) effective = getU16(file, body + 24);
      if (effective != 1) {
        return platform::NewError("wav: unsupported format " + std::to_string(effective) + " (want 16-bit PCM)");
      }
      if (channels != 1) return platform::NewError("wav: " + std::to_string(channels) + " channels (want mono)");
      if (bits != 16) {
        return platform::NewError("wav: " + std::to_string(bits) + " bits per sample (want 16)");
      }
      if (rate == 0 || rate > 1'000'000) return platform::NewError("wav: bad sample rate " + std::to_string(rate));
      audio.SampleRate = static_cast<int>(rate);
      haveFmt = true;
    } else if (tagAt(file, at, "data")) {
      if (!haveFmt) return platform::NewError("wav: missing fmt chunk");
      // The claimed size is capped at the bytes present, then rounded down to whole samples: a
      // size of 1001 with 2000 bytes available gives 1000.
      size_t n = size < avail ? size : avail;
      n &= ~static_cast<size_t>(1);
      audio.PCM.assign(file.begin() + static_cast<std::ptrdiff_t>(body),
                       file.begin() + static_cast<std::ptrdiff_t>(body + n));
      return audio;
    }
    // Chunks are padded to an even length.
    const uint64_t next = static_cast<uint64_t>(body) + size + (size & 1);
    // A chunk running past the end stops the walk, which then ends in a missing-chunk error.
    if (next > file.size()) break;
    at = static_cast<size_t>(next);
  }
  if (!haveFmt) return platform::NewError("wav: missing fmt chunk");
  return platform::NewError("wav: missing data chunk");
}

platform::Result<WavAudio> ReadWavFile(const std::string& path) {
  auto file = platform::ReadRegularFile(path, kMaxWavFileBytes);
  if (!file.ok()) return platform::NewError("wav: open " + file.error().Message());
  return ReadWav(Bytes(file->begin(), file->end()));
}

}  // namespace audio
