// The project's binding to its cloud app: what binds, what refuses, what is written and what a
// failing step leaves behind.
#include "quillo/core/methods/projects/binding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "adk/sandbox/resolve/resolve.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::methods::projects {
namespace {

// fakeApps answers every look-up with one app id (or an error) and counts the look-ups.
class fakeApps : public serverapi::AppReader {
 public:
  explicit fakeApps(std::string id, base::Error err = {}) : id_(std::move(id)), err_(std::move(err)) {}
  base::Result<serverapi::AppInfo> GetApp(const base::Context&, const std::string&) override {
    ++calls;
    if (err_) return std::unexpected(err_);
    return serverapi::AppInfo{.ID = id_};
  }
  std::atomic<int> calls{0};

 private:
  std::string id_;
  base::Error err_;
};

std::string bindingCode(const base::Error& err) {
  if (!err) return "";
  const auto* be = base::As<projectBindingError>(err);
  return be ? be->code() : "other: " + err.Text();
}

class ProjectBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binding works on the project's real path.
    root_ = adk::sandbox::resolve::ResolveExisting(dir_.path()).value_or("") + "/p";
  }
  void write(const std::string& rel, const std::string& text) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(base::fs::Join({root_, rel}))));
    ASSERT_OK(base::fs::WriteFile(base::fs::Join({root_, rel}), text));
  }
  std::string bindingText() { return base::fs::ReadFile(root_ + "/.web_builder/project.json").value_or("<none>"); }
  // stagingLeft: a staging file is still in the binding folder.
  bool stagingLeft() {
    auto entries = base::fs::ReadDir(root_ + "/.web_builder");
    if (!entries) return false;
    for (const auto& e : *entries)
      if (e.name.starts_with(".project-")) return true;
    return false;
  }
  base::Error bind(std::shared_ptr<serverapi::AppReader> apps, bindingFiles files = osBindingFiles()) {
    return ensureProjectAppBinding(base::Context::Background(), {.Apps = std::move(apps), .Files = std::move(files)},
                                   root_, "42");
  }

  testsupport::TempDir dir_{"quillo-binding-"};
  std::string root_;
};

TEST_F(ProjectBindingTest, AnUnboundProjectIsBoundOnceTheBackendConfirmsTheApp) {
  auto apps = std::make_shared<fakeApps>("42");
  ASSERT_OK(base::fs::MkdirAll(root_));
  EXPECT_EQ(bindingCode(bind(apps)), "");
  EXPECT_EQ(apps->calls, 1);
  EXPECT_EQ(bindingText(), "{\"app_id\":\"42\"}\n");
  auto st = base::fs::Stat(root_ + "/.web_builder/project.json");
  ASSERT_OK(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_FALSE(stagingLeft());

  // Bound: no backend call any more, also without a backend.
  EXPECT_EQ(bindingCode(bind(nullptr)), "");
  EXPECT_TRUE(legacyProjectAppMatches(root_, "42"));
  EXPECT_FALSE(legacyProjectAppMatches(root_, "43"));
}

TEST_F(ProjectBindingTest, ExistingFilesDecideWhetherTheBackendIsAsked) {
  struct tc {
    std::string name;
    std::string file, text;
    std::string code;
    int lookups;
  };
  const std::vector<tc> cases = {
      {"bound to the app", ".web_builder/project.json", R"({"app_id":"42"})", "", 0},
      {"key in another case", ".web_builder/project.json", R"({"APP_ID":"42"})", "", 0},
      {"bound to another app", ".web_builder/project.json", R"({"app_id":"7"})", "PROJECT_APP_MISMATCH", 0},
      {"binding file undecodable", ".web_builder/project.json", "not json", "PROJECT_APP_MISMATCH", 0},
      {"managed marker of the app", ".quillo/app.json", R"({"platform":{"mode":"managed","appId":"42"}})", "", 1},
      {"managed marker of another app", ".quillo/app.json", R"({"platform":{"mode":"managed","appId":"7"}})",
       "PROJECT_APP_MISMATCH", 0},
      {"marker not managed", ".quillo/app.json", R"({"platform":{"mode":"local","appId":"42"}})",
       "PROJECT_APP_MISMATCH", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::RemoveAll(root_);
    write(c.file, c.text);
    auto apps = std::make_shared<fakeApps>("42");
    EXPECT_EQ(bindingCode(bind(apps)), c.code);
    EXPECT_EQ(apps->calls, c.lookups);
  }
}

TEST_F(ProjectBindingTest, TheBackendsAnswerAndAMissingLookUpRefuseTheBinding) {
  ASSERT_OK(base::fs::MkdirAll(root_));
  EXPECT_EQ(bindingCode(bind(std::make_shared<fakeApps>("43"))), "PROJECT_APP_MISMATCH");
  EXPECT_EQ(bindingCode(bind(nullptr)), "PROJECT_BINDING_LOOKUP_UNAVAILABLE");
  const base::Error offline = base::New("backend unreachable");
  base::Error err = bind(std::make_shared<fakeApps>("42", offline));
  EXPECT_TRUE(base::Is(err, offline)) << err.Text();
  EXPECT_FALSE(base::fs::Exists(root_ + "/.web_builder/project.json"));
}

TEST_F(ProjectBindingTest, ABindingFolderLeadingOutsideTheProjectIsRefusedBeforeAnythingIsRead) {
  ASSERT_OK(base::fs::MkdirAll(root_));
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("elsewhere")));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("elsewhere/project.json"), R"({"app_id":"42"})"));
  ASSERT_OK(base::fs::Symlink(dir_.Join("elsewhere"), root_ + "/.web_builder"));
  auto apps = std::make_shared<fakeApps>("42");
  EXPECT_EQ(bindingCode(bind(apps)), "INVALID_PREVIEW_PATH");
  EXPECT_EQ(apps->calls, 0);
  // A link that stays inside is followed.
  ASSERT_OK(base::fs::Remove(root_ + "/.web_builder"));
  ASSERT_OK(base::fs::MkdirAll(root_ + "/inner"));
  ASSERT_OK(base::fs::Symlink(root_ + "/inner", root_ + "/.web_builder"));
  EXPECT_EQ(bindingCode(bind(apps)), "");
  EXPECT_EQ(base::fs::ReadFile(root_ + "/inner/project.json").value_or(""), "{\"app_id\":\"42\"}\n");
}

TEST_F(ProjectBindingTest, AFailingFileStepLeavesNoStagingFileAndNoBinding) {
  const base::Error denied = base::PathErr("open", "x", EACCES);
  struct tc {
    std::string name;
    std::function<void(bindingFiles&)> breakIt;
  };
  const std::vector<tc> cases = {
      {"folder", [&](bindingFiles& f) { f.MkdirAll = [&](const std::string&, mode_t) { return denied; }; }},
      {"staging file",
       [&](bindingFiles& f) {
         f.CreateStaging = [&](const std::string&) -> base::Result<std::string> { return std::unexpected(denied); };
       }},
      {"write", [&](bindingFiles& f) { f.WriteSynced = [&](const std::string&, std::string_view) { return denied; }; }},
      {"link", [&](bindingFiles& f) { f.Link = [&](const std::string&, const std::string&) { return denied; }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::RemoveAll(root_);
    ASSERT_OK(base::fs::MkdirAll(root_));
    bindingFiles files = osBindingFiles();
    c.breakIt(files);
    EXPECT_EQ(bindingCode(bind(std::make_shared<fakeApps>("42"), files)), "PROJECT_BINDING_WRITE_FAILED");
    EXPECT_FALSE(stagingLeft());
    EXPECT_FALSE(base::fs::Exists(root_ + "/.web_builder/project.json"));
  }
}

TEST_F(ProjectBindingTest, ABindingThatAppearsMeanwhileDecidesTheLosingRequest) {
  for (const auto& [winner, code] : std::vector<std::pair<std::string, std::string>>{
           {"42", ""}, {"7", "PROJECT_APP_MISMATCH"}}) {
    SCOPED_TRACE(winner);
    (void)base::fs::RemoveAll(root_);
    ASSERT_OK(base::fs::MkdirAll(root_));
    bindingFiles files = osBindingFiles();
    auto link = files.Link;
    // Another writer links its binding just before this one.
    files.Link = [&, link](const std::string& from, const std::string& to) {
      EXPECT_OK(base::fs::WriteFile(to, R"({"app_id":")" + winner + "\"}\n"));
      return link(from, to);
    };
    EXPECT_EQ(bindingCode(bind(std::make_shared<fakeApps>("42"), files)), code);
    EXPECT_EQ(bindingText(), R"({"app_id":")" + winner + "\"}\n") << "never replaced";
    EXPECT_FALSE(stagingLeft());
  }

  // Two binds at once, for real: both succeed.
  (void)base::fs::RemoveAll(root_);
  ASSERT_OK(base::fs::MkdirAll(root_));
  auto apps = std::make_shared<fakeApps>("42");
  base::Error e1, e2;
  std::thread t1([&] { e1 = bind(apps); });
  std::thread t2([&] { e2 = bind(apps); });
  t1.join();
  t2.join();
  EXPECT_EQ(bindingCode(e1), "");
  EXPECT_EQ(bindingCode(e2), "");
  EXPECT_EQ(bindingText(), "{\"app_id\":\"42\"}\n");
  EXPECT_FALSE(stagingLeft());
}

TEST(ProjectPathWithinTest, ContainmentIsLexical) {
  struct tc {
    std::string root, path;
    bool within;
  };
  const std::vector<tc> cases = {
      {"/a/p", "/a/p", true},          {"/a/p", "/a/p/", true},          {"/a/p", "/a/p/x/y", true},
      {"/a/p", "/a/p/..a", true},      {"/a/p", "/a/p/x/../y", true},    {"/a/p", "/a", false},
      {"/a/p", "/a/p/../q", false},    {"/a/p", "/a/px", false},         {"/a/p", "/b/p", false},
      {"/a/p", "/a/p/../p/x", true},   {"/", "/anything", true},         {"/a/p", "a/p/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(projectPathWithin(c.root, c.path), c.within) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace quillo::core::methods::projects
