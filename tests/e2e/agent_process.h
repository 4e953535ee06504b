// Runs the real agent binary as a child process with a chosen environment and working directory, its
// standard output and error captured in files, and waits for lines, signals and its exit.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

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
    testsupport::ChildOptions launch;
    launch.argv = {BuildDir() + "/agent"};
    launch.env.emplace();
    for (const auto& [k, v] : env) launch.env->push_back(k + "=" + v);
    launch.dir = dir;
    launch.stdoutPath = out_;
    launch.stderrPath = err_;
    auto child = testsupport::ChildProcess::Start(launch);
    if (child.ok()) child_ = std::move(child).value();
  }

  bool Started() const { return child_ != nullptr; }
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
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

  void Signal(int sig) const {
    if (child_) child_->Signal(sig);
  }

  // The exit status, -1 for a signal death or a time-out (the process is then killed).
  int Wait(std::chrono::milliseconds timeout) {
    if (!child_) return -1;
    const bool ended = child_->Wait(timeout).has_value();
    const int status = child_->WaitOrKill(std::chrono::milliseconds(0));
    return ended && status < 128 ? status : -1;
  }

 private:
  std::string out_, err_;
  std::unique_ptr<testsupport::ChildProcess> child_;  // killed by its destructor if still running
};

}  // namespace e2e
