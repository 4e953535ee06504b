#include "pkg/app/console_out.h"

#include <gtest/gtest.h>

#include "pkg/orchestrator/debug_line.h"

namespace {

// The library's diagnostic lines reach standard output only through the host's sink: the voice agent's
// prints each exactly as the library formats it, and without a sink nothing is written at all.
TEST(ConsoleDebugLines, PrintsTheLibrarysLineAsItIsAndNothingWithoutASink) {
  const std::string printed = "\r\33[K[DEBUG] STT Result: \"hola\" | Duration: 1.5s\n";
  agent::ConsoleDebugLines console;
  testing::internal::CaptureStdout();
  orchestrator::EmitDebugLine(&console, printed, "STT Result", {"transcript", "hola"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);

  orchestrator::NoOpLogger silent;
  testing::internal::CaptureStdout();
  orchestrator::EmitDebugLine(&silent, printed, "STT Result", {"transcript", "hola"});
  orchestrator::EmitDebugLine(nullptr, printed, "STT Result", {"transcript", "hola"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
