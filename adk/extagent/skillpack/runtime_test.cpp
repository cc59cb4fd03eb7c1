#include "adk/extagent/skillpack/runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "adk/extagent/skillpack/skillpack_testing.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::skillpack {
namespace {

using testing::DiskSource;
using testing::MemSandbox;
using testing::WriteSkill;

// runtimeFixture: alpha has three files (SKILL.md, notes.md, scripts/run.py), beta three
// (SKILL.md, ref/a.md, ref/b.md); the sixth write of an installation is beta's last file.
struct runtimeFixture {
  testsupport::TempDir dir;
  std::shared_ptr<Catalog> cat;
  std::vector<std::vector<Diagnostic>> reported;

  runtimeFixture() {
    WriteSkill(dir.path(), "alpha", "alpha", "does alpha", "Alpha body {{who}}.");
    (void)base::fs::WriteFile(dir.Join("alpha/notes.md"), "n1\nn2\nn3");
    (void)base::fs::MkdirAll(dir.Join("alpha/scripts"));
    (void)base::fs::WriteFile(dir.Join("alpha/scripts/run.py"), "print(1)\n");
    WriteSkill(dir.path(), "beta", "beta", "does beta");
    (void)base::fs::MkdirAll(dir.Join("beta/ref"));
    (void)base::fs::WriteFile(dir.Join("beta/ref/a.md"), "a");
    (void)base::fs::WriteFile(dir.Join("beta/ref/b.md"), "b");
    cat = std::make_shared<Catalog>(std::vector<std::shared_ptr<const SkillSource>>{DiskSource(dir.path(), "official")});
  }
  std::shared_ptr<Runtime> runtime(Options opts = {}) {
    opts.OnDiagnostics = [this](const std::vector<Diagnostic>& d) { reported.push_back(d); };
    return NewRuntime(cat, std::move(opts));
  }
};

const auto bg = base::Context::Background();

TEST(SkillRuntime, InstallsUnderTheWorkspaceAndServesTheInstallation) {
  runtimeFixture f;
  auto rt = f.runtime();
  EXPECT_TRUE(testsupport::Matches(rt->ID(), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << rt->ID();
  EXPECT_NE(f.runtime()->ID(), rt->ID());

  auto sandbox = std::make_shared<MemSandbox>();
  auto listing = rt->Prompt(bg, sandbox);
  ASSERT_OK(listing);
  const std::string root = "/ws/.skills/" + rt->ID();
  EXPECT_EQ(sandbox->files.Files(), (std::map<std::string, std::string>{
                                        {root + "/alpha/SKILL.md", "---\nname: alpha\ndescription: does alpha\n---\nAlpha body {{who}}."},
                                        {root + "/alpha/notes.md", "n1\nn2\nn3"},
                                        {root + "/alpha/scripts/run.py", "print(1)\n"},
                                        {root + "/beta/SKILL.md", "---\nname: beta\ndescription: does beta\n---\nBody."},
                                        {root + "/beta/ref/a.md", "a"},
                                        {root + "/beta/ref/b.md", "b"}}));
  EXPECT_NE(listing->find("<location>" + root + "/alpha/SKILL.md</location>"), std::string::npos) << *listing;
  EXPECT_TRUE(f.reported.empty());

  auto env = rt->Environment(bg, sandbox);
  ASSERT_OK(env);
  EXPECT_EQ(*env, (StringMap{{"SKILL_PATH", root}, {"SKILL_PATH_BASH", root}, {"WORKSPACE_DIR", "/ws"}}));

  // Bound to this sandbox: asking again writes nothing, another sandbox is refused.
  const int writes = sandbox->files.Writes();
  ASSERT_OK(rt->Prompt(bg, sandbox));
  EXPECT_EQ(sandbox->files.Writes(), writes);
  auto other = rt->Prompt(bg, std::make_shared<MemSandbox>());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "skillpack: runtime is bound to a different sandbox");

  // Release removes the installation and ends the runtime.
  ASSERT_OK(rt->Release(bg));
  EXPECT_TRUE(sandbox->files.Files().empty());
  auto after = rt->Prompt(bg, sandbox);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "skillpack: runtime has been released");
}

TEST(SkillRuntime, InstallFolderFollowsTheWorkspaceAndTheConfiguredFolder) {
  struct placement {
    std::string workspace, installDir, root;  // root without the trailing "/<id>"
  };
  const std::vector<placement> cases = {
      {"/ws", "", "/ws/.skills"},
      {"/ws", "tools/skills/", "/ws/tools/skills"},
      {"/ws", "/opt/skills", "/opt/skills"},
      {"/ws", "D:\\skills", "D:/skills"},
      {"/ws", "D:", "/ws/D:"},  // a bare drive letter counts as relative
      {"C:\\Users\\me", "", "C:/Users/me/.skills"},
      {"//server/share", "", "//server/share/.skills"},
  };
  for (const auto& c : cases) {
    runtimeFixture f;
    auto rt = f.runtime({.InstallDir = c.installDir});
    auto sandbox = std::make_shared<MemSandbox>();
    sandbox->files.Workspace = c.workspace;
    auto env = rt->Environment(bg, sandbox);
    ASSERT_OK(env);
    EXPECT_EQ(env->at("SKILL_PATH"), c.root + "/" + rt->ID()) << c.workspace << " " << c.installDir;
    EXPECT_EQ(sandbox->files.Files().count(c.root + "/" + rt->ID() + "/beta/SKILL.md"), 1u) << c.installDir;
  }
}

TEST(SkillRuntime, AFailedWriteRemovesTheRootAndTheNextCallInstallsAgain) {
  runtimeFixture f;
  auto rt = f.runtime();
  auto sandbox = std::make_shared<MemSandbox>();
  sandbox->files.FailWriteAt = 6;  // beta's third file
  auto failed = rt->Prompt(bg, sandbox);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "skillpack install beta/ref/b.md: disk full");
  EXPECT_TRUE(sandbox->files.Files().empty());

  auto again = rt->Prompt(bg, sandbox);
  ASSERT_OK(again);
  EXPECT_EQ(sandbox->files.Files().size(), 6u);
  EXPECT_EQ(sandbox->files.Files().count("/ws/.skills/" + rt->ID() + "/beta/ref/b.md"), 1u);
}

TEST(SkillRuntime, AFailedRollbackKeepsTheRuntimeIncompleteUntilReleased) {
  runtimeFixture f;
  auto rt = f.runtime();
  auto sandbox = std::make_shared<MemSandbox>();
  sandbox->files.FailWriteAt = 2;
  sandbox->files.FailRemove = true;
  auto failed = rt->Prompt(bg, sandbox);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "skillpack install alpha/notes.md: disk full\nskillpack rollback: device busy");

  auto stuck = rt->Environment(bg, sandbox);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Text(), "skillpack: incomplete installation; release it before rebuilding");

  // The removal fails again at release and is tried once more by the next Release.
  EXPECT_EQ(rt->Release(bg).Text(), "device busy");
  sandbox->files.FailRemove = false;
  ASSERT_OK(rt->Release(bg));
  EXPECT_TRUE(sandbox->files.Files().empty());
}

TEST(SkillRuntime, SkillsTheSandboxCannotServeAreLeftOutWithTheirReason) {
  runtimeFixture f;
  WriteSkill(f.dir.path(), "kernel-user", "kernel-user", "keeps state", "Body.", "requires: [python-state]\n");
  WriteSkill(f.dir.path(), "chained", "chained", "needs kernel-user", "Body.", "requires-skills: [kernel-user]\n");
  WriteSkill(f.dir.path(), "lonely", "lonely", "needs a skill nobody enabled", "Body.", "requires-skills: [ghost]\n");

  auto rt = f.runtime();
  auto plain = std::make_shared<MemSandbox>();
  auto listing = rt->Prompt(bg, plain);
  ASSERT_OK(listing);
  EXPECT_EQ(listing->find("kernel-user"), std::string::npos);
  ASSERT_EQ(f.reported.size(), 1u);
  EXPECT_EQ(f.reported[0], (std::vector<Diagnostic>{Warning("requires enabled skill kernel-user", "chained"),
                                                    Warning("requires capability python-state", "kernel-user"),
                                                    Warning("requires enabled skill ghost", "lonely")}));
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"kernel-user", "requires capability python-state"},
           {"chained", "requires enabled skill kernel-user"},
           {"ghost", "not enabled or not found"}}) {
    auto inv = rt->Invoke(bg, plain, name, {}, "");
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().Text(), "skill \"" + name + "\" unavailable: " + why);
  }

  // A sandbox with a Python kernel serves both.
  auto withKernel = std::make_shared<MemSandbox>(true);
  auto full = f.runtime()->Prompt(bg, withKernel);
  ASSERT_OK(full);
  EXPECT_NE(full->find("<name>chained</name>"), std::string::npos);
  EXPECT_NE(full->find("<name>kernel-user</name>"), std::string::npos);
}

TEST(SkillRuntime, ASelectionWithNothingInstallableStillMakesTheRuntimeReady) {
  runtimeFixture f;
  auto rt = f.runtime({.EnabledNames = std::vector<std::string>{}});
  auto sandbox = std::make_shared<MemSandbox>();
  auto listing = rt->Prompt(bg, sandbox);
  ASSERT_OK(listing);
  EXPECT_EQ(*listing, "");
  EXPECT_EQ(sandbox->files.Writes(), 0);
  EXPECT_EQ(rt->Environment(bg, sandbox)->at("SKILL_PATH"), "/ws/.skills/" + rt->ID());
}

TEST(SkillRuntime, InvokeFileRendersInstalledFiles) {
  runtimeFixture f;
  auto rt = f.runtime();
  auto sandbox = std::make_shared<MemSandbox>();
  const std::string folder = "/ws/.skills/" + rt->ID() + "/alpha";

  auto body = rt->InvokeFile(bg, sandbox, {.Name = "alpha", .File = "SKILL.md", .Args = {{"who", "you"}}});
  ASSERT_OK(body);
  EXPECT_EQ(*body, "<skill name=\"alpha\" location=\"" + folder + "\">\nReferences are relative to " + folder +
                       ".\n\nAlpha body you.\n</skill>" + std::string(ExecutionToolsNote));

  auto slashed = rt->InvokeFile(bg, sandbox, {.Name = "alpha", .File = "scripts/run.py"});
  auto backslashed = rt->InvokeFile(bg, sandbox, {.Name = "alpha", .File = "scripts\\run.py"});
  ASSERT_OK(slashed);
  ASSERT_OK(backslashed);
  EXPECT_EQ(*slashed, *backslashed);
  EXPECT_NE(slashed->find("print(1)"), std::string::npos);

  auto lines = rt->InvokeFile(bg, sandbox, {.Name = "alpha", .File = "notes.md", .Start = 2, .End = 2});
  ASSERT_OK(lines);
  EXPECT_NE(lines->find("\n\nn2\n</skill>"), std::string::npos) << *lines;

  auto climbing = rt->InvokeFile(bg, sandbox, {.Name = "alpha", .File = "../beta/SKILL.md"});
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().Text(), "invalid relative path \"../beta/SKILL.md\"");

  // Bound to a sandbox, a call without one is refused.
  auto none = rt->Invoke(bg, nullptr, "alpha", {}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "skillpack: sandbox is not configured");
}

TEST(SkillRuntime, WithoutASandboxAFreshRuntimeRendersFromTheCatalogue) {
  runtimeFixture f;
  auto rt = f.runtime({.EnabledNames = std::vector<std::string>{"alpha"}});
  auto inv = rt->Invoke(bg, nullptr, "alpha", {}, "");
  ASSERT_OK(inv);
  EXPECT_EQ(*inv, "<skill name=\"alpha\" location=\"alpha\">\nReferences are relative to alpha.\n\nAlpha body {{who}}.\n</skill>");
  auto notSelected = rt->Invoke(bg, nullptr, "beta", {}, "");
  ASSERT_FALSE(notSelected);
  EXPECT_EQ(notSelected.error().Text(), "skill \"beta\" unavailable: not enabled or not found");
}

TEST(SkillRuntime, ReleaseDuringAnInvocationLeavesRemovalToItsEnd) {
  runtimeFixture f;
  auto rt = f.runtime();
  auto sandbox = std::make_shared<MemSandbox>();
  ASSERT_OK(rt->Prompt(bg, sandbox));
  testsupport::Gate reading, resume;
  sandbox->files.OnRead = [&] {
    reading.Open();
    ASSERT_TRUE(resume.Wait());
  };
  base::Result<std::string> got;
  std::thread invocation([&] { got = rt->InvokeFile(bg, sandbox, {.Name = "alpha", .File = "notes.md"}); });
  ASSERT_TRUE(reading.Wait());
  ASSERT_OK(rt->Release(bg));
  EXPECT_EQ(sandbox->files.Files().size(), 6u) << "still in use";
  resume.Open();
  invocation.join();
  ASSERT_OK(got);
  EXPECT_NE(got->find("n1\nn2\nn3"), std::string::npos);
  EXPECT_TRUE(sandbox->files.Files().empty());
}

TEST(SkillRuntime, ABackgroundHoldReleasesOnce) {
  runtimeFixture f;
  auto rt = f.runtime();
  auto sandbox = std::make_shared<MemSandbox>();
  auto first = rt->RetainBackground(bg, sandbox);
  auto second = rt->RetainBackground(bg, sandbox);
  ASSERT_OK(first);
  ASSERT_OK(second);
  ASSERT_OK(rt->Release(bg));
  // Called twice, the first hold counts once: the second hold still keeps the files.
  ASSERT_OK((*first)());
  ASSERT_OK((*first)());
  EXPECT_EQ(sandbox->files.Files().size(), 6u);

  sandbox->files.FailRemove = true;
  const base::Error last = (*second)();
  EXPECT_EQ(last.Text(), "device busy");
  sandbox->files.FailRemove = false;
  EXPECT_EQ((*second)().Text(), "device busy") << "a later call answers the first call's result";
}

TEST(SkillRuntime, BlankEnvironmentKeysAreDefaultedAndLoggedOnce) {
  runtimeFixture f;
  std::shared_ptr<Runtime> rt;
  const std::string log = testsupport::CaptureLog([&] { rt = f.runtime({.Env = {.VeloSID = "sid"}}); });
  EXPECT_NE(log.find("[skillpack] environment keys unset or blank; using AdkDefault: TMP_QU_UUID, velo_sid, "),
            std::string::npos)
      << log;
  EXPECT_EQ(rt->SkillEnv().at("VELO_SID"), "sid");
  EXPECT_EQ(rt->EnvironmentValues().at("velo_sid"), "AdkDefault");
}

}  // namespace
}  // namespace adk::extagent::skillpack
