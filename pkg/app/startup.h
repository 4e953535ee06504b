// Start-up steps the voice agent and the voice server share: the .env file and the stop signals.
//
// Call them from main, in this order, before any thread of the program exists: LoadDotEnvOrSay, then
// BlockStopSignals (every thread started afterwards inherits the mask, so SIGINT and SIGTERM can only end
// the program through WaitForStopSignal and its shutdown).
#pragma once

#include <signal.h>

namespace agent {

// Reads ./.env into the environment (variables already set win). A missing file is said only with
// `noteMissing`; an unreadable or malformed one is always said, on standard error, and then ignored.
void LoadDotEnvOrSay(bool noteMissing);

// Blocks SIGINT and SIGTERM in the calling thread. Returns the set to wait on.
sigset_t BlockStopSignals();

// Waits for SIGINT or SIGTERM in `signals`; returns which.
int WaitForStopSignal(const sigset_t& signals);

// "interrupt" for SIGINT, "terminated" otherwise: how the shutdown line names the signal.
const char* StopSignalName(int sig);

}  // namespace agent
