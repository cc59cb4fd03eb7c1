#include "quillo/protocol/notifications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adk/sandbox/tokenusage/tokenusage.h"
#include "base/clock.h"
#include "testsupport/ok.h"

namespace quillo::protocol {
namespace {

namespace v3 = rer_over::ollmagent::agui::v3;

// bodyEvent is an agent-UI event of any type with a fixed body.
struct bodyEvent : v3::Event {
  bodyEvent(std::string type, base::Result<std::string> body)
      : type_(std::move(type)), body_(std::move(body)) {}
  std::string EventType() const override { return type_; }
  base::Result<std::string> MarshalJSON() const override { return body_; }
  std::string type_;
  base::Result<std::string> body_;
};

int64_t nowMillis() { return base::UnixMilli(base::RealClock().Now()); }

TEST(AGUINotificationTest, AddsRunScopedKeysInSortedOrder) {
  struct Case {
    std::string type, body;
    int64_t create_time;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"turn.start", R"({"type":"t_main","id":"turn1","parent_id":"p","group_id":"old"})", 42,
       R"({"create_time":42,"group_id":"R","id":"turn1","parent_id":"p","run_id":"R","type":"t_main"})"},
      {"run.start", R"({"id":"x","group_id":"y","payload":{"model":"m"}})", 42,
       R"({"create_time":42,"group_id":"R","id":"R","payload":{"model":"m"},"run_id":"R"})"},
      {"run.end", R"({"id":"x","agent_time":5})", 42,
       R"({"agent_time":5,"create_time":42,"group_id":"R","id":"R","run_id":"R"})"},
      {"force.stop", R"({"reason":"interrupted"})", 42,
       R"({"create_time":42,"group_id":"R","id":"R","reason":"interrupted","run_id":"R"})"},
      // The body's own create_time stays unless a time is given.
      {"component.content", R"({"create_time":7,"delta":"a"})", 0,
       R"({"create_time":7,"delta":"a","group_id":"R","run_id":"R"})"},
      {"component.content", R"({"create_time":7,"delta":"a"})", 9,
       R"({"create_time":9,"delta":"a","group_id":"R","run_id":"R"})"},
      // Values stay byte for byte; a repeated key keeps its last value.
      {"component.end", R"({"full_content":{"n": 1.50},"k":1,"k":2})", 3,
       R"({"create_time":3,"full_content":{"n":1.50},"group_id":"R","k":2,"run_id":"R"})"},
  };
  for (const auto& c : cases) {
    bodyEvent ev(c.type, c.body);
    auto msg = NewNotificationFromAGUIEvent("R", &ev, c.create_time);
    ASSERT_OK(msg) << c.body;
    EXPECT_EQ(msg->Method, c.type);
    EXPECT_EQ(msg->Params, c.want) << c.body;
    EXPECT_TRUE(msg->ID.empty());
  }
}

TEST(AGUINotificationTest, StampsNowWhenNoTimeIsKnown) {
  bodyEvent ev("turn.end", std::string(R"({"id":"t"})"));
  const int64_t before = nowMillis();
  auto msg = NewNotificationFromAGUIEvent("R", &ev, -1);
  const int64_t after = nowMillis();
  ASSERT_OK(msg);
  const int64_t stamped = CreateTimeOf(&*msg);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST(AGUINotificationTest, UserInputIsUsedAsItStands) {
  v3::UserInput input(R"({"text":"hi","files":[{"size":1.50}],"create_time":11})");
  auto msg = NewNotificationFromAGUIEvent("run-1", &input, 0);
  ASSERT_OK(msg);
  EXPECT_EQ(msg->Method, "user.input");
  EXPECT_EQ(msg->Params,
            R"({"create_time":11,"files":[{"size":1.50}],"group_id":"run-1","run_id":"run-1","text":"hi"})");
}

TEST(AGUINotificationTest, SessionFormIsTheNotificationWithItsSessionAttached) {
  // One pass gives the bytes of the two steps: a session_id the body carries is replaced, a
  // repeated key keeps its last value, a user input stays as it stands.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"component.content", R"({"create_time":7,"delta":"a","parent_id":"p"})"},
      {"run.start", R"({"id":"x","session_id":"other","payload":{"model":"m"}})"},
      {"component.end", R"({"full_content":{"n": 1.50},"k":1,"k":2})"},
  };
  for (const auto& [type, body] : bodies) {
    SCOPED_TRACE(body);
    bodyEvent ev(type, body);
    auto twoSteps = NewNotificationFromAGUIEvent("R", &ev, 9);
    ASSERT_OK(twoSteps);
    ASSERT_OK(AttachSessionID(&*twoSteps, "S-1"));
    auto onePass = NewSessionNotificationFromAGUIEvent("S-1", "R", &ev, 9);
    ASSERT_OK(onePass);
    EXPECT_EQ(onePass->Method, type);
    EXPECT_EQ(onePass->Params, twoSteps->Params);
  }
  v3::UserInput input(R"({"text":"hi","create_time":11})");
  auto msg = NewSessionNotificationFromAGUIEvent("S-1", "run-1", &input, 0);
  ASSERT_OK(msg);
  EXPECT_EQ(msg->Params,
            R"({"create_time":11,"group_id":"run-1","run_id":"run-1","session_id":"S-1","text":"hi"})");
  // Without a session it is the plain notification; its errors are the plain one's.
  bodyEvent plain("turn.start", std::string(R"({"id":"t"})"));
  EXPECT_EQ(NewSessionNotificationFromAGUIEvent("", "R", &plain, 3)->Params,
            NewNotificationFromAGUIEvent("R", &plain, 3)->Params);
  auto empty = NewSessionNotificationFromAGUIEvent("S-1", "", &plain, 3);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), NewNotificationFromAGUIEvent("", &plain, 3).error().Text());
}

TEST(AGUINotificationTest, SteerEventsCarryTheirRecords) {
  SteerAcceptedEvent accepted;
  accepted.CreateTime = 99;
  accepted.SteerID = "st1";
  accepted.RunID = "other";
  accepted.AgentInput = R"({"text":"more"})";
  EXPECT_EQ(accepted.EventType(), "steer.accepted");
  EXPECT_EQ(SteerAcceptedEvent::Method(), "steer.accepted");
  EXPECT_EQ(*Marshal(accepted),
            R"({"steer_id":"st1","run_id":"other","group_id":"","agent_input":{"text":"more"}})");
  auto msg = NewNotificationFromAGUIEvent("R", &accepted, 5);
  ASSERT_OK(msg);
  EXPECT_EQ(
      msg->Params,
      R"({"agent_input":{"text":"more"},"create_time":5,"group_id":"R","run_id":"R","steer_id":"st1"})");

  SteerFailedEvent failed;
  failed.SteerID = "st2";
  EXPECT_EQ(failed.EventType(), "steer.failed");
  EXPECT_EQ(*Marshal(failed), R"({"steer_id":"st2","run_id":"","group_id":""})");
  failed.RetryAsNewRun = true;
  EXPECT_EQ(*failed.MarshalJSON(), R"({"steer_id":"st2","run_id":"","group_id":"","retry_as_new_run":true})");

  SteerConsumedEvent consumed;
  consumed.GroupID = "g";
  EXPECT_EQ(consumed.EventType(), "steer.consumed");
  EXPECT_EQ(SteerConsumedEvent::Method(), "steer.consumed");
  EXPECT_EQ(*consumed.MarshalJSON(), R"({"steer_id":"","run_id":"","group_id":"g"})");
}

TEST(AGUINotificationTest, FailuresHaveTheirTexts) {
  bodyEvent list("turn.start", std::string("[1]"));
  bodyEvent null("turn.start", std::string("null"));
  bodyEvent broken("turn.start", base::Result<std::string>(std::unexpected(base::New("boom"))));
  bodyEvent fine("turn.start", std::string("{}"));
  v3::UserInput badInput("{oops");
  struct Case {
    std::string name;
    base::Result<JSONRPCMessage> got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nil", NewNotificationFromAGUIEvent("R", nullptr, 0), "create AGUI notification: nil event"},
      {"empty run", NewNotificationFromAGUIEvent("", &fine, 0),
       "create run-scoped notification turn.start: empty run ID"},
      {"list", NewNotificationFromAGUIEvent("R", &list, 0),
       "decode run-scoped notification turn.start params: decode value: want an object, got an array"},
      {"null", NewNotificationFromAGUIEvent("R", &null, 0),
       "create run-scoped notification turn.start: params must be a JSON object"},
      {"marshal", NewNotificationFromAGUIEvent("R", &broken, 0),
       "marshal run-scoped notification turn.start: boom"},
      {"bad user input", NewNotificationFromAGUIEvent("R", &badInput, 0),
       "decode run-scoped notification user.input params: invalid character 'o' looking for beginning of "
       "object "
       "key string"},
      {"error method", NewRunScopedNotification("R", "error", nlohmann::json::object()),
       "create run-scoped notification: use NewRunErrorNotification for method error"},
      {"list params", NewRunScopedNotification("R", "run.start", std::vector<std::string>{"a"}),
       "decode run-scoped notification run.start params: decode value: want an object, got an array"},
      {"boundary", NewStreamBoundaryNotification("R", "stream.middle"),
       "create stream boundary notification: unsupported method stream.middle"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.want) << c.name;
  }
}

TEST(RunScopedNotificationTest, RecordsAndStreamBoundaries) {
  auto msg = NewRunScopedNotification("R", "run.start", StreamStartNotification{"x", "y"});
  ASSERT_OK(msg);
  EXPECT_EQ(msg->Method, "run.start");
  EXPECT_GT(CreateTimeOf(&*msg), 0);

  for (std::string_view method : {MethodStreamStart, MethodStreamEnd}) {
    auto boundary = NewStreamBoundaryNotification("R", method);
    ASSERT_OK(boundary);
    EXPECT_EQ(boundary->Method, method);
    const std::string stamp = std::to_string(CreateTimeOf(&*boundary));
    EXPECT_EQ(boundary->Params, R"({"create_time":)" + stamp + R"(,"group_id":"R","run_id":"R"})");
  }
}

BusinessErrorData validData() {
  BusinessErrorData d;
  d.V7Code = 500433010;
  d.Result = "AIError";
  d.Msg = "AIError（50010）";
  d.Hint = "  模型服务异常 ";
  d.Detail = R"({"retry": false})";
  return d;
}

TEST(RunErrorNotificationTest, BuildsTheErrorEventForTheSession) {
  auto msg = NewRunErrorNotificationAt("S", "R", 77, validData());
  ASSERT_OK(msg);
  EXPECT_EQ(msg->Method, "error");
  EXPECT_EQ(msg->RouteSessionID, "S");
  EXPECT_EQ(msg->Params,
            R"({"code":"run_error","create_time":77,"details":{"v7code":500433010,"result":"AIError",)"
            R"("msg":"AIError（50010）","hint":"  模型服务异常 ","detail":{"retry":false}},"group_id":"R",)"
            R"("message":"模型服务异常","run_id":"R","session_id":"S"})");

  BusinessErrorData zero = validData();
  zero.V7Code = 0;
  struct Case {
    std::string name;
    base::Result<JSONRPCMessage> got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank session", NewRunErrorNotificationAt("  ", "R", 0, validData()),
       "create run error notification: session_id is required"},
      {"blank run", NewRunErrorNotificationAt("S", "\t", 0, validData()),
       "create run error notification: run_id is required"},
      {"zero code", NewRunErrorNotificationAt("S", "R", 0, zero),
       "create run error notification: invalid business error details"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.want) << c.name;
  }
}

JSONRPCMessage withParams(std::string params) {
  JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.Method = "m";
  m.Params = std::move(params);
  return m;
}

TEST(AttachTest, SessionIDIsSetOrLeftAlone) {
  struct Case {
    std::string params, session_id, want_params, err;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":2})", "S", R"({"a":2,"b":1,"session_id":"S"})", ""},
      {R"({"session_id":"old"})", "new", R"({"session_id":"new"})", ""},
      {R"({"b":1})", "", R"({"b":1})", ""},
      {"[1]", "S", "[1]",
       "unmarshal notification params: decode value: want an object, got an array"},
      {"null", "S", "null", "notification params must be an object"},
      {"", "S", "", "unmarshal notification params: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    JSONRPCMessage m = withParams(c.params);
    base::Error err = AttachSessionID(&m, c.session_id);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.params;
    EXPECT_EQ(m.Params, c.want_params) << c.params;
  }
  EXPECT_OK(AttachSessionID(nullptr, "S"));
}

TEST(AttachTest, CreateTimeOnlyWhenMissing) {
  struct Case {
    std::string params;
    int64_t time;
    std::string want_params, err;
  };
  const std::vector<Case> cases = {
      {R"({"z":1,"a":2})", 5, R"({"a":2,"create_time":5,"z":1})", ""},
      {R"({"z":1,"create_time":3})", 5, R"({"z":1,"create_time":3})", ""},
      {R"({"z":1})", 0, R"({"z":1})", ""},
      {"null", 5, "null", ""},
      {"  ", 5, "  ", ""},
      {"[1]", 5, "[1]",
       "unmarshal notification params: decode value: want an object, got an array"},
  };
  for (const auto& c : cases) {
    JSONRPCMessage m = withParams(c.params);
    base::Error err = AttachCreateTime(&m, c.time);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.params;
    EXPECT_EQ(m.Params, c.want_params) << c.params;
  }
  EXPECT_OK(AttachCreateTime(nullptr, 5));
}

TEST(AttachTest, CreateTimeOfReadsOrGivesZero) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {R"({"create_time":1700000000000})", 1700000000000},
      {R"({"Create_Time":12})", 12},
      {R"({"a":1})", 0},
      {"", 0},
      {"null", 0},
      {"[1]", 0},
      {R"({"create_time":"12"})", 0},
      {R"({"create_time":1.5})", 0},
  };
  for (const auto& [params, want] : cases) {
    JSONRPCMessage m = withParams(params);
    EXPECT_EQ(CreateTimeOf(&m), want) << params;
  }
  EXPECT_EQ(CreateTimeOf(nullptr), 0);
}

TEST(NotificationRecordsTest, WireForms) {
  SessionSubscriptionEventNotification ev{"sub", "S", "", "c1", "turn.end", R"({"x":1})", 0};
  SessionSubscriptionEndNotification end{"sub", "S", "R", "closed", ""};
  AccountUpdatedNotification account{true, "velo_sid", "file"};
  adk::sandbox::tokenusage::UsageEvent usage;
  usage.RequestKind = "chat";
  usage.Status = "completed";
  usage.Usage = {10, 5, 15};
  usage.UsageAvailable = true;
  usage.Context.Tokens = 15;
  usage.Context.CompactionLimit = 100;
  usage.Context.UsagePercent = 15;
  usage.Context.UnavailableReason = "below_threshold";

  struct Case {
    std::string name, got, want;
  };
  auto usageMsg = NewNotification(MethodTokenUsageUpdated, usage);
  ASSERT_OK(usageMsg);
  ASSERT_OK(AttachSessionID(&*usageMsg, "S"));
  ASSERT_OK(AttachCreateTime(&*usageMsg, 8));
  auto endMsg = NewNotification(SessionSubscriptionEndNotification::Method(), end);
  ASSERT_OK(endMsg);
  ASSERT_OK(AttachCreateTime(&*endMsg, 8));
  const std::vector<Case> cases = {
      {"subscription event", *Marshal(ev),
       R"({"subscription_id":"sub","session_id":"S","cursor":"c1","event":"turn.end","data":{"x":1}})"},
      {"subscription end", *Marshal(*endMsg),
       R"({"jsonrpc":"2.0","method":"session/subscription/end","params":{"create_time":8,"reason":"closed",)"
       R"("run_id":"R","session_id":"S","subscription_id":"sub"}})"},
      {"account", *Marshal(account), R"({"logged_in":true,"auth_mode":"velo_sid","source":"file"})"},
      {"account logged out", *Marshal(AccountUpdatedNotification{false, "", "none"}),
       R"({"logged_in":false,"source":"none"})"},
      {"token usage", usageMsg->Params,
       R"({"context":{"tokens":15,"compaction_limit":100,"usage_percent":15,"can_compact":false,)"
       R"("unavailable_reason":"below_threshold"},"create_time":8,"request_kind":"chat","session_id":"S",)"
       R"("status":"completed","usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15},)"
       R"("usage_available":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(SessionSubscriptionEventNotification::Method(), "session/subscription/event");
  EXPECT_EQ(AccountUpdatedNotification::Method(), "account/updated");
  EXPECT_EQ(StreamStartNotification::Method(), "stream.start");
}

}  // namespace
}  // namespace quillo::protocol
