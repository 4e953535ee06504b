// A scripted transcript in spoken parts, and the stretches of speech in audio that say how many of them a
// transcription service would have heard.
//
// "Quiero saber | el tiempo en Madrid" is one utterance said in two parts with a pause between them; a
// stand-in that is given the audio of the first part only answers with the words of that part. The parts
// are told apart in the audio as stretches of speech separated by at least kPartGapMs of quiet.
//
// Pure functions and a value type; safe on any thread for distinct objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Quiet that separates two spoken parts, and the least speech that makes one.
constexpr int kPartGapMs = 250;
constexpr int kPartMinVoicedMs = 60;

// The parts of a scripted transcript, each trimmed; a transcript without '|' is one part.
std::vector<std::string> SpokenParts(const std::string& scripted);
// The words of `parts` [from, to), joined with single spaces.
std::string JoinSpokenParts(const std::vector<std::string>& parts, size_t from, size_t to);

// Counts stretches of speech in 16-bit mono audio fed piece by piece. A 20 ms frame is speech when its level
// is above an absolute floor and above a tenth of the loudest frame so far, so a room's hum between the
// parts does not join them.
class VoicedStretches {
 public:
  explicit VoicedStretches(int sampleRate);
  void Feed(const int16_t* samples, size_t n);
  // Stretches begun so far (each with at least kPartMinVoicedMs of speech).
  size_t Begun() const { return begun_; }
  // Of those, the ones followed by kPartGapMs of quiet already.
  size_t Ended() const { return begun_ - (open_ ? 1 : 0); }

 private:
  size_t gapFrames() const;
  void frame(double rms);

  int rate_;
  size_t frameSamples_;
  std::vector<int16_t> pending_;
  double loudest_ = 0;
  size_t begun_ = 0;
  bool open_ = false;          // a stretch begun and not yet ended by a long enough quiet
  size_t voicedFrames_ = 0;    // of the stretch being gathered, before it counts as begun
  size_t quietFrames_ = 0;     // since the last speech frame
};

// Stretches of speech in a WAV upload (the file inside a multipart form, or the body itself). An upload
// whose audio cannot be found counts as one stretch.
size_t VoicedStretchesInUpload(const std::string& body);
// The samples' bytes of a WAV upload; empty when there is none.
std::string UploadAudioBytes(const std::string& body);

}  // namespace testsupport
