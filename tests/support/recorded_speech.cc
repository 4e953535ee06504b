#include "tests/support/recorded_speech.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pkg/audio/resampler.h"
#include "pkg/audio/wav.h"

namespace testaudio {
namespace {

constexpr const char* kAsteriskEs = "asterisk-core-sounds-es-wav";
constexpr const char* kPocketsphinx = "pocketsphinx-testdata";
constexpr const char* kCodec2 = "codec2-examples";
constexpr const char* kAllisonDir = "/usr/share/asterisk/sounds/es_MX_f_Allison/";
constexpr const char* kLibrivoxDir = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-";
constexpr const char* kCodec2Dir = "/usr/share/codec2/raw/";

std::string recordedPath(const char* dir, const char* file) { return std::string(dir) + file; }

const std::vector<RecordedClip>& clipTable() {
  // The paths are built once; the table hands out pointers into these strings.
  static const std::vector<std::string> paths = {
      recordedPath(kAllisonDir, "vm-incorrect-mailbox.wav"), recordedPath(kAllisonDir, "conf-locked.wav"),
      recordedPath(kAllisonDir, "dir-pls-enter.wav"),        recordedPath(kAllisonDir, "auth-thankyou.wav"),
      recordedPath(kLibrivoxDir, "0880.wav"),                recordedPath(kLibrivoxDir, "0930.wav"),
      recordedPath(kCodec2Dir, "morig.raw"),                 recordedPath(kCodec2Dir, "big_dog.raw"),
      recordedPath(kCodec2Dir, "forig.raw"),
  };
  static const std::vector<RecordedClip> clips = {
      {"allison-mailbox", kAsteriskEs, paths[0].c_str(), 0, "woman", ""},
      {"allison-locked", kAsteriskEs, paths[1].c_str(), 0, "woman", ""},
      {"allison-enter", kAsteriskEs, paths[2].c_str(), 0, "woman", ""},
      {"allison-thanks", kAsteriskEs, paths[3].c_str(), 0, "woman", "Gracias."},
      {"librivox-0880", kPocketsphinx, paths[4].c_str(), 0, "man", "he was not an ill disposed young man"},
      {"librivox-0930", kPocketsphinx, paths[5].c_str(), 0, "man", "he might even have been made amiable himself"},
      {"codec2-morig", kCodec2, paths[6].c_str(), 8000, "man", ""},
      {"codec2-bigdog", kCodec2, paths[7].c_str(), 8000, "man", ""},
      {"codec2-forig", kCodec2, paths[8].c_str(), 8000, "woman", ""},
  };
  return clips;
}

platform::Result<std::vector<int16_t>> readRecordedSamples(const RecordedClip& clip, int& rate) {
  if (clip.rawRate == 0) {
    auto wav = audio::ReadWavFile(clip.path);
    if (!wav.ok()) return wav.error();
    rate = wav->SampleRate;
    std::vector<int16_t> out(wav->PCM.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
      out[i] = static_cast<int16_t>(static_cast<uint16_t>(wav->PCM[2 * i] | wav->PCM[2 * i + 1] << 8));
    }
    return out;
  }
  std::ifstream f(clip.path, std::ios::binary);
  if (!f) return platform::NewError(std::string("cannot read ") + clip.path);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  rate = clip.rawRate;
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    const auto lo = static_cast<uint8_t>(bytes[2 * i]), hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8));
  }
  return out;
}

}  // namespace

const std::vector<RecordedClip>& RecordedClips() { return clipTable(); }

const RecordedClip* FindRecordedClip(const std::string& name) {
  for (const RecordedClip& c : clipTable()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

platform::Result<std::vector<int16_t>> RecordedSpeech(const RecordedClip& clip, int sampleRate) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(clip.path, ec)) {
    return platform::NewError(std::string("recorded voice ") + clip.path + " is missing: install the Debian package " +
                              clip.package + " (scripts/install-deps does)");
  }
  int rate = 0;
  auto samples = readRecordedSamples(clip, rate);
  if (!samples.ok()) return platform::WrapPrefix(std::string(clip.name) + ": ", samples.error());
  if (rate == sampleRate) return samples;
  auto resampler = audio::Resampler::New(rate, sampleRate);
  if (!resampler.ok()) return platform::WrapPrefix(std::string(clip.name) + ": ", resampler.error());
  std::vector<int16_t> out = (*resampler)->Process(*samples);
  const std::vector<int16_t> tail = (*resampler)->Flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

platform::Result<std::vector<int16_t>> RecordedSpeech(const std::string& name, int sampleRate) {
  const RecordedClip* clip = FindRecordedClip(name);
  if (!clip) return platform::NewError("no recorded voice named " + name);
  return RecordedSpeech(*clip, sampleRate);
}

}  // namespace testaudio
