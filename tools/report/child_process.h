// A program the rehearsal runs beside itself (the agent, the stand-in services): started without a shell,
// with an environment and working directory of its own and its output in files; signalled, waited for, and
// killed by the destructor if it is still running, so no child outlives the rehearsal.
//
// One owner thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/platform/error.h"

namespace report {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value", the whole environment
  std::string dir;                // working directory; empty: the rehearsal's
  std::string stdoutPath;         // empty: /dev/null
  std::string stderrPath;         // empty: /dev/null
};

class ChildProcess {
 public:
  static platform::Result<std::unique_ptr<ChildProcess>> Start(const ChildSpec& setup);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int sig) const;
  // The exit status (128 + n for death by signal n) once the child has ended, nullopt while it runs.
  std::optional<int> Poll();
  // Waits up to `timeout`; nullopt when the child is still running then.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

}  // namespace report
