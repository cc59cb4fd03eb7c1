#include "adk/extagent/toolpack/connectors/connectors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "adk/extagent/common/permission.h"
#include "adk/extagent/payloads/desktop_payloads.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "base/json.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::connectors {

void PrintTo(const SandboxEnvelope& e, std::ostream* os) {
  *os << "{failed " << e.Failed << ", detail " << e.Detail << ", content " << e.Content << ", json "
      << e.ContentIsJSON << "}";
}

namespace {

namespace ct = cards::testing;
namespace desktop = adk::runtime::desktop;

common::OpValue answerDoc(std::string_view s) { return common::OpValue(base::json::Parse(s).value()); }

// fakeConnectorHost names the components and is both the connectors and the client: it answers
// every operation with a fixed answer and notes, in one list, what it was asked and which write
// approval the call's context carried; a timer action is not faked.
class fakeConnectorHost final : public Context,
                                public common::ImplementsAll<fakeConnectorHost, common::ConnectorExecutor,
                                                             common::ClientRequestExecutor> {
 public:
  std::string ID() override { return "c" + std::to_string(++ids); }
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, common::ConnectorExecOp>) {
      sent.push_back("exec " + base::record::Marshal(p).value());
      approvals.push_back(desktop::ConnectorWriteApproval(ctx));
      return answer();
    } else if constexpr (std::is_same_v<Op, common::ConnectorManageOp>) {
      sent.push_back("manage " + base::record::Marshal(p).value());
      return answer();
    } else if constexpr (std::is_same_v<Op, common::BashAuthOp>) {
      sent.push_back("auth " + base::record::Marshal(p).value());
      if (!auth) return std::unexpected(auth.error());
      return *auth;
    } else {
      return std::unexpected(base::Errorf("%s not faked", Op::Kind));
    }
  }
  base::Result<common::RelayedAnswer> answer() {
    if (!reply) return std::unexpected(reply.error());
    common::RelayedAnswer r;
    r.Answer = *reply;
    return r;
  }

  base::Result<common::OpValue> reply = answerDoc(R"({"isError":false,"content":"done"})");
  base::Result<common::BashAuthResult> auth = common::BashAuthResult{};
  std::vector<std::string> sent;
  std::vector<std::optional<desktop::ConnectorWriteApprovalValue>> approvals;
  int ids = 0;
};

struct connectorRun {
  std::string text;
  base::Error err;
  std::vector<std::string> events;
};

template <class F>
connectorRun runConnector(F&& call) {
  extagent::testing::EventChannel ch;
  auto out = call(ch);
  return {ct::TextOf(out), out.Err, ct::Described(ch)};
}

struct connectorFixture {
  std::shared_ptr<fakeConnectorHost> host = std::make_shared<fakeConnectorHost>();
  common::SharedState state;
  ConnectorExecTool exec;
  ConnectorManageTool manage;
  connectorFixture() {
    state.CurrentParentID = "p0";
    exec.CtxMgr = manage.CtxMgr = host;
    exec.Connectors = host;
    manage.ClientRequests = host;
    exec.State = manage.State = &state;
  }
  connectorRun call(std::string_view args) {
    return runConnector([&](auto& ch) { return exec.Call(ch, ct::Args(args)); });
  }
  connectorRun manageCall(std::string_view args) {
    return runConnector([&](auto& ch) { return manage.Call(ch, ct::Args(args)); });
  }
};

// ---- the envelope

TEST(ConnectorEnvelopeTest, AnswersAreReadAsIsErrorAndContent) {
  struct tc {
    std::string name;
    common::OpValue raw;
    SandboxEnvelope want;
  };
  const std::string invalid = "invalid connector response envelope: isError and content are required";
  const std::vector<tc> cases = {
      {"JSON content in a text",
       answerDoc(R"({"isError":false,"content":"{\"a\":1}"})"),
       {.Content = R"({"a":1})", .ContentIsJSON = true}},
      {"the envelope as a text",
       common::OpValue(nlohmann::json(R"({"isError":false,"content":"plain"})")),
       {.Content = "plain"}},
      {"content of any value",
       answerDoc(R"({"isError":false,"content":{"b":[1,2]}})"),
       {.Content = R"({"b":[1,2]})", .ContentIsJSON = true}},
      {"null content", answerDoc(R"({"isError":false,"content":null})"), {}},
      {"the connector failed",
       answerDoc(R"({"isError":true,"content":"boom"})"),
       {.Failed = true, .Detail = "boom", .Content = "boom"}},
      {"no isError",
       answerDoc(R"({"content":"x"})"),
       {.Failed = true, .Detail = invalid, .Content = R"({"content":"x"})"}},
      {"the host's own failure",
       answerDoc(R"({"err":"e"})"),
       {.Failed = true, .Detail = invalid, .Content = R"({"err":"e"})"}},
      {"no answer", common::OpValue(), {.Failed = true, .Detail = invalid, .Content = "null"}},
      {"not JSON",
       common::OpValue(nlohmann::json("oops")),
       {.Failed = true,
        .Detail = "failed to parse connector response: invalid character 'o' looking for beginning of value",
        .Content = "oops"}},
      {"isError of the wrong kind",
       answerDoc(R"({"isError":"no","content":"x"})"),
       {.Failed = true,
        .Detail = "failed to parse connector response: decode connectorEnvelope.isError: want a boolean, got a string",
        .Content = R"({"content":"x","isError":"no"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::parseSandboxEnvelope(c.raw), c.want) << c.name;
}

TEST(ConnectorEnvelopeTest, JSONResultsReadAsSortedYAML) {
  EXPECT_EQ(
      internal::formatResultAsYAML(
          R"({"title":"周会","b":{"z":1,"a":[true,null,1.5,"2",""]},"empty":{},"none":[],"n":"007","s":"x y"})"),
      "---\n"
      "b:\n"
      "    a:\n"
      "        - true\n"
      "        - null\n"
      "        - 1.5\n"
      "        - \"2\"\n"
      "        - \"\"\n"
      "    z: 1\n"
      "empty: {}\n"
      "\"n\": \"007\"\n"
      "none: []\n"
      "s: x y\n"
      "title: 周会");
  EXPECT_EQ(internal::formatResultAsYAML(R"([1,{"b":[{"x":"- y","w":" v"}],"a":2}])"),
            "---\n"
            "- 1\n"
            "-   a: 2\n"
            "    b:\n"
            "        -   w: \" v\"\n"
            "            x: \"- y\"");
  EXPECT_EQ(internal::formatResultAsYAML("not json"), "not json");
}

TEST(ConnectorEnvelopeTest, RawValuesReadAsText) {
  EXPECT_EQ(internal::rawMessageToString(""), "");
  EXPECT_EQ(internal::rawMessageToString("null"), "");
  EXPECT_EQ(internal::rawMessageToString(R"("a\nb")"), "a\nb");
  EXPECT_EQ(internal::rawMessageToString(R"({"a": 1})"), R"({"a": 1})");
}

// ---- connector_exec

TEST(ConnectorExecToolTest, ThePayloadCarriesWhatTheActionNeeds) {
  struct tc {
    std::string args, sent;
  };
  const std::vector<tc> cases = {
      {R"({"brief":"b","action":" CALL ","id":" c1 ","tool":" t ","arguments":"{\"x\":[1]}"})",
       R"(exec {"action":"call","id":"c1","tool":"t","arguments":{"x":[1]}})"},
      {R"({"brief":"b","action":"call","id":"c1","tool":"t","arguments":{}})",
       R"(exec {"action":"call","id":"c1","tool":"t","arguments":{}})"},
      {R"({"brief":"b","action":"call","id":"c1","tool":"t"})",
       R"(exec {"action":"call","id":"c1","tool":"t"})"},
      {R"({"brief":"b","action":"call","id":"c1","tool":"t","arguments":"null"})",
       R"(exec {"action":"call","id":"c1","tool":"t"})"},
      {R"({"brief":"b","action":"list","id":"c1","tool":"t","arguments":{"x":1}})",
       R"(exec {"action":"list","id":"c1"})"},
  };
  for (const auto& c : cases) {
    connectorFixture f;
    f.call(c.args);
    EXPECT_EQ(f.host->sent, std::vector<std::string>{c.sent}) << c.args;
  }
}

TEST(ConnectorExecToolTest, RefusedArgumentsAnswerTheModel) {
  struct tc {
    std::string args, want;
    bool shown;
  };
  const std::vector<tc> cases = {
      {R"({"action":"call","id":"c1","tool":"t","arguments":"[1]"})",
       "`connector_exec` 参数解析失败：decode value: want an object, got an array",
       false},
      {R"({"action":"call","id":"c1","tool":"t","arguments":"{"})",
       "`connector_exec` 参数解析失败：unexpected end of JSON input", false},
      {R"({"action":"call","id":"c1","tool":"t","arguments":[1]})",
       "`connector_exec` 参数解析失败：decode ConnectorExecArguments.arguments: want an object, got an array",
       false},
      {R"({"action":"call","id":7})",
       "`connector_exec` 参数解析失败：decode ConnectorExecArguments.id: want a string, got a number",
       false},
      {R"({"id":"c1"})", "缺少 `action` 参数，请指定 list 或 call。", true},
      {R"({"action":"run","id":"c1"})", "不支持的操作：run。只支持 list 和 call。", true},
      {R"({"action":"list"})", "缺少 `id` 参数，请提供连接器的 id。", true},
      {R"({"action":"call","id":"c1"})", "call 操作需要提供 `tool` 参数。", true},
  };
  for (const auto& c : cases) {
    connectorFixture f;
    auto run = f.call(c.args);
    EXPECT_EQ(run.text, c.want) << c.args;
    EXPECT_TRUE(f.host->sent.empty()) << c.args;
    if (!c.shown) {
      EXPECT_TRUE(run.events.empty()) << c.args;
      continue;
    }
    ASSERT_EQ(run.events.size(), 2u) << c.args;
    EXPECT_EQ(run.events[1],
              "end c_connector_tool_result c1 " +
                  base::record::Marshal(common::ConnectorToolResultEndPayload{.Detail = c.want}).value());
  }
}

TEST(ConnectorExecToolTest, TheResultIsShownAndTheModelGetsTheContent) {
  struct tc {
    std::string name, answer, text, end;
  };
  const std::vector<tc> cases = {
      {"JSON content", R"({"isError":false,"content":"{\"content\":\"a\",\"isError\":false}"})",
       R"({"content":"a","isError":false})", R"({"ok":true,"detail":"---\ncontent: a\nisError: false"})"},
      {"plain text", R"({"isError":false,"content":"done"})", "done", R"({"ok":true,"detail":"done"})"},
      {"the connector's own failure inside a success",
       R"({"isError":false,"content":"{\"content\":\"quota exceeded\",\"isError\":true}"})",
       R"({"content":"quota exceeded","isError":true})", R"({"ok":false,"detail":"quota exceeded"})"},
      {"no isError", R"({"content":"done"})", R"({"content":"done"})",
       R"({"ok":false,"detail":"{\"content\":\"done\"}"})"},
      {"the connector's failure", R"({"isError":true,"content":"{\"e\":1}"})", R"({"e":1})",
       R"({"ok":false,"detail":"{\"e\":1}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connectorFixture f;
    f.host->reply = answerDoc(c.answer);
    auto run = f.call(R"({"brief":"看日程","action":"call","id":"c1","tool":"list_events"})");
    EXPECT_EQ(run.text, c.text);
    EXPECT_FALSE(run.err);
    EXPECT_EQ(
        run.events,
        (std::vector<std::string>{
            R"(start c_connector_tool_result c1 p0 {"connector_id":"c1","tool_name":"list_events","brief":"看日程"})",
            "end c_connector_tool_result c1 " + c.end}));
  }
}

TEST(ConnectorExecToolTest, AWriteThatNeedsApprovalShowsACardAndEndsTheTurn) {
  auto req =
      desktop::NewConnectorWriteRequest("c1", "calendar", "create_event", nlohmann::json{{"title", "t"}});
  ASSERT_OK(req);
  for (bool withArguments : {true, false}) {
    connectorFixture f;
    f.host->reply = std::unexpected(base::Error(std::make_shared<common::OperationStepError>(
        common::OperationStep::Result,
        base::Error(std::make_shared<desktop::ConnectorWriteApprovalRequired>(*req)))));
    auto run = f.call(
        withArguments
            ? R"({"brief":"b","action":"call","id":"c1","tool":"create_event","arguments":{"z":1,"a":"<"}})"
            : R"({"brief":"b","action":"call","id":"c1","tool":"create_event"})");
    EXPECT_EQ(run.text, "操作未执行，等待用户授权中");
    EXPECT_TRUE(base::Is(run.err, rer_over::ollmagent::agents::ErrAgentTurnFinish));
    const std::string card = withArguments ? R"(b\ncalendar / create_event\n{\"a\":\"\\u003c\",\"z\":1})"
                                           : R"(b\ncalendar / create_event\nnull)";
    EXPECT_EQ(run.events, (std::vector<std::string>{"start c_bash_auth c1 p0 {\"connector_write\":" +
                                                        base::record::Marshal(*req).value() +
                                                        R"(,"type":"write","brief":")" + card + "\"}",
                                                    "end c_bash_auth c1 -"}));
  }
}

TEST(ConnectorExecToolTest, ApprovalsReachTheHostWithTheCall) {
  auto req =
      desktop::NewConnectorWriteRequest("c1", "calendar", "create_event", nlohmann::json{{"title", "t"}});
  ASSERT_OK(req);
  connectorFixture f;
  f.call(R"({"action":"call","id":"c1","tool":"create_event"})");
  f.state.EffectivePermissionMode = common::PermissionModeFullAccess;
  f.call(R"({"action":"call","id":"c1","tool":"create_event"})");
  // A resumed call carries exactly its approval, even under full access, and its tool call.
  auto [args, complete] =
      ParseConnectorExecArguments(R"({"brief":"b","action":"call","id":"c1","tool":"create_event",)"
                                  R"("arguments":"{\"title\":\"t\"}"})");
  ASSERT_TRUE(complete);
  auto run =
      runConnector([&](auto& ch) { return f.exec.ResumeAfterAuthorization(ch, args, *req, "call-9"); });
  EXPECT_EQ(run.text, "done");
  ASSERT_EQ(f.host->approvals.size(), 3u);
  EXPECT_FALSE(f.host->approvals[0]);
  ASSERT_TRUE(f.host->approvals[1]);
  EXPECT_FALSE(f.host->approvals[1]->Request);
  ASSERT_TRUE(f.host->approvals[2] && f.host->approvals[2]->Request);
  EXPECT_EQ(*f.host->approvals[2]->Request, *req);
  EXPECT_EQ(f.host->sent.back(),
            R"(exec {"action":"call","id":"c1","tool":"create_event","arguments":{"title":"t"}})");
  EXPECT_EQ(
      run.events.back(),
      R"(end c_connector_tool_result c3 {"tool_call_id":"call-9","tool_response":"done","ok":true,"detail":"done"})");
}

TEST(ConnectorExecToolTest, AFailedOperationIsReportedWithItsCause) {
  connectorFixture f;
  f.host->reply = std::unexpected(base::Error(std::make_shared<common::OperationStepError>(
      common::OperationStep::Create, base::New("operator is closed"))));
  auto run = f.call(R"({"action":"list","id":"c1"})");
  EXPECT_EQ(run.text, "连接器调用失败：operator is closed");
  EXPECT_NE(run.events.back().find(R"("ok":false)"), std::string::npos) << run.events.back();
}

TEST(ConnectorExecToolTest, RecordedArgumentsAreCompleteOnlyForACallOfATool) {
  struct tc {
    std::string raw;
    bool complete;
  };
  const std::vector<tc> cases = {
      {R"({"action":" Call ","id":"c1","tool":"t","arguments":{"a":1}})", true},
      {R"({"action":"call","id":"c1","tool":"t"})", true},
      {R"({"action":"list","id":"c1","tool":"t"})", false},
      {R"({"action":"call","id":"c1"})", false},
      {R"({"action":"call","tool":"t"})", false},
      {R"({"action":"call","id":"c1","tool":"t","arguments":"[1]"})", false},
      {R"([1])", false},
      {"{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseConnectorExecArguments(c.raw).second, c.complete) << c.raw;
  auto [args, complete] =
      ParseConnectorExecArguments(R"({"brief":" b ","action":" Call ","id":" c1 ","tool":"t"})");
  EXPECT_EQ(args, (ConnectorExecArguments{.Brief = "b", .Action = "call", .ID = "c1", .Tool = "t"}));
}

// ---- connector_manage

TEST(ConnectorManageToolTest, ChangesAreShownAndReadsAreNot) {
  struct tc {
    std::string name, args, answer, text;
    std::vector<std::string> events;
  };
  const std::vector<tc> cases = {
      {"a list", R"({"brief":"b","action":"list"})", R"({"isError":false,"content":"[]"})", "[]", {}},
      {"a failed get",
       R"({"brief":"b","action":"get","id":"x"})",
       R"({"isError":true,"content":"no such"})",
       "no such",
       {}},
      {"a removal",
       R"({"brief":"b","action":"remove","id":"x","name":"n"})",
       R"({"isError":false,"content":"ok"})",
       "ok",
       {R"(start c_connector_manage_result c1 p0 {"action":"remove"})",
        R"(end c_connector_manage_result c1 {"action":"remove","results":[{"id":"x","name":"n","action":"remove","status":"success"}]})"}},
      {"an answer with only err",
       R"({"brief":"b","action":"remove","id":"x"})",
       R"({"err":"Desktop 连接器管理响应为空"})",
       R"({"err":"Desktop 连接器管理响应为空"})",
       {R"(start c_connector_manage_result c1 p0 {"action":"remove"})",
        R"(end c_connector_manage_result c1 {"action":"remove","results":[{"id":"x","action":"remove","status":"failed",)"
        R"("error":"invalid connector response envelope: isError and content are required"}]})"}},
      {"an invalid action",
       R"({"brief":"b","action":"Pause"})",
       "",
       "不支持的操作：pause。支持的操作：add、remove、list、update、get。",
       {R"(start c_connector_manage_result c1 p0 {"action":"pause"})",
        R"(end c_connector_manage_result c1 {"action":"pause","results":[{"action":"pause","status":"failed"}]})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connectorFixture f;
    if (!c.answer.empty()) f.host->reply = answerDoc(c.answer);
    auto run = f.manageCall(c.args);
    EXPECT_EQ(run.text, c.text);
    EXPECT_EQ(run.events, c.events);
  }
}

TEST(ConnectorManageToolTest, ArgumentsAreCheckedInOrderBeforeAnyOperation) {
  struct tc {
    std::string args, want;
  };
  const std::vector<tc> cases = {
      {R"({"brief":"b"})", "缺少 `action` 参数，请指定 add、remove、list、update 或 get 之一。"},
      {R"({"action":"add"})", "add 操作需要提供 `mode`（`stdio` 或 `http`）。"},
      {R"({"action":"add","mode":"http"})", "add 操作需要提供 `name`。"},
      {R"({"action":"add","mode":" HTTP ","name":"n"})",
       "`http` 模式需要提供 `endpoint`（MCP 服务器的 URL）。该传输方式是 streamable HTTP，不支持 SSE。"},
      {R"({"action":"add","mode":"stdio","name":"n","endpoint":"e"})",
       "`stdio` 模式需要提供 `command`（启动 MCP 服务器的 bash 命令）。"},
      {R"({"action":"add","mode":"sse","name":"n"})", "不支持的模式：sse。只支持 `stdio` 和 `http`。"},
      {R"({"action":"update","mode":"sse"})", "update 操作需要提供 `id`。"},
      {R"({"action":"get"})", "get 操作需要提供 `id`。"},
      {R"({"action":"add","headers":{"a":1}})",
       "`connector_manage` 参数解析失败：decode ConnectorManageArguments.headers.a: want a string, got a number"},
  };
  for (const auto& c : cases) {
    connectorFixture f;
    EXPECT_EQ(f.manageCall(c.args).text, c.want) << c.args;
    EXPECT_TRUE(f.host->sent.empty()) << c.args;
  }
}

TEST(ConnectorManageToolTest, APayloadHoldsOnlyTheMembersGiven) {
  struct tc {
    std::string args, sent;
  };
  const std::vector<tc> cases = {
      {R"({"brief":"b","action":"update","id":" x ","headers":{}})",
       R"(manage {"action":"update","id":"x"})"},
      {R"({"brief":"b","action":"add","mode":" STDIO ","name":"n","endpoint":" e ","headers":{"k":"v"},"description":" d "})",
       ""},  // refused: no command
      {R"({"brief":"b","action":"add","mode":"http","name":"n","endpoint":" e ","headers":{"k":"v"},"description":" d "})",
       R"(manage {"action":"add","name":"n","description":"d","mode":"http","endpoint":"e","headers":{"k":"v"}})"},
  };
  for (const auto& c : cases) {
    connectorFixture f;
    f.manageCall(c.args);
    EXPECT_EQ(f.host->sent, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent})
        << c.args;
  }
}

TEST(ConnectorManageToolTest, ACommandToStartIsSentOnlyOnceTheUserApprovedIt) {
  const std::string args =
      R"({"brief":"加日历","action":"add","mode":"stdio","name":"cal","command":"npx cal-mcp"})";
  const std::string auth = R"(auth {"type":"execute","brief":"加日历","command":"npx cal-mcp"})";
  const std::string manage = R"(manage {"action":"add","name":"cal","mode":"stdio","command":"npx cal-mcp"})";
  {
    connectorFixture f;
    f.host->auth = common::BashAuthResult{.Granted = true};
    auto run = f.manageCall(args);
    EXPECT_EQ(f.host->sent, (std::vector<std::string>{auth, manage}));
    EXPECT_EQ(run.text, "done");
    EXPECT_NE(run.events.back().find(R"("status":"success")"), std::string::npos) << run.events.back();
  }
  {
    connectorFixture f;
    auto run = f.manageCall(args);
    EXPECT_EQ(f.host->sent, std::vector<std::string>{auth});
    EXPECT_EQ(run.text, "连接器管理操作失败：用户未批准连接器的启动命令");
    EXPECT_EQ(
        run.events.back(),
        R"(end c_connector_manage_result c1 {"action":"add","results":[{"name":"cal","action":"add","status":"failed"}]})");
  }
  {
    connectorFixture f;
    f.host->auth = std::unexpected(base::New("client gone"));
    EXPECT_EQ(f.manageCall(args).text, "连接器管理操作失败：client gone");
    EXPECT_EQ(f.host->sent, std::vector<std::string>{auth});
  }
  {
    // Under full access, and for an update without a command, nobody is asked.
    connectorFixture f;
    f.state.EffectivePermissionMode = common::PermissionModeFullAccess;
    f.manageCall(args);
    f.state.EffectivePermissionMode = "default";
    f.manageCall(R"({"brief":"b","action":"update","id":"x","name":"n2"})");
    EXPECT_EQ(f.host->sent,
              (std::vector<std::string>{manage, R"(manage {"action":"update","id":"x","name":"n2"})"}));
  }
}

}  // namespace
}  // namespace adk::extagent::toolpack::connectors
