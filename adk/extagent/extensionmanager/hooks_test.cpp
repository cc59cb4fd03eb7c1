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

// noting is a handler registered by the point's name, as an extension file does, that notes its
// name and fails with fail; it runs with the kind the table gives the point.
Handler noting(std::string_view point, std::string name, hookTrace* trace, base::Error fail = {},
               ShutdownPhase phase = DefaultShutdownPhase) {
  return Observe<OpenEvent>(
      point,
      [name, trace, fail](const base::Context&, const AgentContext&, OpenEvent&) {
        trace->Note(name);
        return fail;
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

  AgentEndEvent end;
  auto none = em.Dispatch(base::Context(), HookAgentEnd, ag, end);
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
  ASSERT_TRUE(r.Result.has_value()) << "the result gathered before the failure";
  EXPECT_EQ(r.Result->SystemPrompt, "from b1");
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
  // Only a handler registered by name can meet a record of another type: an extension file that
  // names a point of another record.
  ExtensionManager em;
  std::vector<std::string> seen;
  auto note = [&](const base::Context&, const AgentContext&, RunEndEvent& ev) {
    seen.push_back(ev.Err ? ev.Err.Text() : "empty event");
    return base::Error();
  };
  em.Add(RunEnd(note));
  em.Add(Observe<RunEndEvent>("turn_end", note));
  RunEndEvent ev{.Err = base::New("run failed")};
  EXPECT_OK(em.Dispatch(base::Context(), HookRunEnd, AgentContext{}, ev).Err);
  TurnEvent wrong{.Err = base::New("turn failed")};
  EXPECT_OK(em.Dispatch(base::Context(), HookTurnEnd, AgentContext{}, wrong).Err);
  EXPECT_EQ(seen, (std::vector<std::string>{"run failed", "empty event"}))
      << "an observe handler given another record gets an empty one";

  bool called = false;
  em.Add(Transform<BeforeAgentStartEvent>("context", [&](const base::Context&, const AgentContext&,
                                                         BeforeAgentStartEvent&) {
    called = true;
    return base::Error();
  }));
  ContextEvent other;
  EXPECT_EQ(em.Dispatch(base::Context(), HookContext, AgentContext{}, other).Err.Text(),
            "extensionmanager: expected adk::extagent::extensionmanager::BeforeAgentStartEvent*, got "
            "adk::extagent::extensionmanager::ContextEvent*");
  EXPECT_FALSE(called);
  static_assert(std::is_same_v<decltype(HookBeforeAgentStart)::Result, BeforeAgentStartResult>);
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
  const StopFunc<RetryDecision> handled = [](const std::optional<RetryDecision>& d) { return d && d->Handled; };
  RetryEvent ev;
  auto r = em.DispatchGate(base::Context(), HookBeforeRetry, AgentContext{}, ev, handled);
  ASSERT_OK(r.Err);
  EXPECT_EQ(trace.ran, (std::vector<std::string>{"g1", "g2", "g3"}));
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Retry);

  trace.ran.clear();
  auto all = em.DispatchGate(base::Context(), HookBeforeRetry, AgentContext{}, ev);
  EXPECT_EQ(trace.ran.size(), 4u) << "without a predicate every handler runs";
  ASSERT_TRUE(all.Result.has_value());
  EXPECT_TRUE(all.Result->Retry) << "the last non-empty result";

  ExtensionManager failing;
  trace.ran.clear();
  failing.Add(decide("f1", RetryDecision{.Retry = true}));
  failing.Add(decide("f2", std::nullopt, base::New("gate broke")));
  failing.Add(decide("f3", RetryDecision{}));
  auto f = failing.DispatchGate(base::Context(), HookBeforeRetry, AgentContext{}, ev, handled);
  EXPECT_EQ(f.Err.Text(), "gate broke");
  ASSERT_TRUE(f.Result.has_value());
  EXPECT_TRUE(f.Result->Retry);
  EXPECT_EQ(trace.ran, (std::vector<std::string>{"f1", "f2"}));
}

TEST(ExtensionManager, DispatchAGUICollectsEventsAndLogsTheRest) {
  ExtensionManager em;
  auto ev1 = std::make_shared<v3::ComponentStart>();
  auto ev2 = std::make_shared<v3::ComponentEnd>();
  auto events = [](EventList list) {
    return Answer(HookFinishAGUI, [list](const base::Context&, const AgentContext&,
                                         FinishEvent&) -> base::Result<std::optional<EventList>> { return list; });
  };
  em.Add(events({ev1}));
  // An extension file's handler of the point's name that answers a text instead of events.
  em.Add(Answer<FinishEvent, std::string>(
      "finish_agui", [](const base::Context&, const AgentContext&,
                        FinishEvent&) -> base::Result<std::optional<std::string>> { return std::string("oops"); }));
  em.Add(Answer(HookFinishAGUI, [](const base::Context&, const AgentContext&,
                                   FinishEvent&) -> base::Result<std::optional<EventList>> {
    return std::unexpected(base::New("ui broke"));
  }));
  em.Add(Answer(HookFinishAGUI, [](const base::Context&, const AgentContext&,
                                   FinishEvent&) -> base::Result<std::optional<EventList>> { return std::nullopt; }));
  em.Add(events({ev2}));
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
  EXPECT_TRUE(DispatchAGUI(nullptr, base::Context(), HookFinishAGUI, AgentContext{}, fin).empty());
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
