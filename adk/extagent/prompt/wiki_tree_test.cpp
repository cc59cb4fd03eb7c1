// The wiki memory's directory tree and its front-matter functions.
#include "adk/extagent/prompt/wiki_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace adk::extagent::prompt {
namespace {

using ::testing::HasSubstr;

common::PageMeta wikiPage(std::string path, std::string summary = "") {
  common::PageMeta p;
  p.Path = std::move(path);
  p.Summary = std::move(summary);
  return p;
}

const std::string kEmptyWikiFolders =
    "├── wiki/\n"
    "│   ├── entities/  — 人物、组织、产品、工具\n"
    "│   ├── projects/  — 项目进展、技术方案、关键决策\n"
    "│   ├── concepts/  — 术语、规范、方法论、流程\n"
    "│   ├── lessons/  — 踩坑经验、被纠正后的正确做法\n"
    "│   └── profile/  — 用户个人信息（身份背景、偏好、习惯等）\n";

TEST(WikiTree, EmptyMemoryShowsTheFoldersAndTheDefaultLimit) {
  EXPECT_EQ(
      BuildWikiDirTreeWithCoreMemoryLimit({}, 0),
      "├── core/  — 核心记忆（单文件，每轮全文注入，≤6000字）  (每轮注入)  [未创建]\n" + kEmptyWikiFolders);
  EXPECT_THAT(BuildWikiDirTreeWithCoreMemoryLimit({}, 1200), HasSubstr("≤1200字"));
}

TEST(WikiTree, PagesAreListedUnderTheirCategories) {
  std::vector<common::PageMeta> pages = {
      wikiPage("core/核心记忆", "旧摘要"),
      wikiPage("wiki/projects/b计划", "第二"),
      wikiPage("wiki/projects/a计划"),
      wikiPage("wiki/entities/公司/"),
      wikiPage("wiki/profile/偏好", "喜欢简洁"),
      wikiPage("toplevel"),
      wikiPage("rollout/2025-01-01"),
      wikiPage("core/核心记忆", "新摘要"),
  };
  std::vector<DirTreeCategory> extra = {{"wiki/", "all", "全部知识"},
                                        {"log/", "log", "萃取运行日志（去重指纹等）"}};
  EXPECT_EQ(BuildWikiDirTreeWithCoreMemoryLimit(pages, 0, extra),
            "├── core/  — 核心记忆（单文件，每轮全文注入，≤6000字）  (每轮注入)  [已创建]\n"
            "│   └── 核心记忆  — 新摘要\n"
            "├── wiki/\n"
            "│   ├── entities/  — 人物、组织、产品、工具  [1 pages]\n"
            "│   │   └── 公司\n"
            "│   ├── projects/  — 项目进展、技术方案、关键决策  [2 pages]\n"
            "│   │   ├── a计划\n"
            "│   │   └── b计划  — 第二\n"
            "│   ├── concepts/  — 术语、规范、方法论、流程\n"
            "│   ├── lessons/  — 踩坑经验、被纠正后的正确做法\n"
            "│   └── profile/  — 用户个人信息（身份背景、偏好、习惯等）  [1 pages]\n"
            "│       └── 偏好  — 喜欢简洁\n"
            "├── all/  — 全部知识  [4 pages]\n"
            "│   ├── a计划\n"
            "│   ├── b计划  — 第二\n"
            "│   ├── 偏好  — 喜欢简洁\n"
            "│   └── 公司\n"
            "└── log/  — 萃取运行日志（去重指纹等）\n");
}

TEST(WikiTree, CorePageTests) {
  std::vector<common::PageMeta> with = {wikiPage("wiki/a"), wikiPage("core/核心记忆")};
  std::vector<common::PageMeta> without = {wikiPage("core/核心记忆/"), wikiPage("core/其他")};
  EXPECT_TRUE(HasInjectableCoreMemory(with));
  EXPECT_EQ(FilterProfilePaths(with), std::vector<std::string>{"core/核心记忆"});
  EXPECT_FALSE(HasInjectableCoreMemory(without));
  EXPECT_TRUE(FilterProfilePaths(without).empty());
}

TEST(WikiTree, DisplayName) {
  EXPECT_EQ(internal::wikiPageDisplayName("wiki/entities/公司/"), "公司");
  EXPECT_EQ(internal::wikiPageDisplayName("wiki/entities/公司//"), "公司");
  EXPECT_EQ(internal::wikiPageDisplayName("plain"), "plain");
}

TEST(WikiFrontmatter, BodyStartsAfterTheClosingLine) {
  struct {
    const char* page;
    const char* body;
  } cases[] = {
      {"---\ntitle: a\n---\n\n\nbody\n", "body\n"},
      {"---\r\ntitle: a\r\n---\r\nbody\r\nmore", "body\nmore"},
      {"---\ntitle: a\n---", ""},
      {"---\ntitle: a\n---trailing\nbody", "body"},
      {"---\ntitle: a\n---trailing", "trailing"},
      {"---\n---\nbody", "---\n---\nbody"},  // no line between the two: no front matter
      {"---\n", "---\n"},
      {"---", "---"},
      {"no front matter\r\n", "no front matter\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripWikiFrontmatter(c.page), c.body) << c.page;
  EXPECT_EQ(internal::extractWikiFrontmatterYAML("---\ntitle: a\nsummary: b\n---\nx"),
            "title: a\nsummary: b");
}

TEST(WikiFrontmatter, HasSources) {
  EXPECT_TRUE(WikiHasSources("---\ntitle: a\nsources:\n  - raw/x#one\n---\nbody"));
  EXPECT_TRUE(WikiHasSources("---\nsources: [raw/x]\n---"));
  EXPECT_FALSE(WikiHasSources("---\ntitle: a\nsources: []\n---\nbody"));
  EXPECT_FALSE(WikiHasSources("---\ntitle: a\n---\nbody"));
  EXPECT_FALSE(WikiHasSources("---\nsources: [unclosed\n---\nbody"));
  EXPECT_FALSE(WikiHasSources("---\n- raw/x\n---\nbody"));
  EXPECT_FALSE(WikiHasSources("---\nsources: raw/x\n---\nbody"));
  EXPECT_FALSE(WikiHasSources("sources: [raw/x]"));
}

TEST(WikiFrontmatter, AnchorsAreStrippedAndDuplicatesDropped) {
  EXPECT_EQ(internal::stripSourceAnchors({"raw/a#one", "raw/a#two", "raw/b", "raw/c#x#y", "raw/b#z"}),
            (std::vector<std::string>{"raw/a", "raw/b", "raw/c#x"}));

  EXPECT_EQ(StripWikiSourceAnchors(
                "---\ntitle: 方案\nsources:\n  - raw/会议#第一次\n  - raw/会议#第二次\n  - raw/邮件\n"
                "related: [wiki/x]\n---\n\n正文\n"),
            "---\ntitle: 方案\nsources:\n  - raw/会议\n  - raw/邮件\nrelated: [wiki/x]\n---\n\n正文\n");
  EXPECT_EQ(StripWikiSourceAnchors("---\nsources: [raw/a#1, raw/b#2]\ntitle: t\n---"),
            "---\nsources: [raw/a, raw/b]\ntitle: t\n---\n");

  // Nothing to change, or nothing readable: the page comes back byte for byte.
  for (const char* page :
       {"---\r\ntitle: a\r\nsources: [raw/a, raw/b]\r\n---\r\nbody\r\n", "---\ntitle: a\n---\nbody",
        "plain\r\npage", "---\n- raw/a#1\n---\nbody", "---\nsources: [raw/a#1\n---\nbody"})
    EXPECT_EQ(StripWikiSourceAnchors(page), page) << page;
}

TEST(WikiFrontmatter, ReplaceSequenceField) {
  auto replaced =
      internal::replaceYAMLSequenceField("title: a\nsources: [x#1]\nrelated:\n  - w", "sources", {"x"});
  ASSERT_OK(replaced);
  EXPECT_EQ(*replaced, "title: a\nsources: [x]\nrelated:\n  - w");

  auto added = internal::replaceYAMLSequenceField("title: a", "sources", {"x", "y"});
  ASSERT_OK(added);
  EXPECT_EQ(*added, "title: a\nsources: [x, y]");

  auto list = internal::replaceYAMLSequenceField("- a\n- b", "sources", {"x"});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "front matter: expected mapping");

  EXPECT_FALSE(internal::replaceYAMLSequenceField("a: [unclosed", "sources", {"x"}).has_value());
}

}  // namespace
}  // namespace adk::extagent::prompt
