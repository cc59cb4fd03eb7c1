#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/fs.h"
#include "testsupport/child_process.h"

namespace testsupport {
namespace {

// Run only by the test below, in a process of its own: a test that waits on a program it started.
// The program ends with it.
TEST(HangReportTest, DISABLED_WaitsOnAProgram) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    ::execlp("sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// A test binary given a time limit reports, shortly before it, the test it is in, the programs it
// started and its threads' stacks; it is not ended by the report.
TEST(HangReportTest, AProcessNearItsTimeLimitSaysWhereItWaits) {
  auto self = base::fs::Readlink("/proc/self/exe");
  ASSERT_TRUE(self);
  ChildProcess child(*self,
                     {"--gtest_filter=HangReportTest.DISABLED_WaitsOnAProgram", "--gtest_also_run_disabled_tests"},
                     {{"QUILLO_TEST_TIMEOUT", "10"}, {"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitForStderr("hang report: end\n", std::chrono::seconds(90))) << child.Stderr();
  const std::string& err = child.Stderr();
  EXPECT_NE(err.find("hang report: this process has run for 5 s, near its time limit; "
                     "HangReportTest.DISABLED_WaitsOnAProgram has run for "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("    sleep 60 \n"), std::string::npos) << "the program it waits on: " << err;
  child.Signal(SIGKILL);
  (void)child.Wait();
}

// Without a limit (a test binary run by hand) nothing watches.
TEST(HangReportTest, NoLimitNoReport) {
  auto self = base::fs::Readlink("/proc/self/exe");
  ASSERT_TRUE(self);
  ChildProcess child(*self, {"--gtest_filter=HangReportTest.DISABLED_WaitsOnAProgram", "--gtest_also_run_disabled_tests"},
                     {{"QUILLO_TEST_TIMEOUT", ""}, {"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}});
  ASSERT_TRUE(child.Started());
  EXPECT_FALSE(child.WaitForStderr("hang report", std::chrono::seconds(7)));
  child.Signal(SIGKILL);
  (void)child.Wait();
}

}  // namespace
}  // namespace testsupport
