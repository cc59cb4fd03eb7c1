// The contract an agent works against: a Channel gives it its context and takes everything it
// produces. Run starts an agent on a task of its own and hands back a bounded queue of its messages;
// RunWithChannel runs an agent on a channel the caller supplies.
//
//   base::TaskGroup tasks;
//   auto queue = agents::Run(tasks, ctx, agent);
//   while (auto msg = queue.Recv(ctx)) { ... }   // ends with ErrChanClosed once the agent returned
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace rer_over::ollmagent::agui::v3 {
class Event;
}  // namespace rer_over::ollmagent::agui::v3

namespace rer_over::ollmagent::agents {

// UIEvent is an agent-UI event as an agent sends it.
using UIEvent = std::shared_ptr<const agui::v3::Event>;

// Message is what an agent sends: an agent-UI event, or an error (a sentinel, or an Error record:
// base::As<Error>). The set is closed: a consumer std::visits it. A null event or an empty error
// is a message of no kind; a consumer reports it as the agent's fault. The channel never looks
// inside.
using Message = std::variant<UIEvent, base::Error>;

class DynamicInputChannel;
class DynamicInputChannelSealer;

class Channel {
 public:
  virtual ~Channel() = default;
  // Context is the run's context: cancellation, deadline and values (spans, the observer).
  virtual base::Context Context() const = 0;
  // Send hands one message to whoever consumes the run's output; safe from several tasks at once.
  virtual void Send(Message msg) = 0;
  // DynamicInputs is the side that hands over input arriving during the run; null when the
  // channel takes none.
  virtual DynamicInputChannel* DynamicInputs() { return nullptr; }
  // Sealer seals the channel against further input; null when it cannot be sealed.
  virtual DynamicInputChannelSealer* Sealer() { return nullptr; }
};

// ForwardingChannel passes every call on to the channel it wraps: a wrapper that changes a few
// calls derives from it and overrides only those, and what it does not change (the optional
// abilities included) answers as the wrapped channel does.
class ForwardingChannel : public Channel {
 public:
  explicit ForwardingChannel(Channel& inner) : inner_(inner) {}
  base::Context Context() const override { return inner_.Context(); }
  void Send(Message msg) override { inner_.Send(std::move(msg)); }
  DynamicInputChannel* DynamicInputs() override { return inner_.DynamicInputs(); }
  DynamicInputChannelSealer* Sealer() override { return inner_.Sealer(); }

 protected:
  Channel& Inner() const { return inner_; }

 private:
  Channel& inner_;
};

class Agent {
 public:
  virtual ~Agent() = default;
  // Run does the agent's work against ch; no error means it finished normally.
  virtual base::Error Run(Channel& ch) = 0;
};

// DynamicInputChannel also hands over input (raw JSON texts) that arrived while the agent runs.
class DynamicInputChannel : public Channel {
 public:
  // DrainPendingInputs returns and removes the pending inputs.
  virtual std::vector<std::string> DrainPendingInputs() = 0;
  // DrainPendingInputsOrSeal does the same and, when none are pending, seals the channel against
  // further input.
  virtual std::vector<std::string> DrainPendingInputsOrSeal() = 0;
  DynamicInputChannel* DynamicInputs() override { return this; }
};

// DynamicInputChannelSealer seals a channel against further input without draining it; a channel
// that offers it answers Sealer() with itself.
class DynamicInputChannelSealer {
 public:
  virtual ~DynamicInputChannelSealer() = default;
  virtual void SealDynamicInputs() = 0;
};

// MessageQueueCapacity is how far a streaming agent runs ahead of a slower consumer of Run.
inline constexpr size_t MessageQueueCapacity = 100;

// Run starts agent on a task of tasks and returns the receive side of its message queue at once.
// The queue yields every message the agent sends, then one Error record (agent failed) or ErrPanic
// (agent threw), and is then closed. The run's context ends with ctx or when tasks is closed. A
// consumer that stops reading must cancel ctx (or close tasks), or producers wait on the full
// queue. When tasks is already closed the agent never runs and the queue holds one Error record.
base::Chan<Message> Run(base::TaskGroup& tasks, const base::Context& ctx, std::shared_ptr<Agent> agent);

// RunWithChannel runs agent against ch on the caller's task; the outcome reaches the caller only
// through ch (an Error record, or ErrPanic when the agent threw; the exception goes no further).
void RunWithChannel(Agent& agent, Channel& ch);

// NewSpanAwareChannel wraps inner so that Context returns spanCtx (which carries the run's spans)
// while Send, and the optional abilities inner has (DynamicInputChannel,
// DynamicInputChannelSealer), still reach inner. inner must outlive the wrapper.
std::unique_ptr<Channel> NewSpanAwareChannel(Channel& inner, base::Context spanCtx);

namespace internal {
// newMessageChannel is the channel Run gives its agent, over queue, with the close Run calls once the
// agent has returned: after it, a send (from a task that outlives the agent and still holds the
// channel) is dropped.
std::pair<std::shared_ptr<Channel>, std::function<void()>> newMessageChannel(base::Context ctx,
                                                                             base::Chan<Message> queue);
}  // namespace internal

}  // namespace rer_over::ollmagent::agents
