#include "rer-over/ollmagent/agents/channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/agents/callback.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::agents {
namespace {

// funcAgent runs the given function as its Run.
struct funcAgent : Agent {
  std::function<base::Error(Channel&)> fn;
  explicit funcAgent(std::function<base::Error(Channel&)> f) : fn(std::move(f)) {}
  base::Error Run(Channel& ch) override { return fn(ch); }
};

// noteEvent is an agent-UI event that only carries a text (as its type), so that tests can follow
// the order of what was sent.
struct noteEvent final : agui::v3::Event {
  std::string text;
  explicit noteEvent(std::string t) : text(std::move(t)) {}
  std::string EventType() const override { return text; }
  base::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
};
Message note(std::string text) { return std::make_shared<const noteEvent>(std::move(text)); }

// describe is an event's text as it is, an error record as "Error(text)", a sentinel error as
// "err(text)".
std::string describe(const Message& msg) {
  struct visitor {
    std::string operator()(const UIEvent& ev) const { return ev ? ev->EventType() : "?"; }
    std::string operator()(const base::Error& err) const {
      return base::As<Error>(err) ? "Error(" + err.Text() + ")" : "err(" + err.Text() + ")";
    }
  };
  return std::visit(visitor{}, msg);
}

// drainRun reads the queue to its end and describes each message.
std::vector<std::string> drainRun(const base::Chan<Message>& queue) {
  std::vector<std::string> got;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
  for (;;) {
    auto msg = queue.Recv(ctx);
    if (!msg) {
      EXPECT_EQ(msg.error(), base::ErrChanClosed);
      break;
    }
    got.push_back(describe(*msg));
  }
  cancel();
  return got;
}

TEST(AgentRunTest, QueueEndsWithTheOutcome) {
  struct Case {
    std::string name;
    std::function<base::Error(Channel&)> run;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"success",
       [](Channel& ch) {
         ch.Send(note("a"));
         return base::Error();
       },
       {"a"}},
      {"silent", [](Channel&) { return base::Error(); }, {}},
      {"error",
       [](Channel& ch) {
         ch.Send(note("a"));
         ch.Send(note("b"));
         return base::Errorf("model: %w", ErrMaxGenerationExceed);
       },
       {"a", "b", "Error(model: max generation exceed)"}},
      {"throws",
       [](Channel& ch) -> base::Error {
         ch.Send(note("a"));
         throw std::runtime_error("boom");
       },
       {"a", "err(panic)"}},
      {"throws a non-exception", [](Channel&) -> base::Error { throw 7; }, {"err(panic)"}},
  };
  for (const auto& c : cases) {
    base::TaskGroup tasks(base::Context::Background());
    auto queue = agents::Run(tasks, base::Context::Background(), std::make_shared<funcAgent>(c.run));
    EXPECT_EQ(drainRun(queue), c.want) << c.name;
  }
}

TEST(AgentRunTest, ErrorRecordDoesNotUnwrapToTheAgentsError) {
  const base::Error sent = base::Error(std::make_shared<const Error>(ErrAgentTurnFinish));
  EXPECT_EQ(sent.Text(), "agent turn finish");
  EXPECT_FALSE(base::Is(sent, ErrAgentTurnFinish));
}

TEST(AgentRunTest, CancelledContextDropsASendWaitingOnAFullQueue) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testsupport::Gate full, returned;
  auto agent = std::make_shared<funcAgent>([&](Channel& ch) {
    for (size_t i = 0; i < MessageQueueCapacity; ++i) ch.Send(note(std::to_string(i)));
    full.Open();
    ch.Send(note("lost"));  // waits: nobody reads
    returned.Open();
    return base::Error();
  });
  base::TaskGroup tasks(base::Context::Background());
  auto queue = agents::Run(tasks, ctx, agent);
  ASSERT_TRUE(full.Wait());
  EXPECT_FALSE(returned.Wait(std::chrono::milliseconds(0)));
  cancel();
  ASSERT_TRUE(returned.Wait());
  auto got = drainRun(queue);
  ASSERT_EQ(got.size(), MessageQueueCapacity);
  EXPECT_EQ(got.back(), "99");
}

TEST(AgentRunTest, ASendAfterTheRunsCloseIsDropped) {
  base::Chan<Message> queue(MessageQueueCapacity);
  auto [ch, close] = internal::newMessageChannel(base::Context::Background(), queue);
  ch->Send(note("before"));
  close();
  ch->Send(note("after"));  // a tool task that outlived the agent: dropped, nothing blocks
  auto got = drainRun(queue);
  EXPECT_EQ(got, std::vector<std::string>{"before"});
}

TEST(AgentRunTest, ClosingTheTaskGroupReleasesAProducerOnAFullQueue) {
  testsupport::Gate full;
  bool returned = false;
  base::Chan<Message> queue;
  {
    base::TaskGroup tasks(base::Context::Background());
    queue = agents::Run(tasks, base::Context::Background(), std::make_shared<funcAgent>([&](Channel& ch) {
                          for (size_t i = 0; i <= MessageQueueCapacity; ++i) {
                            if (i == MessageQueueCapacity) full.Open();
                            ch.Send(note(std::to_string(i)));  // the last one waits: nobody reads
                          }
                          returned = static_cast<bool>(ch.Context().Err());  // the run ended with the group
                          return base::Error();
                        }));
    ASSERT_TRUE(full.Wait());
    tasks.Close();  // joins the agent's task, so it must not stay blocked
  }
  EXPECT_TRUE(returned);
  EXPECT_EQ(drainRun(queue).size(), MessageQueueCapacity);
}

TEST(AgentRunTest, ClosedTaskGroupRefusesTheRun) {
  base::TaskGroup tasks(base::Context::Background());
  tasks.Close();
  bool ran = false;
  auto queue = agents::Run(tasks, base::Context::Background(), std::make_shared<funcAgent>([&](Channel&) {
                             ran = true;
                             return base::Error();
                           }));
  EXPECT_EQ(drainRun(queue), std::vector<std::string>{"Error(agents: run refused: task group closed)"});
  EXPECT_FALSE(ran);
}

// recordingChannel offers the abilities it is built with and records what reaches it.
struct recordingChannel : DynamicInputChannel, DynamicInputChannelSealer {
  std::vector<std::string> log;
  base::Context Context() const override { return base::Context::Background(); }
  void Send(Message msg) override { log.push_back("send " + describe(msg)); }
  std::vector<std::string> DrainPendingInputs() override {
    log.push_back("drain");
    return {"{}"};
  }
  std::vector<std::string> DrainPendingInputsOrSeal() override {
    log.push_back("drain-or-seal");
    return {};
  }
  void SealDynamicInputs() override { log.push_back("seal"); }
  DynamicInputChannelSealer* Sealer() override { return this; }
};

struct plainChannel : Channel {
  recordingChannel& rec;
  explicit plainChannel(recordingChannel& r) : rec(r) {}
  base::Context Context() const override { return base::Context::Background(); }
  void Send(Message msg) override { rec.Send(std::move(msg)); }
};
struct dynamicOnlyChannel : DynamicInputChannel {
  recordingChannel& rec;
  explicit dynamicOnlyChannel(recordingChannel& r) : rec(r) {}
  base::Context Context() const override { return base::Context::Background(); }
  void Send(Message msg) override { rec.Send(std::move(msg)); }
  std::vector<std::string> DrainPendingInputs() override { return rec.DrainPendingInputs(); }
  std::vector<std::string> DrainPendingInputsOrSeal() override { return rec.DrainPendingInputsOrSeal(); }
};
struct sealerOnlyChannel : plainChannel, DynamicInputChannelSealer {
  using plainChannel::plainChannel;
  void SealDynamicInputs() override { rec.SealDynamicInputs(); }
  DynamicInputChannelSealer* Sealer() override { return this; }
};

const base::ContextKey<std::string> spanKey("span");

TEST(SpanAwareChannelTest, KeepsTheInnerAbilitiesAndGivesTheSpanContext) {
  recordingChannel rec;
  plainChannel plain(rec);
  dynamicOnlyChannel dynamic(rec);
  sealerOnlyChannel sealer(rec);
  struct Case {
    std::string name;
    Channel* inner;
    bool dynamic, sealing;
  };
  const std::vector<Case> cases = {
      {"plain", &plain, false, false},
      {"dynamic", &dynamic, true, false},
      {"sealing", &sealer, false, true},
      {"both", &rec, true, true},
  };
  const base::Context spanCtx = base::WithValue(base::Context::Background(), spanKey, std::string("s1"));
  for (const auto& c : cases) {
    rec.log.clear();
    auto wrapped = NewSpanAwareChannel(*c.inner, spanCtx);
    const std::string* span = wrapped->Context().Value(spanKey);
    ASSERT_NE(span, nullptr) << c.name;
    EXPECT_EQ(*span, "s1");
    wrapped->Send(note("m"));
    std::vector<std::string> want = {"send m"};
    DynamicInputChannel* d = wrapped->DynamicInputs();
    DynamicInputChannelSealer* s = wrapped->Sealer();
    EXPECT_EQ(d != nullptr, c.dynamic) << c.name;
    EXPECT_EQ(s != nullptr, c.sealing) << c.name;
    if (d) {
      EXPECT_EQ(d->DrainPendingInputs(), std::vector<std::string>{"{}"});
      (void)d->DrainPendingInputsOrSeal();
      want.insert(want.end(), {"drain", "drain-or-seal"});
    }
    if (s) {
      s->SealDynamicInputs();
      want.push_back("seal");
    }
    EXPECT_EQ(rec.log, want) << c.name;
  }
}

struct idCallback : NopCallback, ResponseIDCallback {
  std::vector<std::string> ids;
  void OnResponseID(Channel&, const std::string& id) override { ids.push_back(id); }
  ResponseIDCallback* ResponseIDs() override { return this; }
};

TEST(CallbackTest, ResponseIDReachesOnlyCallbacksThatTakeIt) {
  recordingChannel ch;
  idCallback withID;
  notifyResponseID(withID, ch, "");
  notifyResponseID(withID, ch, "resp-1");
  EXPECT_EQ(withID.ids, std::vector<std::string>{"resp-1"});
  NopCallback nop;
  notifyResponseID(nop, ch, "resp-1");  // nothing to call, nothing happens
}

TEST(CallbackTest, ForwardingCallbackPassesEveryEventAndTakesTheInnerExtensions) {
  recordingChannel ch;
  auto rec = std::make_shared<testing::RecordingCallback>();
  ForwardingCallback fwd(rec);
  llm::ToolCall call;
  call.Function.Name = "t";
  fwd.OnReasoningStart(ch);
  fwd.OnReasoningProgress(ch, "r");
  fwd.OnReasoningComplete(ch, "r", "enc");
  fwd.OnContentStart(ch);
  fwd.OnContentProgress(ch, "c");
  fwd.OnContentComplete(ch, "c");
  fwd.OnToolCallDelta(ch, call);
  fwd.OnToolCallStart(ch, call);
  fwd.OnToolCallEnd(ch, ToolResult{.Call = call, .Status = std::string(ToolStatusSucceeded)});
  fwd.OnFinish(ch);
  EXPECT_EQ(rec->log.Notes(),
            (std::vector<std::string>{"ReasoningStart", "ReasoningProgress(r)", "ReasoningComplete(r,enc)",
                                      "ContentStart", "ContentProgress(c)", "ContentComplete(c)",
                                      "ToolCallDelta(t)", "ToolCallStart(t)", "ToolCallEnd(t,succeeded)",
                                      "Finish"}));

  // The wrapper takes exactly the extensions of what it wraps: a caller that asks sees the same
  // answer as on the inner callback.
  EXPECT_EQ(fwd.Retries(), static_cast<RetryCallback*>(rec.get()));
  EXPECT_EQ(fwd.ToolCallBatches(), static_cast<ToolCallBatchCallback*>(rec.get()));
  EXPECT_EQ(fwd.ResponseIDs(), static_cast<ResponseIDCallback*>(rec.get()));
  EXPECT_EQ(fwd.FinishReasons(), nullptr);
  ForwardingCallback overNop(std::make_shared<NopCallback>());
  EXPECT_EQ(overNop.Retries(), nullptr);
  EXPECT_EQ(overNop.ToolCallBatches(), nullptr);
  EXPECT_EQ(overNop.ResponseIDs(), nullptr);
  EXPECT_EQ(overNop.FinishReasons(), nullptr);
}

TEST(AgentErrorsTest, Texts) {
  InterruptError withID;
  withID.InterruptID = "i1";
  withID.ToolCallID = "c1";
  InterruptError callOnly;
  callOnly.ToolCallID = "c2";
  struct Case {
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {NewToolBlockedError("no writes here"), "tool call blocked: no writes here"},
      {NewToolBlockedError(""), "tool call blocked: "},
      {NewInterruptError(withID), "agents: interrupt id=i1 call=c1"},
      {NewInterruptError(callOnly), "agents: interrupt call=c2"},
      {ErrAgentTurnFinish, "agent turn finish"},
      {ErrPanic, "panic"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
  EXPECT_EQ(InterruptError::TextOf(nullptr), "agents: interrupt");
  const base::Error wrapped = base::Errorf("tool: %w", NewInterruptError(withID));
  ASSERT_NE(base::As<InterruptError>(wrapped), nullptr);
  EXPECT_EQ(base::As<InterruptError>(wrapped)->InterruptID, "i1");
}

}  // namespace
}  // namespace rer_over::ollmagent::agents
