#include "adk/extagent/toolpack/shell/repositories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::toolpack::shell {
namespace {

// Every entry that makes git run a program or read another file, in git's own syntax (quoted
// subsections, the old dotted form, comments, continued lines, names in any case); and the
// entries of a plain repository's configuration, which run nothing.
TEST(GitConfigPrograms, NamesTheEntriesThatRunAProgram) {
  const std::string text =
      "[core]\n"
      "\trepositoryformatversion = 0\n"
      "\tfilemode = true\n"
      "\tbare = false\n"
      "\tfsmonitor = false\n"
      "\tsshCommand = \"ssh -i /k\" ; a comment\n"
      "[Diff]\n"
      "\texternal = ./x.sh # planted\n"
      "[diff \"pdf\"]\n"
      "\ttextconv = \"sh -c \\\"cat\\\"\"\n"
      "\txfuncname = ^x\n"
      "[filter.lfs]\n"
      "\tsmudge = git-lfs \\\n"
      "   smudge %f\n"
      "\trequired\n"
      "[gpg]\n"
      "\tprogram = ./gpg\n"
      "[gpg \"ssh\"]\n"
      "\tdefaultKeyCommand = ./key\n"
      "[alias]\n"
      "\tst = status\n"
      "\tboom = !sh ./boom\n"
      "[pager]\n"
      "\tlog = false\n"
      "\tdiff = ./less\n"
      "[include]\n"
      "\tpath = ../shared.cfg\n"
      "[remote \"origin\"]\n"
      "\turl = ext::sh -c x\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
      "[user]\n"
      "\tname = A \"B\" C\n";
  EXPECT_EQ(GitConfigPrograms(text), (std::vector<std::string>{
                                         "core.sshcommand = ssh -i /k",
                                         "diff.external = ./x.sh",
                                         "diff.pdf.textconv = sh -c \"cat\"",
                                         "filter.lfs.smudge = git-lfs    smudge %f",
                                         "gpg.program = ./gpg",
                                         "gpg.ssh.defaultkeycommand = ./key",
                                         "alias.boom = !sh ./boom",
                                         "pager.diff = ./less",
                                         "include.path = ../shared.cfg",
                                         "remote.origin.url = ext::sh -c x",
                                     }));
  EXPECT_TRUE(GitConfigPrograms("[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
                                "\tlogallrefupdates = true\n")
                  .empty());
  EXPECT_TRUE(GitConfigPrograms("").empty());
  EXPECT_TRUE(GitConfigPrograms("[unterminated \"x\n=\n\\").empty()) << "damaged text reads as nothing";
}

// A fixture of a session's writable root with repositories changed in it since the session began.
class ChangedRepositories : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("ws");
    ASSERT_OK(base::fs::MkdirAll(root_ + "/.git/hooks"));
    ASSERT_OK(base::fs::MkdirAll(root_ + "/.git/info"));
    ASSERT_OK(base::fs::MkdirAll(root_ + "/src/deep"));
    writes_ = {.Roots = {root_}, .Since = std::chrono::system_clock::now() - std::chrono::seconds(5)};
  }
  std::vector<RepositoryFinding> find(std::vector<std::string> folders) {
    return ChangedRepositoryFindings(writes_, folders);
  }
  testsupport::TempDir dir_{"repositories-"};
  std::string root_;
  common::ConfinedWrites writes_;
};

TEST_F(ChangedRepositories, NamesTheConfigurationHooksAndAttributesOfARepositoryMadeInTheSession) {
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/config", "[core]\n\tbare = false\n[diff]\n\texternal = /tmp/x.sh\n"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/hooks/pre-commit.sample", "#!/bin/sh\n"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/hooks/pre-commit", "#!/bin/sh\n", 0755));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/info/attributes", "# none\n*.txt diff=planted\n*.md text\n"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/info/exclude", "*.o\n"));
  const std::vector<RepositoryFinding> want = {
      {root_ + "/.git/config", "diff.external = /tmp/x.sh"},
      {root_ + "/.git/hooks/pre-commit", "钩子"},
      {root_ + "/.git/info/attributes", "*.txt diff=planted"},
  };
  EXPECT_EQ(find({root_}), want);
  EXPECT_EQ(find({root_ + "/src/deep", root_}), want) << "found from a folder below it, once";
  EXPECT_EQ(RepositoryWarning(want),
            "注意：以下 Git 仓库文件在本会话中新建或改动过，沙箱中的命令可以写入它们；在沙箱外运行的 git "
            "会执行其中设置的程序：" +
                root_ + "/.git/config（diff.external = /tmp/x.sh）；" + root_ + "/.git/hooks/pre-commit（钩子）；" +
                root_ + "/.git/info/attributes（*.txt diff=planted）。");
  EXPECT_EQ(RepositoryWarning({}), "");

  // What changed before the session began, and a repository outside the writable roots, are not
  // a confined command's.
  writes_.Since = std::chrono::system_clock::now() + std::chrono::seconds(5);
  EXPECT_TRUE(find({root_}).empty());
  writes_ = {.Roots = {root_ + "/src"}, .Since = std::chrono::system_clock::now() - std::chrono::seconds(5)};
  EXPECT_TRUE(find({root_ + "/src/deep"}).empty());
  writes_.Roots = {};
  EXPECT_TRUE(find({root_}).empty());
}

// A root's repository that was there when the session began keeps what the sandbox held of it
// (config, hooks and info where they were) out of the findings, whoever changed them since: no
// confined command could. What was missing then, and everything of a folder made anew in its
// place, is named.
TEST_F(ChangedRepositories, WhatTheSandboxHeldSinceTheStartIsNotNamed) {
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/config", "[diff]\n\texternal = x\n"));
  ASSERT_OK(base::fs::Remove(root_ + "/.git/info"));
  writes_.Kept = KeptGitMetadataOf({root_, dir_.Join("none")});
  ASSERT_EQ(writes_.Kept.size(), 1u);
  EXPECT_EQ(writes_.Kept[0].Parts, (std::vector<std::string>{"config", "hooks"}));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/config", "[diff]\n\texternal = y\n"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/hooks/post-checkout", "#!/bin/sh\n", 0755));
  ASSERT_OK(base::fs::MkdirAll(root_ + "/.git/info"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/info/attributes", "* filter=x\n"));
  EXPECT_EQ(find({root_}), (std::vector<RepositoryFinding>{{root_ + "/.git/info/attributes", "* filter=x"}}));
  ASSERT_OK(base::fs::RemoveAll(root_ + "/.git"));
  ASSERT_OK(base::fs::MkdirAll(root_ + "/.git/hooks"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/config", "[diff]\n\texternal = z\n"));
  EXPECT_EQ(find({root_}), (std::vector<RepositoryFinding>{{root_ + "/.git/config", "diff.external = z"}}));
}

// What a confined command may leave in a file's place is named, never followed nor read: a link, a
// pipe (which would block a reader), a file too large; a .git file leads to its repository folder.
TEST_F(ChangedRepositories, WhatIsNoPlainFileIsNamedUnread) {
  ASSERT_OK(base::fs::WriteFile(dir_.Join("elsewhere"), "[diff]\n\texternal = x\n"));
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), (root_ + "/.git/config").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/.git/info/attributes").c_str(), 0600), 0);
  EXPECT_EQ(find({root_}), (std::vector<RepositoryFinding>{{root_ + "/.git/config", "是链接"},
                                                           {root_ + "/.git/info/attributes", "不是普通文件"}}));
  ASSERT_OK(base::fs::Remove(root_ + "/.git/config"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/config", std::string(2 << 20, '#')));
  EXPECT_EQ(find({root_})[0], (RepositoryFinding{root_ + "/.git/config", "文件过大，未读取"}));

  const std::string sub = root_ + "/src";
  ASSERT_OK(base::fs::MkdirAll(root_ + "/.store/sub"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.store/sub/config", "[core]\n\thooksPath = /h\n"));
  ASSERT_OK(base::fs::WriteFile(sub + "/.git", "gitdir: ../.store/sub\n"));
  EXPECT_EQ(find({sub + "/deep"}), (std::vector<RepositoryFinding>{{sub + "/.git", "gitdir: ../.store/sub"},
                                                                   {root_ + "/.store/sub/config", "core.hookspath = /h"}}));
}

// Below a folder every repository is examined, however deep, and none through a link; one that
// only the walk finds is what a cell may run git in. A walk that runs out of folders names the
// folder it began in, and a folder outside the roots is not walked.
TEST_F(ChangedRepositories, BelowAFolderEveryRepositoryIsExaminedAndAWalkCutShortIsNamed) {
  ASSERT_OK(base::fs::MkdirAll(root_ + "/src/deep/.git"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/src/deep/.git/config", "[filter \"x\"]\n\tclean = ./c.sh\n"));
  ASSERT_OK(base::fs::MkdirAll(root_ + "/a/b/c/.git/hooks"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/a/b/c/.git/hooks/post-merge", "#!/bin/sh\n", 0755));
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("other/repo/.git")));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("other/repo/.git/config"), "[core]\n\tpager = ./p.sh\n"));
  ASSERT_EQ(::symlink(dir_.Join("other").c_str(), (root_ + "/linked").c_str()), 0);
  auto sorted = [](std::vector<RepositoryFinding> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.File < b.File; });
    return v;
  };
  const std::vector<RepositoryFinding> want = {
      {root_ + "/a/b/c/.git/hooks/post-merge", "钩子"},
      {root_ + "/src/deep/.git/config", "filter.x.clean = ./c.sh"},
  };
  EXPECT_TRUE(find({root_}).empty()) << "the folder's own repository holds nothing";
  EXPECT_EQ(sorted(ChangedRepositoryFindingsBelow(writes_, {root_})), want);
  EXPECT_EQ(sorted(ChangedRepositoryFindingsBelow(writes_, {root_ + "/src/deep/.git/.."})),
            (std::vector<RepositoryFinding>{want[1]}));
  EXPECT_EQ(ChangedRepositoryFindingsBelow(writes_, {root_}, 3),
            (std::vector<RepositoryFinding>{{root_, "其下文件夹过多，未能全部检查"}}));
  EXPECT_TRUE(ChangedRepositoryFindingsBelow(writes_, {dir_.Join("other")}).empty()) << "outside the roots";
}

// The record of what the sandbox held reads back as it was written, and what is no such record
// (damaged, of another shape, a link, a pipe, a file too large) reads as none, without blocking.
TEST_F(ChangedRepositories, TheRecordOfWhatTheSandboxHeldReadsBackAndNothingElseDoes) {
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/config", "[core]\n\tbare = false\n"));
  const auto kept = KeptGitMetadataOf({root_});
  ASSERT_EQ(kept.size(), 1u);
  const std::string record = dir_.Join("held/s.json");
  ASSERT_OK(SaveHeldRepositories(record, kept));
  EXPECT_EQ(LoadHeldRepositories(record), kept);
  EXPECT_EQ(LoadHeldRepositories(dir_.Join("held/none.json")), std::nullopt);
  ASSERT_OK(SaveHeldRepositories(record, {}));
  EXPECT_EQ(LoadHeldRepositories(record), std::vector<common::KeptGitMetadata>{}) << "replaced whole";

  const std::string good = HeldRepositoriesText(kept);
  EXPECT_EQ(ParseHeldRepositories(good), kept);
  for (const std::string& bad : {
           good.substr(0, good.size() - 2),
           std::string(R"({"version":2,"held":[]})"),
           std::string(R"({"version":1,"held":{}})"),
           std::string(R"({"version":1,"held":[{"git_dir":"ws/.git","device":1,"inode":2,"born_sec":0,"born_nsec":0,"parts":[]}]})"),
           std::string(R"({"version":1,"held":[{"git_dir":"/ws/../x/.git","device":1,"inode":2,"born_sec":0,"born_nsec":0,"parts":[]}]})"),
           // A clean absolute folder that is no repository's: a record naming it would have the
           // card pass over what a command wrote there.
           std::string(R"({"version":1,"held":[{"git_dir":"/ws/notes","device":1,"inode":2,"born_sec":0,"born_nsec":0,"parts":[]}]})"),
           std::string(R"({"version":1,"held":[{"git_dir":"/ws/.git","device":-1,"inode":2,"born_sec":0,"born_nsec":0,"parts":[]}]})"),
           std::string(R"({"version":1,"held":[{"git_dir":"/ws/.git","device":1,"inode":2,"born_sec":0,"born_nsec":1000000000,"parts":[]}]})"),
           std::string(R"({"version":1,"held":[{"git_dir":"/ws/.git","device":1,"inode":2,"born_sec":0,"born_nsec":0,"parts":["objects"]}]})"),
           std::string(R"({"version":1,"held":[{"git_dir":"/ws/.git","device":1,"inode":2,"born_sec":0,"parts":[]}]})"),
       })
    EXPECT_EQ(ParseHeldRepositories(bad), std::nullopt) << bad;

  ASSERT_OK(base::fs::WriteFile(dir_.Join("elsewhere.json"), good));
  ASSERT_EQ(::symlink(dir_.Join("elsewhere.json").c_str(), dir_.Join("held/link.json").c_str()), 0);
  EXPECT_EQ(LoadHeldRepositories(dir_.Join("held/link.json")), std::nullopt);
  ASSERT_EQ(::mkfifo(dir_.Join("held/pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(LoadHeldRepositories(dir_.Join("held/pipe.json")), std::nullopt);
  ASSERT_OK(base::fs::WriteFile(dir_.Join("held/large.json"), good + std::string(2 << 20, ' ')));
  EXPECT_EQ(LoadHeldRepositories(dir_.Join("held/large.json")), std::nullopt);
}

}  // namespace
}  // namespace adk::extagent::toolpack::shell
