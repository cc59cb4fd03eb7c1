#include "quillo/core/toolruntime/runtime_settings.h"

#include <gtest/gtest.h>

#include "quillo/core/config.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/session.h"
#include "testsupport/ok.h"

namespace quillo::core::runs {
namespace {

using std::chrono::seconds;

TEST(SessionRuntimeSettings, NonPositiveSettingsTakeTheDefaults) {
  for (int64_t v : {0, -4}) {
    Config cfg;
    cfg.Sandbox.Timeout = v;
    cfg.Sandbox.SleepTimeout = v;
    cfg.Sandbox.SkillListContextTimeout = v;
    cfg.Sandbox.ApprovalTimeout = v;
    cfg.Sandbox.TimerTaskTimeout = v;
    cfg.Sandbox.SessionTimeoutSeconds = v;
    auto got = SessionRuntimeSettingsFor(&cfg);
    EXPECT_EQ(got.CommandTimeout, seconds(30));
    EXPECT_EQ(got.SleepTimeout, seconds(0));
    EXPECT_EQ(got.SkillListContextTimeout, seconds(3));
    EXPECT_EQ(got.ApprovalTimeout, seconds(120));
    EXPECT_EQ(got.TimerTaskTimeout, seconds(15));
    EXPECT_EQ(got.SessionTimeout, seconds(3300));
  }
  Config cfg;
  cfg.Sandbox.Timeout = 7;
  cfg.Sandbox.SessionTimeoutSeconds = 60;
  cfg.BackendAPI.XCCRegion = " eu ";
  cfg.RuntimeAPI.BaseURL = "https://rt.example//";
  auto got = SessionRuntimeSettingsFor(&cfg);
  EXPECT_EQ(got.CommandTimeout, seconds(7));
  EXPECT_EQ(got.SessionTimeout, seconds(60));
  EXPECT_EQ(got.RuntimeAPIXCCRegion, "eu");
  EXPECT_EQ(got.InspectXCCRegion, " eu ");
  EXPECT_EQ(got.ImageEditAPIBase, "https://rt.example/api/public/v1/agent-runtime");
  EXPECT_EQ(SessionRuntimeSettingsFor(nullptr).CommandTimeout, seconds(30));
}

TEST(ImageEditAPIBase, TrimsBlanksAndTrailingSlashes) {
  EXPECT_EQ(ImageEditAPIBase("  https://h/x//  "), "https://h/x/api/public/v1/agent-runtime");
  EXPECT_EQ(ImageEditAPIBase("   "), "");
  EXPECT_EQ(ImageEditAPIBase("/"), "");
}

TEST(SessionModeFor, TheMainAgentIsExpert) {
  EXPECT_EQ(SessionModeFor(nullptr, "tandem_client"), "expert");
  EXPECT_EQ(SessionModeFor([](std::string_view) { return std::string("quilloperch"); }, "x"), "expert");
  EXPECT_EQ(SessionModeFor([](std::string_view) { return std::string("writer"); }, "x"), "normal");
}

TEST(EnabledSkillNames, NamesThenFoldersOnceEach) {
  std::vector<sessions::SessionSkill> skills = {
      {.Name = " pdf ", .Location = "/s/pdf/SKILL.md"},
      {.Name = "", .Location = "C:\\skills\\docx\\SKILL.md"},
      {.Name = "top", .Location = "SKILL.md"},
  };
  EXPECT_EQ(EnabledSkillNames(skills), (std::vector<std::string>{"pdf", "docx", "top"}));
  EXPECT_EQ(SkillDirFromLocation("  "), "");
  EXPECT_EQ(SkillDirFromLocation("/SKILL.md"), "");
}

TEST(LiveFirstSkillProvider, TheClientFirstThenTheRunConfiguration) {
  sessions::RuntimeSessionRegistry reg;
  auto s = reg.Create({.SessionID = "s1"});
  ASSERT_OK(s);
  using Answer = base::Result<std::optional<std::vector<std::string>>>;
  auto clientSays = [](Answer a) {
    return [a](const base::Context&, const std::string&, const std::string&) { return a; };
  };
  const base::Context ctx = base::Context::Background();
  const std::vector<std::string> none;

  // An empty list from the client is an answer.
  auto got = LiveFirstSkillProvider(clientSays(std::optional(none)), *s)(ctx, "s1", "/w");
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::optional(none));

  // A client error with skills not configured is the client's error.
  got = LiveFirstSkillProvider(clientSays(std::unexpected(base::New("offline"))), *s)(ctx, "s1", "/w");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "offline");

  sessions::SessionRunConfig rc;
  rc.SkillsConfigured = true;
  rc.Skills.List = {{.Name = "pdf"}};
  ASSERT_OK(reg.ApplyRunConfig("s1", rc));
  got = LiveFirstSkillProvider(clientSays(std::unexpected(base::New("offline"))), *s)(ctx, "s1", "/w");
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::optional(std::vector<std::string>{"pdf"}));
  got = LiveFirstSkillProvider(nullptr, *s)(ctx, "s1", "/w");
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::optional(std::vector<std::string>{"pdf"}));
}

}  // namespace
}  // namespace quillo::core::runs
