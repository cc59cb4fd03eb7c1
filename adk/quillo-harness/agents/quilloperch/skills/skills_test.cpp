#include "adk/quillo-harness/agents/quilloperch/skills/skills.h"

#include <gtest/gtest.h>

#include "adk/extagent/skillpack/extension.h"
#include "adk/extagent/skillpack/skillpack_testing.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::quillo_harness::agents::quilloperch::skills {
namespace {

namespace skillpack = extagent::skillpack;
namespace extloader = extagent::extloader;

TEST(PerchSkills, CatalogueStartsWithTheBuiltinSkills) {
  testsupport::TempDir dir;
  skillpack::testing::WriteSkill(dir.path(), "docx", "docx", "our own docx");
  skillpack::testing::WriteSkill(dir.path(), "zeta", "zeta", "added");
  auto cat = NewCatalog({skillpack::testing::DiskSource(dir.path(), "mine")});
  auto skills = cat->Enabled(std::nullopt).Skills;
  ASSERT_FALSE(skills.empty());
  EXPECT_EQ(skills.front().Name, "browser");
  EXPECT_EQ(skills.back().Name, "zeta");
  EXPECT_EQ(cat->ReadMeta("docx")->Description, "our own docx");
  EXPECT_EQ(NewCatalog()->Enabled(std::nullopt).Skills.size(), 21u);
}

// listingOf is the system-prompt text the skills extension loaded from reg contributes.
std::string listingOf(const extloader::Registry& reg, const extloader::HostContext* host) {
  auto loaded = extloader::Load("skills:\n  - id: skillpack\n", &reg, host);
  if (!loaded) return "load: " + loaded.error().Text();
  auto exts = loaded->Factories.at(0)();
  if (!exts) return "factory: " + exts.error().Text();
  return exts->at(0).PromptContributors.at(0)();
}

TEST(PerchSkills, TheRegisteredExtensionListsTheGivenCatalogue) {
  extloader::Registry builtin;
  ASSERT_OK(skills::Register(&builtin, nullptr));
  const std::string all = listingOf(builtin, nullptr);
  EXPECT_NE(all.find("<location>assets/skills/docx/SKILL.md</location>"), std::string::npos) << all;

  // The catalogue handed over wins over one the host carries.
  testsupport::TempDir dir;
  skillpack::testing::WriteSkill(dir.path(), "zeta", "zeta", "added");
  extloader::Registry own;
  ASSERT_OK(skills::Register(&own, NewCatalog({skillpack::testing::DiskSource(dir.path())})));
  extloader::HostContext host{.Workdir = "/w", .ModelName = "m",
                              .Extra = {{"skill_catalog", skillpack::CatalogValue(NewCatalog())}}};
  EXPECT_NE(listingOf(own, &host).find("<name>zeta</name>"), std::string::npos);
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::skills
