#include "testsupport/scoped_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace testsupport {
namespace {

TEST(ScopedEnvTest, SetsOrUnsetsAndPutsBackWhatWasThere) {
  ScopedEnv clean("QUILLO_SCOPED_ENV_A", nullptr);
  {
    ScopedEnv set("QUILLO_SCOPED_ENV_A", "one");
    EXPECT_EQ(GetEnv("QUILLO_SCOPED_ENV_A"), "one");
    {
      ScopedEnv again("QUILLO_SCOPED_ENV_A", "two");
      EXPECT_EQ(GetEnv("QUILLO_SCOPED_ENV_A"), "two");
      ScopedEnv empty("QUILLO_SCOPED_ENV_A", "");
      EXPECT_EQ(GetEnv("QUILLO_SCOPED_ENV_A"), "");
      ScopedEnv gone("QUILLO_SCOPED_ENV_A", nullptr);
      EXPECT_EQ(GetEnv("QUILLO_SCOPED_ENV_A"), std::nullopt);
    }
    EXPECT_EQ(GetEnv("QUILLO_SCOPED_ENV_A"), "one");
  }
  EXPECT_EQ(GetEnv("QUILLO_SCOPED_ENV_A"), std::nullopt);
  // A name that is a prefix of another is its own variable.
  ScopedEnv longer("QUILLO_SCOPED_ENV_AB", "x");
  ScopedEnv shorter("QUILLO_SCOPED_ENV_A", "y");
  EXPECT_EQ(GetEnv("QUILLO_SCOPED_ENV_AB"), "x");
}

// setenv would grow the environment with realloc and free the array the reader walks: the
// address checker stops the test at the first read of freed memory.
TEST(ScopedEnvTest, AThreadReadingTheEnvironmentMeanwhileNeverReadsFreedMemory) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> walked{0};
  std::thread reader([&] {
    while (!stop.load()) {
      size_t bytes = 0;
      for (char** e = ::environ; *e; ++e) bytes += std::strlen(*e);
      walked.fetch_add(bytes > 0 ? 1 : 0);
    }
  });
  for (int i = 0; i < 500; ++i) {
    ScopedEnv added(("QUILLO_SCOPED_ENV_" + std::to_string(i)).c_str(), "v");
    ScopedEnv tz("TZ", i % 2 ? "UTC" : nullptr);
  }
  stop.store(true);
  reader.join();
  EXPECT_GT(walked.load(), 0u);
  EXPECT_EQ(GetEnv("QUILLO_SCOPED_ENV_7"), std::nullopt);
}

}  // namespace
}  // namespace testsupport
