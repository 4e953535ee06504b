#include "pkg/audio/wav.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/recorded_speech.h"

namespace audio {
namespace {

uint32_t u32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

TEST(NewWavBufferTest, EmptyPCMIsTheExactCanonicalHeader) {
  const Bytes want = {'R', 'I', 'F', 'F', 36, 0, 0, 0,    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                      16,  0,   0,   0,   1,  0, 1, 0,    0x44, 0xAC, 0, 0,  0x88, 0x58, 0x01, 0,
                      2,   0,   16,  0,   'd', 'a', 't', 'a', 0,   0,   0, 0};
  EXPECT_EQ(NewWavBuffer({}, 44100), want);
}

TEST(NewWavBufferTest, SizesAndRateFields) {
  struct Case {
    size_t n;
    int rate;
  } cases[] = {{1, 44100}, {3, 16000}, {1764, 44100}, {88201, 8000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " bytes at " + std::to_string(c.rate));
    Bytes pcm(c.n);
    for (size_t i = 0; i < c.n; ++i) pcm[i] = static_cast<uint8_t>(i * 7 + 1);
    const Bytes wav = NewWavBuffer(pcm, c.rate);
    ASSERT_EQ(wav.size(), 44 + c.n);  // no pad byte after odd-length data
    EXPECT_EQ(u32(wav, 4), c.n + 36);
    EXPECT_EQ(u32(wav, 24), static_cast<uint32_t>(c.rate));
    EXPECT_EQ(u32(wav, 28), static_cast<uint32_t>(c.rate) * 2);
    EXPECT_EQ(u16(wav, 32), 2);
    EXPECT_EQ(u16(wav, 34), 16);
    EXPECT_EQ(u32(wav, 40), c.n);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), wav.begin() + 44));
  }
}

// A WAV file with the given format fields and extra chunks between "fmt " and "data".
Bytes makeWav(uint16_t format, uint16_t channels, uint16_t bits, const Bytes& pcm, const Bytes& extra = {},
              int64_t claimedDataBytes = -1) {
  Bytes w = NewWavBuffer({}, 22050);
  w[20] = static_cast<uint8_t>(format);
  w[21] = static_cast<uint8_t>(format >> 8);
  w[22] = static_cast<uint8_t>(channels);
  w[34] = static_cast<uint8_t>(bits);
  w.resize(36);
  w.insert(w.end(), extra.begin(), extra.end());
  const uint32_t n = claimedDataBytes < 0 ? static_cast<uint32_t>(pcm.size()) : static_cast<uint32_t>(claimedDataBytes);
  for (char c : std::string("data")) w.push_back(static_cast<uint8_t>(c));
  for (int i = 0; i < 4; ++i) w.push_back(static_cast<uint8_t>(n >> (8 * i)));
  w.insert(w.end(), pcm.begin(), pcm.end());
  return w;
}

TEST(ReadWavTest, ReadsWhatNewWavBufferWrites) {
  const Bytes pcm = {1, 2, 3, 4, 5, 6};
  auto r = ReadWav(NewWavBuffer(pcm, 16000));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->SampleRate, 16000);
  EXPECT_EQ(r->PCM, pcm);
}

TEST(ReadWavTest, SkipsOtherChunksAndCutsShortData) {
  const Bytes list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0 /* pad */};
  auto r = ReadWav(makeWav(1, 1, 16, {9, 8, 7, 6}, list));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->PCM, (Bytes{9, 8, 7, 6}));

  // A recorder stopped before fixing the header: the data chunk claims more than there is.
  auto cut = ReadWav(makeWav(1, 1, 16, {9, 8, 7, 6, 5}, {}, 1000));
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ(cut->PCM, (Bytes{9, 8, 7, 6}));
}

TEST(ReadWavTest, RejectsWhatIsNot16BitMonoPCM) {
  Bytes noData = NewWavBuffer({}, 8000);
  noData.resize(36);
  struct Case {
    const char* name;
    Bytes file;
    const char* want;
  } cases[] = {
      {"empty", {}, "wav: not a RIFF/WAVE file"},
      {"text", Bytes(20, 'x'), "wav: not a RIFF/WAVE file"},
      {"float", makeWav(3, 1, 32, {0, 0, 0, 0}), "wav: unsupported format 3 (want 16-bit PCM)"},
      {"stereo", makeWav(1, 2, 16, {0, 0, 0, 0}), "wav: 2 channels (want mono)"},
      {"8-bit", makeWav(1, 1, 8, {0, 0}), "wav: 8 bits per sample (want 16)"},
      {"no data chunk", noData, "wav: missing data chunk"},
      {"data before fmt", Bytes{'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 0, 0, 0, 0},
       "wav: missing fmt chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadWav(c.file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(ReadWavFileTest, ReadsAFileAndNamesAMissingOne) {
  const std::string path = ::testing::TempDir() + "/wav_test_" + std::to_string(::getpid()) + ".wav";
  {
    std::ofstream out(path, std::ios::binary);
    const Bytes w = NewWavBuffer({0x10, 0x20}, 44100);
    out.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
  }
  auto r = ReadWavFile(path);
  std::remove(path.c_str());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->PCM, (Bytes{0x10, 0x20}));

  auto missing = ReadWavFile(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "wav: open " + path + ": No such file or directory");

  // Not a file at all: one line, no exception, no wait.
  EXPECT_EQ(ReadWavFile(::testing::TempDir()).error().Message().rfind("wav: open " + ::testing::TempDir() + ": is a directory", 0), 0u);
  EXPECT_EQ(ReadWavFile("/dev/zero").error().Message(), "wav: open /dev/zero: is a character device, not a regular file");
}

// The recorded voices the tests and the rehearsal use: every clip is there (scripts/install-deps installs
// their packages) and comes at the rate asked for, whatever it was recorded at; a missing one names the
// package to install.
TEST(RecordedSpeechTest, EveryClipAtTheRateAskedAndAMissingOneNamesItsPackage) {
  for (const testaudio::RecordedClip& clip : testaudio::RecordedClips()) {
    SCOPED_TRACE(clip.name);
    auto at16k = testaudio::RecordedSpeech(clip, 16000);
    ASSERT_TRUE(at16k.ok()) << at16k.error().Message();
    auto at44k = testaudio::RecordedSpeech(clip.name, 44100);
    ASSERT_TRUE(at44k.ok()) << at44k.error().Message();
    EXPECT_GT(at16k->size(), 8000u) << "half a second at least";
    EXPECT_NEAR(static_cast<double>(at44k->size()), at16k->size() * 44100.0 / 16000, 3.0);
  }
  const testaudio::RecordedClip gone{"gone", "some-voices-package", "/nonexistent/voice.wav", 0, "woman", ""};
  auto missing = testaudio::RecordedSpeech(gone, 16000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "recorded voice /nonexistent/voice.wav is missing: install the Debian package some-voices-package "
            "(scripts/install-deps does)");
  EXPECT_FALSE(testaudio::RecordedSpeech("no-such-clip", 16000).ok());
}

}  // namespace
}  // namespace audio
