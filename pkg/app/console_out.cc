#include "pkg/app/console_out.h"

#include <cstdio>
#include <ctime>

namespace agent {

void PrintStatusLine(const std::string& text) {
  std::string line = "\r\x1b[K" + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogMessage(const std::string& text) {
  std::string line = LogPrefix() + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void ConsoleDebugLines::DebugLine(const std::string&, const orchestrator::LogFields&, const std::string& printed) {
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  std::fflush(stdout);
}

}  // namespace agent
