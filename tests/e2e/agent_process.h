// Runs the real agent binary as a child process with a chosen environment and working directory, its
// standard output and error captured in files, and waits for lines, signals and its exit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The directory of the running test binary, where the build puts the agent too.
inline std::string BuildDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Status lines of the agent's standard output, without the line-erasing prefix.
inline std::vector<std::string> ConsoleLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("\r\x1b[K", 0) == 0) line = line.substr(4);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

class AgentProcess {
 public:
  using Env = std::map<std::string, std::string>;

  AgentProcess(const std::string& dir, const Env& env) : out_(dir + "/agent.out"), err_(dir + "/agent.err") {
    std::string binary = BuildDir() + "/agent";
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test runner may block signals; the agent must start with the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }

  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }

  bool Started() const { return pid_ > 0; }
  std::string Stdout() const { return ReadAll(out_); }
  std::string Stderr() const { return ReadAll(err_); }
  std::vector<std::string> Lines() const { return ConsoleLines(Stdout()); }

  // Waits until a status line starts with `prefix`, `count` times in all.
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout, int count = 1) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int seen = 0;
      for (const auto& l : Lines()) seen += l.rfind(prefix, 0) == 0 ? 1 : 0;
      if (seen >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void Signal(int sig) const { kill(pid_, sig); }

  // The exit status, -1 for a signal death or a time-out (the process is then killed).
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        exited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

}  // namespace e2e
