#include "adk/extagent/agentlifecycle/agentlifecycle.h"

namespace adk::extagent::agentlifecycle {

const base::Error ErrSessionClosed = base::New("agentlifecycle: session is closed");

namespace {
const base::ContextKey<OwnerPtr> ownerKey{"agentlifecycle.owner"};
}  // namespace

base::Context WithOwner(const base::Context& ctx, OwnerPtr owner) {
  return base::WithValue(ctx, ownerKey, std::move(owner));
}

OwnerPtr OwnerFromContext(const base::Context& ctx) {
  const OwnerPtr* o = ctx.Value(ownerKey);
  return o ? *o : nullptr;
}

base::Error Register(const base::Context& ctx, CloserPtr closer) {
  OwnerPtr owner = OwnerFromContext(ctx);
  if (!owner || !closer) return {};
  {
    std::lock_guard l(owner->mu_);
    if (!owner->closed_) {
      owner->resources_.push_back(std::move(closer));
      return {};
    }
  }
  // Closed outside the lock, so that a slow close never holds up other registrations.
  return base::Join(ErrSessionClosed, closer->Close(base::WithoutCancel(ctx)));
}

base::Error Owner::Close(const base::Context& ctx) {
  std::vector<CloserPtr> resources;
  {
    std::lock_guard l(mu_);
    if (closed_) return {};
    closed_ = true;
    resources.swap(resources_);
  }
  std::vector<base::Error> errs;
  const base::Context closeCtx = base::WithoutCancel(ctx);
  for (auto it = resources.rbegin(); it != resources.rend(); ++it) errs.push_back((*it)->Close(closeCtx));
  return base::Join(std::move(errs));
}

}  // namespace adk::extagent::agentlifecycle
