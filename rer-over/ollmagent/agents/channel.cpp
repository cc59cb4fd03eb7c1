#include "rer-over/ollmagent/agents/channel.h"

#include <atomic>
#include <exception>

#include "rer-over/ollmagent/agents/errors.h"

namespace rer_over::ollmagent::agents {

namespace {

// messageChannel is the channel behind Run.
class messageChannel final : public Channel {
 public:
  messageChannel(base::Context ctx, base::Chan<Message> writeC)
      : ctx_(std::move(ctx)), writeC_(std::move(writeC)) {}

  base::Context Context() const override { return ctx_; }

  void Send(Message msg) override {
    // A tool task that outlives the agent sends after the close; its message is dropped.
    if (closed_.load(std::memory_order_acquire)) return;
    if (writeC_.TrySend(msg)) return;
    // Full (or closed meanwhile): wait for room or for the run's end. A cancelled context drops the
    // message; the queue closed under us is only possible once closed_ is set, so both outcomes
    // are the drop the caller expects.
    (void)writeC_.Send(ctx_, std::move(msg));
  }

  void close() {
    closed_.store(true, std::memory_order_release);
    writeC_.Close();
  }

 private:
  base::Context ctx_;
  base::Chan<Message> writeC_;
  std::atomic<bool> closed_{false};
};

// spanAwareChannel answers Context with the span context; its messages and the optional abilities
// of the channel it wraps are the inner channel's, so that a test for an ability on the wrapper
// answers as it would on the inner channel.
class spanAwareChannel final : public ForwardingChannel {
 public:
  spanAwareChannel(Channel& inner, base::Context spanCtx) : ForwardingChannel(inner), spanCtx_(std::move(spanCtx)) {}
  base::Context Context() const override { return spanCtx_; }

 private:
  base::Context spanCtx_;
};

}  // namespace

void RunWithChannel(Agent& agent, Channel& ch) {
  base::Error err;
  bool threw = false;
  try {
    err = agent.Run(ch);
  } catch (...) {
    // The exception stops here; what it carried is not forwarded.
    threw = true;
  }
  if (threw) {
    ch.Send(ErrPanic);
    return;
  }
  if (err) ch.Send(base::Error(std::make_shared<const Error>(std::move(err))));
}

base::Chan<Message> Run(base::TaskGroup& tasks, const base::Context& ctx, std::shared_ptr<Agent> agent) {
  base::Chan<Message> queue(MessageQueueCapacity);
  // The run also ends with the task group, so that closing the group never waits on an agent
  // blocked on a queue nobody reads.
  auto [runCtx, cancel] = base::WithCancel(ctx);
  auto ch = std::make_shared<messageChannel>(runCtx, queue);
  auto groupEnded = std::make_shared<base::Subscription>(base::AfterFunc(tasks.Ctx(), cancel));
  const bool started = tasks.Go([agent, ch, cancel, groupEnded] {
    RunWithChannel(*agent, *ch);
    ch->close();
    groupEnded->Cancel();
    cancel();
  });
  if (!started) {
    groupEnded->Cancel();
    cancel();
    ch->Send(base::Error(std::make_shared<const Error>(base::New("agents: run refused: task group closed"))));
    ch->close();
  }
  return queue;
}

std::unique_ptr<Channel> NewSpanAwareChannel(Channel& inner, base::Context spanCtx) {
  return std::make_unique<spanAwareChannel>(inner, std::move(spanCtx));
}

namespace internal {

std::pair<std::shared_ptr<Channel>, std::function<void()>> newMessageChannel(base::Context ctx,
                                                                             base::Chan<Message> queue) {
  auto ch = std::make_shared<messageChannel>(std::move(ctx), std::move(queue));
  return {ch, [ch] { ch->close(); }};
}

}  // namespace internal

}  // namespace rer_over::ollmagent::agents
