#include "adk/sandbox/exec/skill_meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::exec {
namespace {

using internal::parseSkillFrontmatter;
using internal::repairSkillFrontmatter;

std::string repeatText(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SkillFrontmatter, WithoutADelimitedBlockTheFileHasNone) {
  for (std::string content : {"---\n---\nname: a\ndescription: b\n", "\n---\nname: a\ndescription: b\n---\n",
                              "---\nname: a\ndescription: b\n", "name: a\n", ""}) {
    auto got = parseSkillFrontmatter(content, "dir");
    ASSERT_FALSE(got) << content;
    EXPECT_EQ(got.error().Text(), "SKILL.md 缺少由 --- 界定的 YAML frontmatter") << content;
  }
}

TEST(SkillFrontmatter, ReadsNameDescriptionAndVersion) {
  struct Case {
    std::string content;
    SkillMetadata want;
  };
  const std::vector<Case> cases = {
      {"---\r\nname: a\r\ndescription: b\r\n---\r\nbody\r\n", {{"name", "a"}, {"description", "b"}}},
      {" --- \nname: a\ndescription: b\nversion: 1.0\nextra: [1, 2]\n  ---  \n", {{"name", "a"}, {"description", "b"}, {"version", "1.0"}}},
      // No name: the folder's; an empty version is left out; white space runs become one blank.
      {"---\ndescription: |\n  line one\n\n  line   two\nversion:\n---\n", {{"name", "my dir"}, {"description", "line one line two"}}},
      {"---\nname: null\ndescription: >\n  folded\n  text\n---\n", {{"name", "my dir"}, {"description", "folded text"}}},
      {"---\nname: \"q: d\"\ndescription: \"ok: fine\"\n---\n", {{"name", "q: d"}, {"description", "ok: fine"}}},
      // The colon breaks YAML; the repaired block is used.
      {"---\nname: a\ndescription: Use when: the user asks\n---\n", {{"name", "a"}, {"description", "Use when: the user asks"}}},
      {"---\ntags: [a, b\ndescription: ok\n---\n", {{"name", "my dir"}, {"description", "ok"}}},
      {"---\nname: " + repeatText("名", 64) + "\ndescription: d\n---\n", {{"name", repeatText("名", 64)}, {"description", "d"}}},
  };
  for (const auto& c : cases) {
    auto got = parseSkillFrontmatter(c.content, "my   dir");
    ASSERT_OK(got) << c.content;
    EXPECT_EQ(*got, c.want) << c.content;
  }
}

TEST(SkillFrontmatter, RefusesWhatNoRepairCures) {
  struct Case {
    std::string content, prefix;
  };
  const std::vector<Case> cases = {
      {"---\nname: " + std::string(65, 'x') + "\ndescription: d\n---\n", "SKILL.md name 过长（65 字符），最大 64 字符"},
      {"---\nname: a\n---\n", "SKILL.md 缺少 description 字段或为空"},
      {"---\nname: a\ndescription: \"  \"\n---\n", "SKILL.md 缺少 description 字段或为空"},
      // A quoted value is never rewritten: its decoding error stands.
      {"---\nname: a\ndescription: \"Use when: open\n---\n", "解析 SKILL.md frontmatter 失败: yaml-cpp: "},
      {"---\nname: a\nname: b\ndescription: d\n---\n", "解析 SKILL.md frontmatter 失败: yaml: line 2: mapping key \"name\" already defined"},
      {"---\nname: [a]\ndescription: d\n---\n", "解析 SKILL.md frontmatter 失败: yaml: line 1: cannot decode a sequence into \"name\""},
      {"---\n- a\n- b\n---\n", "解析 SKILL.md frontmatter 失败: yaml: line 1: cannot decode a sequence into the front matter"},
      {"---\n\tname: a\ndescription: d\n---\n", "解析 SKILL.md frontmatter 失败: yaml-cpp: "},
  };
  for (const auto& c : cases) {
    auto got = parseSkillFrontmatter(c.content, "dir");
    ASSERT_FALSE(got) << c.content;
    EXPECT_TRUE(got.error().Text().starts_with(c.prefix)) << got.error().Text();
  }
}

TEST(SkillFrontmatter, TheReportedErrorIsTheBlockAsWritten) {
  // The repair quotes the second line, but the tab still breaks the block: the first error stands.
  const std::string block = "\tbad: x\nother: a: b";
  auto repaired = repairSkillFrontmatter(block);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, "\tbad: x\nother: 'a: b'");
  auto first = internal::decodeSkillFrontmatter(block);
  ASSERT_FALSE(first);
  auto got = parseSkillFrontmatter("---\n" + block + "\n---\n", "d");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "解析 SKILL.md frontmatter 失败: " + first.error().Text());
}

TEST(SkillFrontmatterRepair, QuotesOnlyPlainValuesThatBreak) {
  struct Case {
    std::string block;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"description: it's a: test   # note", "description: 'it''s a: test'   # note"},
      {"  key:\tUse when: x", "  key:\t'Use when: x'"},
      {"tags: [a, b\ndescription: ok", "tags: '[a, b'\ndescription: ok"},
      {"at: @handle: x", "at: '@handle: x'"},
      // Left alone: no blank after the colon, a colon at the end of the value, a value that
      // decodes alone, a quoted value, a comment after the key, C# (no comment), a URL.
      {"url: http://x.y/z", std::nullopt},
      {"a: ends with:", std::nullopt},
      {"list: [a, b]", std::nullopt},
      {"q: \"Use when: x\"", std::nullopt},
      {"k: # Use when: x", std::nullopt},
      {"lang: C# and C++", std::nullopt},
      {": value: x", std::nullopt},
      {"plain text: no", std::nullopt},
      // Inside a block scalar lines are kept; the block ends at a line indented no deeper.
      {"description: |\n  Use when: the user asks\n\n  more: x\nnext: a: b", "description: |\n  Use when: the user asks\n\n  more: x\nnext: 'a: b'"},
      {"  nested: >\n    a: b\n  sib: c: d", "  nested: >\n    a: b\n  sib: 'c: d'"},
  };
  for (const auto& c : cases) EXPECT_EQ(repairSkillFrontmatter(c.block), c.want) << c.block;
}

TEST(LoadSkillMeta, ReadsTheFolderAndNamesItsFailures) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("pdf"), 0755));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("pdf/SKILL.md"), "---\ndescription: d\nversion:\n---\n"));
  auto meta = LoadSkillMeta(tmp.Join("pdf"));
  ASSERT_OK(meta);
  EXPECT_EQ(meta->Name, "pdf");
  EXPECT_EQ(meta->Description, "d");
  EXPECT_EQ(meta->Version, "");
  EXPECT_EQ(meta->Path, tmp.Join("pdf"));
  EXPECT_EQ(base::record::Marshal(*meta).value(), R"({"name":"pdf","description":"d","version":"","path":")" + tmp.Join("pdf") + "\"}");

  auto missing = LoadSkillMeta(tmp.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("read SKILL.md: ")) << missing.error().Text();
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("pdf/SKILL.md"), "---\nname: x\n---\n"));
  EXPECT_EQ(LoadSkillMeta(tmp.Join("pdf")).error().Text(), "SKILL.md 缺少 description 字段或为空");
}

}  // namespace
}  // namespace adk::sandbox::exec
