#include "quillo/core/history/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::core::history {
namespace {

constexpr size_t kContextLimit = 1048576;

// historyEnvelope is an environment context of exactly n bytes.
std::string historyEnvelope(size_t n) {
  const std::string open = "<environment_context>";
  const std::string close = "</environment_context>";
  return open + std::string(n - open.size() - close.size(), 'x') + close;
}

constexpr std::string_view kHistoryEnv = "<environment_context>\n<cwd>/tmp</cwd>\n</environment_context>";
// The same context as the server's encoder writes it inside a JSON string.
constexpr std::string_view kHistoryEnvQuoted =
    R"("\u003cenvironment_context\u003e\n\u003ccwd\u003e/tmp\u003c/cwd\u003e\n\u003c/environment_context\u003e")";

// expectOnlyHostEnvironment checks the predicates that a host-environment record (or a user
// input that is none) must all answer the same way.
void expectOnlyHostEnvironment(std::string_view eventType, std::string_view data, bool host) {
  EXPECT_EQ(IsHostEnvironmentRecord(eventType, data), host);
  EXPECT_EQ(IsHiddenSystemInjectRecord(eventType, data), host);
  EXPECT_FALSE(IsSystemInjectRecord(eventType, data));
  EXPECT_FALSE(IsExpertInfoRecord(eventType, data));
}

TEST(HistoryRecords, LegacyHostEnvironmentMarker) {
  const std::string env(kHistoryEnv), quoted(kHistoryEnvQuoted);
  const std::string marker = R"({"_host_environment_context":)";
  struct Case {
    std::string name;
    std::string data;
    std::string context;
    bool marker;
    bool valid;
    std::string eventType = "user.input";
  };
  const std::vector<Case> cases = {
      {"a number", marker + "5}", "", true, false},
      {"a context, decoded", "\n " + marker + " " + quoted + "}\n", env, true, true},
      {"other text", marker + R"("hello"})", "", true, false},
      {"null", marker + "null}", "", true, false},
      {"a context over the limit", marker + "\"" + historyEnvelope(kContextLimit + 1) + "\"}", "", true,
       false},
      {"repeated key counts once, the last wins", marker + R"("hello",)" + marker.substr(1) + quoted + "}",
       env, true, true},
      {"a second member", marker + quoted + R"(,"text":"hi"})", "", false, false},
      {"another member name", R"({"host_environment_context":)" + quoted + "}", "", false, false},
      {"empty object", "{}", "", false, false},
      {"not JSON", marker, "", false, false},
      {"another event type", marker + "5}", "", false, false, "run.start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = LegacyHostEnvironmentMarker(c.eventType, c.data);
    EXPECT_EQ(got.Context, c.context);
    EXPECT_EQ(got.Marker, c.marker);
    EXPECT_EQ(got.Valid, c.valid);
    EXPECT_FALSE(RawHostEnvironmentContext(c.eventType, c.data).Found);
    expectOnlyHostEnvironment(c.eventType, c.data, c.marker);
  }
}

TEST(HistoryRecords, RawHostEnvironmentContext) {
  const std::string env(kHistoryEnv), quoted(kHistoryEnvQuoted);
  const std::string withAttributes = R"(<environment_context os="linux">x</environment_context>)";
  const std::string spaced = "\n<environment_context>x</environment_context> ";
  const std::string badUTF8 = "<environment_context>\xff</environment_context>";
  const std::string atLimit = historyEnvelope(kContextLimit);
  const std::string overLimit = historyEnvelope(kContextLimit + 1);
  struct Case {
    std::string name;
    std::string data;
    std::string context;
    bool found;
    std::string eventType = "user.input";
  };
  const std::vector<Case> cases = {
      {"after blank lines, trimmed", "\n\n  " + env + "\r\n", env, true},
      {"with attributes", withAttributes, withAttributes, true},
      {"in a JSON string, decoded", " " + quoted + "\n", env, true},
      {"a JSON string keeps its white space", R"("\n<environment_context>x</environment_context> ")", spaced,
       true},
      {"at the limit", atLimit, atLimit, true},
      {"invalid UTF-8 kept as it is", badUTF8, badUTF8, true},
      {"over the limit", overLimit, "", false},
      {"over the limit in a JSON string", "\"" + overLimit + "\"", "", false},
      {"unclosed", "<environment_context>x", "", false},
      {"a JSON string of other text", R"("hello")", "", false},
      {"an ordinary input naming it", R"({"text":"<environment_context>x</environment_context>"})", "",
       false},
      {"empty", "", "", false},
      {"invalid UTF-8", "\xff\xfe{", "", false},
      {"another event type", env, "", false, "run.start"},
      {"event type compared exactly", env, "", false, "User.Input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = RawHostEnvironmentContext(c.eventType, c.data);
    EXPECT_EQ(got.Context, c.context);
    EXPECT_EQ(got.Found, c.found);
    EXPECT_FALSE(LegacyHostEnvironmentMarker(c.eventType, c.data).Marker);
    expectOnlyHostEnvironment(c.eventType, c.data, c.found);
  }
}

TEST(HistoryRecords, ComponentRecords) {
  struct Case {
    std::string name;
    std::string eventType;
    std::string data;
    bool systemInject;
    bool expertInfo;
  };
  const std::vector<Case> cases = {
      {"system inject end", "component.end",
       R"({"id":"c1","type":"c_custom","full_content":{"type":"envContext","context":"x"}})", true, false},
      {"system inject start", "component.start", R"({"type":"c_custom","id":"c1"})", true, false},
      {"system inject content", "component.content", " \n{\"type\" : \"c_custom\"}\n", true, false},
      {"escaped kind", "component.end", R"({"type":"c\u005fcustom"})", true, false},
      {"a later type overrides", "component.end", R"({"type":"c_text","type":"c_custom"})", true, false},
      {"a null type leaves the earlier one", "component.end", R"({"type":"c_custom","type":null})", true,
       false},
      {"expert info end", "component.end", R"({"type":"c_expert_info","full_content":{}})", false, true},
      {"expert info start", "component.start", R"({"type":"c_expert_info"})", false, true},
      {"other kind", "component.end", R"({"type":"c_text"})", false, false},
      {"kind compared exactly", "component.end", R"({"type":"C_CUSTOM"})", false, false},
      {"kind only nested", "component.end", R"({"type":"c_text","full_content":{"type":"c_custom"}})", false,
       false},
      {"type of another value kind", "component.end", R"({"type":"c_custom","type":1})", false, false},
      {"no type", "component.end", R"({"id":"c1"})", false, false},
      {"array", "component.end", R"([{"type":"c_custom"}])", false, false},
      {"JSON string", "component.end", R"("c_custom")", false, false},
      {"run end", "run.end", R"({"type":"c_custom"})", false, false},
      {"user input", "user.input", R"({"type":"c_custom"})", false, false},
      {"event type compared exactly", "Component.End", R"({"type":"c_custom"})", false, false},
      {"truncated object", "component.end", R"({"type":"c_custom")", false, false},
      {"trailing bytes", "component.end", R"({"type":"c_custom"} x)", false, false},
      {"second value", "component.end", R"({"type":"c_custom"}{})", false, false},
      {"not JSON", "component.end", "type: c_custom", false, false},
      {"invalid UTF-8 outside a string", "component.end", "{\"type\":\"c_custom\"\xff}", false, false},
      {"empty data", "component.end", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSystemInjectRecord(c.eventType, c.data), c.systemInject);
    EXPECT_EQ(IsHiddenSystemInjectRecord(c.eventType, c.data), c.systemInject);
    EXPECT_EQ(IsExpertInfoRecord(c.eventType, c.data), c.expertInfo);
    EXPECT_FALSE(IsHostEnvironmentRecord(c.eventType, c.data));
  }
}

}  // namespace
}  // namespace quillo::core::history
