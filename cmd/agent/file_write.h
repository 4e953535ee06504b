// Writing a whole file under a fixed name in a shared directory (such as /tmp) without trusting what is
// already there: the bytes go to a fresh private file in the same directory, which is then renamed over the
// name. A link planted at the name is replaced, never followed.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "pkg/platform/error.h"

namespace agent {

// Writes `data` to `path` with permissions `mode`, replacing any file or link of that name. When the name
// cannot be replaced because something of another user (or a directory) holds it, the error says
// "<path> is blocked: ...".
platform::Error WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& data, mode_t mode);

}  // namespace agent
