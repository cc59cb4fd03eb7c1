#include "quillo/core/sessions/builtin_skills.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::sessions {
namespace {

class BuiltinSkillsTest : public ::testing::Test {
 protected:
  void skill(const std::string& root, const std::string& folder, const std::string& manifest) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Join({root, folder})));
    ASSERT_OK(base::fs::WriteFile(base::fs::Join({root, folder, "SKILL.md"}), manifest));
  }
  std::vector<std::string> names(const SessionRunConfig& cfg) {
    std::vector<std::string> out;
    for (const auto& s : cfg.Skills.List) out.push_back(s.Name + "|" + s.Source);
    return out;
  }
  testsupport::TempDir tmp;
  std::string builtin = tmp.Join("builtin"), user = tmp.Join("user"), target = tmp.Join("target");
};

TEST_F(BuiltinSkillsTest, ManifestsThatAreReadAndLeftOut) {
  skill(builtin, "a-bom", "\xEF\xBB\xBF---\r\nname: Alpha\r\ndescription: \" first \"\r\n---\r\nbody\r\n");
  skill(builtin, "b-open", "---\nname: Open\nno closing marker\n");
  skill(builtin, "c-bad", "---\nname: [unclosed\n---\n");
  skill(builtin, "d-noname", "---\ndescription: plain\n---\n");
  skill(builtin, "e-user", "---\nname: Mine\n---\n");
  skill(user, "e-user", "---\nname: Mine\n---\n");
  skill(builtin, "f-dup", "---\nname: Alpha\n---\n");
  skill(builtin, "g-taken", "---\nname: Configured\n---\n");
  ASSERT_OK(base::fs::WriteFile(base::fs::Join({builtin, "plain-file"}), "x"));

  SessionRunConfig cfg;
  cfg.Skills.List = {{.Name = "Configured", .Location = "/x/own/SKILL.md", .Source = "user"}};
  std::string logs = testsupport::CaptureLog([&] { cfg = appendBuiltinSkills(target, user, builtin, cfg); });
  EXPECT_EQ(names(cfg), (std::vector<std::string>{"Alpha|official", "d-noname|official", "Configured|user"}));
  EXPECT_EQ(cfg.Skills.List[0].Description, "first");
  EXPECT_EQ(cfg.Skills.List[0].Location, base::fs::Join({target, "a-bom", "SKILL.md"}));
  EXPECT_TRUE(cfg.SkillsConfigured);
  EXPECT_EQ(cfg.Skills.Dir, target);
  EXPECT_NE(logs.find("parse builtin skill frontmatter failed; skip prompt injection"), std::string::npos) << logs;
  EXPECT_NE(logs.find("c-bad"), std::string::npos) << "the bad manifest is named";
  EXPECT_EQ(logs.find("b-open"), std::string::npos) << "a missing closing marker is skipped silently";
}

TEST_F(BuiltinSkillsTest, NothingAddedKeepsTheConfiguration) {
  SessionRunConfig cfg;
  cfg.Skills.Dir = "/own";
  EXPECT_EQ(appendBuiltinSkills(target, user, tmp.Join("missing"), cfg), cfg);
  EXPECT_EQ(appendBuiltinSkills("", user, builtin, cfg), cfg);
  ASSERT_OK(base::fs::MkdirAll(builtin));
  auto got = appendBuiltinSkills(target, user, builtin, cfg);
  EXPECT_FALSE(got.SkillsConfigured);
  skill(builtin, "one", "---\nname: One\n---\n");
  got = appendBuiltinSkills(target, user, builtin, cfg);
  EXPECT_EQ(got.Skills.Dir, "/own") << "a set skills directory stays";
}

TEST_F(BuiltinSkillsTest, TheDirectoryOfASession) {
  EXPECT_EQ(resolveSessionBuiltinSkillsDir("  /not/there  "), "/not/there") << "used as given";
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("root/builtin_skill")));
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("root/bin")));
  auto stat = [](const std::string& p) { return base::fs::Stat(p); };
  EXPECT_EQ(builtinSkillsDirFromExecutable(tmp.Join("root/bin/quillo"), stat), tmp.Join("root/builtin_skill"));
  EXPECT_EQ(builtinSkillsDirFromExecutable(tmp.Join("other/bin/quillo"), stat), "");
  EXPECT_EQ(builtinSkillsDirFromExecutable("  ", stat), "");

  BuiltinSkillsDirWarning warning;
  auto exe = [&]() -> base::Result<std::string> { return tmp.Join("other/bin/quillo"); };
  std::string logs = testsupport::CaptureLog([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(resolveSessionBuiltinSkillsDir("", exe, warning), "");
  });
  size_t records = 0;
  for (size_t at = logs.find("builtin skills dir unresolved: "); at != std::string::npos;
       at = logs.find("builtin skills dir unresolved: ", at + 1))
    ++records;
  EXPECT_EQ(records, 1u) << logs;
  EXPECT_NE(logs.find("builtin_skill 不在可执行文件上两级目录"), std::string::npos) << logs;
  EXPECT_NE(logs.find("executable_hint"), std::string::npos) << logs;
}

TEST(SkillDirFromLocationTest, Folders) {
  EXPECT_EQ(skillDirFromLocation("/s/pdf/SKILL.md"), "pdf");
  EXPECT_EQ(skillDirFromLocation("C:\\s\\pdf\\SKILL.md"), "pdf");
  EXPECT_EQ(skillDirFromLocation("SKILL.md"), "");
  EXPECT_EQ(skillDirFromLocation("/SKILL.md"), "");
  EXPECT_EQ(skillDirFromLocation("  "), "");
}

}  // namespace
}  // namespace quillo::core::sessions
