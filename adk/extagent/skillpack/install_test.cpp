#include <gtest/gtest.h>
#include <sys/stat.h>

#include "adk/extagent/skillpack/catalog.h"
#include "adk/extagent/skillpack/skillpack_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::skillpack {
namespace {

using testing::DiskSource;
using testing::WriteSkill;

// memorySource lists one skill and hands its files over as assets, or fails to when asked.
class memorySource final : public SkillSource, public AssetSource {
 public:
  memorySource(std::string name, std::map<std::string, std::string> files) : name_(std::move(name)), files_(std::move(files)) {}
  bool Fail = false;
  Listing List() const override {
    return Listing{.Skills = {SkillMeta{.Name = name_, .Description = "in memory", .Location = name_}}, .Diagnostics = {}};
  }
  base::Result<std::string> Read(const base::Context&, std::string_view) const override { return files_.at("SKILL.md"); }
  base::Result<std::string> ReadFile(const base::Context&, std::string_view, std::string_view rel) const override {
    return files_.at(std::string(rel));
  }
  base::Result<std::map<std::string, std::string>> Assets(const base::Context&, std::string_view) const override {
    if (Fail) return std::unexpected(base::New("boom"));
    return files_;
  }

 private:
  std::string name_;
  std::map<std::string, std::string> files_;
};

// listingOnly can list and read, nothing more.
class listingOnly final : public SkillSource {
 public:
  Listing List() const override {
    return Listing{.Skills = {SkillMeta{.Name = "plain", .Description = "d", .Location = "plain"}}, .Diagnostics = {}};
  }
  base::Result<std::string> Read(const base::Context&, std::string_view) const override { return std::string("x"); }
  base::Result<std::string> ReadFile(const base::Context&, std::string_view, std::string_view) const override {
    return std::string("x");
  }
};

mode_t perm(const std::string& path) { return base::fs::Stat(path).value_or(base::fs::FileInfo{}).mode & 0777; }

// entries lists the names in dir, or nothing when it cannot be read.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : base::fs::ReadDir(dir).value_or(std::vector<base::fs::FileInfo>{})) out.push_back(e.name);
  return out;
}

std::shared_ptr<Catalog> catalogOf(std::vector<std::shared_ptr<const SkillSource>> sources) {
  return std::make_shared<Catalog>(std::move(sources));
}

TEST(SkillInstall, ReplacesEveryFolderAndRetiresNothingOnASecondRun) {
  testsupport::TempDir src, dest;
  WriteSkill(src.path(), "alpha", "alpha");
  (void)base::fs::MkdirAll(src.Join("alpha/scripts"));
  (void)base::fs::WriteFile(src.Join("alpha/scripts/run.sh"), "echo hi\n");
  auto cat = catalogOf({DiskSource(src.path())});

  auto root = cat->InstallTo(base::Context::Background(), dest.Join("skills"));
  ASSERT_OK(root);
  EXPECT_EQ(*root, dest.Join("skills"));
  EXPECT_EQ(cat->InstalledRoot(), *root);
  EXPECT_EQ(cat->Enabled(std::nullopt).Skills[0].Location, dest.Join("skills/alpha/SKILL.md"));
  EXPECT_EQ(base::fs::ReadFile(dest.Join("skills/alpha/scripts/run.sh")).value_or(""), "echo hi\n");
  EXPECT_EQ(perm(dest.Join("skills/alpha")), 0700u) << "the renamed staging folder";
  EXPECT_EQ(perm(dest.Join("skills/alpha/scripts")), 0755u);
  EXPECT_EQ(perm(dest.Join("skills/alpha/scripts/run.sh")), 0644u);

  // A second run builds the folder afresh: what was added by hand is gone, nothing else is touched.
  ASSERT_OK(base::fs::WriteFile(dest.Join("skills/alpha/stray.txt"), "x"));
  ASSERT_OK(base::fs::MkdirAll(dest.Join("skills/foreign")));
  ASSERT_OK(cat->InstallTo(base::Context::Background(), dest.Join("skills")));
  EXPECT_FALSE(base::fs::Exists(dest.Join("skills/alpha/stray.txt")));
  EXPECT_EQ(entries(dest.Join("skills")), (std::vector<std::string>{"alpha", "foreign"}));
}

TEST(SkillInstall, RetiresWhatThisCatalogueInstalledAndNoSourceOffersAnyMore) {
  testsupport::TempDir src, dest;
  WriteSkill(src.path(), "alpha", "alpha");
  WriteSkill(src.path(), "beta", "beta");
  ASSERT_OK(base::fs::MkdirAll(dest.Join("foreign")));
  auto cat = catalogOf({DiskSource(src.path())});
  ASSERT_OK(cat->InstallTo(base::Context::Background(), dest.path()));

  ASSERT_OK(base::fs::RemoveAll(src.Join("beta")));
  ASSERT_OK(cat->InstallTo(base::Context::Background(), dest.path()));
  EXPECT_EQ(entries(dest.path()), (std::vector<std::string>{"alpha", "foreign"}));

  // Another catalogue over the same folder knows nothing of what this one put there.
  ASSERT_OK(base::fs::RemoveAll(src.Join("alpha")));
  WriteSkill(src.path(), "gamma", "gamma");
  ASSERT_OK(catalogOf({DiskSource(src.path())})->InstallTo(base::Context::Background(), dest.path()));
  EXPECT_EQ(entries(dest.path()), (std::vector<std::string>{"alpha", "foreign", "gamma"}));
}

TEST(SkillInstall, AFailingCopyKeepsThePreviousCopy) {
  testsupport::TempDir dest;
  auto src = std::make_shared<memorySource>(
      "alpha", std::map<std::string, std::string>{{"SKILL.md", "v1"}, {"docs\\guide.md", "g"}});
  auto cat = catalogOf({src});
  ASSERT_OK(cat->InstallTo(base::Context::Background(), dest.path()));
  EXPECT_EQ(base::fs::ReadFile(dest.Join("alpha/docs/guide.md")).value_or(""), "g");
  const std::string firstRoot = cat->InstalledRoot();

  src->Fail = true;
  testsupport::TempDir other;
  auto failed = cat->InstallTo(base::Context::Background(), other.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "install skill \"alpha\": boom");
  EXPECT_EQ(entries(other.path()), std::vector<std::string>{}) << "no staging folder left";
  EXPECT_EQ(cat->InstalledRoot(), firstRoot) << "a failed run keeps the previous root";

  auto again = cat->InstallTo(base::Context::Background(), dest.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(entries(dest.path()), std::vector<std::string>{"alpha"});
  EXPECT_EQ(base::fs::ReadFile(dest.Join("alpha/SKILL.md")).value_or(""), "v1");
}

TEST(SkillInstall, DirectorySources) {
  testsupport::TempDir src, dest;
  WriteSkill(src.path(), "alpha", "alpha");
  WriteSkill(dest.path(), "inplace", "inplace");
  auto elsewhere = std::make_shared<DirSource>(src.path());
  auto cat = catalogOf({elsewhere, std::make_shared<DirSource>(dest.path())});
  ASSERT_OK(cat->InstallTo(base::Context::Background(), dest.path()));
  EXPECT_EQ(base::fs::ReadFile(dest.Join("alpha/SKILL.md")), base::fs::ReadFile(src.Join("alpha/SKILL.md")));
  // The skill that already lives in the folder is left where it is and never recorded, so a
  // later run does not retire it.
  ASSERT_OK(cat->InstallTo(base::Context::Background(), dest.path()));
  EXPECT_EQ(entries(dest.path()), (std::vector<std::string>{"alpha", "inplace"}));
  EXPECT_TRUE(base::fs::Exists(dest.Join("inplace/SKILL.md")));

  // A symbolic link inside a skill folder would pull any host file into the copy: refused, and
  // the installed copy stays as it was.
  testsupport::TempDir other;
  auto fromSrc = catalogOf({elsewhere});
  ASSERT_OK(fromSrc->InstallTo(base::Context::Background(), other.path()));
  ASSERT_OK(base::fs::WriteFile(src.Join("secret"), "s"));
  ASSERT_OK(base::fs::Symlink(src.Join("secret"), src.Join("alpha/linked")));
  auto linked = fromSrc->InstallTo(base::Context::Background(), other.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(),
            "install skill \"alpha\": skill assets cannot contain symlinks: " + src.Join("alpha/linked"));
  EXPECT_EQ(entries(other.path()), std::vector<std::string>{"alpha"});
  EXPECT_EQ(entries(other.Join("alpha")), std::vector<std::string>{"SKILL.md"});
}

TEST(SkillInstall, RefusedDestinationsAndTargets) {
  auto cat = catalogOf({});
  EXPECT_EQ(cat->InstallTo(base::Context::Background(), "").error().Text(), "install destination is empty");

  testsupport::TempDir dest;
  auto noop = [](const std::string&) { return base::Error(); };
  EXPECT_EQ(internal::replaceInstalledSkill(dest.path(), dest.Join("a/b"), noop).Text(),
            "install target escapes destination: " + dest.Join("a/b"));
  EXPECT_EQ(internal::replaceInstalledSkill(dest.path(), dest.path(), noop).Text(),
            "install target escapes destination: " + dest.path());
  EXPECT_EQ(internal::removeInstalledSkill(dest.path(), dest.Join("../x")).Text(),
            "retired skill escapes destination: " + base::fs::Dir(dest.path()) + "/x");
  EXPECT_OK(internal::removeInstalledSkill(dest.path(), dest.Join("missing")));
}

TEST(SkillInstall, ASourceThatCannotBeCopiedIsSkippedWithAWarning) {
  testsupport::TempDir dest;
  auto cat = catalogOf({std::make_shared<listingOnly>()});
  std::string log =
      testsupport::CaptureLog([&] { EXPECT_OK(cat->InstallTo(base::Context::Background(), dest.path())); });
  EXPECT_NE(log.find("[skillpack] InstallTo: source adk::extagent::skillpack::(anonymous namespace)::listingOnly "
                     "does not support install, skipped"),
            std::string::npos)
      << log;
  EXPECT_EQ(entries(dest.path()), std::vector<std::string>{});
}

TEST(SkillDirSource, ListsReadsAndKnowsWhatLiesInsideASkill) {
  testsupport::TempDir dir, apart;
  WriteSkill(dir.path(), "alpha", "alpha");
  WriteSkill(apart.path(), "moved", "beta", "moved away");
  ASSERT_OK(base::fs::MkdirAll(dir.Join("alpha/deep/er")));
  DirSource src(dir.path());
  src.SetSkillDir("beta", apart.Join("moved"));

  Listing l = src.List();
  ASSERT_EQ(l.Skills.size(), 2u);
  EXPECT_EQ(l.Skills[1].Location, apart.Join("moved/SKILL.md"));
  EXPECT_OK(src.Read(base::Context::Background(), "beta"));
  EXPECT_EQ(src.ReadFile(base::Context::Background(), "alpha", "../x").error().Text(), "invalid relative path \"../x\"");

  EXPECT_TRUE(src.containsInstallDir("alpha", dir.Join("alpha")));
  EXPECT_TRUE(src.containsInstallDir("alpha", dir.Join("alpha/deep/er/./")));
  EXPECT_TRUE(src.containsInstallDir("alpha", dir.Join("alpha/deep/not-yet")));
  EXPECT_FALSE(src.containsInstallDir("alpha", dir.path()));
  EXPECT_FALSE(src.containsInstallDir("ghost", dir.Join("ghost")));
}

}  // namespace
}  // namespace adk::extagent::skillpack
