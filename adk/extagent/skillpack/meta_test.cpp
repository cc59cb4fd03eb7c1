#include "adk/extagent/skillpack/meta.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace adk::extagent::skillpack {
namespace {

TEST(SkillMetaParse, ReadsEveryKeyAndTheBody) {
  auto got = ParseMeta(
      "\n  ---\nname:  docx \ndisplay_name: Docs\ndescription: ' Writes documents. '\ncategory: office\n"
      "triggers: [a, b]\ndisable-model-invocation: true\nrequires: [python-state]\nrequires-skills: [pdf]\n"
      "metadata:\n  version: 1\n---\n\n\nBody line\n\n");
  ASSERT_OK(got);
  ASSERT_TRUE(got->Meta);
  EXPECT_EQ(*got->Meta, (SkillMeta{.Name = "docx",
                                   .DisplayName = "Docs",
                                   .Description = "Writes documents.",
                                   .Category = "office",
                                   .Triggers = {"a", "b"},
                                   .DisableModelInvocation = true,
                                   .Requires = {"python-state"},
                                   .RequiresSkills = {"pdf"}}));
  EXPECT_EQ(got->Body, "Body line");
}

TEST(SkillMetaParse, ByteOrderMarkAndCRLFParseAlike) {
  const std::string plain = "---\nname: a\ndescription: d\n---\nline one\nline two\n";
  const std::string dressed = "\xEF\xBB\xBF---\r\nname: a\r\ndescription: d\r\n---\r\nline one\r\nline two\r\n";
  auto a = ParseMeta(plain);
  auto b = ParseMeta(dressed);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->Meta, b->Meta);
  EXPECT_EQ(a->Body, b->Body);
  EXPECT_EQ(b->Body, "line one\nline two");
}

TEST(SkillMetaParse, Malformed) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"---", "missing closing frontmatter delimiter"},
      {"---\nname: a\ndescription: d\n", "missing closing frontmatter delimiter"},
      // The line feed after the opening dashes is taken, so an empty block is never closed.
      {"---\n---\nbody", "missing closing frontmatter delimiter"},
  };
  for (const auto& c : cases) {
    auto got = ParseMeta(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.err) << c.text;
  }
  auto wrongShape = ParseMeta("---\nname: a\ntriggers: one\n---\n");
  ASSERT_FALSE(wrongShape);
  EXPECT_TRUE(wrongShape.error().Text().starts_with("parse frontmatter: ")) << wrongShape.error().Text();
}

TEST(SkillMetaParse, ClosingLineRestBeginsTheBodyAndNoFrontMatterKeepsTheText) {
  auto got = ParseMeta("---\nname: a\n----tail\nrest");
  ASSERT_OK(got);
  EXPECT_EQ(got->Meta->Name, "a");
  EXPECT_EQ(got->Body, "-tail\nrest");

  auto none = ParseMeta("# Title\r\nno front matter\n");
  ASSERT_OK(none);
  EXPECT_FALSE(none->Meta);
  EXPECT_EQ(none->Body, "# Title\nno front matter\n");
}

TEST(SkillMetaValidateName, ProblemsInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> problems;
  } cases[] = {
      {"docx", {}},
      {"", {"name is empty"}},
      {std::string(64, 'a'), {}},
      {std::string(65, 'a'), {"name exceeds 64 characters (65)"}},
      {"-Ab--c-",
       {"name contains invalid characters (must be lowercase a-z, 0-9, hyphens only)",
        "name must not start or end with a hyphen", "name must not contain consecutive hyphens"}},
      {"a_b", {"name contains invalid characters (must be lowercase a-z, 0-9, hyphens only)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateName(c.name), c.problems) << c.name;
}

TEST(SkillMetaFromRaw, ListedSkillHasNameAndDescriptionElseOneWarning) {
  auto ok = internal::metaFromRaw("---\nname: a\ndescription: d\n---\n", "root/a/SKILL.md");
  ASSERT_TRUE(ok.Meta);
  EXPECT_FALSE(ok.Warn);
  EXPECT_EQ(ok.Meta->Location, "root/a/SKILL.md");

  struct Case {
    std::string text, warning;
  } cases[] = {
      {"no front matter", "missing frontmatter name"},
      {"---\ndescription: d\n---\n", "missing frontmatter name"},
      {"---\nname: a\ndescription: '   '\n---\n", "missing description"},
      {"---\nname: a\n", "missing closing frontmatter delimiter"},
  };
  for (const auto& c : cases) {
    auto got = internal::metaFromRaw(c.text, "p/SKILL.md");
    EXPECT_FALSE(got.Meta) << c.text;
    ASSERT_TRUE(got.Warn) << c.text;
    EXPECT_EQ(*got.Warn, (Diagnostic{.Type = "warning", .Message = c.warning, .Path = "p/SKILL.md"}));
  }
}

}  // namespace
}  // namespace adk::extagent::skillpack
