#include "adk/extagent/toolpack/shell/repositories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "adk/extagent/hostops/test_fakes.h"
#include "adk/extagent/toolpack/shell/repositories_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/fs.h"
#include "base/strings.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::toolpack::shell {
namespace {

using testing::Git;

// A fixture of a session's writable root, the session begun a few seconds ago.
class ChangedRepositoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("ws");
    ASSERT_OK(base::fs::MkdirAll(root_ + "/src/deep"));
    writes_ = {.Roots = {root_}, .Since = std::chrono::system_clock::now() - std::chrono::seconds(5)};
  }
  // dotGits are the .git of each repository found, in order.
  std::vector<std::string> dotGits(const std::vector<ChangedRepository>& found) {
    std::vector<std::string> out;
    for (const auto& r : found) out.push_back(r.DotGit.empty() ? "(walk) " + r.Dir : r.DotGit);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> find(std::vector<std::string> folders = {}, size_t walk = RepositoryWalkFolders) {
    return dotGits(ChangedRepositories(writes_, folders, walk));
  }
  testsupport::TempDir dir_{"repositories-"};
  std::string root_;
  common::ConfinedWrites writes_;
};

// Every repository made in the writable roots since the session began is found, however deep and
// wherever a command runs, none through a link, none that changed before the session began and
// none outside the roots; a walk of where the command runs that runs out of folders names it.
TEST_F(ChangedRepositoriesTest, EveryRepositoryMadeInTheRootsIsFound) {
  for (const char* d : {"", "/src/deep", "/a/b/c"}) ASSERT_OK(base::fs::MkdirAll(root_ + d + "/.git"));
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("other/repo/.git")));
  ASSERT_EQ(::symlink(dir_.Join("other").c_str(), (root_ + "/linked").c_str()), 0);
  const std::vector<std::string> all = {root_ + "/.git", root_ + "/a/b/c/.git", root_ + "/src/deep/.git"};
  EXPECT_EQ(find(), all);
  EXPECT_EQ(find({root_ + "/src/deep"}), all) << "found from a folder below, once";
  EXPECT_EQ(find({root_}, 2), (std::vector<std::string>{"(walk) " + root_, root_ + "/.git"}))
      << "a walk of where the command runs that is cut short names it";
  EXPECT_EQ(find({}, 2), (std::vector<std::string>{root_ + "/.git"})) << "one of the rest of the roots does not";
  writes_.Since = std::chrono::system_clock::now() + std::chrono::seconds(5);
  EXPECT_TRUE(find().empty()) << "made before the session began";
  writes_ = {.Roots = {root_ + "/src"}, .Since = std::chrono::system_clock::now() - std::chrono::seconds(5)};
  EXPECT_EQ(find({dir_.Join("other/repo")}), (std::vector<std::string>{root_ + "/src/deep/.git"}));
  writes_.Roots = {};
  EXPECT_TRUE(find({root_}).empty());
}

// A repository there when the session began, held by the sandbox (writes.Kept), is not named
// whoever changed what was held (no confined command could), but is once a part that was missing
// then is made (a commondir pointing elsewhere) or a submodule's git folder in it changes, and so is
// a folder made anew in its place.
TEST_F(ChangedRepositoriesTest, WhatTheSandboxHeldSinceTheStartIsNotNamed) {
  ASSERT_OK(base::fs::MkdirAll(root_ + "/.git/hooks"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/config", "[core]\n\tbare = false\n"));
  writes_.Since = std::chrono::system_clock::now() + std::chrono::seconds(5);
  writes_.Kept = KeptGitMetadataOf({root_ + "/.git", dir_.Join("none/.git")});
  ASSERT_EQ(writes_.Kept.size(), 1u);
  EXPECT_EQ(writes_.Kept[0].Parts, (std::vector<std::string>{"config", "hooks"}));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/config", "[diff]\n\texternal = y\n"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/hooks/post-checkout", "#!/bin/sh\n", 0755));
  writes_.Since = std::chrono::system_clock::now() - std::chrono::seconds(5);
  EXPECT_TRUE(find().empty());
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/commondir", dir_.Join("copy") + "\n"));
  EXPECT_EQ(find(), (std::vector<std::string>{root_ + "/.git"}));
  ASSERT_OK(base::fs::Remove(root_ + "/.git/commondir"));
  ASSERT_OK(base::fs::MkdirAll(root_ + "/.git/modules/sub"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/modules/sub/config", "[filter \"x\"]\n\tclean = ./c.sh\n"));
  EXPECT_EQ(find(), (std::vector<std::string>{root_ + "/.git"})) << "a submodule's git folder made since";
  ASSERT_OK(base::fs::RemoveAll(root_ + "/.git"));
  ASSERT_OK(base::fs::MkdirAll(root_ + "/.git"));
  EXPECT_EQ(find(), (std::vector<std::string>{root_ + "/.git"})) << "a folder made anew";
}

// A .git file is named when it changed since, with where it points, its git folder examined
// wherever it lies (by git: see below); a link in .git's place is named, never followed.
TEST_F(ChangedRepositoriesTest, ADotGitFileIsNamedWithWhereItPointsAndALinkUnfollowed) {
  const std::string outside = dir_.Join("outside/g");
  ASSERT_OK(base::fs::MkdirAll(outside));
  ASSERT_OK(base::fs::WriteFile(root_ + "/src/deep/.git", "gitdir: ../../../outside/g\n"));
  auto found = ChangedRepositories(writes_, {root_ + "/src/deep"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Dir, root_ + "/src/deep");
  EXPECT_TRUE(found[0].Ask);
  EXPECT_EQ(found[0].Notes, (std::vector<RepositoryFinding>{{root_ + "/src/deep/.git", "gitdir: ../../../outside/g"}}));
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/.git").c_str()), 0);
  found = ChangedRepositories(writes_);
  auto link = std::find_if(found.begin(), found.end(), [&](const auto& r) { return r.DotGit == root_ + "/.git"; });
  ASSERT_NE(link, found.end());
  EXPECT_FALSE(link->Ask);
  EXPECT_EQ(link->Notes, (std::vector<RepositoryFinding>{{root_ + "/.git", "是链接"}}));
}

// gitListing is what git itself lists of the repository in dir from its own files (the local and
// worktree scopes, but the entries git init writes), as the card names them: each value of the file
// git names (made absolute), "key = value".
std::vector<RepositoryFinding> gitListing(const std::string& dir) {
  const std::string cmd = "cd '" + dir + "' && git config --list --show-origin --show-scope --includes";
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = ::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
  }
  std::vector<RepositoryFinding> out;
  for (const auto& line : base::Split(text, "\n")) {
    const auto cols = base::Split(line, "\t");
    if (cols.size() != 3 || (cols[0] != "local" && cols[0] != "worktree")) continue;
    std::string origin = cols[1].substr(5);
    if (!origin.starts_with('/')) origin = base::fs::Clean(base::fs::Join({dir, origin}));
    const size_t eq = cols[2].find('=');
    const std::string key = cols[2].substr(0, eq), value = eq == std::string::npos ? "" : cols[2].substr(eq + 1);
    if (key == "core.repositoryformatversion" || key == "core.bare" || key == "core.logallrefupdates" ||
        key == "core.filemode")
      continue;
    out.push_back({origin, eq == std::string::npos ? key : key + " = " + value});
  }
  return out;
}

// The card names what git itself reads, asked of git: an alias behind a byte order mark in an
// included file (which a reader of git's files skipped), a commondir pointing at a copy with an
// alias, a nested repository with a clean filter entered as a submodule (listed with the
// submodule's own git folder), a .git file whose git folder lies outside the roots, a hook. Every
// entry is git's own listing, origin for origin; beside them only the notes on the .git files.
TEST_F(ChangedRepositoriesTest, TheCardNamesWhatGitItselfListsOfEachRepository) {
  if (!adk::sandbox::pty::LookPath("git")) GTEST_SKIP() << "git is not installed";
  ASSERT_EQ(Git(root_, "init -q"), 0);
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/extra", "\xef\xbb\xbf[alias]\n\tst = !sh ./boom\n"));
  ASSERT_EQ(Git(root_, "config include.path extra"), 0);
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/hooks/pre-commit", "#!/bin/sh\n", 0755));
  // The nested repository, committed and entered as a submodule.
  const std::string nested = dir_.Join("nested");
  ASSERT_OK(base::fs::MkdirAll(nested));
  ASSERT_EQ(Git(nested, "init -q && echo x > f && git add f && git -c user.name=t -c user.email=t@l commit -qm x"), 0);
  ASSERT_EQ(Git(root_, "-c protocol.file.allow=always submodule add -q " + nested + " sub"), 0);
  ASSERT_EQ(Git(root_ + "/sub", "config filter.x.clean ./c.sh"), 0);
  // A second repository whose commondir is a copy with an alias of its own.
  const std::string second = root_ + "/src/deep";
  ASSERT_EQ(Git(second, "init -q"), 0);
  ASSERT_EQ(::system(("cp -r '" + second + "/.git' '" + dir_.Join("copy") + "'").c_str()), 0);
  ASSERT_EQ(Git(dir_.Join("copy"), "config --file config alias.lg '!sh ./lg'"), 0);
  ASSERT_OK(base::fs::WriteFile(second + "/.git/commondir", dir_.Join("copy") + "\n"));
  // A worktree-like pointer to a git folder outside the roots, with a pager of its own.
  const std::string far = dir_.Join("far");
  ASSERT_OK(base::fs::MkdirAll(far));
  ASSERT_EQ(Git(far, "init -q && git config core.pager ./far.sh"), 0);
  ASSERT_OK(base::fs::MkdirAll(root_ + "/a/b"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/a/b/.git", "gitdir: " + far + "/.git\n"));

  const auto repos = ChangedRepositories(writes_);
  const std::string script = GitListingScript(repos, adk::sandbox::pty::LookPath("git").value(), "n0nce");
  auto ran = testing::RunGitListing(script);
  ASSERT_TRUE(ran);
  const auto findings = FindingsFromListing(repos, ran->Output, "n0nce");
  std::vector<RepositoryFinding> want = gitListing(root_);
  want.push_back({root_ + "/.git/hooks/pre-commit", "钩子"});
  for (const auto& f : gitListing(root_ + "/sub")) want.push_back(f);
  for (const auto& f : gitListing(second)) want.push_back(f);
  for (const auto& f : gitListing(root_ + "/a/b")) want.push_back(f);
  auto has = [&findings](const RepositoryFinding& f) { return std::find(findings.begin(), findings.end(), f) != findings.end(); };
  for (const auto& w : want) EXPECT_TRUE(has(w)) << w.File << " " << w.What << "\n" << RepositoryWarning(findings);
  for (const RepositoryFinding& named : {RepositoryFinding{root_ + "/.git/extra", "alias.st = !sh ./boom"},
                                         RepositoryFinding{root_ + "/.git/modules/sub/config", "filter.x.clean = ./c.sh"},
                                         RepositoryFinding{dir_.Join("copy/config"), "alias.lg = !sh ./lg"},
                                         RepositoryFinding{far + "/.git/config", "core.pager = ./far.sh"},
                                         RepositoryFinding{root_ + "/a/b/.git", "gitdir: " + far + "/.git"}})
    EXPECT_TRUE(has(named)) << named.File << " " << named.What << "\n" << RepositoryWarning(findings);
  for (const auto& f : findings) {
    EXPECT_EQ(f.What.find("repositoryformatversion"), std::string::npos) << "git init's own entries are left out";
    if (f.What.starts_with("gitdir: ")) continue;  // a note on a .git file
    EXPECT_TRUE(std::find(want.begin(), want.end(), f) != want.end()) << "not git's: " << f.File << " " << f.What;
  }
}

// What a command planted cannot pass for the script's marks (they are drawn anew each time); a
// repository git cannot read, an answer cut short and one never given are each named with why;
// a repository git lists nothing of is named as made.
TEST_F(ChangedRepositoriesTest, AnAnswerThatIsNotGitsNamesTheRepositoryWithWhy) {
  if (!adk::sandbox::pty::LookPath("git")) GTEST_SKIP() << "git is not installed";
  ASSERT_EQ(Git(root_, "init -q"), 0);
  ASSERT_EQ(Git(root_, "config x.y '<<n0nce end>>'"), 0);
  ASSERT_OK(base::fs::MkdirAll(root_ + "/src/deep/.git"));  // no repository git reads
  ASSERT_OK(base::fs::WriteFile(root_ + "/src/deep/.git/HEAD", "not a ref\n"));
  const std::string plain = root_ + "/a";
  ASSERT_OK(base::fs::MkdirAll(plain));
  ASSERT_EQ(Git(plain, "init -q"), 0);
  const auto repos = ChangedRepositories(writes_);
  ASSERT_EQ(repos.size(), 3u);
  const std::string script = GitListingScript(repos, adk::sandbox::pty::LookPath("git").value(), "n0nce");
  auto ran = testing::RunGitListing(script);
  ASSERT_TRUE(ran);
  const auto findings = FindingsFromListing(repos, ran->Output, "n0nce");
  auto has = [&findings](const RepositoryFinding& f) { return std::find(findings.begin(), findings.end(), f) != findings.end(); };
  EXPECT_TRUE(has({root_ + "/.git/config", "x.y = <<n0nce end>>"})) << RepositoryWarning(findings);
  EXPECT_TRUE(has({root_ + "/src/deep/.git", "git 无法读取它的设置"})) << RepositoryWarning(findings);
  EXPECT_TRUE(has({plain + "/.git", "本会话中新建或改动过"})) << RepositoryWarning(findings);
  const std::string cut = ran->Output.substr(0, ran->Output.find("<<n0nce repo 1>>"));
  const auto partial = FindingsFromListing(repos, cut, "n0nce");
  EXPECT_NE(std::find(partial.begin(), partial.end(), RepositoryFinding{repos[1].DotGit, "git 的答复不完整"}), partial.end())
      << RepositoryWarning(partial);
  const auto none = FindingsFromListing(repos, "", "n0nce");
  EXPECT_EQ(none.size(), 3u);
}

// Asked through the session's shell: the sandboxed road runs the script; without a shell, or when
// the sandbox gives no answer, each repository is named with why git was not asked.
TEST_F(ChangedRepositoriesTest, AskedThroughTheShellsSandboxedRoad) {
  if (!adk::sandbox::pty::LookPath("git")) GTEST_SKIP() << "git is not installed";
  ASSERT_EQ(Git(root_, "init -q"), 0);
  ASSERT_EQ(Git(root_, "config core.pager ./p.sh"), 0);
  const auto repos = ChangedRepositories(writes_);
  common::testing::FakeShell shell;
  std::string asked;
  shell.On<common::BashExecSandboxOp>(
      [&](const base::Context&, const common::BashExecParams& p) -> base::Result<common::SandboxBashResult> {
        asked = p.Command;
        return *testing::RunGitListing(p.Command);
      });
  EXPECT_EQ(AskedRepositoryFindings(base::Context::Background(), &shell, repos),
            (std::vector<RepositoryFinding>{{root_ + "/.git/config", "core.pager = ./p.sh"}}));
  EXPECT_NE(asked.find(" config --list --show-origin --show-scope --includes -z"), std::string::npos) << asked;
  const std::vector<RepositoryFinding> unasked = {{root_ + "/.git", "未能在沙箱中询问 git"}};
  EXPECT_EQ(AskedRepositoryFindings(base::Context::Background(), nullptr, repos), unasked);
  shell.On<common::BashExecSandboxOp>([](const base::Context&, const common::BashExecParams&) -> base::Result<common::SandboxBashResult> {
    return common::SandboxBashResult{.Err = "sandbox unavailable"};
  });
  EXPECT_EQ(AskedRepositoryFindings(base::Context::Background(), &shell, repos), unasked);
  EXPECT_EQ(RepositoryWarning(unasked),
            "注意：以下 Git 仓库在本会话中新建或改动过，沙箱中的命令可以写入它们；在沙箱外运行的 git 会读取其中的设置、"
            "执行其中设置的程序（git 列出的设置和钩子）：" +
                root_ + "/.git（未能在沙箱中询问 git）。");
  EXPECT_EQ(RepositoryWarning({}), "");
}

// The record of what the sandbox held reads back as it was written, and what is no such record
// (damaged, of another shape, a link, a pipe, a file too large) reads as none, without blocking.
TEST_F(ChangedRepositoriesTest, TheRecordOfWhatTheSandboxHeldReadsBackAndNothingElseDoes) {
  ASSERT_OK(base::fs::MkdirAll(root_ + "/.git"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/.git/config", "[core]\n\tbare = false\n"));
  const auto kept = KeptGitMetadataOf({root_ + "/.git"});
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
