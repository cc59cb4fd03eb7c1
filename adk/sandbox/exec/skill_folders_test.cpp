#include "adk/sandbox/exec/skill_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "adk/sandbox/exec/skill_testing.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::exec {
namespace {

using testing::LinkTarget;
using testing::LogLines;
using testing::WriteSkill;

TEST(SkillDirName, AcceptsOnlyOnePlainPathComponent) {
  for (std::string_view ok : {"pdf", "my-skill", ".hidden", "a.b", "技能"}) EXPECT_OK(internal::validateSkillDirName(ok)) << ok;
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a..b", "x/", "/x", "../x"}) {
    auto err = internal::validateSkillDirName(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text(), "invalid skill name: " + std::string(bad));
  }
}

TEST(SkillVariant, SplitsAKnownSuffixAfterTheLastDot) {
  struct Case {
    std::string_view name, base, suffix;
  };
  for (const Case& c : std::vector<Case>{{"pdf.sandbox", "pdf", "sandbox"},
                                         {"my.tool.sandbox", "my.tool", "sandbox"},
                                         {"pdf.local", "pdf", "local"},
                                         {".sandbox", ".sandbox", ""},
                                         {"pdf.beta", "pdf.beta", ""},
                                         {"pdf.Sandbox", "pdf.Sandbox", ""},
                                         {"pdf", "pdf", ""}}) {
    auto [base, suffix] = internal::splitSkillVariant(c.name);
    EXPECT_EQ(base, c.base) << c.name;
    EXPECT_EQ(suffix, c.suffix) << c.name;
  }
}

TEST(DiscoverSkills, PicksTheVariantAndSkipsLinksAndBrokenSkills) {
  testsupport::TempDir tmp;
  const std::string src = tmp.Join("src");
  WriteSkill(src + "/pdf", "pdf");
  WriteSkill(src + "/pdf.sandbox", "pdf");
  WriteSkill(src + "/pdf.local", "pdf");
  WriteSkill(src + "/only.sandbox", "only");
  WriteSkill(tmp.Join("elsewhere/docx"), "docx");
  ASSERT_OK(base::fs::Symlink(tmp.Join("elsewhere/docx"), src + "/docx"));
  ASSERT_OK(base::fs::MkdirAll(src + "/broken", 0755));
  ASSERT_OK(base::fs::WriteFile(src + "/broken/SKILL.md", "no front matter"));
  ASSERT_OK(base::fs::WriteFile(src + "/file.md", "---\ndescription: d\n---\n"));
  ASSERT_OK(base::fs::MkdirAll(src + "/empty", 0755));

  LogLines log;
  EXPECT_EQ(internal::discoverSkills(src, "sandbox", log.Log()),
            (std::map<std::string, std::string>{{"only", src + "/only.sandbox"}, {"pdf", src + "/pdf.sandbox"}}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[manage_skills] 跳过无法解析的 skill " + src +
                                                  "/broken: SKILL.md 缺少由 --- 界定的 YAML frontmatter"});
  EXPECT_EQ(internal::discoverSkills(src, "", nullptr), (std::map<std::string, std::string>{{"pdf", src + "/pdf"}}));
  EXPECT_EQ(internal::discoverSkills(src, "local", nullptr),
            (std::map<std::string, std::string>{{"pdf", src + "/pdf.local"}}));
  EXPECT_TRUE(internal::discoverSkills(tmp.Join("missing"), "", nullptr).empty());
  EXPECT_TRUE(internal::discoverSkills("", "", nullptr).empty());
}

class SkillLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSkill(source, "pdf");
    WriteSkill(other, "other");
  }
  base::Error link(const std::string& entry) {
    return internal::replaceSkillLinkWithResult(source, entry, [this](std::string_view o) { outcomes.emplace_back(o); });
  }
  testsupport::TempDir tmp;
  const std::string source = tmp.Join("src/pdf");
  const std::string other = tmp.Join("src/other");
  const std::string entry = tmp.Join("target/sub/pdf");
  std::vector<std::string> outcomes;
};

TEST_F(SkillLinkTest, LinksToTheAbsoluteSourceAndKeepsAnEntryThatAlreadyDoes) {
  ASSERT_OK(link(entry));
  EXPECT_EQ(LinkTarget(entry), source);
  ASSERT_OK(base::fs::Remove(entry));
  // A relative link to the same folder is right as it is: nothing is touched.
  ASSERT_OK(base::fs::Symlink("../../src/pdf", entry));
  ASSERT_OK(link(entry));
  EXPECT_EQ(LinkTarget(entry), "../../src/pdf");
  EXPECT_EQ(outcomes, (std::vector<std::string>{"symlink", "symlink"}));
}

TEST_F(SkillLinkTest, ReplacesALinkElsewhereADanglingOneAndARealFolder) {
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("target/sub"), 0755));
  ASSERT_OK(base::fs::Symlink(other, entry));
  ASSERT_OK(link(entry));
  EXPECT_EQ(LinkTarget(entry), source);
  EXPECT_TRUE(base::fs::Exists(other + "/SKILL.md")) << "only the link goes, never what it names";

  ASSERT_OK(base::fs::Remove(entry));
  ASSERT_OK(base::fs::Symlink(tmp.Join("gone"), entry));
  ASSERT_OK(link(entry));
  EXPECT_EQ(LinkTarget(entry), source);

  ASSERT_OK(base::fs::Remove(entry));
  WriteSkill(entry, "copy");
  ASSERT_OK(base::fs::WriteFile(entry + "/extra.txt", "x"));
  ASSERT_OK(link(entry));
  EXPECT_EQ(LinkTarget(entry), source);
}

TEST_F(SkillLinkTest, FallsBackToACopyAndNamesBothFailuresWhenThatFailsToo) {
  auto refuse = [](std::string text) {
    return [text](const std::string&, const std::string&) { return base::New(text); };
  };
  auto observe = [this](std::string_view o) { outcomes.emplace_back(o); };
  ASSERT_OK(internal::replaceSkillLinkWithOpsObserved(source, entry, refuse("no links"), internal::createSkillJunction,
                                                       internal::copyDir, observe));
  EXPECT_EQ(LinkTarget(entry), "");
  EXPECT_EQ(base::fs::ReadFile(entry + "/SKILL.md").value_or(""), base::fs::ReadFile(source + "/SKILL.md").value());

  auto err = internal::replaceSkillLinkWithOpsObserved(source, entry, refuse("no links"), refuse("no junctions"),
                                                        refuse("no copies"), observe);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "symlink/junction/copyDir all failed: symlink(no links), copyDir(no copies)");
  EXPECT_FALSE(base::fs::Lstat(entry)) << "the old entry was removed before the attempts";
  EXPECT_EQ(outcomes, (std::vector<std::string>{"copy", "failed"}));
}

TEST(SkillCopyDir, CopiesFilesWithTheirModesAndRefusesLinks) {
  testsupport::TempDir tmp;
  WriteSkill(tmp.Join("s"), "s");
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("s/scripts"), 0755));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("s/scripts/run.sh"), "echo hi", 0750));
  // A set-id program keeps its permission bits alone: the copy is the server's.
  ASSERT_OK(base::fs::WriteFile(tmp.Join("s/scripts/tool"), "#!/bin/sh\n", 0755));
  ASSERT_EQ(::chmod(tmp.Join("s/scripts/tool").c_str(), 06755), 0);
  ASSERT_OK(internal::copyDir(tmp.Join("s"), tmp.Join("d")));
  EXPECT_EQ(base::fs::ReadFile(tmp.Join("d/scripts/run.sh")).value_or(""), "echo hi");
  EXPECT_EQ(base::fs::Stat(tmp.Join("d/scripts/run.sh"))->mode & 07777, 0750u);
  EXPECT_EQ(base::fs::Stat(tmp.Join("d/scripts/tool"))->mode & 07777, 0755u);

  // A link inside a skill would copy any file of the host into the user's skills.
  ASSERT_OK(base::fs::WriteFile(tmp.Join("secret"), "key"));
  ASSERT_OK(base::fs::Symlink(tmp.Join("secret"), tmp.Join("s/scripts/zz-key")));
  auto err = internal::copyDir(tmp.Join("s"), tmp.Join("d2"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "skill folder cannot contain symlinks: " + tmp.Join("s/scripts/zz-key"));
  EXPECT_FALSE(base::fs::Exists(tmp.Join("d2/scripts/zz-key")));
}

// The walk opens each entry inside the folder it opened, as what the entry is then: a folder swapped
// for a link to another folder after the listing is not followed. The install refuses the folder;
// the inspection's packing leaves the link out. Neither sees what lies behind the link.
TEST(SkillFolderWalk, AFolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  for (bool leaveOut : {false, true}) {
    SCOPED_TRACE(leaveOut ? "leave out" : "refuse");
    testsupport::TempDir tmp;
    WriteSkill(tmp.Join("s"), "s");
    ASSERT_OK(base::fs::MkdirAll(tmp.Join("s/lib"), 0755));
    ASSERT_OK(base::fs::WriteFile(tmp.Join("s/lib/ok.py"), "ok"));
    ASSERT_OK(base::fs::MkdirAll(tmp.Join("outside"), 0755));
    ASSERT_OK(base::fs::WriteFile(tmp.Join("outside/key"), "KEY"));
    auto root = internal::openSkillRoot(tmp.Join("s"), nullptr);
    ASSERT_OK(root);
    std::vector<std::string> seen;
    auto err = internal::walkSkillFolder(
        root->get(), tmp.Join("s"), {.LeaveOutOthers = leaveOut}, [&](const std::string& rel, internal::SkillEntry&) {
          seen.push_back(rel);
          // "lib" was listed as a folder; it is a link by the time it is opened.
          if (rel == "SKILL.md") {
            EXPECT_OK(base::fs::Rename(tmp.Join("s/lib"), tmp.Join("lib.old")));
            EXPECT_OK(base::fs::Symlink(tmp.Join("outside"), tmp.Join("s/lib")));
          }
          return base::Error{};
        });
    EXPECT_EQ(seen, std::vector<std::string>{"SKILL.md"});
    if (leaveOut) {
      EXPECT_OK(err);
    } else {
      EXPECT_EQ(err.Text(), "skill folder cannot contain symlinks: " + tmp.Join("s/lib"));
    }
  }
}

TEST(SkillPaths, CompareAfterResolvingLinks) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("real/root/inner"), 0755));
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("real/rootc"), 0755));
  ASSERT_OK(base::fs::Symlink(tmp.Join("real/root"), tmp.Join("linked")));
  EXPECT_TRUE(internal::isWithin(tmp.Join("real/root/inner"), tmp.Join("linked")));
  EXPECT_TRUE(internal::isWithin(tmp.Join("linked/inner"), tmp.Join("real/root")));
  EXPECT_TRUE(internal::isWithin(tmp.Join("real/root"), tmp.Join("linked")));
  EXPECT_FALSE(internal::isWithin(tmp.Join("real/rootc"), tmp.Join("real/root")));
  EXPECT_FALSE(internal::isWithin(tmp.Join("real/root"), ""));
  EXPECT_FALSE(internal::isWithin(tmp.Join("missing"), tmp.Join("real")));

  EXPECT_TRUE(internal::resolvedSkillPathsEqual(tmp.Join("linked"), tmp.Join("real/./root")));
  EXPECT_FALSE(internal::resolvedSkillPathsEqual(tmp.Join("missing"), tmp.Join("missing")));

  EXPECT_TRUE(internal::shouldMoveSkillInstallSource(tmp.Join("real/root/inner"), tmp.Join("linked")));
  EXPECT_FALSE(internal::shouldMoveSkillInstallSource(tmp.Join("real/root"), tmp.Join("linked")));
  EXPECT_FALSE(internal::shouldMoveSkillInstallSource(tmp.Join("real/rootc"), tmp.Join("real/root")));
  EXPECT_FALSE(internal::shouldMoveSkillInstallSource(tmp.Join("real/root/inner"), " "));
}

}  // namespace
}  // namespace adk::sandbox::exec
