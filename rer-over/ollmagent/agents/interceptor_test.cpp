#include "rer-over/ollmagent/agents/interceptor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/pkg/aerror/aerror.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::agents {
namespace {

using testing::Log;
using testing::TextTool;

// notingInterceptor notes each chain hook it sees as "<tag>:<hook>(<error text>)" and can be told
// to fail or refuse.
struct notingInterceptor : Interceptor {
  notingInterceptor(std::string t, Log& l) : tag(std::move(t)), log(l) {}
  std::string tag;
  Log& log;
  base::Error failWith;
  bool refuseRetry = false;
  bool throwOnUpdate = false;

  MessagesResult AfterProviderResponse(const base::Context&, RunningAgent&, std::vector<llm::Message> m,
                                       const base::Error& err) override {
    log.Add(tag + ":AfterProviderResponse(" + (err ? err.Text() : "") + ")");
    return {std::move(m), failWith};
  }
  MessagesResult AfterChatModel(const base::Context&, RunningAgent&, std::vector<llm::Message> m,
                                const base::Error& err) override {
    log.Add(tag + ":AfterChatModel(" + (err ? err.Text() : "") + ")");
    return {std::move(m), failWith ? failWith : err};
  }
  MessagesResult BeforeChatModel(const base::Context&, RunningAgent&, std::vector<llm::Message> m) override {
    log.Add(tag + ":BeforeChatModel");
    m.push_back(llm::UserMessage(tag));
    return {std::move(m), failWith};
  }
  RetryGate BeforeRetry(const base::Context&, RunningAgent&, const base::Error&) override {
    log.Add(tag + ":BeforeRetry");
    return {!refuseRetry, failWith};
  }
  base::Error BeforeProviderHeaders(const base::Context&, RunningAgent&, llm::Header& h) override {
    h.map()["x-" + tag] = {"1"};
    return failWith;
  }
  void OnMessageUpdate(const base::Context&, RunningAgent&, const MessageUpdateEvent& ev) override {
    log.Add(tag + ":OnMessageUpdate(" + ev.Delta + ")");
    if (throwOnUpdate) throw std::runtime_error("boom");
  }
};

class InterceptorChainTest : public ::testing::Test {
 protected:
  std::shared_ptr<notingInterceptor> add(const std::string& tag) {
    auto i = std::make_shared<notingInterceptor>(tag, log);
    list.push_back(i);
    return i;
  }
  Log log;
  internal::Interceptors list;
  RunningAgent view{nullptr, nullptr};
  base::Context ctx;
};

TEST_F(InterceptorChainTest, EmptyListChangesNothing) {
  auto r = internal::applyBeforeChatModel(ctx, list, view, {llm::UserMessage("a")});
  EXPECT_OK(r.Err);
  EXPECT_EQ(testing::Roles(r.Messages), "user:a");
  EXPECT_EQ(internal::applyAfterChatModel(ctx, list, view, {}, base::New("x")).Err.Text(), "x");
  auto gate = internal::applyBeforeRetry(ctx, list, view, base::New("x"));
  EXPECT_TRUE(gate.Allowed);
  llm::Header h{{"A", "1"}};
  EXPECT_OK(internal::applyBeforeProviderHeaders(ctx, list, view, &h));
  EXPECT_EQ(h.String(), "map[A:[1]]");
}

TEST_F(InterceptorChainTest, GatingChainStopsAtFirstError) {
  add("one");
  add("two")->failWith = base::New("stop");
  add("three");
  auto r = internal::applyBeforeChatModel(ctx, list, view, {});
  EXPECT_EQ(r.Err.Text(), "stop");
  EXPECT_EQ(testing::Roles(r.Messages), "user:one user:two");
  EXPECT_EQ(log.Notes(), (std::vector<std::string>{"one:BeforeChatModel", "two:BeforeChatModel"}));
}

TEST_F(InterceptorChainTest, ResultChainsTreatTheIncomingErrorByTheirDefaults) {
  // A plain base first: AfterProviderResponse drops the error, AfterChatModel passes it on.
  list.push_back(std::make_shared<BaseInterceptor>());
  add("second");
  (void)internal::applyAfterProviderResponse(ctx, list, view, {}, base::New("stream failed"));
  (void)internal::applyAfterChatModel(ctx, list, view, {}, base::New("stream failed"));
  EXPECT_EQ(log.Notes(), (std::vector<std::string>{"second:AfterProviderResponse()",
                                                   "second:AfterChatModel(stream failed)"}));
}

TEST_F(InterceptorChainTest, RetryGateStopsAtTheFirstRefusal) {
  add("one")->refuseRetry = true;
  add("two");
  auto gate = internal::applyBeforeRetry(ctx, list, view, base::New("x"));
  EXPECT_FALSE(gate.Allowed);
  EXPECT_OK(gate.Err);
  EXPECT_EQ(log.Notes(), std::vector<std::string>{"one:BeforeRetry"});
}

TEST_F(InterceptorChainTest, HeaderChainIsAllOrNothingAndKeepsNamesAsWritten) {
  add("lower");
  llm::Header h{{"Authorization", "t"}};
  EXPECT_OK(internal::applyBeforeProviderHeaders(ctx, list, view, &h));
  EXPECT_EQ(h.String(), "map[Authorization:[t] x-lower:[1]]");

  add("failing")->failWith = base::New("no");
  llm::Header h2{{"Authorization", "t"}};
  EXPECT_EQ(internal::applyBeforeProviderHeaders(ctx, list, view, &h2).Text(), "no");
  EXPECT_EQ(h2.String(), "map[Authorization:[t]]");
}

TEST_F(InterceptorChainTest, AThrowingUpdateHookIsLoggedAndTheNextStillRuns) {
  add("one")->throwOnUpdate = true;
  add("two");
  std::string out = testsupport::CaptureLog(
      [&] { internal::applyOnMessageUpdate(ctx, list, view, {.Kind = "content", .Delta = "hi"}); });
  EXPECT_EQ(log.Notes(), (std::vector<std::string>{"one:OnMessageUpdate(hi)", "two:OnMessageUpdate(hi)"}));
  EXPECT_NE(out.find("OnMessageUpdate panic: boom"), std::string::npos) << out;
}

TEST(RunningAgentTest, SetParametersValidatesTheWholePatchFirst) {
  auto agent = NewFunctionCallAgent();
  RunningAgent view(agent.get(), nullptr);
  struct Case {
    ParameterPatch patch;
    std::string want;
  };
  const std::vector<Case> refused = {
      {{.MaxTokens = 0}, "max tokens must be greater than zero"},
      {{.Temperature = -0.5}, "temperature must be a finite non-negative number"},
      {{.TopP = 1.5}, "top p must be a finite number between zero and one"},
      {{.TopK = -1}, "top k must be non-negative"},
      {{.Thinking = "Enabled"}, "invalid thinking value \"Enabled\""},
      {{.MaxTokens = 100, .ReasoningEffort = "extreme"}, "invalid reasoning effort value \"extreme\""},
  };
  for (const auto& c : refused) {
    base::Error err = view.SetParameters(c.patch);
    EXPECT_EQ(err.Text(), c.want);
    const auto* ae = base::As<pkg::aerror::AError>(err);
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->Code, "AgentRunError");
  }
  EXPECT_FALSE(view.Parameters().MaxTokensSet) << "a refused patch applied a field";

  EXPECT_OK(view.SetParameters({.MaxTokens = 512,
                                .Temperature = 0,
                                .TopP = 1,
                                .TopK = 0,
                                .Thinking = "enabled",
                                .ReasoningEffort = "xhigh",
                                .ParallelToolCalls = false,
                                .DoSample = true}));
  auto s = view.Parameters();
  EXPECT_TRUE(s.MaxTokensSet);
  EXPECT_EQ(s.MaxTokens, 512);
  EXPECT_FALSE(s.TemperatureSet);
  EXPECT_TRUE(s.TopPSet);
  EXPECT_FALSE(s.TopKSet);
  EXPECT_TRUE(s.ParallelToolCallsSet);
  EXPECT_FALSE(s.ParallelToolCalls);
  EXPECT_EQ(s.Thinking, "enabled");
  EXPECT_TRUE(s.DoSample);
}

TEST(RunningAgentTest, ToolsKeepDeclarationsAndTheLaterToolOfAName) {
  auto agent = NewFunctionCallAgent();
  RunningAgent view(agent.get(), nullptr);
  auto first = TextTool("dup", "first");
  auto second = TextTool("dup", "second");
  view.SetTools({first, nullptr, second});
  ASSERT_EQ(view.Tools().size(), 2u);
  EXPECT_TRUE(view.Tools()[0].Function.Parameters.Required.has_value());
  auto tools = view.GetTools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], second);
  EXPECT_EQ(tools[1], second);
  view.AppendTools({TextTool("dup", "third"), TextTool("new", "x")});
  EXPECT_EQ(view.Tools().size(), 3u);
  EXPECT_EQ(agent->Parameters().Tools.size(), 3u);

  RunningAgent none(nullptr, nullptr);
  EXPECT_TRUE(none.GetTools().empty());
  EXPECT_EQ(none.ModelName(), "");
  EXPECT_FALSE(none.ModelParameters().has_value());
  EXPECT_EQ(none.Model(), nullptr);
}

// Tool hooks of parallel calls may use the view's setters at once; run under the sanitizers this
// shows the agent's state is guarded.
TEST(RunningAgentTest, SettersFromConcurrentToolHooksAreSafe) {
  auto agent = NewFunctionCallAgent();
  RunningAgent view(agent.get(), nullptr);
  std::vector<std::jthread> hooks;
  for (int t = 0; t < 4; ++t) {
    hooks.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        view.AppendTools({TextTool("tool" + std::to_string(t) + "_" + std::to_string(i % 20), "x")});
        view.SetGenerateTimes(i);
        EXPECT_OK(view.SetParameters({.MaxTokens = i + 1}));
        view.AppendMessages({llm::UserMessage("m")});
        (void)view.Parameters();
        (void)view.GetTools();
        (void)view.Messages();
      }
    });
  }
  hooks.clear();
  EXPECT_EQ(view.Tools().size(), 80u);
  EXPECT_EQ(view.Messages().size(), 800u);
}

}  // namespace
}  // namespace rer_over::ollmagent::agents
