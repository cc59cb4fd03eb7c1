#include "adk/extagent/skillpack/extension.h"

#include <gtest/gtest.h>

#include "adk/extagent/installer.h"
#include "adk/extagent/skillpack/skillpack_testing.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::skillpack {
namespace {

namespace em = extensionmanager;
using testing::DiskSource;
using testing::MemSandbox;
using testing::WriteSkill;

const auto bgCtx = base::Context::Background();

base::Result<YAMLConfig> decoded(std::string_view yaml) {
  auto node = extloader::ConfigNode::Parse(yaml);
  if (!node) return std::unexpected(node.error());
  YAMLConfig cfg;
  if (auto err = DecodeConfig(*node, cfg)) return std::unexpected(err);
  return cfg;
}

TEST(SkillExtensionConfig, DecodesEveryKeyAndRefusesUnknownOnes) {
  auto cfg = decoded(
      "env: {VELO_SID: s1, velo_sid: s2, PPTX_TRANSCODER_BASE_URL: http://t}\n"
      "install_dir: tools\n"
      "enabled_names: [docx]\n"
      "capabilities: [gpu]\n");
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->Env, (EnvConfig{.VeloSID = "s1", .VeloSIDLower = "s2", .PptxTranscoderBaseURL = "http://t"}));
  EXPECT_EQ(cfg->InstallDir, "tools");
  EXPECT_EQ(cfg->EnabledNames, (std::vector<std::string>{"docx"}));
  EXPECT_TRUE(cfg->OverrideNames.empty());
  EXPECT_EQ(cfg->Capabilities, (std::vector<std::string>{"gpu"}));

  // An absent list and an empty one differ.
  EXPECT_FALSE(decoded("install_dir: x\n")->EnabledNames);
  EXPECT_EQ(decoded("enabled_names: []\n")->EnabledNames, std::vector<std::string>{});

  EXPECT_EQ(decoded("installdir: x\n").error().Text(), "field installdir not found in type skillpack.YAMLConfig");
  EXPECT_EQ(decoded("env: {VELO_SIDE: x}\n").error().Text(), "field VELO_SIDE not found in type skillpack.EnvConfig");
}

TEST(SkillExtensionCatalog, OnlyACatalogueUnderTheKeyIsTaken) {
  auto own = std::make_shared<Catalog>(std::vector<std::shared_ptr<const SkillSource>>{});
  extloader::HostContext withOwn{.Workdir = "", .ModelName = "", .Extra = {{"skill_catalog", CatalogValue(own)}}};
  EXPECT_EQ(internal::catalogOf(&withOwn), own);

  // Anything else there gives a default catalogue over the built-in skills.
  const std::vector<extloader::HostContext> others = {
      {.Workdir = "", .ModelName = "", .Extra = {{"skill_catalog", std::string("not a catalogue")}}},
      {.Workdir = "", .ModelName = "", .Extra = {{"skill_catalog", CatalogValue(nullptr)}}},
      {.Workdir = "", .ModelName = "", .Extra = {{"skill_catalog", em::ServicePtr(std::make_shared<em::Provides<em::ExclusiveService>>())}}},
      {}};
  for (const auto& host : others) {
    auto got = internal::catalogOf(&host);
    ASSERT_TRUE(got);
    EXPECT_NE(got, own);
    EXPECT_TRUE(got->ReadMeta("docx")) << "the built-in skills";
  }
  EXPECT_TRUE(internal::catalogOf(nullptr)->ReadMeta("docx"));
}

// extensionFixture: a catalogue of two skills on disk.
struct extensionFixture {
  testsupport::TempDir dir;
  std::shared_ptr<Catalog> cat;
  extensionFixture() {
    WriteSkill(dir.path(), "alpha", "alpha", "does alpha");
    WriteSkill(dir.path(), "beta", "beta", "does beta");
    cat = std::make_shared<Catalog>(std::vector<std::shared_ptr<const SkillSource>>{DiskSource(dir.path())});
  }
};

// sandboxOf is an extension that contributes a sandbox.
em::Factory sandboxOf(em::SandboxPtr sandbox) {
  return [sandbox]() -> base::Result<std::vector<em::Extension>> {
    em::Extension e;
    e.Name = "sandbox";
    e.Sandbox = sandbox;
    return std::vector<em::Extension>{std::move(e)};
  };
}

// installed is one agent's installation of the given factories.
struct installed {
  em::ExtensionManager manager;
  Resources res;
  explicit installed(const std::vector<em::Factory>& factories) {
    EXPECT_OK(Installer{}.InstallWithContext(bgCtx, manager, factories, nullptr, nullptr, {}, res));
  }
  em::AgentContext agent() const { return {.Sandbox = res.Sandbox, .Session = nullptr, .Services = res.Services}; }
  // start runs the before-agent-start hooks over the assembled prompt.
  base::Result<std::string> start() {
    em::BeforeAgentStartEvent ev{.ModelSupportsMultimodal = false, .Messages = {}, .SystemPrompt = res.SystemPrompt};
    if (auto err = manager.Dispatch(bgCtx, em::HookBeforeAgentStart, agent(), ev).Err) return std::unexpected(err);
    return ev.SystemPrompt;
  }
};

em::Factory promptOf(std::string text) {
  return [text]() -> base::Result<std::vector<em::Extension>> {
    em::Extension e;
    e.Name = "prompt";
    e.PromptContributors.push_back([text] { return text; });
    return std::vector<em::Extension>{std::move(e)};
  };
}

TEST(SkillExtension, WithoutASandboxThePromptKeepsTheCatalogueListing) {
  extensionFixture f;
  installed agent({promptOf("You help."), New(f.cat, {})});
  ASSERT_TRUE(agent.res.Errors.empty()) << base::Join(agent.res.Errors).Text();
  const std::string catalogListing = FormatSkillsForPrompt(f.cat->Enabled(std::nullopt).Skills);
  EXPECT_EQ(agent.res.SystemPrompt, "You help.\n\n" + std::string(base::TrimSpace(catalogListing)));
  auto started = agent.start();
  ASSERT_OK(started);
  EXPECT_EQ(*started, agent.res.SystemPrompt);

  auto rt = em::Lookup(agent.res.Services, SkillPackRuntimeKey);
  ASSERT_OK(rt);
  EXPECT_EQ((*rt)->EnvironmentValues().size(), 37u);
  EXPECT_OK(em::Lookup(agent.res.Services, em::ToolEnvironmentKey));
}

TEST(SkillExtension, InASandboxThePromptEndsWithTheInstalledListingOnce) {
  extensionFixture f;
  auto sandbox = std::make_shared<MemSandbox>();
  installed agent({New(f.cat, {}), promptOf("You help."), sandboxOf(sandbox)});
  ASSERT_TRUE(agent.res.Errors.empty()) << base::Join(agent.res.Errors).Text();
  auto first = agent.start();
  ASSERT_OK(first);
  auto rt = em::Lookup(agent.res.Services, RuntimeKey).value_or(nullptr);
  ASSERT_TRUE(rt);
  const std::string installedListing = *rt->Prompt(bgCtx, sandbox);
  EXPECT_EQ(*first, "You help.\n\n" + std::string(base::TrimSpace(installedListing)));
  EXPECT_NE(first->find("/ws/.skills/" + rt->ID() + "/alpha/SKILL.md"), std::string::npos);

  // A second start (the next run of the agent) leaves one copy, at the end.
  agent.res.SystemPrompt = *first;
  auto second = agent.start();
  ASSERT_OK(second);
  EXPECT_EQ(*second, *first);

  // The session's end releases the runtime and its installation.
  em::SessionLifecycleEvent bye{.SessionID = "s", .Reason = "closed"};
  EXPECT_OK(agent.manager.Dispatch(bgCtx, em::HookSessionShutdown, agent.agent(), bye).Err);
  EXPECT_TRUE(sandbox->files.Files().empty());
}

TEST(SkillExtension, AFailedInstallationFailsTheStartAndKeepsThePrompt) {
  extensionFixture f;
  auto sandbox = std::make_shared<MemSandbox>();
  sandbox->files.FailWriteAt = 1;
  installed agent({New(f.cat, {}), sandboxOf(sandbox)});
  const std::string before = agent.res.SystemPrompt;
  em::BeforeAgentStartEvent ev{.ModelSupportsMultimodal = false, .Messages = {}, .SystemPrompt = before};
  EXPECT_EQ(agent.manager.Dispatch(bgCtx, em::HookBeforeAgentStart, agent.agent(), ev).Err.Text(),
            "skillpack install alpha/SKILL.md: disk full");
  EXPECT_EQ(ev.SystemPrompt, before);
}

TEST(SkillExtension, EachBuildGetsItsOwnRuntimeAndASecondExtensionIsRefused) {
  extensionFixture f;
  em::Factory factory = New(f.cat, {});
  installed one({factory});
  installed two({factory});
  auto a = em::Lookup(one.res.Services, RuntimeKey).value_or(nullptr);
  auto b = em::Lookup(two.res.Services, RuntimeKey).value_or(nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID(), b->ID());

  installed doubled({factory, factory});
  EXPECT_EQ(base::Join(doubled.res.Errors).Text(),
            "duplicate exclusive service \"skillpack-runtime\": configure a single instance\n"
            "duplicate exclusive service \"tool-environment\": configure a single instance");
}

TEST(SkillExtension, FactoryErrors) {
  EXPECT_EQ(New(nullptr, {})().error().Text(), "skillpack: catalog is nil");
  extensionFixture f;
  auto both = New(f.cat, {.EnabledNames = std::vector<std::string>{"alpha"}, .OverrideNames = {"beta"}})();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "skillpack: cannot combine enabled_names with override_names");
}

TEST(SkillExtension, RegisteredWithTheLoaderUnderItsKindAndID) {
  extensionFixture f;
  extloader::Registry reg;
  ASSERT_OK(Register(&reg, f.cat));
  EXPECT_EQ(Register(&reg).Text(), "extloader: duplicate register \"skillpack\"");
  auto loaded = extloader::Load("skills:\n  - id: skillpack\n    config: {enabled_names: [beta]}\n", &reg, nullptr);
  ASSERT_OK(loaded);
  ASSERT_EQ(loaded->Refs, (std::vector<extloader::Ref>{{.Kind = "skills", .ID = "skillpack"}}));
  installed agent(loaded->Factories);
  // The catalogue handed to Register is the one the extension lists.
  EXPECT_EQ(agent.res.SystemPrompt.find("alpha"), std::string::npos);
  EXPECT_NE(agent.res.SystemPrompt.find("<name>beta</name>"), std::string::npos) << agent.res.SystemPrompt;

  auto refused = extloader::Load("skills:\n  - id: skillpack\n    config: {enabled: [beta]}\n", &reg, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "extloader: skills \"skillpack\": field enabled not found in type skillpack.YAMLConfig");
}

TEST(SkillExtension, SwapListingReplacesBothListings) {
  const std::string cat = "\n\n<available_skills>c</available_skills>";
  const std::string run = "\n\n<available_skills>r</available_skills>";
  struct swapCase {
    std::string prompt, want;
  };
  const std::vector<swapCase> cases = {
      {"Intro\n\n<available_skills>c</available_skills>", "Intro\n\n<available_skills>r</available_skills>"},
      {"<available_skills>c</available_skills>\n\nOutro", "Outro\n\n<available_skills>r</available_skills>"},
      {"A <available_skills>r</available_skills> B", "A  B\n\n<available_skills>r</available_skills>"},
      {"Plain", "Plain\n\n<available_skills>r</available_skills>"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::swapListing(c.prompt, cat, run), c.want) << c.prompt;
  // An empty runtime listing only takes the catalogue's away.
  EXPECT_EQ(internal::swapListing("Intro" + cat, cat, ""), "Intro");
}

}  // namespace
}  // namespace adk::extagent::skillpack
