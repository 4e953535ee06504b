/*
 * Starts a program with posix_spawn and tracks it until exit. Start wires stdin to /dev/null,
 * stdout and stderr to truncated files or /dev/null, and resets signals. Poll and Wait reap the
 * child into status_, which Signal and the destructor check so a reaped pid is never signalled.
 * The destructor kills and reaps a child not yet seen to exit.
 */
#include "tools/report/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace report {

platform::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& setup) {
  if (setup.argv.empty()) return platform::NewError("no program to run");
  std::vector<char*> argv, envp;
  // These pointers borrow setup's strings, which must outlive posix_spawn below.
  for (const auto& a : setup.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp is the child's entire environment; the parent's is not inherited.
  for (const auto& e : setup.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!setup.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, setup.dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = setup.stdoutPath.empty() ? "/dev/null" : setup.stdoutPath;
  const std::string err = setup.stderrPath.empty() ? "/dev/null" : setup.stderrPath;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with default signal handling and nothing blocked, whatever its parent does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path; rc is an error number, not errno.
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return platform::NewError("cannot start " + setup.argv[0] + ": " + std::strerror(rc));
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  if (status_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Reaping after SIGKILL keeps no zombie; the loop retries only when a signal interrupts the
  // wait.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void ChildProcess::Signal(int sig) const {
  if (!status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::Poll() {
  if (status_) return status_;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // Exit code, or 128 plus the signal, e.g. 137 for SIGKILL; cached because a reaped child can't
  // be waited on again.
  if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checks every 10 ms, so it can overrun the deadline by about that much; nullopt means still
  // running.
  while (!Poll() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace report
