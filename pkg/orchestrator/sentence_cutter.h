// Cuts a model's answer, as it streams in, into pieces that can be synthesized one by one while the rest is
// still being written: whole sentences, and a first piece that may end at a clause so the first words are
// heard sooner.
//
// A piece ends after a sentence end (".", "!", "?", "…", or a line break) and any closing quotes or brackets,
// once whitespace follows; a full stop is no end inside a number ("3.5", "10.30"), after a common
// abbreviation ("Sr.", "etc.", "e.g.") or after a single letter (an initial). Spanish "¿" and "¡" open the
// piece that follows. The first piece may also end at a clause mark followed by whitespace: a comma, semicolon
// or colon (not inside a number such as "1,5"), a dash (en or em, or a hyphen with a space before it, not one
// inside a word), once it holds firstClauseWords words. Pieces are trimmed of surrounding whitespace; nothing
// is lost but that whitespace: the pieces joined with single spaces read as the answer. Cuts fall only after
// ASCII characters, so multi-byte characters (accents, emoji), even split across pushes, stay whole.
//
// Not thread-safe: one owner, the task that reads the model's stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orchestrator {

class SentenceCutter {
 public:
  struct Options {
    // Words the first piece needs before a clause may end it. Four: fewer ("Sure," "Well, yes,") gives the
    // synthesizer too little for a natural phrase and is over before the next piece's audio can start; more
    // only delays the first audio (the model writes a word in about 25 ms, real services' pace, while it
    // lasts about 300 ms spoken, so four words cover the next piece's start many times over).
    size_t firstClauseWords = 4;
  };

  SentenceCutter() : SentenceCutter(Options{}) {}
  explicit SentenceCutter(Options options) : options_(options) {}

  // Adds streamed text and returns the pieces it completed, in order (often none).
  std::vector<std::string> Push(std::string_view text);
  // The answer is complete: what is left, as the last piece (empty when nothing but whitespace is left).
  // The cutter then starts over, for the next answer.
  std::string Finish();

 private:
  // The end of the piece that starts at pending_[0], when the text so far decides it: the index just past
  // its last character, and where the next piece starts. False while more text is needed.
  bool findCut(size_t* end, size_t* next);
  std::string take(size_t end, size_t next);

  Options options_;
  std::string pending_;
  size_t scanned_ = 0;  // pending_[0, scanned_) holds no cut
  bool first_ = true;
};

}  // namespace orchestrator
