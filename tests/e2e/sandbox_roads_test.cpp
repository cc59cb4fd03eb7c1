// Whole-program tests of the host's roads that act for the model beyond the file tool's table in
// sandbox_boundary_test.cpp: what they open below a folder the session's confined helper handed
// back is opened with the sandbox's rights, never with the server's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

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

// The file tool lists a folder as a confined ls lists it: of a folder the sandbox may read but
// not enter (no search right), the names alone, none of the entries' sizes, times or kinds (which
// a server run as root would see past the folder's mode); a folder it may not read, nor the
// folder of another user's that only its owner may enter, is not listed at all.
TEST_F(SandboxRoadsE2ETest, TheFileToolListsAFolderAsAConfinedCommandSeesIt) {
  struct folder {
    std::string name;
    mode_t mode;
    bool theirs;       // given to another user (where the test may, as root)
    bool listed;       // the sandbox may read its names
    std::string seen;  // what a confined command sees: the names it lists, "unseen" where it may not stat
  };
  const std::vector<folder> cases = {
      {"unsearchable", 0644, false, true, "note.txt sub unseen"},
      {"unreadable", 0311, false, false, ""},
      {"theirs", 0700, true, false, "unseen"},
  };
  // The folders are given their modes back, so that the fixture may remove what they hold.
  struct modesBack {
    std::vector<std::string> dirs;
    ~modesBack() {
      for (const auto& d : dirs) (void)::chmod(d.c_str(), 0755);
    }
  } back;
  for (const auto& c : cases) {
    if (c.theirs && ::geteuid() != 0) continue;  // no other user's folder to make
    const std::string dir = ws_ + "/" + c.name;
    back.dirs.push_back(dir);
    ASSERT_OK(base::fs::MkdirAll(dir + "/sub"));
    ASSERT_OK(base::fs::WriteFile(dir + "/note.txt", "twelve bytes"));
    if (c.theirs) {
      for (const std::string& p : {dir + "/sub", dir + "/note.txt", dir})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
  }
  auto child = Start();
  const std::string sid = session(*child, 2);
  int id = 3;
  for (const auto& c : cases) {
    if (c.theirs && ::geteuid() != 0) continue;  // no other user's folder to make
    SCOPED_TRACE(c.name);
    // The kernel's verdict for a confined command: the names of what it may read, nothing of them.
    json ls = host(*child, id++, sid, "bash_exec_sandbox",
                   {{"command", "ls " + c.name + " 2>/dev/null | tr '\\n' ' '; stat -c %s " + c.name +
                                    "/note.txt >/dev/null 2>&1 || echo unseen"}});
    EXPECT_EQ(ls.value("output", ""), c.seen) << ls;
    json listed = host(*child, id++, sid, "fs_list_dir", {{"path", c.name}});
    if (!c.listed) {
      EXPECT_EQ(listed.value("err", ""), "Read not allowed: " + c.name) << listed;
      continue;
    }
    EXPECT_EQ(listed.value("err", "?"), "") << listed;
    std::vector<std::string> names;
    for (const json& f : listed.value("files", json::array())) {
      names.push_back(f.value("name", ""));
      EXPECT_EQ(f.value("size", -1), 0) << f;
      EXPECT_FALSE(f.value("is_directory", true)) << f;
      EXPECT_EQ(f.value("mod_time", ""), "1970-01-01T00:00:00Z") << f;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"note.txt", "sub"})) << listed;
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
