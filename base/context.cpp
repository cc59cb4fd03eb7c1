#include "base/context.h"

#include <mutex>
#include <utility>

namespace base {

namespace {

class DeadlineExceededError final : public NetError {
 public:
  std::string Text() const override { return "context deadline exceeded"; }
  bool Timeout() const override { return true; }
  std::string TypeName() const override { return "base::DeadlineExceededError"; }
};

// The Done signal of contexts that never end. Never destroyed: contexts may be used during exit.
const Signal& neverSignal() {
  static const Signal* never = new Signal();
  return *never;
}

}  // namespace

namespace internal {

// cancelState is what ends a cancellable context. It holds nothing of the context's parents (only a
// registration on the parent's Done), so a parent keeping it for propagation forms no cycle.
struct cancelState : std::enable_shared_from_this<cancelState> {
  explicit cancelState(std::optional<Time> d) : deadline(d) {}
  const std::optional<Time> deadline;  // of every context that ends with this one
  Signal done;
  std::mutex mu;
  Error err;
  Subscription parent_sub;  // propagation from the parent; released once this ends
  Timer timer;              // the deadline, stopped once this ends

  Error Err() {
    std::lock_guard g(mu);
    return err;
  }

  void Cancel(Error e) {
    if (!e) e = Canceled;
    auto self = shared_from_this();  // the caller's handle may go away while callbacks run
    Subscription sub;
    Timer t;
    {
      std::lock_guard g(mu);
      if (err) return;
      err = std::move(e);
      sub = std::move(parent_sub);
      t = std::exchange(timer, Timer());
    }
    t.Stop();
    done.Fire();
    // Inside the parent's own callback this returns at once; elsewhere it waits for that callback.
    sub.Cancel();
  }

  // Adopt keeps a registration or timer unless the context already ended, in which case it is
  // released at once (outside the lock).
  void Adopt(Subscription sub) {
    {
      std::lock_guard g(mu);
      if (!err) {
        parent_sub = std::move(sub);
        return;
      }
    }
    sub.Cancel();
  }
  void Adopt(Timer t) {
    {
      std::lock_guard g(mu);
      if (!err) {
        timer = std::move(t);
        return;
      }
    }
    t.Stop();
  }
};

}  // namespace internal

using internal::cancelState;

namespace {

struct contextTextNode final : Context::Node {
  std::string text_key;
  std::any text_value;
};

}  // namespace

// Built before other static objects so constants elsewhere may be made from them.
__attribute__((init_priority(101))) const Error Canceled = New("context canceled");
__attribute__((init_priority(101))) const Error DeadlineExceeded = Error(std::make_shared<DeadlineExceededError>());

Context::Context() = default;

const Signal& Context::Done() const {
  if (node_ && node_->cancel) return node_->cancel->done;
  return neverSignal();
}

Error Context::Err() const {
  if (node_ && node_->cancel) return node_->cancel->Err();
  return {};
}

std::optional<Time> Context::Deadline() const {
  if (node_ && node_->cancel) return node_->cancel->deadline;
  return std::nullopt;
}

const void* Context::Lookup(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->kind == Node::Kind::KeyValue && n->key == key) return n->value;
  }
  return nullptr;
}

const std::any* Context::TextValue(std::string_view key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->kind != Node::Kind::TextValue) continue;
    const auto* t = static_cast<const contextTextNode*>(n);
    if (t->text_key == key) return &t->text_value;
  }
  return nullptr;
}

namespace {

std::pair<Context, std::shared_ptr<cancelState>> newCancelContext(const Context& parent,
                                                                  std::optional<Time> deadline) {
  auto cs = std::make_shared<cancelState>(deadline);
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node();
  node->cancel = cs;

  if (const auto& pn = parent.node(); pn && pn->cancel) {
    const std::shared_ptr<cancelState>& pc = pn->cancel;
    if (Error err = pc->Err()) {
      cs->Cancel(err);
    } else {
      // The parent holds this registration only until either side ends.
      cs->Adopt(pc->done.OnFire([cs, weak_parent = std::weak_ptr<cancelState>(pc)] {
        auto p = weak_parent.lock();
        cs->Cancel(p ? p->Err() : Canceled);
      }));
    }
  }
  return {Context(std::move(node)), std::move(cs)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cs] = newCancelContext(parent, parent.Deadline());
  return {std::move(ctx), [cs] { cs->Cancel(Canceled); }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto [ctx, cs] = newCancelContext(parent, parent.Deadline());
  return {std::move(ctx), [cs](Error cause) { cs->Cancel(std::move(cause)); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, const Clock& clock) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cs] = newCancelContext(parent, deadline);
  CancelFunc cancel = [cs] { cs->Cancel(Canceled); };
  const Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    cs->Cancel(DeadlineExceeded);
  } else if (!cs->Err()) {
    cs->Adopt(clock.AfterFunc(left, [cs] { cs->Cancel(DeadlineExceeded); }));
  }
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, const Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node();
  return Context(std::move(node));
}

namespace {

// linkToParent makes n a child of parent: it ends with parent and has its deadline.
void linkToParent(const Context& parent, Context::Node& n) {
  n.parent = parent.node();
  if (parent.node()) n.cancel = parent.node()->cancel;
}

}  // namespace

namespace internal {

Context linkValueNode(const Context& parent, std::shared_ptr<Context::Node> n, const void* key,
                      const void* value) {
  linkToParent(parent, *n);
  n->kind = Context::Node::Kind::KeyValue;
  n->key = key;
  n->value = value;
  return Context(std::move(n));
}

}  // namespace internal

Context WithTextValue(const Context& parent, std::string key, std::any value) {
  auto n = std::make_shared<contextTextNode>();
  linkToParent(parent, *n);
  n->kind = Context::Node::Kind::TextValue;
  n->text_key = std::move(key);
  n->text_value = std::move(value);
  return Context(std::move(n));
}

Subscription AfterFunc(const Context& ctx, std::function<void()> fn) {
  return ctx.Done().OnFire(std::move(fn));
}

}  // namespace base
