// A program run beside the tests and tools (the agent, the stand-in services, the voice server, espeak-ng,
// chromium): started without a shell, with the environment and working directory it is given and its
// output in files; signalled, waited for with a bound, and killed by the destructor if it is still
// running, so no child outlives its owner.
//
// Header-only on purpose: the rehearsal's report library uses it too, and that library is linked after the
// test support library, so a definition in a source file here would not be found when it is linked.
//
// One owner thread.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/error.h"

extern char** environ;

namespace testsupport {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0]: the program's path, or its name with `searchPath`
  // "NAME=value", the whole environment; nullopt: this process's own.
  std::optional<std::vector<std::string>> env;
  std::string dir;          // working directory; empty: this process's
  std::string stdoutPath;   // created or truncated; empty: /dev/null
  std::string stderrPath;   // the same file as stdoutPath is fine (both append to one open file)
  bool searchPath = false;  // look argv[0] up in PATH
  bool ownGroup = false;    // a process group of its own, so Signal and the destructor reach its children too
};

class ChildProcess {
 public:
  static platform::Result<std::unique_ptr<ChildProcess>> Start(const ChildOptions& launch) {
    if (launch.argv.empty()) return platform::NewError("no program to run");
    std::vector<char*> argv, envp;
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (launch.env) {
      for (const auto& e : *launch.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!launch.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = launch.stdoutPath.empty() ? "/dev/null" : launch.stdoutPath;
    const std::string err = launch.stderrPath.empty() ? "/dev/null" : launch.stderrPath;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (err == out) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    }
    // The child starts with default signal handling and nothing blocked, whatever its parent does (a test
    // runner or a program that takes its signals with sigwait blocks them).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (launch.ownGroup) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = 0;
    char** envArg = launch.env ? envp.data() : environ;
    const int rc = launch.searchPath ? posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envArg)
                                   : posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envArg);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return platform::NewError("cannot start " + launch.argv[0] + ": " + std::strerror(rc));
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, launch.ownGroup));
  }

  ~ChildProcess() {
    if (status_) return;
    kill(target(), SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Nothing once the child has been reaped (its pid may belong to another process by then).
  void Signal(int sig) const {
    if (!status_) kill(target(), sig);
  }
  // The exit status (128 + n for death by signal n) once the child has ended, nullopt while it runs.
  std::optional<int> Poll() {
    if (status_) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  // Waits up to `timeout`; nullopt when the child is still running then.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Poll() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  // Waits up to `timeout`, then kills the child and reaps it; its status either way.
  int WaitOrKill(std::chrono::milliseconds timeout) {
    if (auto s = Wait(timeout)) return *s;
    kill(target(), SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
  }

 private:
  ChildProcess(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) {}
  pid_t target() const { return ownGroup_ ? -pid_ : pid_; }

  const pid_t pid_;
  const bool ownGroup_;
  std::optional<int> status_;
};

// Runs a program to its end (at most `timeout`, then it is killed); its exit status, 128 + n for a signal,
// -1 when it could not be started.
inline int RunToEnd(const ChildOptions& launch, std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
  auto child = ChildProcess::Start(launch);
  if (!child.ok()) return -1;
  return (*child)->WaitOrKill(timeout);
}

}  // namespace testsupport
