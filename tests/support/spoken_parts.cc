#include "tests/support/spoken_parts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace testsupport {

namespace {

// Below this level a frame is quiet whatever the loudest was: a room's hum, a canceller's residue.
constexpr double kSpokenPartsFloorRms = 150;

// A string of only blanks gives "".
std::string trimSpokenPart(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

uint32_t littleEndianAt(const std::string& b, size_t at, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

std::vector<std::string> SpokenParts(const std::string& scripted) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t bar = scripted.find('|', from);
    // Each piece between bars is trimmed; blank pieces are dropped, so "a | | b" gives {"a", "b"}.
    std::string part = trimSpokenPart(scripted.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (!part.empty()) parts.push_back(std::move(part));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  // An empty or all-blank script still gives one empty part, so callers always see at least one.
  if (parts.empty()) parts.emplace_back();
  return parts;
}

std::string JoinSpokenParts(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  // A `to` past the end stops at the last part; empty parts add no extra space.
  for (size_t i = from; i < to && i < parts.size(); ++i) {
    if (!out.empty() && !parts[i].empty()) out += ' ';
    out += parts[i];
  }
  return out;
}

// The rate is floored at 1000 Hz so a frame holds at least 20 samples; at 16000 Hz a frame is 320
// samples.
VoicedStretches::VoicedStretches(int sampleRate)
    : rate_(std::max(sampleRate, 1000)), frameSamples_(static_cast<size_t>(rate_) / 50) {}

// 250 / 20 = 12 frames of quiet end a stretch.
size_t VoicedStretches::gapFrames() const { return static_cast<size_t>(kPartGapMs / 20); }

void VoicedStretches::Feed(const int16_t* samples, size_t n) {
  pending_.insert(pending_.end(), samples, samples + n);
  size_t used = 0;
  // Samples short of a whole frame stay in pending_ until the next Feed.
  for (; used + frameSamples_ <= pending_.size(); used += frameSamples_) {
    double sum = 0;
    for (size_t i = used; i < used + frameSamples_; ++i) sum += static_cast<double>(pending_[i]) * pending_[i];
    frame(std::sqrt(sum / static_cast<double>(frameSamples_)));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

void VoicedStretches::frame(double rms) {
  loudest_ = std::max(loudest_, rms);
  // With a loudest frame of 3000 so far, a frame needs an RMS of at least 300 to count as speech.
  const bool voiced = rms >= kSpokenPartsFloorRms && rms >= loudest_ / 10;
  if (voiced) {
    quietFrames_ = 0;
    ++voicedFrames_;
    // 60 / 20 = 3 voiced frames; quiet shorter than the gap does not reset this count.
    if (!open_ && voicedFrames_ >= static_cast<size_t>(kPartMinVoicedMs / 20)) {
      open_ = true;
      ++begun_;
    }
    return;
  }
  if (++quietFrames_ >= gapFrames()) {
    open_ = false;
    voicedFrames_ = 0;
  }
}

namespace {

// The 16-bit mono samples' bytes of the WAV file in `body`, and their rate; false when there are none.
bool uploadSamples(const std::string& body, std::string_view* bytes, int* sampleRate) {
  // The WAV file: "RIFF" <size> "WAVE", then chunks; "fmt " gives the rate, "data" the samples.
  const size_t riff = body.find("RIFF");
  // "RIFF" is searched anywhere in the body, so a WAV file inside a multipart form is found too.
  if (riff == std::string::npos || riff + 12 > body.size() || body.compare(riff + 8, 4, "WAVE") != 0) return false;
  int rate = 0, channels = 0, bits = 0;
  for (size_t at = riff + 12; at + 8 <= body.size();) {
    const std::string id = body.substr(at, 4);
    const size_t size = littleEndianAt(body, at + 4, 4);
    const size_t data = at + 8;
    if (id == "fmt " && data + 16 <= body.size()) {
      channels = static_cast<int>(littleEndianAt(body, data + 2, 2));
      rate = static_cast<int>(littleEndianAt(body, data + 4, 4));
      bits = static_cast<int>(littleEndianAt(body, data + 14, 2));
    } else if (id == "data") {
      // A "data" chunk seen before "fmt " leaves channels at 0 and fails here.
      if (channels != 1 || bits != 16 || rate <= 0) return false;
      *bytes = std::string_view(body).substr(data, std::min(size, body.size() - data) & ~size_t{1});
      *sampleRate = rate;
      return true;
    }
    // Chunks are padded to an even size, so an odd size skips one more byte.
    at = data + size + (size & 1);
  }
  return false;
}

}  // namespace

size_t VoicedStretchesInUpload(const std::string& body) {
  std::string_view bytes;
  int rate = 0;
  if (!uploadSamples(body, &bytes, &rate)) return 1;
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  VoicedStretches v(rate);
  v.Feed(samples.data(), samples.size());
  return v.Begun();
}

std::string UploadAudioBytes(const std::string& body) {
  std::string_view bytes;
  int rate = 0;
  return uploadSamples(body, &bytes, &rate) ? std::string(bytes) : std::string();
}

}  // namespace testsupport
