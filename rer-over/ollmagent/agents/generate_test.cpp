#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/observability/observer.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "testsupport/full_pool.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::agents {
namespace {

using testing::Calls;
using testing::CallSpec;
using testing::ErrPiece;
using testing::FuncTool;
using testing::Log;
using testing::ScriptedModel;
using testing::TextPiece;

base::Error finishWithID(std::string reason, std::string id) {
  llm::FinishError f;
  f.SetReason(reason);
  f.ExternalID = std::move(id);
  return llm::NewFinishError(std::move(f));
}

ToolOutput textOut(std::string s) { return {llm::MakeContent<llm::TextContent>(std::move(s)), {}}; }

// partialSeen keeps the list AfterProviderResponse is given.
struct partialSeen : Interceptor {
  std::vector<llm::Message> seen;
  int messageStarts = 0;
  MessagesResult AfterProviderResponse(const base::Context&, RunningAgent&, std::vector<llm::Message> m,
                                       const base::Error&) override {
    seen = m;
    return {std::move(m), {}};
  }
  void OnMessageStart(const base::Context&, RunningAgent&) override { ++messageStarts; }
};

class GenerateOnceTest : public ::testing::Test {
 protected:
  GenerateOnceTest() { agent->WithModel(model).WithCallback(cb); }
  internal::TurnResult turn(std::vector<llm::Message> messages = {llm::UserMessage("hi")}) {
    return internal::generateOnce(*agent, base::Context(), std::move(messages), ch, view);
  }
  FunctionCallAgentPtr agent = NewFunctionCallAgent();
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::shared_ptr<testing::RecordingCallback> cb = std::make_shared<testing::RecordingCallback>();
  testing::TestChannel ch;
  RunningAgent view{agent.get(), &ch};
};

TEST_F(GenerateOnceTest, CallbacksFollowTheAnswerAndTheEndMarkersMessageIsIgnored) {
  agent->WithTools({testing::TextTool("t", "done")});
  model->Push({testing::ReasoningPiece("r1", "enc1"), testing::ReasoningPiece("r2"), TextPiece("a"),
               TextPiece("b"), testing::ToolPiece({testing::Fragment(0, "c1", "t", "{}")}),
               ErrPiece(finishWithID("tool_calls", "resp-1"), TextPiece("IGNORED").Message)});
  auto r = turn();
  EXPECT_OK(r.Err);
  EXPECT_EQ(cb->log.Notes(),
            (std::vector<std::string>{"ReasoningStart", "ReasoningProgress(r1)", "ReasoningProgress(r2)",
                                      "ReasoningComplete(r1r2,enc1)", "ContentStart", "ContentProgress(a)",
                                      "ContentProgress(b)", "ContentComplete(ab)", "ToolCallDelta(t)",
                                      "ResponseID(resp-1)", "ToolCallsGenerated(1)", "ToolCallStart(t)",
                                      "ToolCallEnd(t,succeeded)"}));
  EXPECT_EQ(testing::Roles(r.Messages), "user:hi assistant:ab tool(c1):done");
  EXPECT_EQ(r.Messages[1].ReasoningContent, "r1r2");
  EXPECT_EQ(r.Messages[1].PreviousResponseID, "resp-1");
  EXPECT_EQ(view.CurrentTurnInfo().ResponseID, "resp-1");
  EXPECT_EQ(model->Closes(), 1);
}

// A model whose stream is logged (as every gateway model's is): the turn hands the logger the
// agent's joiner, so the answer's log line holds the joined call, not its two fragments.
TEST_F(GenerateOnceTest, TheStreamLoggerLogsJoinedCalls) {
  struct loggedModel : ScriptedModel {
    llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                const llm::Parameters& params) override {
      return llm::NewStreamLogger(ctx, ScriptedModel::Generate(ctx, messages, params), clock.Now(), &clock);
    }
    base::FakeClock clock;
  };
  auto logged = std::make_shared<loggedModel>();
  agent->WithModel(logged).WithTools({testing::TextTool("t", "ok")});
  logged->Push({testing::ToolPiece({testing::Fragment(0, "c1", "t", R"({"a")")}),
                testing::ToolPiece({testing::Fragment(0, "", "", ":1}")}),
                ErrPiece(testing::Finish("tool_calls"))});
  internal::TurnResult r;
  std::string log = testsupport::CaptureLog([&] { r = turn(); });
  EXPECT_OK(r.Err);
  std::string aigc;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find(R"("msg":"AIGC")") != std::string::npos) aigc = line;
    at = end + 1;
  }
  ASSERT_FALSE(aigc.empty()) << log;
  EXPECT_NE(aigc.find(R"("arguments":"{\"a\":1}")"), std::string::npos) << aigc;
  EXPECT_EQ(aigc.find(R"("arguments":":1}")"), std::string::npos) << "a raw fragment was logged: " << aigc;
}

TEST_F(GenerateOnceTest, AnAnswerWithoutCallsFinishesTheTurn) {
  model->Push(testing::Answer("hello"));
  auto r = turn();
  EXPECT_EQ(r.Err, ErrAgentTurnFinish);
  EXPECT_EQ(testing::Roles(r.Messages), "user:hi assistant:hello");
}

TEST_F(GenerateOnceTest, ToolCallsReasonWithoutCallsIsARetryableModelError) {
  model->Push({TextPiece("x"), ErrPiece(testing::Finish("tool_calls"))});
  auto r = turn();
  const auto* me = base::As<llm::Error>(r.Err);
  ASSERT_NE(me, nullptr) << r.Err.Text();
  EXPECT_EQ(me->Code, "EmptyToolCalls");
  EXPECT_EQ(me->Message, "toolcalls is empty");
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_TRUE(DefaultBackoffRetrier()->IsRetryable(r.Err));
}

TEST_F(GenerateOnceTest, AFailedStreamShowsInterceptorsThePartialAnswerOnly) {
  auto seen = std::make_shared<partialSeen>();
  agent->WithInterceptors({seen});
  model->Push({TextPiece("half"), ErrPiece(base::New("connection reset"))});
  auto r = turn();
  EXPECT_EQ(r.Err.Text(), "connection reset");
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_EQ(testing::Roles(seen->seen), "user:hi assistant:half");
}

// What a broken stream streamed is no answer: its text and reasoning are not completed (the
// callback leaves them open for the retry or the run's end to close as interrupted).
TEST_F(GenerateOnceTest, AFailedStreamCompletesNothingItStreamed) {
  model->Push({testing::ReasoningPiece("think"), TextPiece("half"), ErrPiece(base::New("connection reset"))});
  auto r = turn();
  EXPECT_EQ(r.Err.Text(), "connection reset");
  EXPECT_EQ(cb->log.Notes(),
            (std::vector<std::string>{"ReasoningStart", "ReasoningProgress(think)",
                                      "ReasoningComplete(think,)", "ContentStart", "ContentProgress(half)"}));
}

// The callback learns why the answer ended before its text completes; an answer cut or filtered
// before it said anything still completes an (empty) text to carry that, one cut inside its calls
// does not, and a broken stream gives no reason.
TEST_F(GenerateOnceTest, TheFinishReasonComesBeforeTheTextCompletes) {
  struct finishRecording : testing::RecordingCallback, FinishReasonCallback {
    void OnFinishReason(Channel&, llm::FinishReason r) override {
      log.Add("FinishReason(" + std::string(llm::FinishReasonText(r)) + ")");
    }
    FinishReasonCallback* FinishReasons() override { return this; }
  };
  struct Case {
    const char* name;
    std::vector<llm::Piece> script;
    std::vector<std::string> notes;
    std::string kept;  // the turn's messages; empty: not checked
  };
  const Case cases[] = {
      {"text cut at the output limit",
       {TextPiece("cut "), TextPiece("short"), ErrPiece(testing::Finish("length"))},
       {"ContentStart", "ContentProgress(cut )", "ContentProgress(short)", "FinishReason(length)",
        "ContentComplete(cut short)"},
       "user:hi assistant:cut short"},
      {"a whole answer", testing::Answer("whole"),
       {"ContentStart", "ContentProgress(whole)", "FinishReason(stop)", "ContentComplete(whole)"},
       "user:hi assistant:whole"},
      {"filtered before any text",
       {ErrPiece(testing::Finish("content_filter"))},
       {"ContentStart", "FinishReason(content_filter)", "ContentComplete()"},
       "user:hi assistant:"},
      {"cut while reasoning",
       {testing::ReasoningPiece("think"), ErrPiece(testing::Finish("length"))},
       {"ReasoningStart", "ReasoningProgress(think)", "ReasoningComplete(think,)", "ContentStart",
        "FinishReason(length)", "ContentComplete()"},
       "user:hi assistant:"},
      {"an empty whole answer", {ErrPiece(testing::Finish("stop"))}, {"FinishReason(stop)"}, "user:hi assistant:"},
      {"cut inside a call",
       {testing::ToolPiece({testing::Fragment(0, "c1", "t", R"({"a":"cu)")}), ErrPiece(testing::Finish("length"))},
       {"ToolCallDelta(t)", "FinishReason(length)", "ToolCallsGenerated(1)", "ToolCallEnd(t,skipped)"},
       {}},
      {"filtered after a text and a call: the notice is a text of its own",
       {TextPiece("let me"), testing::ToolPiece({testing::Fragment(0, "c1", "t", "{}")}),
        ErrPiece(testing::Finish("content_filter"))},
       {"ContentStart", "ContentProgress(let me)", "ContentComplete(let me)", "ToolCallDelta(t)", "ContentStart",
        "FinishReason(content_filter)", "ContentComplete()", "ToolCallsGenerated(1)", "ToolCallEnd(t,skipped)"},
       {}},
      {"a broken stream", {TextPiece("half"), ErrPiece(base::New("connection reset"))},
       {"ContentStart", "ContentProgress(half)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<finishRecording>();
    auto a = NewFunctionCallAgent();
    auto m = std::make_shared<ScriptedModel>();
    a->WithModel(m).WithCallback(rec).WithTools({testing::TextTool("t", "done")});
    m->Push(c.script);
    testing::TestChannel tc;
    RunningAgent v{a.get(), &tc};
    auto r = internal::generateOnce(*a, base::Context(), {llm::UserMessage("hi")}, tc, v);
    EXPECT_EQ(rec->log.Notes(), c.notes);
    if (!c.kept.empty()) {
      EXPECT_EQ(testing::Roles(r.Messages), c.kept);
    }
  }
}

// An answer that did not finish runs none of its calls: each is reported skipped and the model
// reads why in its result. One cut at its output limit or the context window goes on to the next
// turn; one a filter stopped ends the turn.
TEST_F(GenerateOnceTest, TheCallsOfAnAnswerThatDidNotFinishAreNotRun) {
  struct Case {
    std::string reason;
    std::string why;  // in each call's result
    base::Error end;
  };
  const Case cases[] = {
      {"length", "输出长度上限", {}},
      {"context", "上下文长度上限", {}},
      {"content_filter", "内容过滤", ErrAgentTurnFinish},
      {"sensitive", "内容过滤", ErrAgentTurnFinish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto rec = std::make_shared<testing::RecordingCallback>();
    auto a = NewFunctionCallAgent();
    auto m = std::make_shared<ScriptedModel>();
    std::atomic<int> ran{0};
    a->WithModel(m).WithCallback(rec).WithTools({std::make_shared<FuncTool>("t", [&](Channel&, const ToolArguments&) {
      ++ran;
      return textOut("done");
    })});
    m->Push({testing::ToolPiece({testing::Fragment(0, "c1", "t", R"({"a":1})"),
                                testing::Fragment(1, "c2", "t", R"({"a":"cu)")}),
             ErrPiece(testing::Finish(c.reason))});
    testing::TestChannel tc;
    RunningAgent v{a.get(), &tc};
    auto r = internal::generateOnce(*a, base::Context(), {llm::UserMessage("hi")}, tc, v);
    EXPECT_EQ(r.Err, c.end) << r.Err.Text();
    EXPECT_EQ(ran.load(), 0);
    ASSERT_EQ(r.Messages.size(), 4u) << testing::Roles(r.Messages);
    for (size_t i : {2u, 3u}) {
      EXPECT_EQ(r.Messages[i].Role, llm::Role::Tool);
      EXPECT_NE(r.Messages[i].Text().find(c.why), std::string::npos) << r.Messages[i].Text();
    }
    EXPECT_EQ(rec->log.Count("ToolCallEnd(t,skipped)"), 2u);
    EXPECT_EQ(rec->log.Count("ToolCallStart(t)"), 0u);
  }
}

TEST_F(GenerateOnceTest, ARefusedFaultInjectionSkipsTheModel) {
  auto seen = std::make_shared<partialSeen>();
  agent->WithInterceptors({seen}).WithFaultInjection(" X ", 1);
  agent->CurrentFaultInjector()->Prepare();
  model->Push(testing::Answer("ok"));
  auto r = turn();
  const auto* me = base::As<llm::Error>(r.Err);
  ASSERT_NE(me, nullptr) << r.Err.Text();
  EXPECT_EQ(me->Code, "X");
  EXPECT_EQ(me->Message, "fault injection");
  EXPECT_EQ(testing::Roles(r.Messages), "user:hi");
  EXPECT_EQ(model->Calls(), 0u);
  EXPECT_EQ(seen->messageStarts, 0);
  EXPECT_EQ(turn().Err, ErrAgentTurnFinish);
}

// Parallel-safe calls A and D must be inside their tools at the same time (each waits for the
// other); B and C run alone, B before C; messages follow call order.
TEST_F(GenerateOnceTest, ParallelSafeCallsRunTogetherOthersAloneInOrder) {
  testsupport::Gate aIn, dIn;
  std::atomic<int> exclusive{0}, shared{0};
  std::atomic<bool> overlap{false};
  Log order;
  auto parallelTool = [&](std::string name, testsupport::Gate& mine, testsupport::Gate& other) {
    return std::make_shared<FuncTool>(
        name,
        [&, name](Channel&, const ToolArguments&) {
          ++shared;
          if (exclusive.load() > 0) overlap = true;
          mine.Open();
          EXPECT_TRUE(other.Wait()) << name << " never ran beside its partner";
          order.Add(name);
          --shared;
          return textOut(name);
        },
        true);
  };
  auto aloneTool = [&](std::string name) {
    return std::make_shared<FuncTool>(name, [&, name](Channel&, const ToolArguments&) {
      if (++exclusive > 1 || shared.load() > 0) overlap = true;
      order.Add(name);
      --exclusive;
      return textOut(name);
    });
  };
  agent->WithTools({parallelTool("A", aIn, dIn), aloneTool("B"), aloneTool("C"), parallelTool("D", dIn, aIn)})
      .WithParallelToolCalls({{"A", true}, {"D", true}});
  model->Push(Calls({{"a", "A", "{}"}, {"b", "B", "{}"}, {"c", "C", "{}"}, {"d", "D", "{}"}}));
  auto r = turn();
  EXPECT_OK(r.Err);
  EXPECT_FALSE(overlap.load());
  auto notes = order.Notes();
  auto pos = [&](const std::string& n) { return std::find(notes.begin(), notes.end(), n) - notes.begin(); };
  EXPECT_LT(pos("B"), pos("C"));
  EXPECT_EQ(testing::Roles(r.Messages), "user:hi assistant: tool(a):A tool(b):B tool(c):C tool(d):D");
}

// With every pool thread taken, the calls queue behind the turn: the turn runs them itself instead
// of waiting for a thread, in order, the one that must wait for the first after it.
TEST_F(GenerateOnceTest, CallsQueuedBehindTheTurnOnAFullPoolRunAllTheSame) {
  Log order;
  auto tool = [&](std::string name) {
    return std::make_shared<FuncTool>(name, [&, name](Channel&, const ToolArguments&) {
      order.Add(name);
      return textOut(name);
    });
  };
  agent->WithTools({tool("A"), tool("B")});
  model->Push(Calls({{"a", "A", "{}"}, {"b", "B", "{}"}}));
  testsupport::FullTaskPool pool;
  testsupport::Gate done;
  internal::TurnResult r;
  std::thread turning([&] {
    r = turn();
    done.Open();
  });
  EXPECT_TRUE(done.Wait()) << "the turn waited for calls queued behind it";
  pool.Release();
  turning.join();
  EXPECT_OK(r.Err);
  EXPECT_EQ(order.Notes(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(testing::Roles(r.Messages), "user:hi assistant: tool(a):A tool(b):B");
}

TEST_F(GenerateOnceTest, TurnFinishSkipsAWaitingCall) {
  agent->WithTools({std::make_shared<FuncTool>(
                        "stop",
                        [](Channel&, const ToolArguments&) {
                          return ToolOutput{llm::MakeContent<llm::TextContent>("bye"), ErrAgentTurnFinish};
                        }),
                    testing::TextTool("later", "never")});
  model->Push(Calls({{"s", "stop", "{}"}, {"l", "later", "{}"}}));
  auto r = turn();
  EXPECT_EQ(r.Err, ErrAgentTurnFinish);
  EXPECT_EQ(testing::Roles(r.Messages),
            "user:hi assistant: tool(s):bye tool(l):工具调用已跳过：本轮已进入收束阶段，未执行该调用。");
  EXPECT_EQ(cb->log.Count("ToolCallEnd(later,skipped)"), 1u);
  EXPECT_EQ(cb->log.Count("ToolCallStart(later)"), 0u);
  EXPECT_EQ(cb->log.Count("ToolCallEnd(stop,aborted)"), 1u);
}

// The turn is stopped while A runs and B and C wait their turns: neither starts, not even when
// B's giving up makes C's turn come, and both get the skip text in call order.
TEST_F(GenerateOnceTest, AStoppedTurnStartsNoWaitingCall) {
  auto stop = base::WithCancel(base::Context());
  auto& cancel = stop.second;
  Log ran;
  auto tool = [&](std::string name) {
    return std::make_shared<FuncTool>(name, [&, name](Channel&, const ToolArguments&) {
      ran.Add(name);
      if (name == "A") cancel();
      return textOut(name);
    });
  };
  agent->WithTools({tool("A"), tool("B"), tool("C")});
  model->Push(Calls({{"a", "A", "{}"}, {"b", "B", "{}"}, {"c", "C", "{}"}}));
  auto r = internal::generateOnce(*agent, stop.first, {llm::UserMessage("hi")}, ch, view);
  EXPECT_EQ(ran.Notes(), std::vector<std::string>{"A"});
  EXPECT_EQ(testing::Roles(r.Messages),
            "user:hi assistant: tool(a):A tool(b):工具调用已跳过：本轮已进入收束阶段，未执行该调用。 "
            "tool(c):工具调用已跳过：本轮已进入收束阶段，未执行该调用。");
  EXPECT_EQ(cb->log.Count("ToolCallStart(B)") + cb->log.Count("ToolCallStart(C)"), 0u);
  EXPECT_EQ(cb->log.Count("ToolCallEnd(B,skipped)"), 1u);
  EXPECT_EQ(cb->log.Count("ToolCallEnd(C,skipped)"), 1u);
}

TEST_F(GenerateOnceTest, AThrowingToolGivesTheInternalErrorTextAndTheTurnGoesOn) {
  agent->WithTools(
      {std::make_shared<FuncTool>(
           "bad", [](Channel&, const ToolArguments&) -> ToolOutput { throw std::runtime_error("kaputt"); }),
       testing::TextTool("good", "fine")});
  model->Push(Calls({{"b", "bad", "{}"}, {"g", "good", "{}"}}));
  internal::TurnResult r;
  std::string log = testsupport::CaptureLog([&] { r = turn(); });
  EXPECT_OK(r.Err);
  EXPECT_EQ(testing::Roles(r.Messages),
            "user:hi assistant: tool(b):工具调用失败: 工具bad执行时发生内部错误 tool(g):fine");
  EXPECT_NE(log.find("tool call panic recovered: kaputt"), std::string::npos) << log;
}

TEST_F(GenerateOnceTest, OfTwoInterruptsTheFirstInCallOrderWins) {
  auto interrupting = [](std::string id) {
    return std::make_shared<FuncTool>("ask_" + id, [id](Channel&, const ToolArguments&) {
      InterruptError e;
      e.InterruptID = id;
      return ToolOutput{nullptr, NewInterruptError(std::move(e))};
    });
  };
  agent->WithTools({interrupting("one"), interrupting("two")});
  model->Push(Calls({{"c1", "ask_one", "{}"}, {"c2", "ask_two", "{}"}}));
  auto r = turn();
  const auto* ie = base::As<InterruptError>(r.Err);
  ASSERT_NE(ie, nullptr) << r.Err.Text();
  EXPECT_EQ(ie->Text(), "agents: interrupt id=one call=c1");
  EXPECT_EQ(ie->ToolName, "ask_one");
  EXPECT_EQ(
      testing::Roles(r.Messages),
      "user:hi assistant: tool(c1):工具调用已结束，但未返回内容。 tool(c2):工具调用已结束，但未返回内容。");
  EXPECT_EQ(cb->log.Count("ToolCallEnd(ask_two,aborted)"), 1u);
}

TEST_F(GenerateOnceTest, AFailingCallFailsTheTurnOverAnEarlierInterrupt) {
  agent->WithTools({std::make_shared<FuncTool>("ask",
                                               [](Channel&, const ToolArguments&) {
                                                 return ToolOutput{nullptr, NewInterruptError({})};
                                               }),
                    std::make_shared<FuncTool>("broken", [](Channel&, const ToolArguments&) {
                      return ToolOutput{nullptr, base::New("disk full")};
                    })});
  model->Push(Calls({{"c1", "ask", "{}"}, {"c2", "broken", "{}"}}));
  auto r = turn();
  EXPECT_EQ(r.Err.Text(), "disk full");
  EXPECT_TRUE(r.Messages.empty());
}

TEST_F(GenerateOnceTest, RewrittenArgumentsShowInTheAssistantMessage) {
  agent->WithTools({testing::TextTool("t", "ok")});
  model->Push(Calls({{"c1", "t", R"({"a":1,})"}, {"c2", "t", "[1]"}}));
  auto r = turn();
  EXPECT_OK(r.Err);
  ASSERT_EQ(r.Messages.size(), 4u);
  EXPECT_EQ(r.Messages[1].ToolCalls[0].Function.Arguments, R"({"a":1})");
  EXPECT_EQ(r.Messages[1].ToolCalls[1].Function.Arguments, "{}");
}

// Tool hooks of parallel calls change the agent through the view while the batch runs; under the
// sanitizers this shows the agent's tools, parameters and messages are guarded.
TEST_F(GenerateOnceTest, ParallelToolHooksMayUseTheViewSetters) {
  struct settingHook : Interceptor {
    void OnToolExecutionStart(const base::Context&, RunningAgent& v, const llm::ToolCall& call) override {
      v.AppendTools({testing::TextTool("added_" + call.ID, "x")});
      v.SetGenerateTimes(10);
      EXPECT_OK(v.SetParameters({.MaxTokens = 100}));
      v.AppendMessages({llm::UserMessage(call.ID)});
      (void)v.Tools();
    }
  };
  agent->WithInterceptors({std::make_shared<settingHook>()})
      .WithTools({testing::TextTool("p", "ok", true)})
      .WithParallelToolCalls({{"p", true}});
  std::vector<CallSpec> calls;
  for (int i = 0; i < 16; ++i) calls.push_back({"c" + std::to_string(i), "p", "{}"});
  model->Push(Calls(calls));
  auto r = turn();
  EXPECT_OK(r.Err);
  EXPECT_EQ(agent->Tools().size(), 17u);
  EXPECT_EQ(view.Messages().size(), 16u);
  EXPECT_EQ(agent->GenerateTimes(), 10);
}

TEST_F(GenerateOnceTest, EarlierReasoningIsDroppedUnlessThinkingIsOn) {
  model->mode = std::string(llm::ReasoningContentModeKeepAll);
  agent->WithModel(model);
  llm::Message earlier;
  earlier.Role = llm::Role::Assistant;
  earlier.Content = llm::MakeContent<llm::TextContent>("before");
  earlier.ReasoningContent = "old thoughts";
  const std::vector<llm::Message> history = {llm::UserMessage("q1"), earlier, llm::UserMessage("q2")};
  model->Push(testing::Answer("a"));
  (void)turn(history);
  EXPECT_EQ(model->Sent(0)[1].ReasoningContent, "");
  llm::Parameters p;
  p.Thinking = "enabled";
  agent->WithParameters(p);
  model->Push(testing::Answer("a"));
  (void)turn(history);
  EXPECT_EQ(model->Sent(1)[1].ReasoningContent, "old thoughts");
}


// The texts of the lists the observer and the model call's context are given, call by call.
std::vector<std::string> textsOf(const std::vector<llm::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Text());
  return out;
}
struct observedLists : observability::NoopObserver {
  std::vector<std::vector<std::string>> lists;
  base::Context OnLLMStart(const base::Context& ctx, const observability::LLMCallInfo&,
                           const std::vector<llm::Message>& m) override {
    lists.push_back(textsOf(m));
    return ctx;
  }
};
struct contextLists : llm::ForwardingChatModel {
  using llm::ForwardingChatModel::ForwardingChatModel;
  std::vector<std::vector<std::string>> lists;
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& m,
                              const llm::Parameters& p) override {
    const auto* logical = llm::LogicalMessagesFromContext(ctx);
    lists.push_back(logical ? textsOf(*logical) : std::vector<std::string>{"<none>"});
    return inner_->Generate(ctx, m, p);
  }
};
// markingController sends each text with a mark, as a prompt-cache decoration would.
struct markingController : CacheController {
  DecoratedRequest DecorateMessagesAndParameters(const base::Context&, std::vector<llm::Message> m,
                                                 llm::Parameters p) override {
    for (auto& x : m) x.Content = llm::MakeContent<llm::TextContent>(x.Text() + "+mark");
    return {std::move(m), std::move(p)};
  }
  llm::ChatStreamPtr DecorateResponse(const base::Context&, llm::ChatStreamPtr s) override { return s; }
  bool Match(const std::string&, const std::string&) override { return true; }
};

TEST_F(GenerateOnceTest, TheObserverAndTheContextSeeTheUndecoratedListTheModelTheSentOne) {
  struct Case {
    std::string name;
    CacheControllerPtr controller;  // null: the agent's default
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"no decoration", nullptr, {"q1", "a1", "q2"}},
      {"decorated", std::make_shared<markingController>(), {"q1+mark", "a1+mark", "q2+mark"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = NewFunctionCallAgent();
    auto observer = std::make_shared<observedLists>();
    auto noting = std::make_shared<contextLists>(model);
    a->WithModel(std::make_shared<observability::ObservingChatModel>(noting, observer)).WithCallback(cb);
    if (c.controller) a->WithCacheController(c.controller);
    // A list left in the parameters by an earlier call is not what this call is observed with.
    llm::Parameters p;
    p.ObserveMessages = {llm::UserMessage("stale")};
    a->WithParameters(p);
    RunningAgent v{a.get(), &ch};
    const size_t call = model->Calls();
    model->Push(testing::Answer("a2"));
    llm::Message earlier;
    earlier.Role = llm::Role::Assistant;
    earlier.Content = llm::MakeContent<llm::TextContent>("a1");
    auto r = internal::generateOnce(*a, base::Context(), {llm::UserMessage("q1"), earlier, llm::UserMessage("q2")},
                                    ch, v);
    EXPECT_TRUE(base::Is(r.Err, ErrAgentTurnFinish)) << r.Err.Text();
    EXPECT_EQ(textsOf(model->Sent(call)), c.sent);
    const std::vector<std::string> logical = {"q1", "a1", "q2"};
    EXPECT_EQ(observer->lists, std::vector<std::vector<std::string>>{logical});
    EXPECT_EQ(noting->lists, std::vector<std::vector<std::string>>{logical});
    EXPECT_EQ(textsOf(r.Messages), (std::vector<std::string>{"q1", "a1", "q2", "a2"}));
  }
}

}  // namespace
}  // namespace rer_over::ollmagent::agents
