// The `.env` loader: settings kept in a file beside the program, applied to the environment only where the
// real environment does not already define them.
//
// Accepted lines (anything else makes the whole file malformed):
//   NAME=value            names are [A-Za-z_][A-Za-z0-9_]*; white space around the name and '=' is ignored
//   export NAME=value     the shell's prefix is allowed
//   NAME=value # note     unquoted values are trimmed; a '#' after white space starts a comment
//   NAME='literal text'   single quotes keep everything as written
//   NAME="a\tb\n"         double quotes understand \n, \t, \" and \\ (any other escape is malformed)
//   # comment, or blank   ignored
// Lines may end in CRLF. A later line for the same name wins. Errors name the line number, never its text,
// because values are often secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"

namespace platform {

// The file does not exist (LoadDotEnv wraps it; test with Is).
extern const Error ErrDotEnvMissing;

// Parses the text of a `.env` file into (name, value) pairs in order of first appearance, each with the
// value of its last line.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// The largest `.env` file read; settings take a few hundred bytes.
inline constexpr size_t kMaxDotEnvBytes = size_t{1} << 20;

// Reads and parses the whole file (a regular file of at most kMaxDotEnvBytes; anything else fails with the
// path and what is wrong, see ReadRegularFile), then sets each variable that the environment does not hold yet (one set
// to an empty value counts as held). Nothing is set when reading or parsing fails. Changes the process
// environment: call it at start-up, before other threads run.
Error LoadDotEnv(const std::string& path);

}  // namespace platform
