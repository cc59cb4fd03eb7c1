#include "adk/quillo-harness/agents/quilloperch/common/environment.h"

#include <gtest/gtest.h>

namespace adk::quillo_harness::agents::quilloperch::common {
namespace {

TEST(EnvironmentContextTest, HostForm) {
  EXPECT_EQ(FormatHostEnvironmentContext("/Users/a/w", "darwin", "", "D",
                                         {{"/tmp/x", "odd"}, {"/Users/a/w", "attached"}, {" ", "active"}}),
            "<environment_context source=\"host\">\n"
            "  <cwd role=\"active_workspace\">/Users/a/w</cwd>\n"
            "  <os>darwin</os>\n"
            "  <shell>zsh</shell>\n"
            "  <current_date>D</current_date>\n"
            "  <filesystem>\n"
            "    <workspace_roots>\n"
            "      <root role=\"active\">/Users/a/w</root>\n"
            "      <root role=\"attached\">/tmp/x</root>\n"
            "    </workspace_roots>\n"
            "  </filesystem>\n"
            "</environment_context>");
  EXPECT_EQ(FormatHostEnvironmentContext("  ", "linux", "", "D", {}), "");
  const std::string escaped = FormatHostEnvironmentContext("/a&<b>", "linux", "", "D", {});
  EXPECT_NE(escaped.find("<cwd role=\"active_workspace\">/a&amp;&lt;b&gt;</cwd>"), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("<shell>bash</shell>"), std::string::npos);
}

TEST(EnvironmentContextTest, ProjectForm) {
  ProjectConfig p{.Workspaces = {{"/other", false}, {"/cwd", true}}};
  const std::string got = FormatProjectEnvironmentContext(p, "/fallback", "D", "linux");
  EXPECT_NE(got.find("<cwd role=\"active_workspace\">/cwd</cwd>"), std::string::npos) << got;
  EXPECT_NE(got.find("<root role=\"attached\">/other</root>"), std::string::npos) << got;
  EXPECT_EQ(FormatProjectEnvironmentContext(std::nullopt, "/w", "D", "linux"), "");
  EXPECT_NE(FormatProjectEnvironmentContext(ProjectConfig{}, "/w", "D", "linux").find(">/w</cwd>"),
            std::string::npos);
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::common
