#include "quillo/core/runs/session_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::runs {
namespace {

mode_t permissions(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st ? st->mode & 0777 : 0;
}

TEST(CanvasImageEditContextTest, WritesTheValueAsSentAndRemovesItWhenGone) {
  testsupport::TempDir tmp;
  const std::string ws = tmp.Join("ws");
  const std::string path = CanvasImageEditContextPath(ws);
  auto written = WriteCanvasImageEditContext(ws, R"({"text":"x","canvas_image_edit":  {"b": 2, "a":[1]}  })");
  ASSERT_OK(written);
  EXPECT_EQ(*written, path);
  EXPECT_EQ(base::fs::ReadFile(path).value_or(""), R"({"b": 2, "a":[1]})");
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(permissions(base::fs::Dir(path)), 0700u);

  struct tc {
    const char* name;
    std::string payload;
    const char* err;  // empty: no error
  } cases[] = {
      {"null value", R"({"canvas_image_edit":null})", ""},
      {"no key", R"({"text":"x"})", ""},
      {"empty payload", "", ""},
      {"a string", R"({"canvas_image_edit":"img"})", "canvas_image_edit must be a JSON object: "},
      {"an array", R"({"canvas_image_edit":[1]})", "canvas_image_edit must be a JSON object: "},
  };
  for (const auto& c : cases) {
    ASSERT_OK(WriteCanvasImageEditContext(ws, R"({"canvas_image_edit":{"old":true}})"));
    auto got = WriteCanvasImageEditContext(ws, c.payload);
    if (*c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Text().starts_with(c.err)) << got.error().Text();
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, "") << c.name;
    }
    EXPECT_FALSE(base::fs::Exists(path)) << c.name << ": the stale context is gone";
  }
}

TEST(CanvasImageEditContextTest, ABlankWorkspaceTouchesNothing) {
  auto got = WriteCanvasImageEditContext("  ", R"({"canvas_image_edit":{"a":1}})");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "");
}

TEST(SessionEnvironmentTest, ProjectRootsAndFlags) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv tz{"TZ", "UTC"};
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("kept")));
  sessions::SessionRunConfig cfg;
  cfg.WorkSpaceDir = tmp.Join("cwd");
  cfg.InjectEnvironmentContext = true;
  cfg.Project = sessions::SessionProject{
      .ProjectID = "p",
      .Workspaces = {{tmp.Join("gone"), false}, {tmp.Join("kept"), false}, {tmp.Join("cwd-missing"), true}}};
  // 20:00 UTC on a machine set to UTC is already the next day in China, the day the model reads.
  const base::Time at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + std::chrono::hours(20);
  auto got = prepareSessionEnvironment(at, "linux", cfg);
  EXPECT_FALSE(got.InjectEnvironmentContext);
  EXPECT_NE(got.EnvironmentContext.find("<current_date>2026年03月08日</current_date>"), std::string::npos)
      << got.EnvironmentContext;
  EXPECT_NE(got.EnvironmentContext.find(">" + tmp.Join("cwd-missing") + "</cwd>"), std::string::npos);
  EXPECT_NE(got.EnvironmentContext.find(tmp.Join("kept")), std::string::npos);
  EXPECT_EQ(got.EnvironmentContext.find(tmp.Join("gone")), std::string::npos);

  cfg.Project.reset();
  got = prepareSessionEnvironment(at, "linux", cfg);
  EXPECT_NE(got.EnvironmentContext.find(">" + tmp.Join("cwd") + "</cwd>"), std::string::npos);
}

}  // namespace
}  // namespace quillo::core::runs
