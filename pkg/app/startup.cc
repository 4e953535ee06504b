#include "pkg/app/startup.h"

#include "pkg/app/console_out.h"
#include "pkg/platform/dotenv.h"
#include "pkg/platform/format.h"

namespace agent {

void LoadDotEnvOrSay(bool noteMissing) {
  // Bounded in size and refusing anything but a regular file, so the read cannot hang.
  platform::Error err = platform::LoadDotEnv(".env");
  if (!err) return;
  if (platform::Is(err, platform::ErrDotEnvMissing)) {
    if (noteMissing) LogMessage("Note: No .env file found, using system environment variables");
    return;
  }
  LogMessage("Warning: .env not used (" + platform::EscapeForTerminal(err.Message()) +
             "), using system environment variables");
}

sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int WaitForStopSignal(const sigset_t& signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  return sig;
}

const char* StopSignalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace agent
