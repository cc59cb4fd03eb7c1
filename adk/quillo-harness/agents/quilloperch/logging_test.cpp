#include "adk/quillo-harness/agents/quilloperch/logging.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"

namespace adk::quillo_harness::agents::quilloperch {
namespace {

TEST(HarnessLoggingTest, TheGivenDirectoryAndLevelOverTheEnvironments) {
  testsupport::ScopedEnvSet env;
  env.Set("ZLOG_DIR", "/var/log/env");
  env.Set("ZLOG_LEVEL", "warn");
  env.Set("ZLOG_FORMATTER", "json");
  auto kept = internal::harnessLogConfig("", "");
  EXPECT_EQ(kept.BaseName, "quillo-harness");
  EXPECT_EQ(kept.Dir, "/var/log/env");
  EXPECT_EQ(kept.Level, "WARN");
  EXPECT_EQ(kept.Format, "json");
  auto given = internal::harnessLogConfig("/tmp/logs", "debug");
  EXPECT_EQ(given.Dir, "/tmp/logs");
  EXPECT_EQ(given.Level, "DEBUG");
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch
