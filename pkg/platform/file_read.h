// Reading a whole local file named by a setting, without trusting what the name points at: only a regular
// file is read, and only up to a size limit. A directory, a FIFO, a device such as /dev/zero or a file
// larger than the limit fails at once with one line naming the path and what is wrong, instead of
// throwing, hanging on a FIFO with no writer, or filling memory. Symbolic links are followed (a loop is
// reported as such).
//
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/platform/error.h"

namespace platform {

// The file does not exist (ReadRegularFile wraps it; test with Is).
extern const Error ErrFileMissing;

// The whole content of `path`. Errors read "<path>: <what is wrong>".
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

}  // namespace platform
