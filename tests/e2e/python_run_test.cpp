// Whole-program tests of the Python workers: quillo configured with a Python runtime the test
// made runs notebook cells in the session's full-access worker and sandboxed cells in its managed
// worker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/fs.h"
#include "tests/e2e/python_venv.h"
#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/outside_dir.h"

namespace tests::e2e {
namespace {

class PythonRunE2ETest : public RunnerHostTest {
 protected:
  std::string sandboxExtra() override {
    const E2EPython& rt = E2EPythonBeside(BinaryPath(program_), "python", false);
    return R"(,"python_executable_path":")" + rt.exe + R"(","python_runtime_root":")" + rt.root + R"(")";
  }
  void SetUp() override {
    RunnerHostTest::SetUp();
    const E2EPython& rt = E2EPythonBeside(BinaryPath(program_), "python", false);
    ASSERT_EQ(rt.error, "");
  }
};

TEST_F(PythonRunE2ETest, ANotebookCellKeepsItsStateForTheNext) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json first = host(*child, 3, sid, "jupyter_exec", {{"code", "x = 1"}});
  EXPECT_EQ(first.value("err", "?"), "") << first;
  json second = host(*child, 4, sid, "jupyter_exec", {{"code", "print(x)"}});
  EXPECT_EQ(second.value("err", "?"), "") << second;
  EXPECT_EQ(second.value("output", ""), "1\n") << second;
  EXPECT_EQ(second["images"], json::array()) << second;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PythonRunE2ETest, ASandboxedCellWritesInTheWorkspaceAndNowhereElse) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  // Outside every root of the session: not in the workspace, the data folder or a temporary folder.
  testsupport::OutsideDir outsideDir("python-e2e");
  ASSERT_FALSE(outsideDir.path().empty());
  const std::string outside = outsideDir.path();
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::string code = "import os\nopen(os.path.join(os.environ['WORKSPACE_DIR'], 'inside.txt'), 'w').write('in')\n"
                           "try:\n    open('" + outside + "/x.txt', 'w').write('out')\n    print('escaped')\n"
                           "except OSError:\n    print('confined')\n";
  json out = host(*child, 3, sid, "python_exec_sandbox", {{"code", code}});
  EXPECT_EQ(out.value("err", "?"), "") << out;
  EXPECT_EQ(out.value("output", ""), "confined\n") << out;
  EXPECT_TRUE(base::fs::Exists(ws_ + "/inside.txt")) << out;
  EXPECT_FALSE(base::fs::Exists(outside + "/x.txt")) << out;
  // The worker outlives the run that started it.
  json again = host(*child, 4, sid, "python_exec_sandbox", {{"code", "print('again')"}});
  EXPECT_EQ(again.value("output", ""), "again\n") << again;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
