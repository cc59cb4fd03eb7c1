// The expert id a user turn names: absent and blank mean none; anything but a safe identifier
// is refused before a run is created.
#include "quillo/core/runapi/expert_input.h"

#include <gtest/gtest.h>

#include "adk/runtime/desktop/glue.h"

namespace quillo::core::runapi {
namespace {

TEST(ExpertInputTest, ParseExpertID) {
  const std::string max(128, 'a');
  const std::string unsafe = "expert_id must be a safe identifier of at most 128 characters";
  struct Case {
    std::string input;
    std::string want;  // the id, or "error: <text>"
  };
  const Case cases[] = {
      {"{}", ""},
      {"null", ""},
      {R"({"text":"hi","expert_id":"   "})", ""},
      {R"({"expert_id":" lawyer.v2_x-1 "})", "lawyer.v2_x-1"},
      {R"({"expert_id":"a","expert_id":"b"})", "b"},
      {R"({"expert_id":")" + max + R"("})", max},
      {R"({"expert_id":")" + max + R"(b"})", "error: " + unsafe},
      {R"({"expert_id":"-x"})", "error: " + unsafe},
      {R"({"expert_id":".x"})", "error: " + unsafe},
      {R"({"expert_id":"a/b"})", "error: " + unsafe},
      {R"({"expert_id":"a b"})", "error: " + unsafe},
      {R"({"expert_id":null})", "error: expert_id must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parseExpertID(c.input);
    EXPECT_EQ(r ? *r : "error: " + r.error().Text(), c.want);
  }
  for (std::string_view bad : {R"({"expert_id":42})", "[1]", "{"}) {
    SCOPED_TRACE(bad);
    auto r = parseExpertID(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind("decode expert_id: ", 0), 0u) << r.error().Text();
    EXPECT_FALSE(r.error().Unwrap().empty());
  }
}

}  // namespace
}  // namespace quillo::core::runapi

#include "quillo/core/config.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::core::runapi {
namespace {

namespace agui = rer_over::ollmagent::agui::v3;

EventHistory history(std::initializer_list<const char*> inputs) {
  EventHistory h;
  for (const char* in : inputs) {
    h.push_back(std::make_shared<agui::UserInput>(in));
    h.push_back(std::make_shared<agui::SteerAccepted>());  // not a user turn: skipped
  }
  h.push_back(nullptr);
  return h;
}

TEST(ExpertInputTest, LastExpertRoleIsTheNewestUserTurns) {
  EXPECT_EQ(lastExpertRoleFromHistory(history({R"({"expert_id":"old"})", R"({"text":"hi"})"})), "");
  EXPECT_EQ(lastExpertRoleFromHistory(history({R"({"expert_id":"old"})", ""})), "old");
  EXPECT_EQ(lastExpertRoleFromHistory(history({R"({"expert_id":"old"})", R"({"expert_id":"a/b"})"})),
            std::nullopt);
  EXPECT_EQ(lastExpertRoleFromHistory(history({})), std::nullopt);
}

TEST(ExpertInputTest, SameExpertInteractionReply) {
  const auto h = history({R"({"expert_id":"law"})"});
  struct Case {
    const char* input;
    const char* expert;
    bool want;
  };
  const Case cases[] = {
      {R"({"ask_question":{"questions":[{"q":1}]}})", "law", true},
      {R"({"ask_question":{"questions":[]}})", "law", false},
      {R"({"bash_approval":{"granted":true},"text":"  "})", "law", true},
      {R"({"bash_approval":{"granted":false},"text":"do it"})", "law", false},
      {R"({"ask_question":{"questions":[1]}})", "tax", false},
      {R"({"text":"hello"})", "law", false},
      {"not json", "law", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(isSameExpertInteractionReply(c.input, c.expert, h), c.want);
  }
  // No user turn with an input: nothing to be the same as.
  EXPECT_FALSE(isSameExpertInteractionReply(R"({"ask_question":{"questions":[1]}})", "", history({})));
}

TEST(FaultInjectionTest, TheGateAndItsSettingsDecideTheAgentOption) {
  struct Case {
    std::string name;
    std::optional<core::FaultInjectionConfig> fi;  // nullopt: no configuration at all
    bool gate;
    std::string code;  // "" for no option
    int64_t limit;
  } cases[] = {
      {"no configuration", std::nullopt, false, "", 0},
      {"disabled", core::FaultInjectionConfig{false, "NetworkError", 2}, false, "", 0},
      {"enabled, limit 0", core::FaultInjectionConfig{true, "NetworkError", 0}, true, "", 0},
      {"enabled, blank code", core::FaultInjectionConfig{true, "  ", 3}, true, "", 0},
      {"enabled", core::FaultInjectionConfig{true, " NetworkError ", 2}, true, "NetworkError", 2},
  };
  for (const auto& c : cases) {
    core::Config cfg;
    if (c.fi) cfg.Debug.FaultInjection = *c.fi;
    ApplyFaultInjectionGate(c.fi ? &cfg : nullptr);
    EXPECT_EQ(LocalFaultInjectionGate(), c.gate) << c.name;
    AgentOption opt = faultInjectionAgentOption(base::Context::Background());
    EXPECT_EQ(static_cast<bool>(opt), !c.code.empty()) << c.name;
    if (!opt) continue;
    AgentFaultOptions o;
    opt(o);
    EXPECT_EQ(o.FaultErrorCode, c.code) << c.name;
    EXPECT_EQ(o.FaultMaxIntercepts, c.limit) << c.name;
  }
  ApplyFaultInjectionGate(nullptr);
  adk::runtime::desktop::internal::resetLocalFaultInjectionGate();
}

}  // namespace
}  // namespace quillo::core::runapi
