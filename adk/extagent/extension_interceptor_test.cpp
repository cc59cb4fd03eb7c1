#include "adk/extagent/extension_interceptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::extagent {
namespace {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace em = extensionmanager;

// The fixture: a running agent over a scripted model ("fake-model"), with a system prompt and one
// user message, and the bridge over an extension manager the test fills.
class ExtensionInterceptor : public ::testing::Test {
 protected:
  ExtensionInterceptor() {
    agent->WithModel(model).WithSystemMessage("base prompt").WithUserMessage("hello");
  }

  std::vector<std::string> notes;
  em::ExtensionManager manager;
  em::AgentContext agCtx;
  std::shared_ptr<agents::testing::ScriptedModel> model = std::make_shared<agents::testing::ScriptedModel>();
  agents::FunctionCallAgentPtr agent = agents::NewFunctionCallAgent();
  agents::testing::TestChannel ch;
  agents::RunningAgent view{agent.get(), &ch};
  agents::InterceptorPtr bridge = NewExtensionInterceptor(&manager, &agCtx);
  const base::Context ctx;
};

llm::Message bridgeToolMessage(llm::ContentPtr content) {
  return llm::Message{.Role = llm::Role::Tool, .Content = std::move(content), .ToolCallID = "c1"};
}

llm::ToolCall callOf(std::string id, std::string name, std::string args = "{}") {
  return llm::ToolCall{
      .Type = "function", .ID = std::move(id), .Function = {std::move(name), std::move(args)}};
}

TEST_F(ExtensionInterceptor, WithoutHandlersInputsComeBackUnchanged) {
  ASSERT_OK(bridge->BeforeAgentStart(ctx, view));
  EXPECT_EQ(view.SystemPrompt(), "base prompt");
  EXPECT_EQ(agents::testing::Roles(view.Messages()), "user:hello");

  const auto image = llm::MakeContent<llm::ImageContent>("https://i.example/a.png");
  const std::vector<llm::Message> conversation = {
      llm::UserMessage("q"),
      bridgeToolMessage(llm::MakeContent<llm::MultimodalContent>(
          std::vector<llm::ContentPtr>{image, llm::MakeContent<llm::ToolFailureContent>("y")}))};
  auto req = bridge->BeforeProviderRequest(ctx, view, conversation);
  ASSERT_OK(req.Err);
  const auto* mm = std::get_if<llm::MultimodalContent>(req.Messages[1].Content.get());
  ASSERT_NE(mm, nullptr);
  EXPECT_NE(std::get_if<llm::TextContent>(mm->Parts[1].get()), nullptr)
      << "tool failures are normalised even without handlers";
  EXPECT_EQ(mm->Parts[1]->Text(), "y");

  llm::Header headers{{"X-Trace", "t1"}, {"Accept", "text/event-stream"}};
  ASSERT_OK(bridge->BeforeProviderHeaders(ctx, view, headers));
  EXPECT_EQ(headers.String(), "map[Accept:[text/event-stream] X-Trace:[t1]]");

  auto body = bridge->BeforeProviderRequestHTTP(ctx, view, R"({"model":"m"})");
  EXPECT_EQ(body.Body, R"({"model":"m"})");
  const base::Error modelErr = base::New("stream broke");
  auto after = bridge->AfterChatModel(ctx, view, {llm::UserMessage("a")}, modelErr);
  EXPECT_OK(after.Err) << "the loop keeps its own error";
  EXPECT_EQ(after.Messages.size(), 1u);
  auto call = bridge->BeforeToolCall(ctx, view, callOf("c1", "search"));
  EXPECT_OK(call.Err);
  EXPECT_EQ(call.Call, callOf("c1", "search"));
  auto out = bridge->AfterToolCall(ctx, view, callOf("c1", "search"), image, modelErr);
  EXPECT_EQ(out.Content, image);
  EXPECT_EQ(out.Err, modelErr);
  auto retry = bridge->BeforeRetry(ctx, view, modelErr);
  EXPECT_TRUE(retry.Allowed);
  EXPECT_OK(retry.Err);
}

TEST_F(ExtensionInterceptor, BeforeAgentStartChangesThePromptAndMessages) {
  std::vector<std::string> seen;
  manager.Add(em::BeforeAgentStart(
      [&](const base::Context&, const em::AgentContext&,
          em::BeforeAgentStartEvent& ev) -> base::Result<std::optional<em::BeforeAgentStartResult>> {
        seen.push_back(ev.SystemPrompt + " / " + (ev.ModelSupportsMultimodal ? "multimodal" : "text only"));
        return em::BeforeAgentStartResult{.SystemPrompt = "extended prompt"};
      }));
  manager.Add(em::BeforeAgentStart(
      [&](const base::Context&, const em::AgentContext&,
          em::BeforeAgentStartEvent& ev) -> base::Result<std::optional<em::BeforeAgentStartResult>> {
        seen.push_back(ev.SystemPrompt);
        auto messages = ev.Messages;
        messages.push_back(llm::UserMessage("remember this"));
        return em::BeforeAgentStartResult{.Messages = messages};
      }));
  manager.Add(em::Observe(em::HookAgentStart, [&](const base::Context&, const em::AgentContext&, em::AgentStartEvent&) {
    seen.push_back("agent_start");
    return base::Error();
  }));
  ASSERT_OK(bridge->BeforeAgentStart(ctx, view));
  EXPECT_EQ(seen, (std::vector<std::string>{"base prompt / text only", "extended prompt", "agent_start"}));
  EXPECT_EQ(view.SystemPrompt(), "extended prompt");
  EXPECT_EQ(agents::testing::Roles(view.Messages()), "user:hello user:remember this");
}

TEST_F(ExtensionInterceptor, FailingBeforeAgentStartStopsTheStart) {
  bool started = false;
  manager.Add(em::Transform(em::HookBeforeAgentStart,
                            [](const base::Context&, const em::AgentContext&, em::BeforeAgentStartEvent&) {
                              return base::New("not today");
                            }));
  manager.Add(em::Observe(em::HookAgentStart, [&](const base::Context&, const em::AgentContext&, em::AgentStartEvent&) {
    started = true;
    return base::Error();
  }));
  EXPECT_EQ(bridge->BeforeAgentStart(ctx, view).Text(), "not today");
  EXPECT_FALSE(started);
  EXPECT_EQ(view.SystemPrompt(), "base prompt");
}

em::Handler decideTool(std::vector<std::string>* notes, std::string name,
                       std::optional<em::ToolCallDecision> d,
                       std::function<void(em::ToolCallEvent&)> touch = nullptr) {
  return em::ToolCallGate([=](const base::Context&, const em::AgentContext&,
                              em::ToolCallEvent& ev) -> base::Result<std::optional<em::ToolCallDecision>> {
    notes->push_back(name);
    if (touch) touch(ev);
    return d;
  });
}

TEST_F(ExtensionInterceptor, ToolCallGateBlocksEndsOrRewrites) {
  // A decision that only names a call neither stops the gate nor changes the call; a handler that
  // changes the event's call in place rewrites it.
  manager.Add(
      decideTool(&notes, "names a call", em::ToolCallDecision{.Call = callOf("c1", "other", R"({"x":1})")}));
  manager.Add(decideTool(&notes, "rewrites", std::nullopt,
                         [](em::ToolCallEvent& ev) { ev.Call.Function.Arguments = R"({"q":"safe"})"; }));
  auto r = bridge->BeforeToolCall(ctx, view, callOf("c1", "search", R"({"q":"x"})"));
  EXPECT_OK(r.Err);
  EXPECT_EQ(r.Call, callOf("c1", "search", R"({"q":"safe"})"));
  EXPECT_EQ(notes, (std::vector<std::string>{"names a call", "rewrites"}));

  manager.Add(
      decideTool(&notes, "blocks", em::ToolCallDecision{.Block = true, .Reason = "not allowed here"}));
  manager.Add(decideTool(&notes, "never runs", em::ToolCallDecision{.Terminate = true}));
  notes.clear();
  auto blocked = bridge->BeforeToolCall(ctx, view, callOf("c2", "rm"));
  EXPECT_EQ(blocked.Err.Text(), "tool call blocked: not allowed here");
  const auto* be = base::As<agents::ToolBlockedError>(blocked.Err);
  ASSERT_NE(be, nullptr);
  ASSERT_NE(be->Content, nullptr);
  EXPECT_EQ(be->Content->Text(), "not allowed here")
      << "without a block result the reason is the tool's result";
  EXPECT_EQ(notes, (std::vector<std::string>{"names a call", "rewrites", "blocks"}));
}

TEST_F(ExtensionInterceptor, ToolCallDecisionEndsTheTurnOrBlocksWithItsResult) {
  em::ExtensionManager ending;
  ending.Add(decideTool(&notes, "ends", em::ToolCallDecision{.Action = em::ActionTerminate}));
  auto endBridge = NewExtensionInterceptor(&ending, &agCtx);
  auto r = endBridge->BeforeToolCall(ctx, view, callOf("c1", "finish"));
  EXPECT_EQ(r.Err, agents::ErrAgentTurnFinish);
  EXPECT_EQ(r.Err.Text(), "agent turn finish");

  em::ExtensionManager withResult;
  auto card = llm::MakeContent<llm::TextContent>("please ask the user first");
  withResult.Add(
      decideTool(&notes, "blocks",
                 em::ToolCallDecision{.Action = em::ActionBlock, .Reason = "ask", .BlockResult = card}));
  auto b = NewExtensionInterceptor(&withResult, &agCtx)->BeforeToolCall(ctx, view, callOf("c1", "rm"));
  ASSERT_NE(base::As<agents::ToolBlockedError>(b.Err), nullptr);
  EXPECT_EQ(base::As<agents::ToolBlockedError>(b.Err)->Content, card);

  em::ExtensionManager failing;
  failing.Add(em::ToolCallGate([](const base::Context&, const em::AgentContext&,
                                   em::ToolCallEvent&) -> base::Result<std::optional<em::ToolCallDecision>> {
    return std::unexpected(base::New("gate down"));
  }));
  auto f = NewExtensionInterceptor(&failing, &agCtx)->BeforeToolCall(ctx, view, callOf("c1", "rm"));
  EXPECT_EQ(f.Err.Text(), "gate down");
  EXPECT_EQ(f.Call, callOf("c1", "rm"));
}

// In a real run a blocked call is not executed and the model reads the reason as the call's result.
TEST_F(ExtensionInterceptor, BlockedToolInARun) {
  bool ran = false;
  auto rm =
      std::make_shared<agents::testing::FuncTool>("rm", [&](agents::Channel&, const agents::ToolArguments&) {
        ran = true;
        return agents::ToolOutput{llm::MakeContent<llm::TextContent>("removed"), {}};
      });
  manager.Add(decideTool(&notes, "blocks", em::ToolCallDecision{.Block = true, .Reason = "rm is off"}));
  model->Push(agents::testing::Calls({{"c1", "rm", R"({"path":"/"})"}}));
  model->Push(agents::testing::Answer("ok"));
  agent->WithTools({rm}).WithInterceptors({bridge});
  ASSERT_OK(agent->Run(ch));
  EXPECT_FALSE(ran);
  ASSERT_EQ(model->Calls(), 2u);
  const auto second = model->Sent(1);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back().Role, llm::Role::Tool);
  EXPECT_EQ(second.back().Text(), "rm is off");
}

TEST_F(ExtensionInterceptor, RetryGate) {
  struct Case {
    std::string name;
    std::vector<std::optional<em::RetryDecision>> decisions;
    bool want;
  };
  const Case cases[] = {
      {"handled, no retry", {em::RetryDecision{.Retry = false, .Handled = true}}, false},
      {"handled, retry", {em::RetryDecision{.Retry = true, .Handled = true}}, true},
      {"unhandled then refused",
       {em::RetryDecision{.Retry = true}, em::RetryDecision{.Retry = false, .Handled = true}},
       false},
      {"first decides",
       {em::RetryDecision{.Retry = false, .Handled = true},
        em::RetryDecision{.Retry = true, .Handled = true}},
       false},
      {"nobody decides", {std::nullopt, em::RetryDecision{.Retry = false}}, true},
  };
  for (const auto& c : cases) {
    em::ExtensionManager m;
    for (const auto& d : c.decisions) {
      m.Add(em::BeforeRetryGate([d](const base::Context&, const em::AgentContext&,
                                    em::RetryEvent& ev) -> base::Result<std::optional<em::RetryDecision>> {
        EXPECT_EQ(ev.Err.Text(), "rate limited");
        return d;
      }));
    }
    auto r = NewExtensionInterceptor(&m, &agCtx)->BeforeRetry(ctx, view, base::New("rate limited"));
    EXPECT_OK(r.Err) << c.name;
    EXPECT_EQ(r.Allowed, c.want) << c.name;
  }
  em::ExtensionManager failing;
  failing.Add(em::BeforeRetryGate([](const base::Context&, const em::AgentContext&,
                                     em::RetryEvent&) -> base::Result<std::optional<em::RetryDecision>> {
    return std::unexpected(base::New("no budget"));
  }));
  auto f = NewExtensionInterceptor(&failing, &agCtx)->BeforeRetry(ctx, view, base::New("x"));
  EXPECT_FALSE(f.Allowed);
  EXPECT_EQ(f.Err.Text(), "no budget");
}

TEST_F(ExtensionInterceptor, ProviderRequestBodyAndHeaders) {
  manager.Add(em::Transform<em::BeforeProviderRequestEvent>(
      em::HookBeforeProviderRequest,
      [](const base::Context&, const em::AgentContext&, em::BeforeProviderRequestEvent& ev) {
        if (ev.Stage == "http") ev.Payload.clear();
        if (ev.Stage == "agent")
          ev.Messages.push_back(bridgeToolMessage(llm::MakeContent<llm::ToolFailureContent>("late failure")));
        return base::Error();
      }));
  auto body = bridge->BeforeProviderRequestHTTP(ctx, view, "original body");
  EXPECT_OK(body.Err);
  EXPECT_EQ(body.Body, "original body") << "an emptied payload sends the given body";
  auto req = bridge->BeforeProviderRequest(ctx, view, {llm::UserMessage("q")});
  ASSERT_EQ(req.Messages.size(), 2u);
  EXPECT_NE(std::get_if<llm::TextContent>(req.Messages[1].Content.get()), nullptr)
      << "what handlers add is normalised too";

  manager.Add(em::Transform<em::BeforeProviderHeadersEvent>(
      em::HookBeforeProviderHeaders,
      [](const base::Context&, const em::AgentContext&, em::BeforeProviderHeadersEvent& ev) {
        ev.Headers.Del("X-Secret");
        ev.Headers.Add("X-Extension", "on");
        return base::Error();
      }));
  llm::Header headers{{"X-Secret", "s"}, {"Accept", "a"}};
  ASSERT_OK(bridge->BeforeProviderHeaders(ctx, view, headers));
  EXPECT_EQ(headers.String(), "map[Accept:[a] X-Extension:[on]]");

  em::ExtensionManager failing;
  failing.Add(em::Transform<em::BeforeProviderHeadersEvent>(
      em::HookBeforeProviderHeaders,
      [](const base::Context&, const em::AgentContext&, em::BeforeProviderHeadersEvent& ev) {
        ev.Headers.Del("Accept");
        return base::New("headers refused");
      }));
  llm::Header kept{{"Accept", "a"}};
  EXPECT_EQ(NewExtensionInterceptor(&failing, &agCtx)->BeforeProviderHeaders(ctx, view, kept).Text(),
            "headers refused");
  EXPECT_EQ(kept.String(), "map[Accept:[a]]") << "a failed dispatch leaves the headers untouched";
}

TEST_F(ExtensionInterceptor, ModelAndToolOutcomes) {
  std::vector<std::string> order;
  for (std::string n : {"first", "second"}) {
    manager.Add(em::Transform<em::AfterChatModelEvent>(
        em::HookAfterChatModel,
        [&order, n](const base::Context&, const em::AgentContext&, em::AfterChatModelEvent& ev) {
          order.push_back(n);
          ev.Messages.push_back(llm::UserMessage(n));
          return base::Error();
        }));
  }
  auto after = bridge->AfterChatModel(ctx, view, {}, base::New("model error"));
  EXPECT_OK(after.Err);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"})) << "after_chat_model runs in reverse";
  EXPECT_EQ(agents::testing::Roles(after.Messages), "user:second user:first");

  std::vector<bool> isError;
  manager.Add(em::Transform<em::AfterToolCallEvent>(
      em::HookAfterToolCall, [&](const base::Context&, const em::AgentContext&, em::AfterToolCallEvent& ev) {
        isError.push_back(ev.IsError);
        EXPECT_EQ(ev.ModelName, "fake-model");
        if (ev.IsError) {
          ev.Result = llm::MakeContent<llm::TextContent>("recovered");
          ev.Err = {};
        }
        return base::Error();
      }));
  auto ok =
      bridge->AfterToolCall(ctx, view, callOf("c1", "t"), llm::MakeContent<llm::TextContent>("fine"), {});
  EXPECT_EQ(ok.Content->Text(), "fine");
  auto failed =
      bridge->AfterToolCall(ctx, view, callOf("c1", "t"), llm::MakeContent<llm::ToolFailureContent>("bad"), {});
  EXPECT_EQ(failed.Content->Text(), "recovered");
  EXPECT_OK(failed.Err);
  EXPECT_EQ(isError, (std::vector<bool>{false, true})) << "a tool failure in the content counts as an error";

  std::vector<std::string> ended;
  manager.Add(em::Observe<em::ToolExecutionEvent>(
      em::HookToolExecutionEnd,
      [&](const base::Context&, const em::AgentContext&, em::ToolExecutionEvent& ev) {
        ended.push_back(ev.Err ? ev.Err.Text() : "no error");
        return base::Error();
      }));
  bridge->OnToolExecutionEnd(ctx, view, callOf("c1", "t"),
                             llm::MakeContent<llm::ToolFailureContent>("from content"), {});
  bridge->OnToolExecutionEnd(ctx, view, callOf("c1", "t"), llm::MakeContent<llm::TextContent>("x"),
                             base::New("own"));
  EXPECT_EQ(ended, (std::vector<std::string>{"from content", "own"}));
}

TEST_F(ExtensionInterceptor, MessageEndReplacesTheConversationAndObserversNeverFailTheLoop) {
  manager.Add(em::Transform<em::MessageEndEvent>(
      em::HookMessageEnd, [](const base::Context&, const em::AgentContext&, em::MessageEndEvent& ev) {
        ev.Messages.push_back(llm::UserMessage(ev.Role + " ended"));
        return base::Error();
      }));
  llm::Message answer{.Role = llm::Role::Assistant, .Content = llm::MakeContent<llm::TextContent>("hi")};
  bridge->OnMessageEnd(ctx, view, answer);
  EXPECT_EQ(agents::testing::Roles(view.Messages()), "user:hello user:assistant ended");

  manager.Add(
      em::Observe<em::TurnEvent>(em::HookTurnEnd, [](const base::Context&, const em::AgentContext&,
                                                     em::TurnEvent&) { return base::New("observer down"); }));
  std::vector<std::string> updates;
  manager.Add(em::Observe<em::MessageUpdateEvent>(
      em::HookMessageUpdate, [&](const base::Context&, const em::AgentContext&, em::MessageUpdateEvent& ev) {
        updates.push_back(ev.Role + ":" + ev.Kind + ":" + std::string(ev.Delta));
        return base::Error();
      }));
  std::string log = testsupport::CaptureLog([&] {
    bridge->OnTurnEnd(ctx, view, 1, {});
    bridge->OnMessageUpdate(ctx, view, agents::MessageUpdateEvent{.Kind = "content", .Delta = "He"});
  });
  EXPECT_NE(log.find("extension observe hook turn_end failed (fail-soft)"), std::string::npos) << log;
  EXPECT_EQ(updates, (std::vector<std::string>{"assistant:content:He"}));
}

}  // namespace
}  // namespace adk::extagent
