/*
 * Produces test speech by piping espeak-ng into sox through the shell and reading the 16-bit mono
 * WAV back from a temporary file. Loop tiles such a clip with silent gaps at a chosen peak level.
 */
#include "tests/support/espeak_speech.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "pkg/audio/wav.h"

namespace testaudio {

platform::Result<std::vector<int16_t>> EspeakSpeech(const std::string& text, const std::string& voice,
                                                    int sampleRate) {
  char path[] = "/tmp/espeak_speech_XXXXXX";
  // mkstemp reserves a unique name. Only the path is used afterwards, so the descriptor is closed
  // and sox writes to the name.
  const int fd = mkstemp(path);
  if (fd < 0) return platform::NewError("espeak speech: cannot create a temporary file");
  close(fd);
  const std::string cmd = "espeak-ng -v '" + voice + "' --stdout '" + text + "' 2>/dev/null | sox -t wav - -D -r " +
                          std::to_string(sampleRate) + " -b 16 -c 1 -t wav '" + path + "' 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  auto wav = audio::ReadWavFile(path);
  // The file is removed before any result is checked, so no return path leaves it behind.
  unlink(path);
  if (rc != 0) return platform::NewError("espeak speech: espeak-ng or sox failed (" + std::to_string(rc) + ")");
  if (!wav.ok()) return platform::WrapPrefix("espeak speech: ", wav.error());
  if (wav->SampleRate != sampleRate || wav->PCM.size() < 2) {
    return platform::NewError("espeak speech: sox gave no audio at " + std::to_string(sampleRate) + " Hz");
  }
  std::vector<int16_t> out(wav->PCM.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // PCM bytes are little-endian pairs, low byte first; the size / 2 drops an odd trailing byte.
    out[i] = static_cast<int16_t>(wav->PCM[2 * i] | wav->PCM[2 * i + 1] << 8);
  }
  return out;
}

std::vector<int16_t> Loop(const std::vector<int16_t>& speech, size_t n, size_t gapSamples, double peak) {
  // maxAbs starts at 1 so an all-zero clip never divides by zero. Example: peak 0.5 and a clip
  // peaking at 16384 give scale ≈ 0.99997.
  int maxAbs = 1;
  for (int16_t s : speech) maxAbs = std::max(maxAbs, std::abs(static_cast<int>(s)));
  const double scale = peak * 32767 / maxAbs;
  std::vector<int16_t> out(n, 0);
  const size_t period = speech.size() + gapSamples;
  // Each output index takes its position within a period of clip plus gap, and positions past the
  // clip stay silent. An empty clip yields n zeros.
  for (size_t i = 0; i < n && !speech.empty(); ++i) {
    const size_t k = i % period;
    if (k < speech.size()) out[i] = static_cast<int16_t>(std::lround(speech[k] * scale));
  }
  return out;
}

}  // namespace testaudio
