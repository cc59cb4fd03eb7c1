#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"

#include <gtest/gtest.h>

#include "adk/extagent/systeminject/events_testing.h"
#include "testsupport/log_capture.h"

namespace adk::quillo_harness::agents::quilloperch::common {
namespace {

TEST(PerchUserInputTest, DecodingNeverFailsTheCaller) {
  UserInput in;
  std::string log = testsupport::CaptureLog([&] {
    in = GetUserInputEvent(base::Context::Background(),
                           " \n<environment_context source=\"host\">x</environment_context>\n");
  });
  EXPECT_EQ(in.MarshalJSON(), R"({"text":"","refs":null})");
  EXPECT_EQ(log, "");

  log = testsupport::CaptureLog([&] { in = GetUserInputEvent(base::Context::Background(), "not json"); });
  EXPECT_EQ(in.Text, "");
  EXPECT_NE(log.find("Unmarshal userInputEvent failed: invalid character"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("level":"error")"), std::string::npos) << log;

  log = testsupport::CaptureLog([&] {
    in = GetUserInputEvent(base::Context::Background(),
                           R"({"text":"hi","permission_mode":7,"current_mode":"plan","files":"x"})");
  });
  EXPECT_EQ(in.Text, "hi");
  EXPECT_EQ(in.CurrentMode, "plan");
  EXPECT_EQ(in.PermissionMode, "");
  EXPECT_NE(log.find("Unmarshal userInputEvent failed: decode AgentInput.permission_mode: want a string, got a number"),
            std::string::npos)
      << log;
}

TEST(PerchUserInputTest, PureBashApprovalOnlyTheAnswerCounts) {
  struct Case {
    std::string name, json;
    bool pure;
  } cases[] = {
      {"a grant", R"({"bash_approval":{"auth_id":"a","granted":true}})", true},
      {"a refusal", R"({"bash_approval":{"auth_id":"a","granted":false}})", true},
      {"blank text", R"({"text":" \n\t ","bash_approval":{"granted":true}})", true},
      {"a canvas edit does not count", R"({"bash_approval":{"granted":true},"canvas_image_edit":{"operation":"x"}})", true},
      {"skipped", R"({"bash_approval":{"skipped":true}})", false},
      {"one file id", R"({"file_ids":["f"],"bash_approval":{"granted":true}})", false},
      {"a reference", R"({"refs":["r"],"bash_approval":{"granted":true}})", false},
      {"text", R"({"text":"and also","bash_approval":{"granted":true}})", false},
      {"no answer", R"({"text":""})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsPureBashApproval(GetUserInputEvent(base::Context::Background(), c.json)), c.pure) << c.name;
}

TEST(PerchUserInputTest, ModesFallBackWithAWarning) {
  struct Case {
    std::string given, want;
    bool warned;
    bool scope;
  } cases[] = {
      {"", "default", false, false},
      {"full_access", "full_access", false, false},
      {"default", "default", false, false},
      {"Full_Access", "default", true, false},
      {"", "once", false, true},
      {"turn", "turn", false, true},
      {"session", "once", true, true},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string log =
        testsupport::CaptureLog([&] { got = c.scope ? ResolveScope(c.given) : ResolvePermissionMode(c.given); });
    EXPECT_EQ(got, c.want) << c.given;
    EXPECT_EQ(!log.empty(), c.warned) << c.given << ": " << log;
    if (c.warned && !c.scope) {
      EXPECT_NE(log.find(R"(ResolvePermissionMode: invalid permission_mode \"Full_Access\", fallback to default)"),
                std::string::npos)
          << log;
    }
    if (c.warned && c.scope) {
      EXPECT_NE(log.find(R"(ResolveScope: invalid scope \"session\", fallback to once)"), std::string::npos) << log;
    }
  }
}

TEST(PerchUserInputTest, ImportSourcesTheOldestNamingInputWins) {
  namespace sit = extagent::systeminject::testing;
  const auto history = sit::StoredEvents({sit::Input("not json"), sit::Input(R"({"memory_import_sources":null})"),
                                          sit::Input(R"({"memory_import_sources":{"cloud":true}})"),
                                          sit::Input(R"({"memory_import_sources":{"desktop":true}})")});
  const UserInput current =
      GetUserInputEvent(base::Context::Background(), R"({"memory_import_sources":{"desktop":true}})");
  auto got = ResolveMemoryImportSources(history, current);
  EXPECT_TRUE(got.Cloud);
  EXPECT_FALSE(got.Desktop);
  got = ResolveMemoryImportSources(extagent::common::EventList{}, current);
  EXPECT_FALSE(got.Cloud);
  EXPECT_TRUE(got.Desktop);
  got = ResolveMemoryImportSources(extagent::common::EventList{}, UserInput{});
  EXPECT_FALSE(got.Cloud || got.Desktop);
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::common
