#include "pkg/orchestrator/sentence_cutter.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace orchestrator {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool at(std::string_view s, size_t i, std::string_view what) { return s.substr(i, what.size()) == what; }

constexpr std::string_view kEllipsis = "…";

// The length of the sentence end at s[i] ("." "!" "?" "…"), 0 if there is none.
size_t endMark(std::string_view s, size_t i) {
  if (s[i] == '.' || s[i] == '!' || s[i] == '?') return 1;
  return at(s, i, kEllipsis) ? kEllipsis.size() : 0;
}

// The length of the closing quote or bracket at s[i], 0 if there is none.
size_t closer(std::string_view s, size_t i) {
  static constexpr std::array<std::string_view, 8> kClosers = {"\"", "'", ")", "]", "»", "”", "’", "›"};
  for (std::string_view c : kClosers) {
    if (at(s, i, c)) return c.size();
  }
  return 0;
}

// Words whose full stop ends no sentence, lower case.
bool isAbbreviation(std::string word) {
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 26> kWords = {
      "sr", "sra", "srta", "sres", "dr", "dra", "ud", "uds", "vd", "vds", "etc", "mr", "mrs",
      "ms", "st", "vs", "ej", "p.ej", "e.g", "i.e", "aprox", "tel", "av", "núm", "pág", "fig"};
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

// The word (letters and inner full stops) that ends just before s[i].
std::string wordBefore(std::string_view s, size_t i) {
  size_t b = i;
  while (b > 0) {
    const auto c = static_cast<unsigned char>(s[b - 1]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '.';
    if (!letter) break;
    --b;
  }
  return std::string(s.substr(b, i - b));
}

// One letter, as in "J. R. Tolkien": a Latin letter takes one or two bytes (an emoji or a CJK character is
// no initial).
bool isInitial(const std::string& word) {
  if (word.size() == 1) return std::isalpha(static_cast<unsigned char>(word[0])) != 0;
  return word.size() == 2 && (static_cast<unsigned char>(word[0]) & 0xE0) == 0xC0;
}

// s[i] starts a multi-byte character whose last bytes have not arrived yet.
bool incomplete(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return i + len > s.size();
}

size_t clauseWordCount(std::string_view s) {
  size_t n = 0;
  bool in = false;
  for (const char c : s) {
    if (isSpace(c)) {
      in = false;
    } else if (!in) {
      in = true;
      ++n;
    }
  }
  return n;
}

constexpr std::string_view kEnDash = "\u2013";
constexpr std::string_view kEmDash = "\u2014";

// The length of the clause mark at s[i] (",", ";", ":", a hyphen with a space before it, an en or em
// dash), 0 if there is none. A hyphen inside a word ("well-known") is no mark.
size_t clauseMark(std::string_view s, size_t i) {
  if (s[i] == ',' || s[i] == ';' || s[i] == ':') return 1;
  if (s[i] == '-') return i > 0 && isSpace(s[i - 1]) ? 1 : 0;
  if (at(s, i, kEnDash)) return kEnDash.size();
  if (at(s, i, kEmDash)) return kEmDash.size();
  return 0;
}

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

bool SentenceCutter::findCut(size_t* end, size_t* next) {
  const std::string_view p = pending_;
  const size_t n = p.size();
  for (size_t i = scanned_; i < n; ++i) {
    if (p[i] == '\n') {
      *end = i;
      *next = i + 1;
      return true;
    }
    if (size_t mark = endMark(p, i)) {
      // The whole run of marks ("?!", "..."), then the quotes and brackets that close the sentence.
      size_t j = i;
      while (j < n && (mark = endMark(p, j)) != 0) j += mark;
      while (j < n && (mark = closer(p, j)) != 0) j += mark;
      if (j == n || incomplete(p, j)) {
        scanned_ = i;  // what follows decides
        return false;
      }
      const std::string word = wordBefore(p, i);
      const bool stop = p[i] == '.' && j == i + 1;
      if (isSpace(p[j]) && !(stop && (isAbbreviation(word) || isInitial(word)))) {
        *end = *next = j;
        return true;
      }
      i = j - 1;  // "3.5", "e.g.", "Sr. García": no end
      continue;
    }
    if (const size_t mark = first_ ? clauseMark(p, i) : 0) {
      if (i + mark >= n) {
        scanned_ = i;
        return false;
      }
      if (isSpace(p[i + mark]) && clauseWordCount(p.substr(0, i)) >= options_.firstClauseWords) {
        *end = *next = i + mark;
        return true;
      }
      i += mark - 1;
      continue;
    }
  }
  // An ellipsis may still be arriving in its last bytes.
  scanned_ = n >= kEllipsis.size() - 1 ? n - (kEllipsis.size() - 1) : 0;
  return false;
}

std::string SentenceCutter::take(size_t end, size_t next) {
  std::string piece = trimmed(std::string_view(pending_).substr(0, end));
  pending_.erase(0, next);
  scanned_ = 0;
  if (!piece.empty()) first_ = false;
  return piece;
}

std::vector<std::string> SentenceCutter::Push(std::string_view text) {
  pending_.append(text);
  std::vector<std::string> pieces;
  size_t end = 0, next = 0;
  while (findCut(&end, &next)) {
    std::string piece = take(end, next);
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string SentenceCutter::Finish() {
  std::string rest = trimmed(pending_);
  pending_.clear();
  scanned_ = 0;
  first_ = true;
  return rest;
}

}  // namespace orchestrator
