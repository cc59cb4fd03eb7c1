#include "adk/extagent/skillpack/source.h"

#include <gtest/gtest.h>

#include "adk/extagent/skillpack/skillpack_testing.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::skillpack {
namespace {

using testing::DiskSource;
using testing::WriteSkill;

std::vector<std::string> listedNames(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& m : l.Skills) out.push_back(m.Name);
  return out;
}

TEST(SkillDefaultSource, ListsTheBuiltinSkillsSortedAndLabelled) {
  auto src = DefaultSource();
  Listing l = src->List();
  EXPECT_TRUE(l.Diagnostics.empty());
  EXPECT_EQ(listedNames(l),
            (std::vector<std::string>{"browser", "browser-tools", "browser-vista", "deep-research", "docx",
                                      "image-canvas", "paper-writer", "pdf", "pptx", "skill-creator",
                                      "speech-to-text", "stock-analysis", "velo-collab", "velo-cowrite", "velo-docs",
                                      "velocloud-papyra", "velocloud-skill", "video-maker", "visualizer-design",
                                      "web-builder", "xlsx"}));
  for (const auto& m : l.Skills) {
    EXPECT_EQ(m.Location, "assets/skills/" + m.Name + "/SKILL.md");
    EXPECT_EQ(m.DisableModelInvocation, m.Name == "speech-to-text") << m.Name;
    const bool builtin = m.Name == "skill-creator" || m.Name == "speech-to-text" || m.Name == "visualizer-design" ||
                         m.Name == "web-builder" || m.Name == "velo-cowrite";
    EXPECT_EQ(m.Source, builtin ? "builtin" : "official") << m.Name;
  }
  // The sandbox twins and the licence stay in the tree but are never offered.
  EXPECT_TRUE(internal::BuiltinTree().Find("assets/skills/pdf.sandbox/SKILL.md"));
  auto installed = DefaultSource()->Read(base::Context::Background(), "pdf");
  ASSERT_OK(installed);
  auto parsed = ParseMeta(*installed);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->Meta->Name, "pdf");
  EXPECT_NE(parsed->Meta->Description, "");
}

TEST(SkillDefaultSource, InstallToCopiesIncludedFoldersOnly) {
  testsupport::TempDir dir;
  auto got = DefaultSource()->InstallTo(dir.Join("out"));
  ASSERT_OK(got);
  EXPECT_EQ(*got, dir.Join("out"));
  EXPECT_TRUE(base::fs::Exists(dir.Join("out/docx/SKILL.md")));
  EXPECT_FALSE(base::fs::Exists(dir.Join("out/pdf.sandbox")));
  EXPECT_FALSE(base::fs::Exists(dir.Join("out/LICENSE.txt")));
  auto empty = DefaultSource()->InstallTo("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "install destination is empty");
}

TEST(SkillSourceNames, RefusedNamesAndPaths) {
  struct Case {
    std::string name, err;
  } names[] = {
      {"", "skill name is empty"},         {"..", "invalid skill name \"..\""}, {"a/b", "invalid skill name \"a/b\""},
      {".x", "invalid skill name \".x\""}, {"a\\b", "invalid skill name \"a\\\\b\""}, {"c:d", "invalid skill name \"c:d\""},
  };
  auto src = DefaultSource();
  for (const auto& c : names) {
    auto got = src->Read(base::Context::Background(), c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.err);
  }
  struct PathCase {
    std::string rel, err;
  } paths[] = {
      {"", "relative path is empty"},
      {".", "invalid relative path \".\""},
      {"a/../../x", "invalid relative path \"a/../../x\""},
      {"/etc/passwd", "invalid relative path \"/etc/passwd\""},
      {"c:x", "invalid relative path \"c:x\""},
      {"..\\x", "invalid relative path \"..\\\\x\""},
  };
  for (const auto& c : paths) {
    auto got = src->ReadFile(base::Context::Background(), "docx", c.rel);
    ASSERT_FALSE(got) << c.rel;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(SkillDiskSource, ListingWarningsFilesAndAssets) {
  testsupport::TempDir dir;
  WriteSkill(dir.path(), "beta", "beta");
  WriteSkill(dir.path(), "alpha", "alpha");
  WriteSkill(dir.path(), "nodesc", "nodesc", "''");
  ASSERT_OK(base::fs::MkdirAll(dir.Join("empty")));
  ASSERT_OK(base::fs::MkdirAll(dir.Join("alpha/scripts/deep")));
  ASSERT_OK(base::fs::WriteFile(dir.Join("alpha/scripts/deep/run.py"), "print(1)"));
  ASSERT_OK(base::fs::WriteFile(dir.Join("loose.txt"), "not a skill"));

  auto src = DiskSource(dir.path(), "official");
  Listing l = src->List();
  EXPECT_EQ(listedNames(l), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(l.Skills[0].Source, "official");
  EXPECT_EQ(l.Diagnostics, (std::vector<Diagnostic>{Warning("missing description", "nodesc/SKILL.md")}));

  const auto ctx = base::Context::Background();
  for (std::string rel : {"scripts/deep/run.py", "scripts\\deep\\run.py", "./scripts//deep/run.py"}) {
    auto got = src->ReadFile(ctx, "alpha", rel);
    ASSERT_OK(got);
    EXPECT_EQ(*got, "print(1)") << rel;
  }
  auto assets = src->Assets(ctx, "alpha");
  ASSERT_OK(assets);
  EXPECT_EQ(assets->size(), 2u);
  EXPECT_EQ(assets->at("scripts/deep/run.py"), "print(1)");
  EXPECT_TRUE(assets->contains("SKILL.md"));

  auto missingRoot = DiskSource(dir.Join("nowhere"))->List();
  EXPECT_TRUE(missingRoot.Skills.empty());
  ASSERT_EQ(missingRoot.Diagnostics.size(), 1u);
  EXPECT_TRUE(missingRoot.Diagnostics[0].Message.starts_with("read dir .: ")) << missingRoot.Diagnostics[0].Message;
  EXPECT_EQ(missingRoot.Diagnostics[0].Path, ".");
}

TEST(SkillDiskSource, SymlinksAreRefused) {
  testsupport::TempDir dir;
  WriteSkill(dir.path(), "alpha", "alpha");
  ASSERT_OK(base::fs::WriteFile(dir.Join("secret"), "host file"));
  ASSERT_OK(base::fs::Symlink(dir.Join("secret"), dir.Join("alpha/link")));
  auto src = DiskSource(dir.path());

  auto assets = src->Assets(base::Context::Background(), "alpha");
  ASSERT_FALSE(assets);
  EXPECT_EQ(assets.error().Text(), "skill assets cannot contain symlinks: alpha/link");

  auto copied = src->InstallTo(dir.Join("out"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text(), "install skill \"alpha\": skill assets cannot contain symlinks: alpha/link");
  EXPECT_FALSE(base::fs::Exists(dir.Join("out/alpha/link")));
}

TEST(SkillDiskSource, AssetsHonourACancelledContext) {
  testsupport::TempDir dir;
  WriteSkill(dir.path(), "alpha", "alpha");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto assets = DiskSource(dir.path())->Assets(ctx, "alpha");
  ASSERT_FALSE(assets);
  EXPECT_EQ(assets.error(), ctx.Err());
}

}  // namespace
}  // namespace adk::extagent::skillpack
