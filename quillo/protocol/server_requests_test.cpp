#include "quillo/protocol/server_requests.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "testsupport/ok.h"

namespace quillo::protocol {
namespace {

using nlohmann::json;

TEST(ServerRequestMethodsTest, SevenMethods) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {BashAuthRequest::Method(), "bash/auth"},
      {SkillListContextRequest::Method(), "skill/list_context"},
      {AuthRefreshRequest::Method(), "auth/refresh"},
      {TimerTaskRequest::Method(), "timer/task"},
      {ConnectorManageRequest::Method(), "connector/manage"},
      {ConnectorAuthorizeRequest::Method(), "connector/authorize"},
      {ConnectorResolveRequest::Method(), "connector/resolve"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(TimerTaskRequestTest, ChecksAndNormalisesTheAction) {
  struct Case {
    json payload;
    std::string want, err;
  };
  const std::vector<Case> cases = {
      {json{{"action", " Add "}, {"prompt", "p"}}, R"({"action":"add","prompt":"p"})", ""},
      {json{{"action", "LIST"}}, R"({"action":"list"})", ""},
      {json{{"action", "delete"}, {"id", 3}}, R"({"action":"delete","id":3})", ""},
      {json{{"action", "update"}}, R"({"action":"update"})", ""},
      {json{{"action", "pause"}}, "", R"(unsupported timer_task action "pause")"},
      {json{{"action", " PAUSE "}}, "", R"(unsupported timer_task action "pause")"},
      {json{{"action", 5}}, "", "timer_task action must be a string"},
      {json{{"prompt", "p"}}, "", "timer_task action must be a string"},
      {json(nullptr), "", "timer_task payload is required"},
      {json::array({1}), "", "timer_task payload is required"},
      {json{{"action", "add"}, {"x", std::numeric_limits<double>::infinity()}}, "",
       "marshal timer_task payload: json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    auto got = NewTimerTaskRequest(c.payload);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << base::json::Marshal(c.payload);
      EXPECT_EQ(got.error().Text(), c.err) << base::json::Marshal(c.payload);
      continue;
    }
    ASSERT_OK(got) << base::json::Marshal(c.payload);
    EXPECT_EQ(*Marshal(*got), c.want);
    auto again = got->Clone();
    ASSERT_OK(again);
    EXPECT_EQ(*Marshal(*again), c.want);
  }
}

TEST(ConnectorManageRequestTest, ChecksAndNormalisesTheAction) {
  struct Case {
    json payload;
    std::string want, err;
  };
  const std::vector<Case> cases = {
      {json{{"action", "GET"}, {"id", "c1"}}, R"({"action":"get","id":"c1"})", ""},
      {json{{"action", " remove "}}, R"({"action":"remove"})", ""},
      {json{{"action", "add"}}, R"({"action":"add"})", ""},
      {json{{"action", "list"}}, R"({"action":"list"})", ""},
      {json{{"action", "update"}}, R"({"action":"update"})", ""},
      {json{{"id", "c1"}}, "", R"(unsupported connector_manage action "")"},
      {json{{"action", 5}}, "", R"(unsupported connector_manage action "")"},
      {json{{"action", " Nope "}}, "", R"(unsupported connector_manage action " Nope ")"},
      {json(nullptr), "", "connector_manage payload is required"},
      {json{{"action", "add"}, {"x", std::numeric_limits<double>::quiet_NaN()}}, "",
       "marshal connector_manage payload: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto got = NewConnectorManageRequest(c.payload);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << base::json::Marshal(c.payload);
      EXPECT_EQ(got.error().Text(), c.err) << base::json::Marshal(c.payload);
      continue;
    }
    ASSERT_OK(got) << base::json::Marshal(c.payload);
    EXPECT_EQ(*Marshal(*got), c.want);
  }
}

// Integers beyond 2^53 have no exact double; both copies must keep them as they are.
TEST(PayloadCopyTest, KeepsLargeIntegersExactInBothCopies) {
  auto payload = base::json::Parse(
      R"({"action":"add","big":9007199254740993,"max":18446744073709551615,"neg":-9223372036854775808,)"
      R"("nested":{"list":[9007199254740993,1.5]}})");
  ASSERT_OK(payload);
  const std::string want =
      R"({"action":"add","big":9007199254740993,"max":18446744073709551615,"neg":-9223372036854775808,)"
      R"("nested":{"list":[9007199254740993,1.5]}})";
  auto timer = NewTimerTaskRequest(*payload);
  ASSERT_OK(timer);
  EXPECT_EQ(*Marshal(*timer), want);
  auto connector = NewConnectorManageRequest(*payload);
  ASSERT_OK(connector);
  EXPECT_EQ(*Marshal(*connector), want);
}

TEST(PayloadCopyTest, CopiesAreIndependentOfTheCaller) {
  json payload = {{"action", " Add "}, {"nested", {{"k", "v"}}}};
  const json original = payload;
  auto timer = NewTimerTaskRequest(payload);
  ASSERT_OK(timer);
  (*timer->Payload)["nested"]["k"] = "changed";
  (*timer->Payload)["session_id"] = "S";
  EXPECT_EQ(payload, original);

  auto connector = NewConnectorManageRequest(payload);
  ASSERT_OK(connector);
  (*connector->Payload)["nested"]["k"] = "changed";
  EXPECT_EQ(payload, original);

  auto clone = timer->Clone();
  ASSERT_OK(clone);
  (*clone->Payload)["session_id"] = "other";
  EXPECT_EQ((*timer->Payload)["session_id"], "S");
}

TEST(AnyObjectResponseTest, ReadsObjectsOnly) {
  TimerTaskResponse r;
  ASSERT_FALSE(r.UnmarshalJSON(R"({"err":"","id":9007199254740993})"));
  EXPECT_EQ((*r.Payload)["err"], "");
  EXPECT_EQ(*Marshal(r), R"({"err":"","id":9007199254740993})");
  ASSERT_OK(r.UnmarshalJSON("null"));
  EXPECT_EQ(*Marshal(r), "{}");
  ConnectorManageResponse c;
  EXPECT_EQ(c.UnmarshalJSON("[1]").Text(),
            "decode value: want an object, got an array");
  EXPECT_EQ(c.UnmarshalJSON("{").Text(), "unexpected end of JSON input");
}

TEST(ServerRequestRecordsTest, WireForms) {
  BashAuthRequest minimal;
  minimal.Type = std::string(PermissionExecute);
  BashAuthRequest full{"S",           std::string(PermissionDelete), "remove", "rm -rf x", {"/a", "/b"},
                       "delete_file", R"({"z": 1, "a": [true]})"};
  BashAuthRequest emptyData = minimal;
  emptyData.Data = "{ }";
  AuthRefreshRequest refresh{"S", "http_401", std::numeric_limits<uint64_t>::max()};
  ConnectorResolveResponse none;
  ConnectorResolveResponse some{ResolvedConnector{"c", "", "mcp", "", "", ""}, ""};
  struct Case {
    std::string name, got, want;
  };
  const std::vector<Case> cases = {
      {"bash minimal", *Marshal(minimal), R"({"type":"permission_execute"})"},
      {"bash full", *Marshal(full),
       R"({"session_id":"S","type":"permission_delete","brief":"remove","command":"rm -rf x","paths":["/a","/b"],)"
       R"("original_type":"delete_file","data":{"z":1,"a":[true]}})"},
      {"bash empty data", *Marshal(emptyData), R"({"type":"permission_execute"})"},
      {"skills", *Marshal(SkillListContextRequest{"S", ""}), R"({"session_id":"S"})"},
      {"skills response", *Marshal(SkillListContextResponse{}), R"({"enabled_skill_names":null})"},
      {"refresh", *Marshal(refresh),
       R"({"session_id":"S","reason":"http_401","credential_generation":18446744073709551615})"},
      {"authorize", *Marshal(ConnectorAuthorizeRequest{"mail"}), R"({"name":"mail"})"},
      {"resolve", *Marshal(ConnectorResolveRequest{"S", "c"}), R"({"session_id":"S","connector_id":"c"})"},
      {"resolve none", *Marshal(none), R"({"err":""})"},
      {"resolve some", *Marshal(some), R"({"connector":{"id":"c","type":"mcp","config":null},"err":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ServerRequestRecordsTest, DecodesResponses) {
  auto skills = Decode<SkillListContextResponse>(R"({"enabled_skill_names":[]})");
  ASSERT_OK(skills);
  ASSERT_TRUE(skills->EnabledSkillNames.has_value()) << "an empty list is an answer";
  EXPECT_TRUE(skills->EnabledSkillNames->empty());
  for (std::string_view missing : {"{}", R"({"enabled_skill_names":null})"}) {
    auto got = Decode<SkillListContextResponse>(missing);
    ASSERT_OK(got);
    EXPECT_FALSE(got->EnabledSkillNames.has_value()) << missing;
  }

  auto resolved = Decode<ConnectorResolveResponse>(
      R"({"connector":{"id":"c","type":"mcp","auth_type":"oauth","config":{"url":"http://x","n":1}},"err":""})");
  ASSERT_OK(resolved);
  ASSERT_TRUE(resolved->Connector.has_value());
  EXPECT_EQ(resolved->Connector->AuthType, "oauth");
  EXPECT_EQ(resolved->Connector->Config, R"({"url":"http://x","n":1})");

  auto bash = Decode<BashAuthResponse>(R"({"granted":"yes"})");
  ASSERT_FALSE(bash.has_value());
  EXPECT_EQ(bash.error().Text(),
            "decode BashAuthResponse.granted: want a boolean, got a string");

  auto refresh = Decode<AuthRefreshResponse>(R"({"velo_sid":"new-sid"})");
  ASSERT_OK(refresh);
  EXPECT_EQ(refresh->VeloSid, "new-sid");
}

}  // namespace
}  // namespace quillo::protocol
