#include "quillo/core/runs/run_context.h"

#include <gtest/gtest.h>

#include "quillo/core/sessions/registry.h"

namespace quillo::core::runs {
namespace {

adk::extagent::common::TurnPtr dwTurn(std::string_view json) { return adk::extagent::common::DecodeTurn(json).value(); }

TEST(RunDWMetadata, RequestSummaryAndFiles) {
  auto md = dwMetadataForRun(
      nullptr, "5", false,
      dwTurn(R"({"text":"hi","files":[{"name":"a\\b.DOCX"},{"file_name":"c.tar.gz","name":"x.pdf"},"bare"],"ppt_mode":"m"})").get(),
      protocol::ModelRef{});
  EXPECT_EQ(md.RequestContent, "hi");
  EXPECT_EQ(md.PPTMode, "m");
  EXPECT_EQ(md.FileNum, 3);
  EXPECT_EQ(md.FileSuffix, (std::vector<std::string>{"DOCX", "gz"}));
  EXPECT_EQ(md.RunID, "5");
  EXPECT_EQ(md.GroupID, "5");
  EXPECT_EQ(md.HostModel, "pro");
  EXPECT_EQ(md.ReportMode, "proxy");
  EXPECT_EQ(md.ClientType, "quillo_perch");
  EXPECT_EQ(md.Mode, "normal");
  EXPECT_EQ((std::vector<std::string>{md.EventType, md.BusinessType, md.ExecEnv}),
            (std::vector<std::string>{"perch", "tandem", "local"}));

  auto given = dwMetadataForRun(nullptr, "5", false, dwTurn(R"({"file_num":2,"files":[{"name":"a.b"},{},{}]})").get(), {});
  EXPECT_EQ(given.FileNum, 2);
  EXPECT_TRUE(given.FileSuffix.empty());
  auto refs = dwMetadataForRun(nullptr, "5", false, dwTurn(R"({"refs":["d/e.png","noext"]})").get(), {});
  EXPECT_EQ(refs.FileNum, 2);
  EXPECT_EQ(refs.FileSuffix, (std::vector<std::string>{"png"}));
}

TEST(RunDWMetadata, ReportRouteAndMode) {
  struct row {
    bool modelAware;
    std::string provider, endpoint, route;
  };
  for (const row& r : std::vector<row>{{false, "openai", "", "proxy"},
                                       {true, "quillo", "", "proxy"},
                                       {true, "openai", "", "direct"},
                                       {false, "quillo", " http://x ", "direct"}}) {
    protocol::ModelRef m;
    m.Provider = r.provider;
    m.ModelName = "m1";
    m.Endpoint = r.endpoint;
    auto md = dwMetadataForRun(nullptr, "5", r.modelAware, nullptr, m);
    EXPECT_EQ(md.ReportMode, r.route) << r.provider << r.endpoint;
    EXPECT_EQ(md.HostModel, r.modelAware ? "m1" : "pro");
  }
  sessions::RuntimeSessionRegistry registry;
  auto s = registry
               .Create(sessions::SessionStartRequest{.SessionID = "s1",
                                                     .Agent = "other",
                                                     .ClientType = "desktop",
                                                     .SessionType = "Tandem_PERCH_x",
                                                     .TargetSkillsDir = "/t"})
               .value();
  auto md = dwMetadataForRun(s.get(), "5", true, nullptr, protocol::ModelRef{});
  EXPECT_EQ(md.Mode, "expert");
  EXPECT_EQ(md.SessionID, "s1");
  EXPECT_EQ(md.ClientType, "desktop");
  EXPECT_EQ(md.AgentType, "other");
  EXPECT_EQ(md.SkillsDirs, (std::vector<std::string>{"/t", "", "", ""}));
}

}  // namespace
}  // namespace quillo::core::runs
