// standin: the agent's outside services on 127.0.0.1, for rehearsals without keys or network.
//
//   build/standin SCENARIO_FILE
//
// prints the settings that point the agent at it (AGENT_GROQ_URL, AGENT_OPENAI_URL, AGENT_TEMBRIX_URL,
// AGENT_DEEPGRAM_TTS_URL, the live transcription hosts, and TTS_PROVIDER with a stand-in key when the scenario picks another voice) on
// standard output, logs every request with the time it took on standard error, and runs until interrupted.
// See tests/support/standin_services.h for the scenario format.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/standin_services.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCENARIO_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "standin: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto scenario = standin::ParseScenario(text.str());
  if (!scenario.ok()) {
    std::fprintf(stderr, "standin: %s\n", scenario.error().Message().c_str());
    return 1;
  }

  // Signals are taken by sigwait below; block them before any server thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto services = standin::StandinServices::Start(std::move(scenario).value(), [](const std::string& line) {
    std::string l = "standin: " + line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
  });
  if (!services.ok()) {
    std::fprintf(stderr, "standin: %s\n", services.error().Message().c_str());
    return 1;
  }
  std::printf("%s", (*services)->AgentSettings().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  (*services)->Stop();
  return 0;
}
