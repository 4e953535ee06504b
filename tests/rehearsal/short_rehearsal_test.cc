// The rehearsal in short form, as `make demo` runs it in full: the real agent, the stand-ins, espeak-ng
// speech, a question and a barge-in, in the conversation's simulated room; the report must come out and
// make sense.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tools/report/rehearsal_logs.h"

namespace report {
namespace {

using testsupport::ChildProcess;

std::string buildDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
}

TEST(ShortRehearsalTest, ProducesASaneReport) {
  char tmpl[] = "/tmp/rehearsal_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string out = tmpl;
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  // The conversation's room, with the agent's own echo canceller, as a user gets it.
  auto child = ChildProcess::Start({{buildDir() + "/rehearsal", "--short", "--out", out, "--bin", buildDir()},
                                    env,
                                    "",
                                    out + "/rehearsal.out",
                                    out + "/rehearsal.err"});
  ASSERT_TRUE(child.ok()) << child.error().Message();
  auto status = (*child)->Wait(std::chrono::seconds(150));
  ASSERT_TRUE(status) << "still running after 150 s";
  ASSERT_EQ(*status, 0) << ReadFileText(out + "/rehearsal.err");

  const std::string printed = ReadFileText(out + "/rehearsal.out");
  EXPECT_NE(printed.find("Response gap over"), std::string::npos) << printed;
  for (const char* f : {"/conversation/conversation.wav", "/conversation/console.txt", "/conversation/standin.log",
                        "/report.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(out + f)) << f;
  }

  auto j = nlohmann::json::parse(ReadFileText(out + "/report.json"));
  SCOPED_TRACE(j.dump(2) + "\n" + ReadFileText(out + "/conversation/console.txt"));
  // The utterances are found; how the agent fares on a busy machine varies (an echo taken for speech can
  // pause it past the end of the run), so each answered turn is checked, and at least one must be.
  ASSERT_EQ(j["turns"].size(), 2u);
  int answered = 0;
  for (const auto& t : j["turns"]) {
    ASSERT_TRUE(t["found"].get<bool>());
    if (!t["gap_ms"].is_number()) continue;
    answered++;
    // Nothing can answer before the fixed 400 ms have passed; seconds would mean the engine stalled.
    EXPECT_GE(t["gap_ms"].get<double>(), 400);
    EXPECT_LT(t["gap_ms"].get<double>(), 5000);
    if (t["stop_ms"].is_number()) {
      EXPECT_GT(t["stop_ms"].get<double>(), 0);
      // Well before the interrupted answer (about 5 s) would have ended by itself.
      EXPECT_LT(t["stop_ms"].get<double>(), 3000);
    }
  }
  EXPECT_GE(answered, 1);
  EXPECT_EQ(j["console"]["errors"].get<int>(), 0);
  EXPECT_GE(j["console"]["replies"].get<int>(), 2);
  // The room reached the agent's environment and the console was stamped well enough to judge the step.
  EXPECT_GT(j["conversation_room"]["echo_gain"].get<double>(), 0);
  EXPECT_TRUE(j["conversation_room"]["rt60_ms"].is_number());
  EXPECT_TRUE(j["in_step"].is_boolean());
  EXPECT_TRUE(j["echo"].empty());
  EXPECT_TRUE(j["barge_in"].empty());

  std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace report
