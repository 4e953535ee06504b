#include "tools/report/rehearsal_logs.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace report {
namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The number right after `key` in `line`, read up to `unit`.
std::optional<double> numberAfter(const std::string& line, const std::string& key, const std::string& unit,
                                  size_t from = 0) {
  size_t at = line.find(key, from);
  if (at == std::string::npos) return std::nullopt;
  const char* begin = line.c_str() + at + key.size();
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  if (end == begin || std::string_view(end).substr(0, unit.size()) != unit) return std::nullopt;
  return v;
}

}  // namespace

std::vector<ServiceRequest> ParseStandinLog(const std::string& text) {
  std::vector<ServiceRequest> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ServiceRequest r;
    auto stamp = numberAfter(line, "[", "]");
    // The duration is the last parenthesis of the line, so a quoted text cannot be mistaken for it.
    size_t open = line.rfind(" (");
    auto duration = open == std::string::npos ? std::nullopt : numberAfter(line, " (", " ms)", open);
    // "connection <n> cut off by the client: ...": marks the last request that connection carried.
    if (const size_t cut = line.find("] connection "); stamp && cut != std::string::npos &&
                                                       line.find(" cut off by the client", cut) != std::string::npos) {
      if (auto n = numberAfter(line, "] connection ", " cut off", cut)) {
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
          if (it->connection == static_cast<int>(*n)) {
            it->cutOff = true;
            break;
          }
        }
      }
      continue;
    }
    if (!stamp || !duration) continue;
    r.endSec = *stamp;
    r.durationMs = *duration;
    size_t body = line.find("] ");
    std::string what = body == std::string::npos ? line : line.substr(body + 2);
    if (what.find("/audio/transcriptions ") != std::string::npos || startsWith(what, "live transcription ")) {
      r.kind = ServiceRequest::Kind::kTranscription;
    } else if (what.find("/chat/completions ") != std::string::npos) {
      r.kind = ServiceRequest::Kind::kChat;
    } else if (startsWith(what, "tts ")) {
      r.kind = ServiceRequest::Kind::kSynthesis;
      // Searched from the end, like the duration: the synthesized text may hold anything.
      size_t first = line.rfind(", first audio ");
      if (first != std::string::npos) r.firstAudioMs = numberAfter(line, ", first audio ", " ms", first);
    }
    // Searched from the end as well; what precedes it may hold anything.
    if (const size_t c = line.rfind(", connection "); c != std::string::npos && c < open) {
      if (auto n = numberAfter(line, ", connection ", " (", c)) r.connection = static_cast<int>(*n);
    }
    if (const size_t heard = line.rfind(" of its parts heard"); heard != std::string::npos && heard < open) {
      r.partial = r.kind == ServiceRequest::Kind::kTranscription;
    }
    if (r.kind == ServiceRequest::Kind::kSynthesis && line.rfind("-> cut off by the client") != std::string::npos) {
      r.cutOff = true;
    }
    r.line = line;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<LatencyLine> ParseLatencyLine(const std::string& line) {
  const std::string tag = "[LATENCY] ";
  size_t at = line.find(tag);
  if (at == std::string::npos) return std::nullopt;
  LatencyLine figures;
  std::istringstream in(line.substr(at + tag.size()));
  std::string item;
  while (in >> item) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || item.size() < eq + 4 || item.compare(item.size() - 2, 2, "ms") != 0) {
      return std::nullopt;
    }
    char* end = nullptr;
    std::string number = item.substr(eq + 1, item.size() - eq - 3);
    long long v = std::strtoll(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0') return std::nullopt;
    figures[item.substr(0, eq)] = v;
  }
  if (figures.empty()) return std::nullopt;
  return figures;
}

ConsoleSummary ReadConsole(const std::string& text) {
  ConsoleSummary c;
  std::istringstream in(text);
  std::string line;
  const std::string erase = "\r\x1b[K";
  while (std::getline(in, line)) {
    if (startsWith(line, erase)) line = line.substr(erase.size());
    if (line.empty()) continue;
    c.lines.push_back(line);
    // Closing the stream at shutdown interrupts whatever the agent was saying; that is no event of the
    // conversation.
    if (startsWith(line, "Shutting down")) break;
    if (startsWith(line, "🎤 [USER] Speaking")) c.speechStarts++;
    if (startsWith(line, "🛑 [INTERRUPTED]")) c.interruptions++;
    if (startsWith(line, "📝 [TRANSCRIPT]")) c.transcripts++;
    if (startsWith(line, "▶️ [RESUMED]")) c.resumed++;
    if (startsWith(line, "🔊 [TTS] Speaking")) c.replies++;
    if (startsWith(line, "❌ [ERROR]")) c.errors++;
    if (startsWith(line, "[DEBUG] Preemptive answer thrown away")) c.thrownAway++;
    if (startsWith(line, "⏱️ [LATENCY]")) {
      if (auto figures = ParseLatencyLine(line)) c.latency.push_back({c.transcripts, std::move(*figures)});
    }
  }
  return c;
}

ConsoleTimes ReadConsoleTimes(const std::vector<TimedLine>& lines) {
  ConsoleTimes t;
  const std::string erase = "\r\x1b[K";
  for (const TimedLine& l : lines) {
    std::string text = startsWith(l.text, erase) ? l.text.substr(erase.size()) : l.text;
    if (startsWith(text, "Shutting down")) break;
    if (startsWith(text, "🎤 [USER] Speaking")) t.speechStarts.push_back({l.sec, text});
    if (startsWith(text, "⌛ [STT] Processing")) t.speechEnds.push_back(l.sec);
  }
  return t;
}

CancellerReport ReadCanceller(const std::string& text) {
  CancellerReport r;
  // A figure is a number with its unit, or "unknown"; anything else is no figure either.
  auto figure = [](const std::string& line, const std::string& key, const std::string& unit) {
    return numberAfter(line, key, " " + unit);
  };
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string start = "Echo cancellation: ", health = "Echo cancellation (";
    if (size_t at = line.find(start); at != std::string::npos && r.mode.empty()) {
      std::istringstream words(line.substr(at + start.size()));
      words >> r.mode;
      r.initialDelayMs = figure(line, "initial delay ", "ms");
    } else if (size_t h = line.find(health); h != std::string::npos) {
      r.healthLine = true;
      r.erleDb = figure(line, "ERLE ", "dB");
      r.delayMs = figure(line, "echo delay ", "ms");
    }
  }
  return r;
}

std::vector<TimedLine> ParseTimedConsole(const std::string& text) {
  std::vector<TimedLine> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const size_t space = line.find(' ', first);
    if (space == std::string::npos) continue;
    const std::string number = line.substr(first, space - first);
    char* end = nullptr;
    const double sec = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !std::isfinite(sec)) continue;
    out.push_back({sec, line.substr(space + 1)});
  }
  return out;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace report
