// Whole-program tests of the host's roads that act for the model beyond the file tool's table in
// sandbox_boundary_test.cpp: what they open below a folder the session's confined helper handed
// back is opened with the sandbox's rights, never with the server's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/runner_host_test_support.h"

namespace tests::e2e {
namespace {

class SandboxRoadsE2ETest : public RunnerHostTest {
 protected:
  void SetUp() override {
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    // The skill inspection's uploads, counted (the fixture's own answer to every other request
    // comes after this one).
    backend_.srv().Post(
        "/api/public/v1/skills/inspect", [this](const httplib::Request&, httplib::Response& res) {
          ++uploads_;
          res.set_content(R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{}})", "application/json");
        });
    RunnerHostTest::SetUp();
  }
  std::atomic<int> uploads_{0};
};

// A skill folder in the workspace holds a file of no one's reading (mode 0) and one of another
// user's, which no confined command may read; a server that reads past file modes (run as root)
// copies neither into the user's skills by an install, nor packs either for an inspection: both
// are refused, as the sandbox is refused them, and nothing of the skill is left installed.
TEST_F(SandboxRoadsE2ETest, TheSkillRoadsReadNothingOfAFolderTheSandboxMayNotRead) {
  const std::string skill = ws_ + "/probe";
  ASSERT_OK(base::fs::MkdirAll(skill + "/refs"));
  ASSERT_OK(base::fs::WriteFile(skill + "/SKILL.md", "---\nname: probe\ndescription: d\n---\n"));
  ASSERT_OK(base::fs::WriteFile(skill + "/locked.txt", "locked-marker\n", 0600));
  ASSERT_EQ(::chmod((skill + "/locked.txt").c_str(), 0), 0);
  ASSERT_OK(base::fs::WriteFile(skill + "/refs/theirs.txt", "theirs-marker\n", 0600));
  // Another user's file, where the test may give it away (as root); else one of no one's reading.
  if (::chown((skill + "/refs/theirs.txt").c_str(), 65534, 65534) != 0) {
    ASSERT_EQ(::chmod((skill + "/refs/theirs.txt").c_str(), 0), 0);
  }
  const std::string skills = home_ + "/skills";
  auto child = Start();
  json s = Call(*child, 2, "session/start",
                R"({"workspace_dir":")" + ws_ + R"(","target_skills_dir":")" + skills +
                    R"(/target","user_skills_dir":")" + skills + R"(/user"})");
  ASSERT_TRUE(s.contains("result")) << s;
  const std::string sid = s["result"]["session_id"];
  // The kernel's verdict for a confined command.
  json cat = host(*child, 3, sid, "bash_exec_sandbox",
                  {{"command", "cat probe/locked.txt probe/refs/theirs.txt 2>&1; echo done"}});
  EXPECT_EQ(cat.value("output", "").find("marker"), std::string::npos) << cat;
  json installed = host(*child, 4, sid, "manage_skills", {{"action", "install"}, {"path", skill}});
  EXPECT_NE(installed.value("err", "").find("permission denied"), std::string::npos) << installed;
  EXPECT_FALSE(base::fs::Lstat(skills + "/user/probe")) << installed;
  EXPECT_FALSE(base::fs::Lstat(skills + "/target/probe")) << installed;
  json inspected = host(*child, 5, sid, "manage_skills", {{"action", "inspect"}, {"path", skill}});
  EXPECT_NE(inspected.value("err", "").find("permission denied"), std::string::npos) << inspected;
  EXPECT_EQ(uploads_.load(), 0) << "the folder was packed and sent";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
