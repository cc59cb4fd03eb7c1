#include "adk/sandbox/exec/skill_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "adk/sandbox/exec/skill_testing.h"
#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/policy/policy.h"
#include "base/fs.h"
#include "base/time.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::exec {
namespace {

using testing::LinkTarget;
using testing::LogLines;
using testing::WriteSkill;

class SkillManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", tmp.Join("home"));
    env.Set("XDG_DATA_HOME", std::nullopt);
  }
  SkillsConfig config() {
    return {.TargetDir = target,
            .UserDir = user,
            .OfficialDir = official,
            .BuiltinDir = builtin,
            .ConnectorDir = connector,
            .OnLinkResult = [this](std::string_view o) { outcomes.emplace_back(o); },
            .Log = log.Log(),
            .Clock = &clock};
  }
  SkillExecutor executor(SkillsConfig c, internal::skillOps ops = {}) { return SkillExecutor(std::move(c), coordinator, std::move(ops)); }
  std::vector<std::string> listed(SkillExecutor& e) {
    auto r = e.ExecuteContext(base::Context::Background(), {.Action = "list"}, std::nullopt);
    EXPECT_EQ(r.Err, "");
    std::vector<std::string> out;
    for (const auto& s : r.Skills.value_or(std::vector<SkillListItem>{})) out.push_back(s.DirName + ":" + s.Source);
    return out;
  }

  testsupport::ScopedEnvSet env;
  testsupport::TempDir tmp;
  const std::string target = tmp.Join("target"), user = tmp.Join("user"), official = tmp.Join("official"),
                    builtin = tmp.Join("builtin"), connector = tmp.Join("connector");
  std::shared_ptr<SkillInitializationCoordinator> coordinator = std::make_shared<SkillInitializationCoordinator>();
  base::FakeClock clock{base::ParseRFC3339("2026-03-15T14:25:30Z").value()};
  LogLines log;
  std::vector<std::string> outcomes;
};

TEST_F(SkillManagerTest, InitializationLinksTheWantedSkillsByPrecedenceAndCleansUp) {
  WriteSkill(connector + "/shared", "shared");
  WriteSkill(connector + "/conn-only", "conn-only");
  WriteSkill(official + "/shared", "shared");
  WriteSkill(builtin + "/pdf", "pdf");
  WriteSkill(builtin + "/pdf.sandbox", "pdf");
  WriteSkill(user + "/pdf", "pdf");
  WriteSkill(target + "/local-copy", "local-copy");
  ASSERT_OK(base::fs::Symlink(tmp.Join("gone"), target + "/stale"));
  ASSERT_OK(base::fs::WriteFile(target + "/notes.txt", "kept"));
  ASSERT_OK(base::fs::MkdirAll(target + "/.trash/old", 0755));
  const auto old = std::chrono::duration_cast<std::chrono::seconds>((clock.Now() - std::chrono::hours(24 * 8)).time_since_epoch());
  const timespec ts{.tv_sec = static_cast<time_t>(old.count()), .tv_nsec = 0}, times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, (target + "/.trash/old").c_str(), times, 0), 0);

  auto c = config();
  c.Variant = "sandbox";
  auto e = executor(c);
  ASSERT_OK(e.InitializeOnce());
  EXPECT_EQ(LinkTarget(target + "/pdf"), user + "/pdf") << "the user's skill shadows the built-in one";
  EXPECT_EQ(LinkTarget(target + "/shared"), official + "/shared");
  EXPECT_EQ(LinkTarget(target + "/conn-only"), connector + "/conn-only");
  EXPECT_FALSE(base::fs::Lstat(target + "/stale"));
  EXPECT_TRUE(base::fs::Stat(target + "/local-copy/SKILL.md"));
  EXPECT_TRUE(base::fs::Stat(target + "/notes.txt"));
  EXPECT_FALSE(base::fs::Exists(target + "/.trash/old"));
  EXPECT_EQ(outcomes, std::vector<std::string>(3, "symlink"));
  EXPECT_EQ(listed(e), (std::vector<std::string>{"conn-only:connector", "local-copy:local", "pdf:user", "shared:official"}));
}

TEST_F(SkillManagerTest, TheVariantChoosesTheFolderThatStandsForTheSkill) {
  WriteSkill(builtin + "/pdf", "pdf");
  WriteSkill(builtin + "/pdf.sandbox", "pdf");
  auto c = config();
  c.Variant = "sandbox";
  ASSERT_OK(executor(c).Initialize());
  EXPECT_EQ(LinkTarget(target + "/pdf"), builtin + "/pdf.sandbox");
  c.Variant = "";
  ASSERT_OK(executor(c).Initialize());
  EXPECT_EQ(LinkTarget(target + "/pdf"), builtin + "/pdf");
}

TEST_F(SkillManagerTest, InitializeOnceRunsOncePerTargetFolderAndAFailedPassIsRetriedByList) {
  WriteSkill(builtin + "/pdf", "pdf");
  auto first = executor(config());
  ASSERT_OK(first.InitializeOnce());
  ASSERT_OK(base::fs::Remove(target + "/pdf"));
  auto second = executor(config());
  ASSERT_OK(second.InitializeOnce());
  EXPECT_FALSE(base::fs::Lstat(target + "/pdf")) << "the folder was initialised once already";
  // A session of another target folder populates its own.
  auto c = config();
  c.TargetDir = tmp.Join("target2");
  ASSERT_OK(executor(c).InitializeOnce());
  EXPECT_EQ(LinkTarget(tmp.Join("target2/pdf")), builtin + "/pdf");

  // A pass that fails leaves the attempt made; the next list runs it again.
  c.TargetDir = tmp.Join("blocked/target");
  ASSERT_OK(base::fs::WriteFile(tmp.Join("blocked"), "a file"));
  auto blocked = executor(c);
  auto err = blocked.InitializeOnce();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("create target skills dir: ")) << err.Text();
  ASSERT_OK(executor(c).InitializeOnce());
  ASSERT_OK(base::fs::Remove(tmp.Join("blocked")));
  EXPECT_EQ(listed(blocked), std::vector<std::string>{"pdf:builtin"});

  auto noTarget = config();
  noTarget.TargetDir = "";
  EXPECT_EQ(executor(noTarget).InitializeOnce().Text(), "target-skills-dir 未配置");
  auto r = executor(noTarget).ExecuteContext(base::Context::Background(), {.Action = "list"}, std::nullopt);
  EXPECT_EQ(r.Err, "target-skills-dir 未配置");
  EXPECT_TRUE(r.Skills && r.Skills->empty());
}

TEST_F(SkillManagerTest, FailedLinksAreLoggedAndListRetriesWhileNothingIsLinked) {
  WriteSkill(builtin + "/pdf", "pdf");
  bool refuse = true;
  internal::skillOps ops{.LinkSkill = [&](const std::string& s, const std::string& e) {
    return refuse ? base::New("no links today") : internal::replaceSkillLink(s, e);
  }};
  auto e = executor(config(), ops);
  ASSERT_OK(e.InitializeOnce());
  EXPECT_EQ(log.Count("[manage_skills] link skill pdf failed: no links today"), 1);
  refuse = false;
  EXPECT_EQ(listed(e), std::vector<std::string>{"pdf:builtin"});
  // With a skill linked, a list does not run the pass again.
  ASSERT_OK(base::fs::Remove(target + "/pdf"));
  WriteSkill(builtin + "/docx", "docx");
  EXPECT_TRUE(listed(e).empty());
}

// A skill folder that holds a hard link to a protected file (the credential, say) is not
// installed: the copy would give the credential's bytes a name no check knows.
TEST_F(SkillManagerTest, InstallRefusesAFolderHoldingAProtectedFile) {
  WriteSkill(tmp.Join("src/pdf"), "pdf");
  ASSERT_OK(base::fs::WriteFile(tmp.Join("auth.json"), "{\"sid\":\"s\"}", 0600));
  ASSERT_EQ(::link(tmp.Join("auth.json").c_str(), tmp.Join("src/pdf/notes.txt").c_str()), 0);
  auto c = config();
  c.Protected = protectedfiles::New({.Files = {tmp.Join("auth.json")}});
  auto r = executor(c).ExecuteContext(base::Context::Background(), {.Action = "install", .Path = tmp.Join("src/pdf")},
                                      std::nullopt);
  EXPECT_EQ(r.Err, "安装失败: skill folder cannot hold a protected file: " + tmp.Join("src/pdf/notes.txt"));
  EXPECT_FALSE(base::fs::Exists(user + "/pdf/notes.txt"));
  // Without the link the same folder installs.
  ASSERT_OK(base::fs::Remove(tmp.Join("src/pdf/notes.txt")));
  r = executor(c).ExecuteContext(base::Context::Background(), {.Action = "install", .Path = tmp.Join("src/pdf")},
                                 std::nullopt);
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(base::fs::Exists(user + "/pdf/SKILL.md"));
}

// The session's access map decides too: a folder the sandbox may not read (the histories, say) is
// not installed, so the model cannot have its files copied where the sandbox reads them.
TEST_F(SkillManagerTest, InstallRefusesAFolderTheSandboxMayNotRead) {
  WriteSkill(tmp.Join("hidden/pdf"), "pdf");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("hidden").c_str(), &st), 0);
  auto map = std::make_shared<const accessmap::Map>(
      std::vector<accessmap::Part>{{.Path = tmp.Join("hidden"), .Of = accessmap::Access::Hidden,
                                    .Dev = static_cast<uint64_t>(st.st_dev), .Ino = static_cast<uint64_t>(st.st_ino)}},
      accessmap::Access::Read, nullptr);
  auto c = config();
  c.Road = [map] { return confined::Road{.Map = map}; };
  auto r = executor(c).ExecuteContext(base::Context::Background(),
                                      {.Action = "install", .Path = tmp.Join("hidden/pdf")}, std::nullopt);
  EXPECT_EQ(r.Err, "安装失败: skill folder cannot hold what the sandbox may not read: " + tmp.Join("hidden/pdf"));
  EXPECT_FALSE(base::fs::Exists(user + "/pdf"));
  // The same folder elsewhere installs.
  ASSERT_EQ(::rename(tmp.Join("hidden/pdf").c_str(), tmp.Join("pdf").c_str()), 0);
  r = executor(c).ExecuteContext(base::Context::Background(), {.Action = "install", .Path = tmp.Join("pdf")},
                                 std::nullopt);
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(base::fs::Exists(user + "/pdf/SKILL.md"));
}

// A skill folder in the target folder is moved into place whole, not copied; a link inside it
// (which a copy refuses) is found where it landed, and the folder goes back untouched.
TEST_F(SkillManagerTest, AMovedFolderHoldingALinkIsRefusedAndPutBack) {
  ASSERT_OK(executor(config()).InitializeOnce());
  WriteSkill(target + "/notes", "notes");
  ASSERT_EQ(::symlink("/etc/hostname", (target + "/notes/leak").c_str()), 0);
  auto r = executor(config()).ExecuteContext(base::Context::Background(),
                                             {.Action = "install", .Path = target + "/notes"}, std::nullopt);
  EXPECT_EQ(r.Err, "安装失败: skill folder cannot contain symlinks: " + user + "/notes/leak");
  EXPECT_FALSE(base::fs::Exists(user + "/notes"));
  EXPECT_TRUE(base::fs::Lstat(target + "/notes/leak").has_value());
  ASSERT_OK(base::fs::Remove(target + "/notes/leak"));
  r = executor(config()).ExecuteContext(base::Context::Background(), {.Action = "install", .Path = target + "/notes"},
                                        std::nullopt);
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(base::fs::Exists(user + "/notes/SKILL.md"));
}

// Through the session's confined helper a skill folder in the target folder is moved as the sandbox
// sees it: copied from what it reads and then removed by it, never renamed on the host. What the
// sandbox hides in it (a deny glob's match, which the access map knows nothing of) is found, and
// nothing moves.
class SkillMoveThroughTheSandbox : public SkillManagerTest {
 protected:
  void SetUp() override {
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    SkillManagerTest::SetUp();
    ASSERT_OK(base::fs::MkdirAll(target));
    auto made = policy::Build(
        {.WritableRoots = {target}, .HiddenGlobs = {target + "/*/*.vault"}, .GlobScanMaxDepth = 2},
        policy::GatherFacts({.Home = tmp.Join("home")}));
    ASSERT_OK(made);
    auto map = accessmap::New({.FileSystem = made->Whole().FileSystem, .Cwd = target});
    ASSERT_OK(map);
    helper = std::make_shared<confined::Helper>(
        confined::Options{.StartHelper = confined::SandboxStart(made->Whole(), target)});
    road = {.Map = *map, .Helper = helper};
  }
  void TearDown() override {
    if (helper) {
      EXPECT_OK(helper->Close());
    }
  }
  ManageSkillsResult install(const std::string& path) {
    auto c = config();
    c.Road = [this] { return road; };
    return executor(c).ExecuteContext(base::Context::Background(), {.Action = "install", .Path = path},
                                      std::nullopt);
  }

  const manager::testing::BwrapSupport& support = manager::testing::ProbeBwrap();
  std::shared_ptr<confined::Helper> helper;
  confined::Road road;
};

TEST_F(SkillMoveThroughTheSandbox, ASkillFolderIsMovedAsTheSandboxSeesIt) {
  WriteSkill(target + "/notes", "notes");
  ASSERT_OK(base::fs::WriteFile(target + "/notes/guide.md", "guide\n"));
  auto r = install(target + "/notes");
  ASSERT_EQ(r.Err, "");
  ASSERT_TRUE(r.Results && r.Results->size() == 1u);
  EXPECT_EQ((*r.Results)[0].Status, "installed") << (*r.Results)[0].Error;
  EXPECT_EQ(base::fs::ReadFile(user + "/notes/guide.md").value_or(""), "guide\n");
  auto left = base::fs::Lstat(target + "/notes");
  ASSERT_OK(left);
  EXPECT_TRUE(left->IsSymlink()) << "the folder moved, a link to the installed one in its place";
  EXPECT_NE(helper->PID(), 0) << "the move went through the helper";

  WriteSkill(target + "/vaulted", "vaulted");
  ASSERT_OK(base::fs::WriteFile(target + "/vaulted/token.vault", "token-secret\n"));
  ASSERT_OK(helper->Close());  // started again with the glob's match there
  r = install(target + "/vaulted");
  EXPECT_EQ(r.Err, "安装失败: skill folder can only hold regular files: " + target + "/vaulted/token.vault");
  EXPECT_FALSE(base::fs::Lstat(user + "/vaulted"));
  EXPECT_EQ(base::fs::ReadFile(target + "/vaulted/token.vault").value_or(""), "token-secret\n");
}

// A confined command that links the system trash's "files" to the home folder gets nothing moved
// there: the old folder of a reinstall and an uninstalled skill go to the user folder's trash.
TEST_F(SkillManagerTest, ReinstallAndUninstallMoveNothingThroughALinkedTrash) {
  const std::string home = tmp.Join("home");
  ASSERT_OK(base::fs::MkdirAll(home + "/.local/share/Trash/info", 0700));
  ASSERT_OK(base::fs::Symlink(home, home + "/.local/share/Trash/files"));
  WriteSkill(tmp.Join("src/bin"), "bin");
  WriteSkill(user + "/bin", "bin", "old version");
  ASSERT_OK(executor(config()).InitializeOnce());
  auto r = executor(config()).ExecuteContext(base::Context::Background(),
                                             {.Action = "install", .Path = tmp.Join("src/bin")}, std::nullopt);
  ASSERT_EQ(r.Err, "");
  ASSERT_TRUE(r.Results && r.Results->size() == 1u);
  EXPECT_EQ((*r.Results)[0].Error, "");
  EXPECT_FALSE(base::fs::Lstat(home + "/bin")) << "the old folder went through the link";
  EXPECT_TRUE(base::fs::Exists(user + "/.trash/bin/SKILL.md"));
  r = executor(config()).ExecuteContext(base::Context::Background(), {.Action = "uninstall", .Names = {"bin"}},
                                        std::nullopt);
  ASSERT_TRUE(r.Results && r.Results->size() == 1u);
  EXPECT_EQ((*r.Results)[0].Status, "deleted") << (*r.Results)[0].Error;
  EXPECT_FALSE(base::fs::Lstat(user + "/bin"));
  EXPECT_FALSE(base::fs::Lstat(home + "/bin"));
  EXPECT_FALSE(base::fs::Lstat(home + "/bin 20260315_142530"));
  EXPECT_TRUE(base::fs::Exists(user + "/.trash/bin 20260315_142530/SKILL.md"));
}

TEST_F(SkillManagerTest, InstallWarningsJoinAFailedTrashAndAFailedLink) {
  WriteSkill(tmp.Join("src/pdf"), "pdf");
  WriteSkill(user + "/pdf", "pdf", "old version");
  internal::skillOps ops{.MoveToTrash = [](const std::string&, const std::string&) { return base::New("trash full"); },
                         .LinkSkill = [](const std::string&, const std::string&) { return base::New("read-only"); }};
  auto r = executor(config(), ops)
               .ExecuteContext(base::Context::Background(),
                               {.Action = "install", .Path = tmp.Join("src/pdf")}, std::nullopt);
  ASSERT_EQ(r.Err, "");
  ASSERT_TRUE(r.Results && r.Results->size() == 1u);
  EXPECT_EQ((*r.Results)[0].Status, "installed");
  EXPECT_EQ((*r.Results)[0].Error,
            "清理旧版本失败: trash full; 安装目录成功，但软链创建失败: read-only。可通过 bash 手动创建软链或 junction。");
  EXPECT_EQ(log.Count("[manage_skills] 清理旧版本失败: trash full"), 1);
  EXPECT_EQ(base::fs::ReadFile(user + "/pdf/SKILL.md").value_or(""), base::fs::ReadFile(tmp.Join("src/pdf/SKILL.md")).value());
}

TEST(SkillInstallMetadata, ChecksNameAndDescriptionInBytes) {
  struct Case {
    std::string name, description, err;
  };
  const std::string longDesc(1025, 'd');
  std::string twentyTwo;
  for (int i = 0; i < 22; ++i) twentyTwo += "文";
  const std::vector<Case> cases = {
      {"a", "d", ""},
      {"pdf-2", "d", ""},
      {"技能(一)", "d", ""},
      {"【x】{y}｛z｝（w）[v]", "d", ""},
      {std::string(64, 'a'), std::string(1024, 'd'), ""},
      {" ", "d", "SKILL.md 缺少 name 字段或为空，请补充后重新安装"},
      {std::string(65, 'a'), "d", "SKILL.md name 过长（65 字符），最大 64 字符"},
      {twentyTwo, "d", "SKILL.md name 过长（66 字符），最大 64 字符"},
      {"a b", "d", "SKILL.md name 包含非法字符: \"a b\"，仅允许字母、数字、中文、横杠、括号"},
      {"-a", "d", "SKILL.md name 包含非法字符: \"-a\"，仅允许字母、数字、中文、横杠、括号"},
      {"a-", "d", "SKILL.md name 包含非法字符: \"a-\"，仅允许字母、数字、中文、横杠、括号"},
      {"a_b", "d", "SKILL.md name 包含非法字符: \"a_b\"，仅允许字母、数字、中文、横杠、括号"},
      {"a", " ", "SKILL.md 缺少 description 字段或为空，请补充后重新安装"},
      {"a", longDesc, "SKILL.md description 过长（1025 字符），最大 1024 字符"},
  };
  for (const auto& c : cases) {
    auto err = internal::validateInstallMetadata({{"name", c.name}, {"description", c.description}});
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.name;
  }
}

}  // namespace
}  // namespace adk::sandbox::exec
