// Session-owned agent closers: the Owner of a conversation session collects the agents built for
// it, so that what they hold is released when the session ends even if nobody closes them. The
// owner travels in the session's context:
//
//   auto owner = std::make_shared<agentlifecycle::Owner>();
//   ctx = agentlifecycle::WithOwner(ctx, owner);
//   ...                                              // agent assembly:
//   if (auto err = agentlifecycle::Register(ctx, agent)) ...
//   ...                                              // the session ends:
//   err = owner->Close(ctx);
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::agentlifecycle {

// ErrSessionClosed: "agentlifecycle: session is closed".
extern const base::Error ErrSessionClosed;

class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close(const base::Context& ctx) = 0;
};
using CloserPtr = std::shared_ptr<Closer>;

// Owner holds the closers of one session in registration order.
class Owner {
 public:
  // Close marks the session ended and closes every registered closer, the latest first, with a
  // context that is never cancelled; their errors are joined. A second Close does nothing.
  base::Error Close(const base::Context& ctx);

 private:
  friend base::Error Register(const base::Context& ctx, CloserPtr closer);
  std::mutex mu_;
  bool closed_ = false;
  std::vector<CloserPtr> resources_;
};
using OwnerPtr = std::shared_ptr<Owner>;

base::Context WithOwner(const base::Context& ctx, OwnerPtr owner);
OwnerPtr OwnerFromContext(const base::Context& ctx);

// Register hands closer to the context's owner. Without an owner nothing is kept. With a closed
// owner the closer is closed at once (with an uncancelled context) and ErrSessionClosed is
// returned, joined with the close error when there is one.
base::Error Register(const base::Context& ctx, CloserPtr closer);

}  // namespace adk::extagent::agentlifecycle
