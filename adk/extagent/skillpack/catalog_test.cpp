#include "adk/extagent/skillpack/catalog.h"

#include <gtest/gtest.h>

#include "adk/extagent/skillpack/skillpack_testing.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::skillpack {
namespace {

using testing::DiskSource;
using testing::WriteSkill;

// catalogFixture stacks two sources on disk: both offer docx, the second also offers extra.
struct catalogFixture {
  testsupport::TempDir dir;
  std::shared_ptr<Catalog> cat;
  catalogFixture() {
    WriteSkill(dir.Join("first"), "alpha", "alpha");
    WriteSkill(dir.Join("first"), "docx", "docx", "first docx");
    WriteSkill(dir.Join("second"), "docx", "docx", "second docx", "Second body {{who}}.\nline 2\nline 3");
    WriteSkill(dir.Join("second"), "Bad--Name", "Bad--Name");
    (void)base::fs::WriteFile(dir.Join("second/docx/notes.md"), "n1\nn2\nn3\n");
    cat = std::make_shared<Catalog>(std::vector<std::shared_ptr<const SkillSource>>{
        DiskSource(dir.Join("first"), "builtin"), DiskSource(dir.Join("second"), "official")});
  }
};

TEST(SkillCatalog, LaterSourceWinsAtTheFirstPlace) {
  catalogFixture f;
  Listing l = f.cat->Enabled(std::nullopt);
  ASSERT_EQ(l.Skills.size(), 3u);
  EXPECT_EQ(l.Skills[0].Name, "alpha");
  EXPECT_EQ(l.Skills[1].Name, "docx");
  EXPECT_EQ(l.Skills[1].Description, "second docx");
  EXPECT_EQ(l.Skills[1].Source, "official");
  EXPECT_EQ(l.Skills[2].Name, "Bad--Name");
  EXPECT_EQ(l.Diagnostics,
            (std::vector<Diagnostic>{
                Warning("Bad--Name: name contains invalid characters (must be lowercase a-z, 0-9, hyphens only)",
                        "Bad--Name/SKILL.md"),
                Warning("Bad--Name: name must not contain consecutive hyphens", "Bad--Name/SKILL.md")}));

  auto read = f.cat->Read(base::Context::Background(), "docx");
  ASSERT_OK(read);
  EXPECT_NE(read->find("second docx"), std::string::npos);
  auto missing = f.cat->Read(base::Context::Background(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "skill \"nope\" not found");
}

TEST(SkillCatalog, EnabledWithNames) {
  catalogFixture f;
  Listing none = f.cat->Enabled(std::vector<std::string>{});
  EXPECT_TRUE(none.Skills.empty());
  Listing some = f.cat->Enabled(std::vector<std::string>{" docx", "alpha", "ghost"});
  ASSERT_EQ(some.Skills.size(), 2u);
  EXPECT_EQ(some.Skills[0].Name, "alpha");
  EXPECT_EQ(some.Diagnostics.back(), Warning("enabled skill \"ghost\" not found in any source"));
}

TEST(SkillCatalog, InvokeRendersBodyOrAFileCut) {
  catalogFixture f;
  const auto ctx = base::Context::Background();
  auto body = f.cat->Invoke(ctx, "docx", {{"who", "you"}, {"mode", "fast"}}, "");
  ASSERT_OK(body);
  EXPECT_EQ(*body,
            "<skill name=\"docx\" location=\"docx\">\nReferences are relative to docx.\n\n"
            "Second body you.\nline 2\nline 3\n</skill>\n\n<skill_arguments>\nmode: fast\n</skill_arguments>");

  auto cut = f.cat->InvokeFile(ctx, {.Name = "docx", .File = "notes.md", .Start = 2, .End = 99});
  ASSERT_OK(cut);
  EXPECT_EQ(*cut, "<skill name=\"docx\" location=\"docx\">\nReferences are relative to docx.\n\nn2\nn3\n</skill>");

  auto past = f.cat->InvokeFile(ctx, {.Name = "docx", .Start = 9});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "start_line exceeds file length");
}

TEST(SkillCatalog, InstalledRootMovesLocationsAndEnvironment) {
  catalogFixture f;
  EXPECT_EQ(f.cat->Environment(""), StringMap{});
  f.cat->setInstalledRoot("/inst");
  EXPECT_EQ(f.cat->Enabled(std::vector<std::string>{"docx"}).Skills[0].Location, "/inst/docx/SKILL.md");
  EXPECT_EQ(f.cat->Environment(""), (StringMap{{"SKILL_PATH", "/inst"}, {"SKILL_PATH_BASH", "/inst"}}));
  EXPECT_EQ(f.cat->Environment("/w").at("WORKSPACE_DIR"), "/w");
  auto inv = f.cat->InvokeFile(base::Context::Background(), {.Name = "docx", .Start = 3, .End = 3});
  ASSERT_OK(inv);
  EXPECT_TRUE(inv->starts_with("<skill name=\"docx\" location=\"/inst/docx\">")) << *inv;
}

TEST(SkillCatalog, DefaultCatalogPromptLeavesOutHiddenSkills) {
  auto cat = DefaultCatalog();
  const std::string prompt = cat->RebuildPrompt(std::nullopt);
  EXPECT_NE(prompt.find("<name>docx</name>"), std::string::npos);
  EXPECT_EQ(prompt.find("speech-to-text"), std::string::npos);
  for (const auto& m : cat->Enabled(std::nullopt).Skills) {
    auto raw = cat->Read(base::Context::Background(), m.Name);
    ASSERT_OK(raw);
    EXPECT_EQ(ParseMeta(*raw)->Meta->Name, m.Name);
  }
}

}  // namespace
}  // namespace adk::extagent::skillpack
