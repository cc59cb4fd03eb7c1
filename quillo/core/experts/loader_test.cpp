#include "quillo/core/experts/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/fs.h"
#include "quillo/core/experts/path_safety.h"
#include "quillo/core/runapi/run_api.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::experts {
namespace {

// expertFixture writes a data directory with one valid package per call of writePackage.
class ExpertPackagesTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp{"experts-"};
  std::string data = tmp.Join("data");
  std::string experts = tmp.Join("data/experts");

  void write(const std::string& path, std::string_view text) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(path)));
    ASSERT_OK(base::fs::WriteFile(path, text));
  }
  static std::string manifest(std::string_view id, std::string_view extra = "") {
    return std::string(R"({"expert_id":")") + std::string(id) +
           R"(","expert_type":"agent","agent_name":"main.md","name":{"zh":" ","en":" Writer "},"avatar_url":" a.png ")" +
           std::string(extra) + "}";
  }
  // writePackage: a package with instructions and the given skills (directory names).
  void writePackage(const std::string& dir, std::string_view id, std::vector<std::string> skills = {}) {
    std::string declared;
    for (const auto& s : skills) {
      declared += (declared.empty() ? "" : ",") + std::string(R"({"path":"skills/)") + s + R"(/SKILL.md"})";
      write(base::fs::Join({dir, "skills", s, "SKILL.md"}),
            "---\nname: " + s + "-name\ndescription: does " + s + "\n---\nbody\n");
    }
    write(base::fs::Join({dir, ".expert.json"}),
          manifest(id, skills.empty() ? "" : R"(,"skills":[)" + declared + "]"));
    write(base::fs::Join({dir, "agents", "main.md"}), "\xEF\xBB\xBF  # Writer\r\nWrite well.\r\n");
  }
  base::Result<std::shared_ptr<const ExpertRunSnapshot>> load(std::string_view id,
                                                              const base::Context& ctx = base::Context::Background()) {
    auto loader = NewPackageLoader(data);
    if (!loader) return std::unexpected(loader.error());
    return (*loader)->LoadForRun(ctx, std::string(id));
  }
};

TEST_F(ExpertPackagesTest, LoadsADirectPackageAndAStoredOneThroughItsLink) {
  writePackage(experts + "/exp1", "exp1", {"zeta", "alpha"});
  ASSERT_OK(base::fs::MkdirAll(experts + "/exp1/resources"));
  writePackage(experts + "/.packages/exp2/v1", "exp2");
  ASSERT_OK(base::fs::Symlink(".packages/exp2/v1", experts + "/exp2"));

  auto direct = load("exp1");
  ASSERT_OK(direct);
  const ExpertRunSnapshot& s = **direct;
  EXPECT_EQ(s.ExpertID, "exp1");
  EXPECT_EQ(s.Name, "Writer");
  EXPECT_EQ(s.AvatarURL, "a.png");
  EXPECT_EQ(s.Instructions, "# Writer\nWrite well.");
  ASSERT_EQ(s.Skills.size(), 2u);
  EXPECT_EQ(s.Skills[0].Name, "alpha-name");
  EXPECT_EQ(s.Skills[0].Description, "does alpha");
  EXPECT_EQ(s.Skills[0].Source, "market");
  EXPECT_EQ(s.Skills[0].Location, experts + "/exp1/skills/alpha/SKILL.md");
  EXPECT_EQ(s.Skills[1].Name, "zeta-name");
  EXPECT_EQ(s.SkillsRoot, experts + "/exp1/skills");
  EXPECT_EQ(s.ResourcesRoot, experts + "/exp1/resources");

  auto stored = load("exp2");
  ASSERT_OK(stored);
  EXPECT_EQ((*stored)->PackageRoot, experts + "/.packages/exp2/v1");
  EXPECT_EQ((*stored)->SkillsRoot, "");
  EXPECT_EQ((*stored)->ResourcesRoot, "");
}

TEST_F(ExpertPackagesTest, ADataDirectoryReachedThroughALinkIsResolvedFirst) {
  writePackage(experts + "/exp1", "exp1");
  ASSERT_OK(base::fs::Symlink(data, tmp.Join("linked")));
  auto loader = NewPackageLoader(tmp.Join("linked"));
  ASSERT_OK(loader);
  auto got = (*loader)->LoadForRun(base::Context::Background(), "exp1");
  ASSERT_OK(got);
  EXPECT_EQ((*got)->PackageRoot, experts + "/exp1");
}

TEST_F(ExpertPackagesTest, PackageRootsThatLeaveTheStoreAreRefused) {
  writePackage(experts + "/.packages/exp1/v1", "exp1");
  writePackage(experts + "/.packages/other/v1", "exp1");
  const std::string elsewhere = tmp.Join("elsewhere/experts");
  writePackage(elsewhere + "/.packages/exp1/v1", "exp1");
  ASSERT_OK(base::fs::MkdirAll(experts + "/.packages/exp1/v1/deeper"));
  write(experts + "/plainfile", "x");
  struct tc {
    const char* name;
    std::string link;  // empty: no link is made
    std::string id;
    std::string want;
  } cases[] = {
      {"another id's store", ".packages/other/v1", "exp1", "target_layout_invalid"},
      {"the id's store itself", ".packages/exp1", "exp1", "target_layout_invalid"},
      {"below a stored package", ".packages/exp1/v1/deeper", "exp1", "target_layout_invalid"},
      {"a store under another data directory", elsewhere + "/.packages/exp1/v1", "exp1",
       "target_outside_expert_store"},
      {"a regular file", "", "plainfile", "entry_link_invalid"},
      {"not installed", "", "nothere", "entry_unavailable"},
  };
  for (const auto& c : cases) {
    (void)base::fs::Remove(experts + "/exp1");
    if (!c.link.empty()) { ASSERT_OK(base::fs::Symlink(c.link, experts + "/exp1")); }
    auto got = load(c.id);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), runapi::ErrInvalidExpertPackage)) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with("invalid expert package: " + c.want)) << c.name << ": "
                                                                                      << got.error().Text();
  }
}

TEST_F(ExpertPackagesTest, LinkedPartsOfAPackageAreRefused) {
  writePackage(experts + "/.packages/exp1/real", "exp1");
  ASSERT_OK(base::fs::Symlink("real", experts + "/.packages/exp1/v1"));
  ASSERT_OK(base::fs::Symlink(".packages/exp1/v1", experts + "/exp1"));
  auto got = load("exp1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "invalid expert package: target_directory_invalid: path is not a real directory");

  // An agents directory that is a link.
  writePackage(tmp.Join("agents-src"), "exp3");
  writePackage(experts + "/exp3", "exp3");
  ASSERT_OK(base::fs::RemoveAll(experts + "/exp3/agents"));
  ASSERT_OK(base::fs::Symlink(tmp.Join("agents-src/agents"), experts + "/exp3/agents"));
  got = load("exp3");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "invalid expert package: agent directory is invalid");
}

TEST_F(ExpertPackagesTest, IdsAndManifestLimits) {
  const std::string id128(128, 'a');
  writePackage(experts + "/" + id128, id128);
  EXPECT_OK(load(id128));
  for (std::string bad : {std::string(129, 'a'), std::string("-a"), std::string(".a"), std::string("a/b")}) {
    auto got = load(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "invalid expert package: expert id is invalid") << bad;
  }

  // A manifest padded with spaces to exactly the limit loads; one byte more cannot be read.
  writePackage(experts + "/big", "big");
  std::string text = manifest("big");
  text.insert(text.size() - 1, std::string(MaxManifestBytes - text.size(), ' '));
  write(experts + "/big/.expert.json", text);
  EXPECT_OK(load("big"));
  text.insert(text.size() - 1, " ");
  write(experts + "/big/.expert.json", text);
  auto got = load("big");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "invalid expert package: expert manifest cannot be read");
}

TEST_F(ExpertPackagesTest, ManifestRules) {
  struct tc {
    const char* extra;
    std::string want;  // empty: loads
  } cases[] = {
      {R"(,"expert_type":"Agent")", "manifest expert type is invalid"},
      {R"(,"expert_id":"other")", "manifest expert id does not match"},
      {R"(,"agent_name":"  ")", "manifest agent name is missing"},
      {R"(,"agent_name":"..")", "manifest agent name is invalid"},
      {R"(,"agent_name":"a/main.md")", "manifest agent name is invalid"},
      {R"(,"agent_name":"main.MD")", "manifest agent name must be a markdown filename"},
      {R"(,"agent_name":".md")", "manifest agent name must be a markdown filename"},
      {R"(,"agent_name":" main.md")", "manifest agent name must be a markdown filename"},
      {R"(,"agents":["main.md"])", ""},
      {R"(,"agents":["main.md","b.md"])", "manifest agents must match the selected agent filename"},
      {R"(,"skills":[{"path":"./skills/a/SKILL.md"}])", "skill path is invalid"},
      {R"(,"skills":[{"path":"skills/a/skill.md"}])", "skill path is invalid"},
      {R"(,"skills":[{"path":"skills/a/b/SKILL.md"}])", "skill path is invalid"},
      {R"(,"skills":[{"path":"skills\\a\\SKILL.md"}])", "skill path is invalid"},
      {R"(,"skills":[{"path":"skills/a/SKILL.md"},{"path":"skills/a/SKILL.md"}])", "skill path is duplicated"},
      {R"(,"name":"plain")", "expert manifest is invalid"},
  };
  writePackage(experts + "/exp1", "exp1", {"a"});
  for (const auto& c : cases) {
    // Later duplicate keys win, so each case overrides the base manifest.
    write(experts + "/exp1/.expert.json", manifest("exp1", c.extra));
    auto got = load("exp1");
    if (c.want.empty()) {
      EXPECT_OK(got) << c.extra;
      continue;
    }
    ASSERT_FALSE(got) << c.extra;
    EXPECT_EQ(got.error().Text(), "invalid expert package: " + c.want) << c.extra;
  }
  // Instructions of only white space.
  write(experts + "/exp1/.expert.json", manifest("exp1"));
  write(experts + "/exp1/agents/main.md", "\xEF\xBB\xBF\r\n \r\n");
  auto got = load("exp1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "invalid expert package: agent markdown is invalid");
}

TEST_F(ExpertPackagesTest, BrokenSkillsAreSkippedWithALogLine) {
  writePackage(experts + "/exp1", "exp1", {"good", "gone", "nofm", "open"});
  ASSERT_OK(base::fs::Remove(experts + "/exp1/skills/gone/SKILL.md"));
  write(experts + "/exp1/skills/nofm/SKILL.md", "no front matter at all\n");
  write(experts + "/exp1/skills/open/SKILL.md", "---\nname: x\n");
  base::Result<std::shared_ptr<const ExpertRunSnapshot>> got;
  const std::string log = testsupport::CaptureLog([&] { got = load("exp1"); });
  ASSERT_OK(got);
  ASSERT_EQ((*got)->Skills.size(), 1u);
  EXPECT_EQ((*got)->Skills[0].Name, "good-name");
  EXPECT_NE(log.find("[experts] 跳过无法读取的 skill " + experts + "/exp1/skills/gone/SKILL.md"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[experts] 跳过无法解析元数据的 skill " + experts + "/exp1/skills/nofm/SKILL.md"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[experts] 跳过 frontmatter 非法的 skill " + experts + "/exp1/skills/open/SKILL.md"),
            std::string::npos)
      << log;
}

TEST_F(ExpertPackagesTest, AContextCancelledBeforeTheLoadEndsItWithItsOwnError) {
  writePackage(experts + "/exp1", "exp1");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = load("exp1", ctx);
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), runapi::ErrInvalidExpertPackage));
  EXPECT_EQ(got.error().Text(), ctx.Err().Text());
}

TEST(ExpertPackageLoaderTest, TheDataDirectoryMustBeAbsolute) {
  for (const char* dir : {"rel/dir", "", "  ", " /abs"}) {
    auto got = NewPackageLoader(dir);
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error().Text(), "expert data directory must be absolute");
    EXPECT_FALSE(base::Is(got.error(), runapi::ErrInvalidExpertPackage));
  }
  auto got = NewPackageLoader("/data/");
  ASSERT_OK(got);
  EXPECT_EQ((*got)->ExpertsRoot(), "/data/experts");
}

TEST(ExpertPathSafetyTest, SegmentsAndContainment) {
  for (const char* ok : {"plain", "a.b.c", "..."}) EXPECT_TRUE(isSafeSegment(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/abs"}) EXPECT_FALSE(isSafeSegment(bad)) << bad;
  EXPECT_EQ(pathWithin("/a/b", "/a/b"), ".");
  EXPECT_EQ(pathWithin("/a/b", "/a/b/c/../d"), "d");
  EXPECT_EQ(pathWithin("/a/b", "/a/bc"), std::nullopt);
  EXPECT_EQ(pathWithin("/a/b", "/a"), std::nullopt);
  EXPECT_EQ(pathWithin("/a", "a"), std::nullopt);
}

TEST_F(ExpertPackagesTest, LimitedReadsOfFilesPipesAndLinkedDirectories) {
  const std::string root = tmp.Join("pkg");
  write(root + "/exact", std::string(16, 'x'));
  write(root + "/over", std::string(17, 'x'));
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  write(tmp.Join("outside/file"), "secret");
  ASSERT_OK(base::fs::Symlink(tmp.Join("outside"), root + "/linked"));
  ASSERT_OK(base::fs::Symlink(root + "/exact", root + "/filelink"));

  auto exact = readLimitedFile(root, root + "/exact", 16);
  ASSERT_OK(exact);
  EXPECT_EQ(exact->size(), 16u);
  struct tc {
    std::string path;
    std::string want;
  } cases[] = {
      {root + "/over", "file exceeds 16-byte limit"},
      {root + "/fifo", "path is not a regular file"},
      {root + "/filelink", "path is not a regular file"},
      {root + "/linked/file", "path redirection is not allowed"},
      {tmp.Join("outside/file"), "path escapes expert package"},
  };
  for (const auto& c : cases) {
    auto got = readLimitedFile(root, c.path, 16);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace quillo::core::experts
