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

// The four span-aware forms keep exactly the optional abilities of the channel they wrap, so that a
// test for an ability on the wrapper answers as it would on the inner channel.
class spanAwareChannel : public Channel {
 public:
  spanAwareChannel(Channel& inner, base::Context spanCtx) : inner_(inner), spanCtx_(std::move(spanCtx)) {}
  base::Context Context() const override { return spanCtx_; }
  void Send(Message msg) override { inner_.Send(std::move(msg)); }

 private:
  Channel& inner_;
  base::Context spanCtx_;
};

class spanAwareDynamicInputChannel : public DynamicInputChannel {
 public:
  spanAwareDynamicInputChannel(DynamicInputChannel& inner, base::Context spanCtx)
      : inner_(inner), spanCtx_(std::move(spanCtx)) {}
  base::Context Context() const override { return spanCtx_; }
  void Send(Message msg) override { inner_.Send(std::move(msg)); }
  std::vector<std::string> DrainPendingInputs() override { return inner_.DrainPendingInputs(); }
  std::vector<std::string> DrainPendingInputsOrSeal() override { return inner_.DrainPendingInputsOrSeal(); }

 private:
  DynamicInputChannel& inner_;
  base::Context spanCtx_;
};

class spanAwareSealingChannel final : public spanAwareChannel, public DynamicInputChannelSealer {
 public:
  spanAwareSealingChannel(Channel& inner, DynamicInputChannelSealer& sealer, base::Context spanCtx)
      : spanAwareChannel(inner, std::move(spanCtx)), sealer_(sealer) {}
  void SealDynamicInputs() override { sealer_.SealDynamicInputs(); }
  DynamicInputChannelSealer* Sealer() override { return this; }

 private:
  DynamicInputChannelSealer& sealer_;
};

class spanAwareSealingDynamicInputChannel final : public spanAwareDynamicInputChannel,
                                                  public DynamicInputChannelSealer {
 public:
  spanAwareSealingDynamicInputChannel(DynamicInputChannel& inner, DynamicInputChannelSealer& sealer,
                                      base::Context spanCtx)
      : spanAwareDynamicInputChannel(inner, std::move(spanCtx)), sealer_(sealer) {}
  void SealDynamicInputs() override { sealer_.SealDynamicInputs(); }
  DynamicInputChannelSealer* Sealer() override { return this; }

 private:
  DynamicInputChannelSealer& sealer_;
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
  DynamicInputChannel* dynamic = inner.DynamicInputs();
  DynamicInputChannelSealer* sealer = inner.Sealer();
  if (dynamic && sealer)
    return std::make_unique<spanAwareSealingDynamicInputChannel>(*dynamic, *sealer, std::move(spanCtx));
  if (dynamic) return std::make_unique<spanAwareDynamicInputChannel>(*dynamic, std::move(spanCtx));
  if (sealer) return std::make_unique<spanAwareSealingChannel>(inner, *sealer, std::move(spanCtx));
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
