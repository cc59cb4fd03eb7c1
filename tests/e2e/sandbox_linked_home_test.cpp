// Whole-program tests of the sandbox where the user's home is reached through a symbolic link, as
// on systems whose /home is a link to another folder: commands run confined and the file tool
// writes the workspace, with the home's start-up files held, whether the workspace is named
// through the link or by its real path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/outside_dir.h"

namespace tests::e2e {
namespace {

class SandboxLinkedHomeE2ETest : public RunnerHostTest {
 protected:
  void SetUp() override {
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    RunnerHostTest::SetUp();
    // <outside>/home is a link to <outside>/var-home, and the user's home is named through it.
    ASSERT_FALSE(outside_.path().empty());
    ASSERT_OK(base::fs::MkdirAll(outside_.Join("var-home")));
    ASSERT_EQ(::symlink("var-home", outside_.Join("home").c_str()), 0);
  }
  // homeOf makes the home of a user of its own (each layout's server has its own, so that what
  // one server's sandboxes held in its home is nothing to the next) and names it through the link.
  void homeOf(const std::string& user) {
    real_ = outside_.Join("var-home/" + user);
    ASSERT_OK(base::fs::MkdirAll(real_));
    ASSERT_OK(base::fs::WriteFile(real_ + "/.profile", "# the user's\n"));
    linked_ = outside_.Join("home/" + user);
    env_["HOME"] = linked_;
  }
  std::string real_, linked_;
  testsupport::OutsideDir outside_{"linked-home"};
};

TEST_F(SandboxLinkedHomeE2ETest, CommandsRunConfinedWhereTheHomeIsALink) {
  struct layout {
    std::string name, user, workspace;  // the workspace below the home ("" the home), and how it is named
    bool linked;
  };
  int id = 2;
  for (const layout& l : {layout{"a workspace named through the link", "a", "/ws", true},
                          layout{"a workspace named by its real path", "b", "/ws", false},
                          layout{"the home as the workspace, named through the link", "c", "", true},
                          layout{"the home as the workspace, named by its real path", "d", "", false}}) {
    SCOPED_TRACE(l.name);
    homeOf(l.user);
    const bool homeIsWorkspace = l.workspace.empty();
    const std::string workspace = (l.linked ? linked_ : real_) + l.workspace;
    ASSERT_OK(base::fs::MkdirAll(workspace));
    ws_ = workspace;
    auto child = Start();
    const std::string sid = session(*child, id++);
    json out =
        host(*child, id++, sid, "bash_exec_sandbox",
             {{"command", "echo made > made.txt && cat made.txt && { echo x >> " + linked_ +
                              "/.profile; echo x >> " + real_ + "/.profile; } 2>/dev/null; echo done"}});
    EXPECT_EQ(out.value("output", ""), "made\ndone") << out;
    json wrote = host(*child, id++, sid, "fs_write_file",
                      {{"path", workspace + "/tool.txt"}, {"content", "tool"}, {"mode", "write"}});
    EXPECT_EQ(wrote.value("err", "?"), "") << wrote;
    EXPECT_EQ(base::fs::ReadFile(real_ + "/" + (homeIsWorkspace ? "" : "ws/") + "tool.txt").value_or(""),
              "tool");
    // With the home in the workspace, the file tool writes its start-up file by neither name.
    if (homeIsWorkspace) {
      for (const std::string& home : {linked_, real_}) {
        json refused = host(*child, id++, sid, "fs_write_file",
                            {{"path", home + "/.profile"}, {"content", "planted"}, {"mode", "append"}});
        EXPECT_NE(refused.value("err", ""), "") << refused;
      }
    }
    EXPECT_EQ(base::fs::ReadFile(real_ + "/.profile").value_or(""), "# the user's\n");
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
}

// Folders of a home that users keep elsewhere through a link of their own (dotfiles kept in a
// repository, documents on another disk): the data folder ~/.quillo and ~/Documents, where the
// shared trash and the task outputs lie by default. Commands still run confined, the file tool
// writes, and a deletion is kept where it can be restored.
TEST_F(SandboxLinkedHomeE2ETest, CommandsRunConfinedWhereTheDataFolderOrTheDocumentsAreLinks) {
  struct layout {
    std::string name, user;
    bool dataLinked, documentsLinked;
  };
  int id = 2;
  for (const layout& l :
       {layout{"the data folder a link", "e", true, false}, layout{"the documents a link", "f", false, true},
        layout{"both links", "g", true, true}}) {
    SCOPED_TRACE(l.name);
    homeOf(l.user);
    if (l.dataLinked) {
      ASSERT_OK(base::fs::MkdirAll(real_ + "/dotfiles/quillo"));
      ASSERT_EQ(::symlink("dotfiles/quillo", (real_ + "/.quillo").c_str()), 0);
    }
    if (l.documentsLinked) {
      ASSERT_OK(base::fs::MkdirAll(real_ + "/disk/Documents"));
      ASSERT_EQ(::symlink("disk/Documents", (real_ + "/Documents").c_str()), 0);
    }
    dataDir_ = real_ + "/.quillo";
    ws_ = real_ + "/ws";
    ASSERT_OK(base::fs::MkdirAll(ws_));
    ASSERT_OK(base::fs::WriteFile(ws_ + "/old.txt", "old"));
    // What the data folder keeps of the user's accounts stays hidden, by either name.
    const std::string data = l.dataLinked ? real_ + "/dotfiles/quillo" : dataDir_;
    ASSERT_OK(base::fs::MkdirAll(data + "/accounts"));
    ASSERT_OK(base::fs::WriteFile(data + "/accounts/secret.txt", "secret"));
    auto child = Start();
    const std::string sid = session(*child, id++);
    json out =
        host(*child, id++, sid, "bash_exec_sandbox",
             {{"command", "echo made > made.txt && cat made.txt && rm old.txt >/dev/null && echo done"}});
    EXPECT_EQ(out.value("output", ""), "made\ndone") << out;
    json wrote = host(*child, id++, sid, "fs_write_file",
                      {{"path", ws_ + "/tool.txt"}, {"content", "tool"}, {"mode", "write"}});
    EXPECT_EQ(wrote.value("err", "?"), "") << wrote;
    EXPECT_EQ(base::fs::ReadFile(ws_ + "/tool.txt").value_or(""), "tool");
    EXPECT_FALSE(base::fs::Exists(ws_ + "/old.txt"));
    json peek = host(*child, id++, sid, "bash_exec_sandbox",
                     {{"command", "cat " + linked_ + "/.quillo/accounts/secret.txt " + data +
                                      "/accounts/secret.txt 2>/dev/null; echo peeked"}});
    EXPECT_EQ(peek.value("output", ""), "peeked") << peek;
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
}

// Homes and workspaces whose names hold what a shell or a command line reads apart (a space, a
// quote, a "$", a backquote, a ";", a line feed, letters beyond ASCII): commands run confined in
// the workspace, the file tool writes it, and a Python cell runs.
TEST_F(SandboxLinkedHomeE2ETest, CommandsRunConfinedWhereNamesHoldAShellsSpecialCharacters) {
  int id = 2;
  for (const std::string user : {"张 三", "it's", "a$b`c", "semi;colon", "new\nline"}) {
    SCOPED_TRACE(user);
    homeOf(user);
    dataDir_ = real_ + "/.quillo";
    ws_ = real_ + "/ws $(x) 'y'";
    ASSERT_OK(base::fs::MkdirAll(ws_));
    auto child = Start();
    const std::string sid = session(*child, id++);
    json out = host(*child, id++, sid, "bash_exec_sandbox",
                    {{"command", "echo made > made.txt && cat made.txt && pwd"}});
    EXPECT_EQ(out.value("output", ""), "made\n" + ws_) << out;
    EXPECT_EQ(base::fs::ReadFile(ws_ + "/made.txt").value_or(""), "made\n");
    json wrote = host(*child, id++, sid, "fs_write_file",
                      {{"path", ws_ + "/tool.txt"}, {"content", "tool"}, {"mode", "write"}});
    EXPECT_EQ(wrote.value("err", "?"), "") << wrote;
    EXPECT_EQ(base::fs::ReadFile(ws_ + "/tool.txt").value_or(""), "tool");
    json cell = host(*child, id++, sid, "python_exec_sandbox",
                     {{"code", "import os; print(os.getcwd() == os.path.realpath('.'), 1 + 2)"}});
    EXPECT_EQ(cell.value("output", ""), "True 3\n") << cell;
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
}

}  // namespace
}  // namespace tests::e2e
