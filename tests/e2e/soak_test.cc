// The long run's short form: a few minutes of turns against the stand-ins, and the agent's memory and threads
// must be flat over the last half. The full hour is `make soak`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/agent_process.h"
#include "tests/support/soak_run.h"

namespace e2e {
namespace {

TEST(Soak, MemoryAndThreadsStayFlatOverManyTurns) {
  soak::SoakOptions o;
  o.agentBinary = BuildDir() + "/agent";
  o.dir = "/tmp/agent_soak_" + std::to_string(getpid());
  // Six cycles of six turns: the three misbehaviours twice over, so the last half only repeats the first.
  o.seconds = 160;
  o.misbehaviours = 3;
  // A short run's last half still holds some of the allocator's settling (+410 KiB/min seen on a quiet
  // machine); a leak of each turn's utterance (about 100 KiB, 13 turns a minute) would show 1.3 MiB/min.
  o.maxSlopeKiBPerMin = 1024;
  auto r = soak::RunSoak(o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::printf("%s", r->Text().c_str());
  EXPECT_TRUE(r->flat) << r->verdict << "\n" << r->Text() << "files in " << o.dir;
  EXPECT_GE(r->turns, 30) << "files in " << o.dir;
  EXPECT_GE(r->bargeIns, 5);
  EXPECT_GE(r->toolCalls, 5);
  if (!HasFailure()) std::filesystem::remove_all(o.dir);
}

}  // namespace
}  // namespace e2e
