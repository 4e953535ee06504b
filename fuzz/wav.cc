// The WAV reader: any bytes read as 16-bit mono audio or fail with a short reason, never a crash; the audio
// it finds lies within the file, and writing it again reads back the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "pkg/audio/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const audio::Bytes file(data, data + size);
  auto wav = audio::ReadWav(file);
  if (!wav.ok()) {
    FUZZ_CHECK(wav.error().Message().size() <= 200);
    return 0;
  }
  FUZZ_CHECK(wav->SampleRate > 0);
  FUZZ_CHECK(wav->PCM.size() % 2 == 0);
  FUZZ_CHECK(wav->PCM.size() + 44 <= size + 8);
  auto again = audio::ReadWav(audio::NewWavBuffer(wav->PCM, wav->SampleRate));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->SampleRate == wav->SampleRate);
  FUZZ_CHECK(again->PCM == wav->PCM);
  return 0;
}
