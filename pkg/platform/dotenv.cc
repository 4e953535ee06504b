/*
 * Parses .env text and loads it into the process environment. ParseDotEnv walks the text line by
 * line, skips blank and comment lines, drops an "export " prefix, splits at the first '=', checks
 * the name and parses the value as single-quoted (verbatim), double-quoted (four escapes) or
 * unquoted (with a trailing comment). Any malformed line fails the whole parse, naming its line
 * number. A repeated name keeps its first position and takes the last value. LoadDotEnv reads the
 * file, maps a missing file to ErrDotEnvMissing and sets only variables not already in the
 * environment.
 */
#include "pkg/platform/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "pkg/platform/file_read.h"

namespace platform {

const Error ErrDotEnvMissing = NewError("env file not found");

namespace {

// Only space and tab count as blank; other white space is part of the content.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    // A letter or underscore first, digits allowed after it: "A1" passes, "1A" and "A-B" fail.
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

// What may follow a closing quote: nothing, or white space and then optionally a comment.
bool onlyCommentLeft(std::string_view rest) {
  if (rest.empty()) return true;
  // A closing quote followed directly by text, as in 'a'b, is malformed.
  if (!isBlank(rest.front())) return false;
  rest = trim(rest);
  return rest.empty() || rest.front() == '#';
}

// The value part of a line (everything after '='), or nullopt when it is malformed.
std::optional<std::string> parseValue(std::string_view raw) {
  const std::string_view v = trim(raw);
  if (!v.empty() && v.front() == '\'') {
    // No escapes inside single quotes: 'a#b' gives a#b, and '' gives an empty value.
    const size_t close = v.find('\'', 1);
    if (close == std::string_view::npos || !onlyCommentLeft(v.substr(close + 1))) return std::nullopt;
    return std::string(v.substr(1, close - 1));
  }
  if (!v.empty() && v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') {
        if (!onlyCommentLeft(v.substr(i + 1))) return std::nullopt;
        return out;
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last character has nothing to escape.
      if (++i == v.size()) return std::nullopt;
      switch (v[i]) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }
  // Unquoted: a '#' that follows white space starts a comment; one inside a word is part of the value.
  size_t end = raw.size();
  // Starts at 1, so a value beginning with '#' right after '=' is kept: "A=#x" gives #x, "A= #x"
  // gives empty, "A=b#c d #e" gives "b#c d".
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && isBlank(raw[i - 1])) {
      end = i;
      break;
    }
  }
  return std::string(trim(raw.substr(0, end)));
}

// Line numbers start at 1 and count blank and comment lines too.
Error malformed(size_t lineNo) { return NewError("malformed .env line " + std::to_string(lineNo)); }

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_map<std::string, size_t> index;  // name -> position in out
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark some editors write
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is taken whole; a trailing newline ends the loop without an
    // extra empty line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Accepts CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The environment cannot hold a NUL byte; refuse rather than cut the value short.
    if (line.find('\0') != std::string_view::npos) {
      return NewError("NUL byte in .env line " + std::to_string(lineNo));
    }

    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Only "export" followed by a blank is a prefix: "exportA=1" names exportA and "export=1"
    // names export.
    if (line.substr(0, 6) == "export" && line.size() > 6 && isBlank(line[6])) line = trim(line.substr(7));

    const size_t eq = line.find('=');
    // A line with no '=', such as a bare "FOO", is malformed.
    if (eq == std::string_view::npos) return malformed(lineNo);
    const std::string_view name = trim(line.substr(0, eq));
    if (!validName(name)) return malformed(lineNo);
    auto value = parseValue(line.substr(eq + 1));
    if (!value) return malformed(lineNo);

    // Example: A=1, B=2, A=3 gives [(A,3), (B,2)].
    auto [it, inserted] = index.emplace(std::string(name), out.size());
    if (inserted) {
      out.emplace_back(std::string(name), std::move(*value));
    } else {
      out[it->second].second = std::move(*value);
    }
  }
  return out;
}

Error LoadDotEnv(const std::string& path) {
  auto read = ReadRegularFile(path, kMaxDotEnvBytes);
  if (!read.ok()) {
    // A missing file is reported as ErrDotEnvMissing, keeping the read's message, so callers can
    // tell it from other read failures.
    if (Is(read.error(), ErrFileMissing)) return WrapError(read.error().Message(), ErrDotEnvMissing);
    return read.error();
  }
  const std::string& text = *read;

  auto vars = ParseDotEnv(text);
  // Parse errors are prefixed with the file's path.
  if (!vars.ok()) return WrapPrefix(path + ": ", vars.error());
  for (const auto& [name, value] : *vars) {
    if (std::getenv(name.c_str()) != nullptr) continue;  // the real environment wins, even when empty
    // Overwrite flag 0 also keeps a value set between getenv and here. The first failure stops the
    // loop; variables set before it stay set.
    if (::setenv(name.c_str(), value.c_str(), 0) != 0) {
      const int e = errno;
      return NewError("setenv " + name + ": " + std::strerror(e));
    }
  }
  return Error();
}

}  // namespace platform
