#include "adk/extagent/extensionmanager/hooks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::extagent::extensionmanager {
namespace {

namespace v3 = rer_over::ollmagent::agui::v3;

// hookTrace notes which handler ran, in order.
struct hookTrace {
  std::mutex mu;
  std::vector<std::string> ran;
  void Note(std::string s) {
    std::lock_guard l(mu);
    ran.push_back(std::move(s));
  }
};

Handler noting(std::string_view point, std::string name, hookTrace* trace, base::Error fail = {},
               ShutdownPhase phase = DefaultShutdownPhase) {
  return NewHandler(
      point,
      [name, trace, fail](const base::Context&, const AgentContext&,
                          const std::any&) -> base::Result<std::any> {
        trace->Note(name);
        if (fail) return std::unexpected(fail);
        return std::any();
      },
      phase);
}

TEST(HookPoints, TableAndOrder) {
  EXPECT_EQ(HookPoints().size(), 34u);
  EXPECT_EQ(KindOf("tool_call"), KindGate);
  EXPECT_EQ(KindOf("message_end"), KindTransform);
  EXPECT_EQ(KindOf("finish_agui"), KindAGUI);
  EXPECT_EQ(KindOf("no_such_point"), KindObserve);
  int reversed = 0;
  for (const auto& [point, kind] : HookPoints()) reversed += IsReversed(point);
  EXPECT_EQ(reversed, 7);
}

TEST(ExtensionManager, DispatchOrder) {
  ExtensionManager em;
  hookTrace trace;
  for (std::string n : {"h1", "h2", "h3"}) {
    em.Add(noting("turn_end", n, &trace));
    em.Add(noting("turn_start", n, &trace));
  }
  const AgentContext ag;
  TurnEvent ev;
  EXPECT_OK(em.Dispatch(base::Context(), HookTurnEnd, ag, ev).Err);
  EXPECT_EQ(trace.ran, (std::vector<std::string>{"h3", "h2", "h1"}));
  trace.ran.clear();
  EXPECT_OK(em.Dispatch(base::Context(), HookTurnStart, ag, ev).Err);
  EXPECT_EQ(trace.ran, (std::vector<std::string>{"h1", "h2", "h3"}));

  auto none = em.Dispatch(base::Context(), HookAgentEnd, ag, ev);
  EXPECT_FALSE(none.Result.has_value());
  EXPECT_OK(none.Err);
  EXPECT_FALSE(em.Has(HookAgentEnd));
  EXPECT_TRUE(em.Has(HookTurnEnd));
}

TEST(ExtensionManager, SessionShutdownRunsByPhaseAndJoinsFailures) {
  ExtensionManager em;
  hookTrace trace;
  em.Add(noting("session_shutdown", "first-100", &trace, base::New("close a failed")));
  em.Add(noting("session_shutdown", "only-10", &trace, {}, 10));
  em.Add(noting("session_shutdown", "second-100", &trace, base::New("close b failed")));
  SessionLifecycleEvent ev{.SessionID = "s1", .Reason = "closed"};
  std::string log = testsupport::CaptureLog([&] {
    auto r = em.Dispatch(base::Context(), HookSessionShutdown, AgentContext{}, ev);
    EXPECT_EQ(r.Err.Text(), "close a failed\nclose b failed");
  });
  EXPECT_EQ(trace.ran, (std::vector<std::string>{"only-10", "first-100", "second-100"}));
  EXPECT_NE(log.find("extension observe hook session_shutdown failed (fail-soft)"), std::string::npos) << log;
}

TEST(ExtensionManager, ObserveFailuresAreLoggedTransformFailuresStop) {
  ExtensionManager em;
  hookTrace trace;
  em.Add(noting("turn_end", "h1", &trace));
  em.Add(noting("turn_end", "h2", &trace, base::New("observer broke")));
  em.Add(noting("turn_end", "h3", &trace));
  TurnEvent ev;
  std::string log = testsupport::CaptureLog(
      [&] { EXPECT_OK(em.Dispatch(base::Context(), HookTurnEnd, AgentContext{}, ev).Err); });
  EXPECT_EQ(trace.ran, (std::vector<std::string>{"h3", "h2", "h1"}));
  EXPECT_NE(log.find("extension observe hook turn_end failed (fail-soft)"), std::string::npos) << log;
  EXPECT_NE(log.find("observer broke"), std::string::npos) << "the error is attached: " << log;

  trace.ran.clear();
  em.Add(BeforeAgentStart([&](const base::Context&, const AgentContext&,
                              BeforeAgentStartEvent&) -> base::Result<std::optional<BeforeAgentStartResult>> {
    trace.Note("b1");
    return BeforeAgentStartResult{.SystemPrompt = "from b1"};
  }));
  em.Add(noting("before_agent_start", "b2", &trace, base::New("refused")));
  em.Add(noting("before_agent_start", "b3", &trace));
  BeforeAgentStartEvent start;
  auto r = em.Dispatch(base::Context(), HookBeforeAgentStart, AgentContext{}, start);
  EXPECT_EQ(r.Err.Text(), "refused");
  EXPECT_EQ(trace.ran, (std::vector<std::string>{"b1", "b2"})) << "the failure stops the dispatch";
  ASSERT_NE(ResultAs<BeforeAgentStartResult>(r), nullptr) << "the result gathered before the failure";
  EXPECT_EQ(ResultAs<BeforeAgentStartResult>(r)->SystemPrompt, "from b1");
}

TEST(ExtensionManager, BeforeAgentStartHandlersSeeEachOthersChanges) {
  ExtensionManager em;
  std::vector<std::string> promptsSeen;
  auto handler = [&](std::optional<BeforeAgentStartResult> result) {
    return BeforeAgentStart(
        [&, result](const base::Context&, const AgentContext&,
                    BeforeAgentStartEvent& ev) -> base::Result<std::optional<BeforeAgentStartResult>> {
          promptsSeen.push_back(ev.SystemPrompt);
          return result;
        });
  };
  em.Add(handler(BeforeAgentStartResult{.SystemPrompt = "second prompt"}));
  em.Add(handler(std::nullopt));
  em.Add(handler(BeforeAgentStartResult{.Messages = std::vector<rer_over::ollmagent::llm::Message>{}}));
  em.Add(handler(std::nullopt));
  BeforeAgentStartEvent ev{.Messages = {rer_over::ollmagent::llm::UserMessage("hi")},
                           .SystemPrompt = "first"};
  ASSERT_OK(em.Dispatch(base::Context(), HookBeforeAgentStart, AgentContext{}, ev).Err);
  EXPECT_EQ(promptsSeen,
            (std::vector<std::string>{"first", "second prompt", "second prompt", "second prompt"}));
  EXPECT_EQ(ev.SystemPrompt, "second prompt") << "an empty prompt keeps the earlier one";
  EXPECT_TRUE(ev.Messages.empty()) << "a present empty list replaces the messages";
}

TEST(ExtensionManager, TypedHandlersAndWrongPayloads) {
  ExtensionManager em;
  std::vector<std::string> seen;
  em.Add(RunEnd([&](const base::Context&, const AgentContext&, RunEndEvent& ev) {
    seen.push_back(ev.Err ? ev.Err.Text() : "empty event");
    return base::Error();
  }));
  RunEndEvent ev{.Err = base::New("run failed")};
  EXPECT_OK(em.Dispatch(base::Context(), HookRunEnd, AgentContext{}, ev).Err);
  TurnEvent wrong;
  EXPECT_OK(em.Dispatch(base::Context(), HookRunEnd, AgentContext{}, wrong).Err);
  EXPECT_OK(em.Dispatch(base::Context(), HookRunEnd, AgentContext{}, std::any()).Err);
  EXPECT_EQ(seen, (std::vector<std::string>{"run failed", "empty event", "empty event"}))
      << "an observe handler given another record gets an empty one";

  bool called = false;
  em.Add(BeforeAgentStart([&](const base::Context&, const AgentContext&,
                              BeforeAgentStartEvent&) -> base::Result<std::optional<BeforeAgentStartResult>> {
    called = true;
    return std::nullopt;
  }));
  EXPECT_EQ(em.Dispatch(base::Context(), HookBeforeAgentStart, AgentContext{}, wrong).Err.Text(),
            "extensionmanager: expected adk::extagent::extensionmanager::BeforeAgentStartEvent*, got "
            "adk::extagent::extensionmanager::TurnEvent*");
  EXPECT_EQ(em.Dispatch(base::Context(), HookBeforeAgentStart, AgentContext{}, std::any()).Err.Text(),
            "extensionmanager: expected adk::extagent::extensionmanager::BeforeAgentStartEvent*, got <nil>");
  EXPECT_FALSE(called);
}

TEST(ExtensionManager, GateStopsAtTheDecidingResult) {
  ExtensionManager em;
  hookTrace trace;
  auto decide = [&](std::string name, std::optional<RetryDecision> d, base::Error err = {}) {
    return BeforeRetryGate([&trace, name, d, err](const base::Context&, const AgentContext&,
                                                  RetryEvent&) -> base::Result<std::optional<RetryDecision>> {
      trace.Note(name);
      if (err) return std::unexpected(err);
      return d;
    });
  };
  em.Add(decide("g1", RetryDecision{.Retry = true}));
  em.Add(decide("g2", std::nullopt));
  em.Add(decide("g3", RetryDecision{.Retry = false, .Handled = true}));
  em.Add(decide("g4", RetryDecision{.Retry = true, .Handled = true}));
  const StopFunc handled = [](const std::any& r) {
    const auto* d = std::any_cast<RetryDecision>(&r);
    return d && d->Handled;
  };
  RetryEvent ev;
  auto r = em.DispatchGate(base::Context(), HookBeforeRetry, AgentContext{}, ev, handled);
  ASSERT_OK(r.Err);
  EXPECT_EQ(trace.ran, (std::vector<std::string>{"g1", "g2", "g3"}));
  ASSERT_NE(ResultAs<RetryDecision>(r), nullptr);
  EXPECT_FALSE(ResultAs<RetryDecision>(r)->Retry);

  trace.ran.clear();
  auto all = em.DispatchGate(base::Context(), HookBeforeRetry, AgentContext{}, ev);
  EXPECT_EQ(trace.ran.size(), 4u) << "without a predicate every handler runs";
  EXPECT_TRUE(ResultAs<RetryDecision>(all)->Retry) << "the last non-empty result";

  ExtensionManager failing;
  trace.ran.clear();
  failing.Add(decide("f1", RetryDecision{.Retry = true}));
  failing.Add(decide("f2", std::nullopt, base::New("gate broke")));
  failing.Add(decide("f3", RetryDecision{}));
  auto f = failing.DispatchGate(base::Context(), HookBeforeRetry, AgentContext{}, ev, handled);
  EXPECT_EQ(f.Err.Text(), "gate broke");
  ASSERT_NE(ResultAs<RetryDecision>(f), nullptr);
  EXPECT_TRUE(ResultAs<RetryDecision>(f)->Retry);
  EXPECT_EQ(trace.ran, (std::vector<std::string>{"f1", "f2"}));
}

TEST(ExtensionManager, DispatchAGUICollectsEventsAndLogsTheRest) {
  ExtensionManager em;
  auto ev1 = std::make_shared<v3::ComponentStart>();
  auto ev2 = std::make_shared<v3::ComponentEnd>();
  auto events = [](EventList list) {
    return [list](const base::Context&, const AgentContext&, const std::any&) -> base::Result<std::any> {
      return std::any(list);
    };
  };
  em.Add(NewHandler(HookFinishAGUI, events({ev1})));
  em.Add(NewHandler(HookFinishAGUI,
                    [](const base::Context&, const AgentContext&, const std::any&) -> base::Result<std::any> {
                      return std::any(std::string("oops"));
                    }));
  em.Add(NewHandler(HookFinishAGUI,
                    [](const base::Context&, const AgentContext&, const std::any&) -> base::Result<std::any> {
                      return std::unexpected(base::New("ui broke"));
                    }));
  em.Add(NewHandler(HookFinishAGUI,
                    [](const base::Context&, const AgentContext&, const std::any&) -> base::Result<std::any> {
                      return std::any();
                    }));
  em.Add(NewHandler(HookFinishAGUI, events({ev2})));
  FinishEvent fin{.FinalText = "done"};
  EventList got;
  std::string log = testsupport::CaptureLog(
      [&] { got = em.DispatchAGUI(base::Context(), HookFinishAGUI, AgentContext{}, fin); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], ev1);
  EXPECT_EQ(got[1], ev2);
  EXPECT_NE(log.find("extension agui hook finish_agui returned std::"), std::string::npos) << log;
  EXPECT_NE(log.find("expected []v3.Event"), std::string::npos) << log;
  EXPECT_NE(log.find("extension agui hook finish_agui failed (fail-soft)"), std::string::npos) << log;
  EXPECT_TRUE(DispatchAGUI(nullptr, base::Context(), HookFinishAGUI, AgentContext{}, std::any(&fin)).empty());
}

TEST(ToolCallDecision, Normalized) {
  struct Case {
    std::string name;
    ToolCallDecision in;
    GateAction action;
    bool block, terminate;
  };
  const Case cases[] = {
      {"nothing", {}, ActionContinue, false, false},
      {"terminate flag", {.Terminate = true}, ActionTerminate, true, true},
      {"terminate action", {.Action = ActionTerminate}, ActionTerminate, true, true},
      {"terminate beats block", {.Action = ActionBlock, .Terminate = true}, ActionTerminate, true, true},
      {"block flag", {.Block = true}, ActionBlock, true, false},
      {"block action", {.Action = ActionBlock}, ActionBlock, true, false},
      {"block beats a call",
       {.Block = true, .Call = rer_over::ollmagent::llm::ToolCall{}},
       ActionBlock,
       true,
       false},
      {"call", {.Call = rer_over::ollmagent::llm::ToolCall{}}, ActionRewrite, false, false},
      {"rewrite action", {.Action = ActionRewrite}, ActionRewrite, false, false},
      {"unknown action", {.Action = 9}, ActionContinue, false, false},
  };
  for (const auto& c : cases) {
    const auto n = c.in.Normalized();
    EXPECT_EQ(n.Action, c.action) << c.name;
    EXPECT_EQ(n.Block, c.block) << c.name;
    EXPECT_EQ(n.Terminate, c.terminate) << c.name;
  }
}

}  // namespace
}  // namespace adk::extagent::extensionmanager
