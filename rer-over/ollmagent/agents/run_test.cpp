#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/pkg/aerror/aerror.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace rer_over::ollmagent::agents {
namespace {

using testing::Answer;
using testing::Calls;
using testing::FuncTool;
using testing::Log;
using testing::ModelError;
using testing::ScriptedModel;

std::string errText(const base::Error& err) { return err ? err.Text() : "nil"; }

// exitNotes writes down the run-level notices of interceptor, callback and observer in one list.
struct exitNotes : Interceptor {
  Log* log;
  std::function<void(RunningAgent&)> onMessageStart;
  bool throwOnStart = false;
  explicit exitNotes(Log* l) : log(l) {}
  base::Error BeforeAgentStart(const base::Context&, RunningAgent&) override {
    if (throwOnStart) throw std::runtime_error("boom");
    log->Add("BeforeAgentStart");
    return {};
  }
  void OnAgentEnd(const base::Context&, RunningAgent&, const base::Error& err) override {
    log->Add("AgentEnd(" + errText(err) + ")");
  }
  void OnAgentSettled(const base::Context&, RunningAgent&) override { log->Add("Settled"); }
  void OnTurnStart(const base::Context&, RunningAgent&, int n) override {
    log->Add("TurnStart(" + std::to_string(n) + ")");
  }
  void OnTurnEnd(const base::Context&, RunningAgent&, int n, const base::Error& err) override {
    log->Add("TurnEnd(" + std::to_string(n) + "," + errText(err) + ")");
  }
  void OnMessageStart(const base::Context&, RunningAgent& view) override {
    if (onMessageStart) onMessageStart(view);
  }
};

struct finishNote : NopCallback {
  Log* log;
  explicit finishNote(Log* l) : log(l) {}
  void OnFinish(Channel&) override { log->Add("Finish"); }
};

struct runEndNote : observability::NoopObserver {
  Log* log;
  explicit runEndNote(Log* l) : log(l) {}
  void OnAgentRunEnd(const base::Context&, const base::Error& err) override {
    const auto* ae = base::As<pkg::aerror::AError>(err);
    log->Add("RunEnd(" + (ae ? ae->Code + ":" : std::string()) + errText(err) + ")");
  }
};

// grantAll grants every retry at once.
struct grantAll : Retrier {
  void Reset() override {}
  RetryDecision Retry(const base::Context&, std::vector<llm::Message> m, const base::Error&) override {
    return {std::move(m), true};
  }
};

ToolOutput finishTool(Channel&, const ToolArguments&) {
  return {llm::MakeContent<llm::TextContent>("done"), ErrAgentTurnFinish};
}

ToolOutput interruptTool(Channel&, const ToolArguments&) {
  InterruptError e;
  e.InterruptID = "approve";
  return {nullptr, NewInterruptError(std::move(e))};
}

struct runCase {
  std::string name;
  std::vector<std::vector<llm::Piece>> scripts;
  std::function<void(FunctionCallAgent&, testing::SteeringChannel&, exitNotes&)> setup;
  bool steering = false;  // run on a channel that takes steering input
  std::string wantResult;
  std::vector<std::string> wantNotes;
  std::string wantAppended;
  size_t wantModelCalls;
};

TEST(RunLoopTest, Exits) {
  const std::vector<runCase> cases = {
      {"step limit 0 with handler",
       {},
       [](FunctionCallAgent& a, auto&, auto&) {
         a.WithGenerateTimes(0).WithOnStepLimitReached([](Channel&) {});
       },
       false,
       "nil",
       {"BeforeAgentStart", "Finish", "Settled", "AgentEnd(nil)", "RunEnd(nil)"},
       "",
       0},
      {"step limit 0 without handler",
       {},
       [](FunctionCallAgent& a, auto&, auto&) { a.WithGenerateTimes(0); },
       false,
       "max generation exceed",
       {"BeforeAgentStart", "AgentEnd(max generation exceed)", "RunEnd(max generation exceed)"},
       "",
       0},
      {"natural finish",
       {Answer("hello")},
       nullptr,
       false,
       "nil",
       {"BeforeAgentStart", "TurnStart(1)", "TurnEnd(1,nil)", "Finish", "Settled", "AgentEnd(nil)",
        "RunEnd(nil)"},
       "assistant:hello",
       1},
      {"steering at a natural finish",
       {Answer("first"), Answer("second")},
       [](FunctionCallAgent& a, testing::SteeringChannel& ch, exitNotes& notes) {
         a.WithDynamicInputAppender(std::make_shared<testing::UserTextAppender>());
         notes.onMessageStart = [&ch, pushed = false](RunningAgent&) mutable {
           if (!std::exchange(pushed, true)) ch.Push(R"({"text":"also this"})");
         };
       },
       true,
       "nil",
       {"BeforeAgentStart", "TurnStart(1)", "TurnEnd(1,nil)", "TurnStart(2)", "TurnEnd(2,nil)", "Finish",
        "Settled", "AgentEnd(nil)", "RunEnd(nil)"},
       R"(assistant:first user:{"text":"also this"} assistant:second)",
       2},
      {"sealed at a natural finish",
       {Answer("only")},
       [](FunctionCallAgent& a, testing::SteeringChannel& ch, exitNotes& notes) {
         a.WithDynamicInputAppender(std::make_shared<testing::UserTextAppender>())
             .WithSteerSealedOnNaturalFinish();
         notes.onMessageStart = [&ch](RunningAgent&) { ch.Push(R"({"text":"late"})"); };
       },
       true,
       "nil",
       {"BeforeAgentStart", "TurnStart(1)", "TurnEnd(1,nil)", "Finish", "Settled", "AgentEnd(nil)",
        "RunEnd(nil)"},
       "assistant:only",
       1},
      {"steering without appender",
       {},
       [](FunctionCallAgent&, testing::SteeringChannel& ch, exitNotes&) { ch.Push(R"({"text":"hi"})"); },
       true,
       "dynamic input received without an appender",
       {"BeforeAgentStart", "AgentEnd(dynamic input received without an appender)",
        "RunEnd(dynamic input received without an appender)"},
       "",
       0},
      {"a tool ends the run",
       {Calls({{"c1", "finish", "{}"}})},
       [](FunctionCallAgent& a, auto&, auto&) {
         a.WithTools({std::make_shared<FuncTool>("finish", finishTool)});
       },
       false,
       "nil",
       {"BeforeAgentStart", "TurnStart(1)", "TurnEnd(1,nil)", "Finish", "Settled", "AgentEnd(nil)",
        "RunEnd(nil)"},
       "assistant: tool(c1):done",
       1},
      {"interrupt",
       {Calls({{"c1", "ask", "{}"}})},
       [](FunctionCallAgent& a, auto&, auto&) {
         a.WithTools({std::make_shared<FuncTool>("ask", interruptTool)});
       },
       false,
       "agents: interrupt id=approve call=c1",
       {"BeforeAgentStart", "TurnStart(1)", "AgentEnd(nil)", "RunEnd(nil)"},
       "",
       1},
      {"turn error not retried",
       {{testing::ErrPiece(ModelError("InvalidArgument"))}},
       nullptr,
       false,
       "code:InvalidArgument message:failed taskid: requestid:",
       {"BeforeAgentStart", "TurnStart(1)",
        "TurnEnd(1,code:InvalidArgument message:failed taskid: requestid:)",
        "AgentEnd(code:InvalidArgument message:failed taskid: requestid:)",
        "RunEnd(code:InvalidArgument message:failed taskid: requestid:)"},
       "",
       1},
      {"retry granted on the last allowed turn",
       {{testing::ErrPiece(ModelError("ModelInnerError"))}},
       [](FunctionCallAgent& a, auto&, auto&) {
         a.WithGenerateTimes(1)
             .WithRetrier(std::make_shared<grantAll>())
             .WithOnStepLimitReached([](Channel&) {});
       },
       false,
       "code:ModelInnerError message:failed taskid: requestid:\nmax generation exceed",
       {"BeforeAgentStart", "TurnStart(1)",
        "TurnEnd(1,code:ModelInnerError message:failed taskid: requestid:)",
        "AgentEnd(code:ModelInnerError message:failed taskid: requestid:\nmax generation exceed)",
        "RunEnd(code:ModelInnerError message:failed taskid: requestid:\nmax generation exceed)"},
       "",
       1},
      {"panic in BeforeAgentStart",
       {},
       [](FunctionCallAgent&, auto&, exitNotes& n) { n.throwOnStart = true; },
       false,
       "throws",
       {"RunEnd(AgentRunError:agent panic: boom)"},
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    auto notes = std::make_shared<exitNotes>(&log);
    auto model = std::make_shared<ScriptedModel>(c.scripts);
    auto agent = NewFunctionCallAgent();
    agent->WithModel(model)
        .WithUserMessage("hi")
        .WithInterceptors({notes})
        .WithCallback(std::make_shared<finishNote>(&log))
        .WithObserver(std::make_shared<runEndNote>(&log));
    testing::SteeringChannel steer;
    testing::TestChannel plain;
    if (c.setup) c.setup(*agent, steer, *notes);
    Channel& ch = c.steering ? static_cast<Channel&>(steer) : plain;
    std::string got;
    base::Error result;
    (void)testsupport::CaptureLog([&] {
      try {
        result = agent->Run(ch);
        got = errText(result);
      } catch (const std::runtime_error&) {
        got = "throws";
      }
    });
    EXPECT_EQ(got, c.wantResult);
    EXPECT_EQ(log.Notes(), c.wantNotes);
    EXPECT_EQ(testing::Roles(agent->AppendedMessages()), c.wantAppended);
    EXPECT_EQ(model->Calls(), c.wantModelCalls);
    if (c.name == "steering at a natural finish") {
      EXPECT_TRUE(steer.Sealed());
    }
    if (c.name == "retry granted on the last allowed turn") {
      EXPECT_TRUE(base::Is(result, ErrMaxGenerationExceed));
      EXPECT_EQ(base::As<llm::Error>(result)->Code, "ModelInnerError");
    }
    if (c.name == "interrupt") {
      const auto* ie = base::As<InterruptError>(result);
      ASSERT_NE(ie, nullptr);
      EXPECT_EQ(ie->ToolName, "ask");
      EXPECT_EQ(testing::Roles(ie->Messages), "user:hi assistant: tool(c1):工具调用已结束，但未返回内容。");
    }
  }
}

TEST(RunLoopTest, APanicReachesTheRunQueueAsErrPanic) {
  Log log;
  auto notes = std::make_shared<exitNotes>(&log);
  notes->throwOnStart = true;
  auto agent = NewFunctionCallAgent();
  agent->WithInterceptors({notes});
  base::TaskGroup tasks(base::Context::Background());
  std::vector<std::string> got;
  (void)testsupport::CaptureLog([&] {
    auto queue = agents::Run(tasks, base::Context(), agent);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testsupport::kWaitBound);
    while (auto msg = queue.Recv(ctx)) {
      if (const auto* err = std::get_if<base::Error>(&*msg)) got.push_back(err->Text());
    }
    cancel();
  });
  EXPECT_EQ(got, std::vector<std::string>{"panic"});
}

TEST(RunLoopTest, RetriedTurnsCountAgainstTheLimitAndReset) {
  auto model = std::make_shared<ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      {testing::ErrPiece(ModelError("ModelInnerError"))}, Calls({{"c1", "echo", "{}"}}), Answer("ok")});
  auto cb = std::make_shared<testing::RecordingCallback>();
  auto agent = NewFunctionCallAgent();
  agent->WithModel(model)
      .WithUserMessage("hi")
      .WithRetrier(std::make_shared<grantAll>())
      .WithCallback(cb)
      .WithTools({testing::TextTool("echo", "e")});
  testing::TestChannel ch;
  EXPECT_OK(agent->Run(ch));
  EXPECT_EQ(model->Calls(), 3u);
  EXPECT_EQ(cb->log.Count("Retry(code:ModelInnerError message:failed taskid: requestid:)"), 1u);
  EXPECT_EQ(testing::Roles(agent->AppendedMessages()), "assistant: tool(c1):e assistant:ok");
  // The tool schema went out with an empty required list.
  EXPECT_TRUE(model->SentParams(1).Tools.at(0).Function.Parameters.Required.has_value());
}

// promptSwap reads the system prompt at the start of each run and, when told, replaces it.
struct promptSwap : Interceptor {
  std::vector<std::string> seen;
  std::optional<std::string> next;
  base::Error BeforeAgentStart(const base::Context&, RunningAgent& view) override {
    seen.push_back(view.SystemPrompt());
    if (next) view.SetSystemPrompt(*std::exchange(next, std::nullopt));
    return {};
  }
};

TEST(RunLoopTest, TheSystemPromptLeadsEachRunsListAndRunsShareItsText) {
  auto model = std::make_shared<ScriptedModel>(
      std::vector<std::vector<llm::Piece>>{Answer("one"), Answer("two"), Answer("three"), Answer("four")});
  auto swap = std::make_shared<promptSwap>();
  auto agent = NewFunctionCallAgent();
  agent->WithModel(model).WithUserMessage("hi").WithSystemMessage("You help.").WithInterceptors({swap});
  testing::TestChannel ch;
  EXPECT_OK(agent->Run(ch));
  EXPECT_OK(agent->Run(ch));
  swap->next = "Be brief.";
  EXPECT_OK(agent->Run(ch));
  swap->next = "";
  EXPECT_OK(agent->Run(ch));

  ASSERT_EQ(model->Calls(), 4u);
  EXPECT_EQ(testing::Roles(model->Sent(0)), "system:You help. user:hi");
  EXPECT_EQ(testing::Roles(model->Sent(1)), "system:You help. user:hi");
  // The prompt is made into a message once, not copied again for every run.
  EXPECT_EQ(model->Sent(0).front().Content, model->Sent(1).front().Content);
  EXPECT_EQ(testing::Roles(model->Sent(2)), "system:Be brief. user:hi")
      << "a prompt set before the run is sent";
  EXPECT_EQ(testing::Roles(model->Sent(3)), "user:hi") << "an empty prompt sends no system message";
  EXPECT_EQ(swap->seen, (std::vector<std::string>{"You help.", "You help.", "You help.", "Be brief."}));
}

TEST(RunLoopTest, FaultInjectionFailsTheFirstCallsOfEachRun) {
  auto model =
      std::make_shared<ScriptedModel>(std::vector<std::vector<llm::Piece>>{Answer("one"), Answer("two")});
  auto cb = std::make_shared<testing::RecordingCallback>();
  auto agent = NewFunctionCallAgent();
  agent->WithModel(model)
      .WithUserMessage("hi")
      .WithRetrier(std::make_shared<grantAll>())
      .WithCallback(cb)
      .WithFaultInjection(" X ", 2);
  testing::TestChannel ch;
  (void)testsupport::CaptureLog([&] {
    EXPECT_OK(agent->Run(ch));
    EXPECT_OK(agent->Run(ch));
  });
  EXPECT_EQ(model->Calls(), 2u);
  EXPECT_EQ(cb->log.Count("Retry(code:X message:fault injection taskid: requestid:)"), 4u);
}

TEST(RunLoopTest, CancelAfterAGoodTurnDropsItsMessages) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto model =
      std::make_shared<ScriptedModel>(std::vector<std::vector<llm::Piece>>{Calls({{"c1", "stop", "{}"}})});
  auto agent = NewFunctionCallAgent();
  agent->WithModel(model).WithUserMessage("hi").WithTools(
      {std::make_shared<FuncTool>("stop", [&, c = cancel](Channel&, const ToolArguments&) {
        c();
        return ToolOutput{};
      })});
  testing::TestChannel ch(ctx);
  EXPECT_EQ(agent->Run(ch), base::Canceled);
  EXPECT_TRUE(agent->AppendedMessages().empty());
}

// storedHistory places a stored exchange before the run's messages and makes its last list again
// on request, counting how often it was asked.
struct storedHistory : InitialMessageReducer, ReducedListKeeper {
  std::vector<llm::Message> last;
  mutable int remade = 0;
  std::vector<llm::Message> Reduce(const base::Context&, std::vector<llm::Message> m, Channel&) override {
    llm::Message a0;
    a0.Role = llm::Role::Assistant;
    a0.Content = llm::MakeContent<llm::TextContent>("a0");
    m.insert(m.begin(), {llm::UserMessage("q0"), a0});
    last = m;
    return m;
  }
  ReducedListKeeper* Keeper() override { return this; }
  std::vector<llm::Message> LastReduced() const override {
    ++remade;
    return last;
  }
};

TEST(RunLoopTest, TheFirstCallTakesTheReducedListAndEveryOtherWayHasItWhole) {
  struct Case {
    std::string name;
    std::vector<std::vector<llm::Piece>> scripts;
    bool retry;
    std::string err;
    std::vector<std::string> sent;  // each model call's list
    std::string appended;
    int remade;  // how often the list was made again
  };
  const std::string reduced = "user:q0 assistant:a0 user:hi";
  const std::vector<Case> cases = {
      {"answered", {Answer("ok")}, false, "nil", {reduced}, "assistant:ok", 0},
      {"a tool turn, then the answer",
       {Calls({{"c1", "echo", "{}"}}), Answer("ok")},
       false,
       "nil",
       {reduced, reduced + " assistant: tool(c1):e"},
       "assistant: tool(c1):e assistant:ok",
       0},
      {"retried", {{testing::ErrPiece(ModelError("X"))}, Answer("ok")}, true, "nil", {reduced, reduced},
       "assistant:ok", 1},
      {"failed", {{testing::ErrPiece(ModelError("X"))}}, false, "code:X message:failed taskid: requestid:",
       {reduced}, "", 1},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>(c.scripts);
    auto history = std::make_shared<storedHistory>();
    auto agent = NewFunctionCallAgent();
    agent->WithModel(model).WithUserMessage("hi").WithInitialMessageReducer(history).WithTools(
        {testing::TextTool("echo", "e")});
    if (c.retry) agent->WithRetrier(std::make_shared<grantAll>());
    testing::TestChannel ch;
    EXPECT_EQ(errText(agent->Run(ch)), c.err) << c.name;
    ASSERT_EQ(model->Calls(), c.sent.size()) << c.name;
    for (size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(testing::Roles(model->Sent(i)), c.sent[i]) << c.name << i;
    EXPECT_EQ(testing::Roles(agent->AppendedMessages()), c.appended) << c.name;
    EXPECT_EQ(history->remade, c.remade) << c.name;
  }
}

// keepingHistory is a storedHistory that notes the lists its runs end with.
struct keepingHistory : storedHistory {
  std::vector<std::string> kept;  // the roles of each list handed back
  void KeepFinal(std::vector<llm::Message> list) override { kept.push_back(testing::Roles(list)); }
};

// throwingTurn throws from the run's first turn, after its list was reduced.
struct throwingTurn : Interceptor {
  void OnTurnStart(const base::Context&, RunningAgent&, int) override { throw std::runtime_error("boom"); }
};

// A run hands the list it ended with to its reducer's keeper once, after everything else read it,
// whichever way it ended (made again where the first call took it), and nothing when it panics.
TEST(RunLoopTest, ARunHandsTheListItEndedWithToItsReducer) {
  struct Case {
    std::string name;
    std::vector<std::vector<llm::Piece>> scripts;
    std::function<void(FunctionCallAgent&)> setup;
    std::vector<std::string> kept;
    std::string appended;
  };
  const std::string reduced = "user:q0 assistant:a0 user:hi";
  const std::vector<Case> cases = {
      {"answered", {Answer("ok")}, nullptr, {reduced + " assistant:ok"}, "assistant:ok"},
      {"a tool turn, then the answer",
       {Calls({{"c1", "echo", "{}"}}), Answer("ok")},
       nullptr,
       {reduced + " assistant: tool(c1):e assistant:ok"},
       "assistant: tool(c1):e assistant:ok"},
      {"retried",
       {{testing::ErrPiece(ModelError("X"))}, Answer("ok")},
       [](FunctionCallAgent& a) { a.WithRetrier(std::make_shared<grantAll>()); },
       {reduced + " assistant:ok"},
       "assistant:ok"},
      {"failed", {{testing::ErrPiece(ModelError("X"))}}, nullptr, {reduced}, ""},
      {"interrupted",
       {Calls({{"c1", "ask", "{}"}})},
       [](FunctionCallAgent& a) { a.WithTools({std::make_shared<FuncTool>("ask", interruptTool)}); },
       {reduced},
       ""},
      {"panicked",
       {Answer("ok")},
       [](FunctionCallAgent& a) { a.WithInterceptors({std::make_shared<throwingTurn>()}); },
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedModel>(c.scripts);
    auto history = std::make_shared<keepingHistory>();
    auto agent = NewFunctionCallAgent();
    agent->WithModel(model).WithUserMessage("hi").WithInitialMessageReducer(history).WithTools(
        {testing::TextTool("echo", "e")});
    if (c.setup) c.setup(*agent);
    testing::TestChannel ch;
    (void)testsupport::CaptureLog([&] {
      try {
        (void)agent->Run(ch);
      } catch (const std::runtime_error&) {
      }
    });
    EXPECT_EQ(history->kept, c.kept);
    // What the run's callers read of its list is theirs still.
    EXPECT_EQ(testing::Roles(agent->AppendedMessages()), c.appended);
  }
}

TEST(RunLoopTest, SteeringTextsJoinTheExtraTexts) {
  EXPECT_EQ(internal::dynamicInputExtraText({R"({"text":"  look  "})", R"({"text":"   "})",
                                             R"("just a string")", R"({"text":5})", R"({"other":1})"}),
            (std::vector<std::string>{"look", "请识别文件内容", "请识别文件内容"}));
}

TEST(ResumeToolsTest, AnswersThePendingCallInPlaceThenRunsTheOpenOnes) {
  Log ran;
  auto agent = NewFunctionCallAgent();
  auto noting = [&](std::string name) {
    return std::make_shared<FuncTool>(name, [&, name](Channel& ch, const ToolArguments&) {
      const ResumeBox* box = ResumeBoxFromContext(ch.Context());
      ran.Add(name + (box ? "(resumed " + box->Value + ")" : ""));
      return ToolOutput{llm::MakeContent<llm::TextContent>(name + " result"), {}};
    });
  };
  agent->WithTools({noting("A"), noting("B"), noting("C")});
  llm::Message assistant;
  assistant.Role = llm::Role::Assistant;
  assistant.ToolCalls = {{.ID = "a", .Function = {"A", "{}"}},
                         {.ID = "b", .Function = {"B", "{}"}},
                         {.ID = "c", .Function = {"C", "{}"}}};
  auto tool = [](std::string id, std::string text) {
    llm::Message m;
    m.Role = llm::Role::Tool;
    m.ToolCallID = std::move(id);
    m.Content = llm::MakeContent<llm::TextContent>(std::move(text));
    return m;
  };
  // The interrupted turn: A's placeholder, B answered; C was never answered.
  ResumeToolsInput in{.Messages = {llm::UserMessage("q"), assistant,
                                   tool("a", "工具调用已结束，但未返回内容。"), tool("b", "B before")},
                      .PendingCall = assistant.ToolCalls[0],
                      .ResumeValue = std::string("yes"),
                      .InterruptID = "approve"};
  testing::TestChannel ch;
  auto out = agent->ResumeTools(base::Context(), ch, in);
  EXPECT_OK(out.Err);
  EXPECT_EQ(ran.Notes(), (std::vector<std::string>{"A(resumed yes)", "C"}));
  EXPECT_EQ(testing::Roles(out.Messages),
            "user:q assistant: tool(a):A result tool(b):B before tool(c):C result");
}

TEST(ResumeToolsTest, FailuresKeepWhatWasBuilt) {
  auto agent = NewFunctionCallAgent();
  agent->WithTools({std::make_shared<FuncTool>("finish", finishTool),
                    std::make_shared<FuncTool>("ask", interruptTool), testing::TextTool("ok", "fine")});
  llm::Message assistant;
  assistant.Role = llm::Role::Assistant;
  assistant.ToolCalls = {{.ID = "p", .Function = {"ok", "{}"}}, {.ID = "q", .Function = {"ask", "{}"}}};
  testing::TestChannel ch;

  auto failed =
      agent->ResumeTools(base::Context(), ch,
                         {.Messages = {assistant}, .PendingCall = {.ID = "p", .Function = {"finish", "{}"}}});
  EXPECT_EQ(failed.Err, ErrAgentTurnFinish);
  EXPECT_EQ(testing::Roles(failed.Messages), "assistant:");

  auto again = agent->ResumeTools(base::Context(), ch,
                                  {.Messages = {assistant}, .PendingCall = assistant.ToolCalls[0]});
  const auto* ie = base::As<InterruptError>(again.Err);
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->ToolCallID, "q");
  EXPECT_EQ(ie->ToolName, "ask");
  EXPECT_EQ(testing::Roles(again.Messages), "assistant: tool(p):fine");
}

}  // namespace
}  // namespace rer_over::ollmagent::agents
