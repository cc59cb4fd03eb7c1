#include "testsupport/child_process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace testsupport {
namespace {

// A wait for more output returns with the next line, not at its bound, and says false once the
// child has ended its output with nothing more to read.
TEST(ChildProcessTest, WaitingForMoreOutputEndsWithTheNextWriteOrTheStreamsEnd) {
  ChildProcess child("/bin/sh", {"-c", "echo one; read go; echo two"}, {});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitForStdout("one\n"));
  EXPECT_FALSE(child.WaitForMoreStdout(std::chrono::milliseconds(50))) << "nothing was written";
  child.WriteStdin("go\n");
  EXPECT_TRUE(child.WaitForMoreStdout(std::chrono::seconds(30)));
  ASSERT_TRUE(child.WaitForStdout("two\n"));
  EXPECT_FALSE(child.WaitForMoreStdout(std::chrono::seconds(30))) << "the child's output ended";
  EXPECT_EQ(child.Wait().exitCode, 0);
}

}  // namespace
}  // namespace testsupport
