#include <gtest/gtest.h>

#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/agents/json_repair.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::agents {
namespace {

using testing::FuncTool;
using testing::Log;
using testing::TextTool;

// toolMetrics notes the tool metrics of the model-layer tracer.
struct toolMetrics : llm::NoopTracer {
  Log* log;
  explicit toolMetrics(Log* l) : log(l) {}
  void CollectMCPToolsDuration(std::string_view tool, std::string_view, std::string_view,
                               const base::Error& err, double) const override {
    log->Add("duration(" + std::string(tool) + "," + (err ? err.Text() : "") + ")");
  }
  void CollectToolArgsRepair(std::string_view tool, std::string_view result) const override {
    log->Add("repair(" + std::string(tool) + "," + std::string(result) + ")");
  }
};

// toolObserver notes the observer's tool records.
struct toolObserver : observability::NoopObserver {
  Log* log;
  explicit toolObserver(Log* l) : log(l) {}
  base::Context OnToolStart(const base::Context& ctx, const observability::ToolCallInfo& info) override {
    log->Add("start(" + info.Name + "," + info.Args + ")");
    return ctx;
  }
  void OnToolEnd(const base::Context&, const observability::ToolCallResult& r,
                 const base::Error& err) override {
    log->Add("end(" + r.Name + "," + r.Output + "," + (err ? err.Text() : "") + ")");
  }
};

// rewriteCall changes the call in BeforeToolCall as told.
struct rewriteCall : Interceptor {
  std::function<ToolCallRewrite(llm::ToolCall)> fn;
  ToolCallRewrite BeforeToolCall(const base::Context&, RunningAgent&, llm::ToolCall call) override {
    return fn(call);
  }
};

class CallToolTest : public ::testing::Test {
 protected:
  CallToolTest() {
    agent->WithCallback(cb).WithTracer(std::make_shared<toolMetrics>(&metrics));
    agent->WithTools({std::make_shared<FuncTool>("echo", [this](Channel& ch, const ToolArguments& args) {
      seenArgs = args.MarshalJSON().value_or("?");
      seenCallID = ToolCallIDFromContext(ch.Context());
      return ToolOutput{llm::MakeContent<llm::TextContent>("echoed"), {}};
    })});
  }
  ToolOutput call(llm::ToolCall& c) { return internal::callTool(*agent, base::Context(), c, ch, view); }
  static llm::ToolCall named(std::string name, std::string args, std::string id = "c1") {
    return {
        .Type = "function", .ID = std::move(id), .Index = 0, .Function = {std::move(name), std::move(args)}};
  }

  FunctionCallAgentPtr agent = NewFunctionCallAgent();
  std::shared_ptr<testing::RecordingCallback> cb = std::make_shared<testing::RecordingCallback>();
  Log metrics;
  testing::TestChannel ch;
  RunningAgent view{agent.get(), &ch};
  std::string seenArgs = "(not called)";
  std::string seenCallID;
};

TEST_F(CallToolTest, ArgumentCases) {
  struct Case {
    std::string name;
    std::string args;
    std::string wantText;
    std::string wantSeen;       // what the tool was given
    std::string wantArgsAfter;  // the call's arguments afterwards
    std::string wantStatus;
  };
  const std::vector<Case> cases = {
      {"object", R"({"q":"x"})", "echoed", R"({"q":"x"})", R"({"q":"x"})", "succeeded"},
      {"empty", "", "echoed", "{}", "", "succeeded"},
      {"trailing comma repaired", R"({"q":"x",})", "echoed", R"({"q":"x"})", R"({"q":"x"})", "succeeded"},
      {"raw line break repaired", "{\"q\":\"a\nb\"}", "echoed", R"({"q":"a\nb"})", R"({"q":"a\nb"})",
       "succeeded"},
      // A value cut off where the text ends is not completed: the call is another call.
      {"cut inside a value", R"({"q":["a","b)", R"(因json解析错误，工具调用失败，原始参数为: {"q":["a","b)",
       "(not called)", "{}", "failed"},
      {"array", "[1,2]", "因json解析错误，工具调用失败，原始参数为: [1,2]", "(not called)", "{}", "failed"},
      {"beyond repair", "not json", "因json解析错误，工具调用失败，原始参数为: not json", "(not called)",
       "{}", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seenArgs = "(not called)";
    auto tc = named("echo", c.args);
    ToolOutput out = call(tc);
    EXPECT_OK(out.Err);
    ASSERT_NE(out.Content, nullptr);
    EXPECT_EQ(out.Content->Text(), c.wantText);
    EXPECT_EQ(seenArgs, c.wantSeen);
    EXPECT_EQ(tc.Function.Arguments, c.wantArgsAfter);
    ASSERT_FALSE(cb->Results().empty());
    EXPECT_EQ(cb->Results().back().Status, c.wantStatus);
    EXPECT_EQ(cb->Results().back().Call.Function.Arguments, c.wantArgsAfter);
  }
  EXPECT_EQ(metrics.Count("repair(echo,call_success)"), 2u);
}

TEST_F(CallToolTest, RepairIsLoggedAndCountedAsFailedWhenTheCallFails) {
  agent->WithTools({std::make_shared<FuncTool>("broken", [](Channel&, const ToolArguments&) {
    return ToolOutput{nullptr, base::New("tool broke")};
  })});
  auto tc = named("broken", R"({"a":1,})");
  std::string log = testsupport::CaptureLog([&] { EXPECT_EQ(call(tc).Err.Text(), "tool broke"); });
  EXPECT_NE(log.find("\"msg\":\"ToolArgumentsRepaired\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"fixed_arguments\":\"{\\\"a\\\":1}\""), std::string::npos) << log;
  EXPECT_EQ(metrics.Count("repair(broken,call_failed)"), 1u);
}

TEST_F(CallToolTest, UnknownToolIsAFailedCallReportedAsUnknown) {
  Log observed;
  agent->WithObserver(std::make_shared<toolObserver>(&observed));
  auto tc = named("missing", "{}");
  ToolOutput out = call(tc);
  EXPECT_OK(out.Err);
  EXPECT_EQ(out.Content->Text(), "工具调用失败: 工具missing不存在");
  EXPECT_EQ(cb->Results().back().Status, "failed");
  EXPECT_EQ(cb->Results().back().Err.Text(), "code:ToolNotFound message:tool not found taskid: requestid:");
  EXPECT_TRUE(base::Is(cb->Results().back().Err, ErrToolNotFound));
  EXPECT_EQ(observed.Notes(),
            (std::vector<std::string>{
                "start(missing,{})",
                "end(unknown,工具调用失败: 工具missing不存在,code:ToolNotFound message:tool not "
                "found taskid: requestid:)"}));
  EXPECT_EQ(metrics.Notes().back(),
            "duration(unknown,code:ToolNotFound message:tool not found taskid: requestid:)");
}

TEST_F(CallToolTest, BeforeToolCallRewritesBlocksOrIsRefused) {
  auto hook = std::make_shared<rewriteCall>();
  agent->WithInterceptors({hook});
  struct Case {
    std::string name;
    std::function<ToolCallRewrite(llm::ToolCall)> fn;
    std::string wantText;  // empty: no content
    std::string wantErr;
    std::string wantStatus;
  };
  const std::vector<Case> cases = {
      {"new arguments reach the tool",
       [](llm::ToolCall c) {
         c.Function.Arguments = R"({"q":"new"})";
         return ToolCallRewrite{c, {}};
       },
       "echoed", "", "succeeded"},
      {"undecodable rewrite is not repaired",
       [](llm::ToolCall c) {
         c.Function.Arguments = R"({"q":1,)";
         return ToolCallRewrite{c, {}};
       },
       "因json解析错误，工具调用失败，原始参数为: {}", "", "failed"},
      {"changed id",
       [](llm::ToolCall c) {
         c.ID = "other";
         return ToolCallRewrite{c, {}};
       },
       "", "BeforeToolCall cannot change tool identity", "failed"},
      {"block with reason",
       [](llm::ToolCall c) {
         return ToolCallRewrite{c, NewToolBlockedError("not allowed")};
       },
       "not allowed", "", "failed"},
      {"block with content",
       [](llm::ToolCall c) {
         return ToolCallRewrite{c, NewToolBlockedError("r", llm::MakeContent<llm::TextContent>("ask first"))};
       },
       "ask first", "", "failed"},
      {"other error",
       [](llm::ToolCall c) {
         return ToolCallRewrite{c, base::New("hook failed")};
       },
       "", "hook failed", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hook->fn = c.fn;
    auto tc = named("echo", "{}");
    ToolOutput out = call(tc);
    EXPECT_EQ(out.Err ? out.Err.Text() : "", c.wantErr);
    EXPECT_EQ(out.Content ? out.Content->Text() : "", c.wantText);
    EXPECT_EQ(cb->Results().back().Status, c.wantStatus);
  }
}

TEST_F(CallToolTest, ToolErrorResultGivesTheModelOnlyItsText) {
  Log observed;
  agent->WithObserver(std::make_shared<toolObserver>(&observed));
  agent->WithTools({std::make_shared<FuncTool>("run", [](Channel&, const ToolArguments&) {
    return ToolOutput{llm::MakeContent<llm::ToolFailureContent>("partial output", "exit status 2"), {}};
  })});
  auto tc = named("run", "{}");
  ToolOutput out = call(tc);
  EXPECT_OK(out.Err);
  EXPECT_EQ(std::get_if<llm::ToolFailureContent>(out.Content.get()), nullptr);
  EXPECT_EQ(out.Content->Text(), "partial output");
  const ToolResult r = cb->Results().back();
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_OK(r.Err);
  EXPECT_NE(std::get_if<llm::ToolFailureContent>(r.Content.get()), nullptr);
  EXPECT_EQ(observed.Notes().back(), "end(run,partial output,exit status 2)");
  EXPECT_EQ(metrics.Notes().back(), "duration(run,exit status 2)");
}

TEST_F(CallToolTest, NoContentIsSuccessAndTheCallIDTravels) {
  agent->WithTools({std::make_shared<FuncTool>("quiet", [this](Channel& ch, const ToolArguments&) {
    seenCallID = ToolCallIDFromContext(ch.Context());
    return ToolOutput{};
  })});
  auto tc = named("quiet", "{}", "call-7");
  EXPECT_EQ(call(tc).Content->Text(), "success");
  EXPECT_EQ(seenCallID, "call-7");
  auto noID = named("quiet", "{}", "");
  (void)call(noID);
  EXPECT_EQ(seenCallID, "");
}

TEST_F(CallToolTest, AThrowingToolIsReportedFailedAndTheThrowGoesOn) {
  agent->WithTools({std::make_shared<FuncTool>(
      "bad", [](Channel&, const ToolArguments&) -> ToolOutput { throw std::runtime_error("kaputt"); })});
  auto tc = named("bad", "{}");
  EXPECT_THROW(call(tc), std::runtime_error);
  const ToolResult r = cb->Results().back();
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Err.Text(), "panic: kaputt");
  EXPECT_TRUE(base::Is(r.Err, ErrPanic));
}

TEST(JSONRepairTest, Cases) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      // Syntax is mended.
      {R"({"a":1,})", R"({"a":1})"},
      {R"([1,2,])", R"([1,2])"},
      {R"({"a":1 , } )", R"({"a":1})"},
      {R"({"a":[1,{"b":2,},],})", R"({"a":[1,{"b":2}]})"},
      {"{\"cmd\":\"echo a\tb\nc\"}", R"({"cmd":"echo a\tb\nc"})"},
      {"{\"c\":\"\x01\"}", R"({"c":"\u0001"})"},
      {R"({"path":"C:\dir\sub"})", R"({"path":"C:\\dir\\sub"})"},
      {R"({"q":"a \"quoted\" \u4f60 \\ b"})", R"({"q":"a \"quoted\" \u4f60 \\ b"})"},
      {R"({"s":"a, }"})", R"({"s":"a, }"})"},
      // A value the text ends inside is never completed.
      {R"({"command": "touch /x/ran-it && echo CUT-1 && echo CUT-2-never-fini)", ""},
      {R"({"a":"unfinished)", ""},
      {R"({"a":[1,{"b":2)", ""},
      {R"({"a":1)", ""},
      {R"({"a":)", ""},
      {R"({"a")", ""},
      {R"({"a":"x\)", ""},
      // Nor is what cannot be mended.
      {R"({"a":1]})", ""},
      {R"({"a":1}})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto got = RepairJSON(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// limitFixture builds "user:uN assistant:aN" rounds with texts of a known token size.
std::vector<llm::Message> offloadRounds(int n) {
  std::vector<llm::Message> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(llm::UserMessage("u" + std::to_string(i)));
    llm::Message a;
    a.Role = llm::Role::Assistant;
    a.Content = llm::MakeContent<llm::TextContent>("a" + std::to_string(i));
    out.push_back(std::move(a));
  }
  return out;
}

TEST(LimitOffloaderTest, KeepsTheLastRoundsOnceAndNeverCutsEverything) {
  auto tokenizer = llm::NewTokenizer("");
  auto offloader = NewLimitOffloader(DefaultLimitations, tokenizer);
  auto list = offloadRounds(12);
  llm::Message sys;
  sys.Role = llm::Role::System;
  sys.Content = llm::MakeContent<llm::TextContent>("rules");
  list.insert(list.begin() + 5, sys);  // a system message between rounds moves to the front
  auto cut = offloader->Offload(base::Context(), list);
  ASSERT_EQ(cut.size(), 21u);
  EXPECT_EQ(testing::Roles({cut[0], cut[1], cut.back()}), "system:rules user:u3 assistant:a12");
  // Only the first call is cut.
  EXPECT_EQ(offloader->Offload(base::Context(), list).size(), list.size());

  // A budget below the system part and the newest round keeps the list as it is.
  auto tiny = NewLimitOffloader(DefaultLimitations.WithInputTokens(1), tokenizer);
  std::string log =
      testsupport::CaptureLog([&] { EXPECT_EQ(tiny->Offload(base::Context(), list).size(), list.size()); });
  // The JSON log escapes the angle brackets.
  EXPECT_NE(log.find("\\u003cALERT\\u003e cutting history failed"), std::string::npos) << log;
  // A budget for the system part and two rounds keeps two.
  int64_t twoRounds = tokenizer->StringTokenLength("rules");
  for (auto t : {"u11", "a11", "u12", "a12"}) twoRounds += tokenizer->StringTokenLength(t);
  auto two = NewLimitOffloader(DefaultLimitations.WithInputTokens(twoRounds), tokenizer);
  EXPECT_EQ(testing::Roles(two->Offload(base::Context(), list)),
            "system:rules user:u11 assistant:a11 user:u12 assistant:a12");
}

}  // namespace
}  // namespace rer_over::ollmagent::agents
