// Context carries cancellation, a deadline and typed values across calls, as Go's context does.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"

namespace base {

// The errors a context ends with: "context canceled" and "context deadline exceeded" (a NetError
// whose Timeout is true).
extern const Error Canceled;
extern const Error DeadlineExceeded;

// ContextKey names a typed value; compare by identity, so declare keys as static objects.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

namespace internal {
struct cancelState;  // what ends a cancellable context (context.cpp)
}  // namespace internal

class Context {
 public:
  // Node is one link of a context's chain: a cancellation, a value, or neither. One is made for
  // every value a context is given, so it is kept small: the deadline lives with the cancellation
  // that enforces it, and a typed value in the node made for it (see WithValue).
  struct Node {
    std::shared_ptr<Node> parent;                   // the chain values are looked up along
    std::shared_ptr<internal::cancelState> cancel;  // the nearest cancellation; null: never ends
    enum class Kind : unsigned char { Plain, KeyValue, TextValue } kind = Kind::Plain;
    const void* key = nullptr;
    const void* value = nullptr;  // a KeyValue node's value, of its key's type
  };
  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // Done fires when the context is cancelled or its deadline passes.
  const Signal& Done() const;
  // Err is empty while the context is live, then Canceled, DeadlineExceeded or the cause given.
  Error Err() const;
  std::optional<Time> Deadline() const;

  // Value is what the nearest WithValue under key stored (a key has one type), or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(Lookup(&key));
  }
  // TextValue looks a value up under a plain text key (see WithTextValue).
  const std::any* TextValue(std::string_view key) const;

  const void* Lookup(const void* key) const;
  const std::shared_ptr<Node>& node() const { return node_; }
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}

 private:
  std::shared_ptr<Node> node_;
};

using CancelFunc = std::function<void()>;

// WithCancel returns a child context that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// WithCancelCause is WithCancel whose cancel takes the error that Err will report.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
// WithDeadline and WithTimeout also end the context at the time; the clock defaults to RealClock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            const Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           const Clock& clock = RealClock());
// WithoutCancel keeps the parent's values but never ends and has no deadline.
Context WithoutCancel(const Context& parent);

namespace internal {
// linkValueNode makes n a KeyValue child of parent holding *value under key.
Context linkValueNode(const Context& parent, std::shared_ptr<Context::Node> n, const void* key,
                      const void* value);
template <class T>
struct valueNode final : Context::Node {
  explicit valueNode(T v) : held(std::move(v)) {}
  const T held;
};
}  // namespace internal

// WithValue stores value under key, in one allocation with its node.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  auto n = std::make_shared<internal::valueNode<T>>(std::move(value));
  const void* held = &n->held;
  return internal::linkValueNode(parent, std::move(n), &key, held);
}
// WithTextValue stores a value under a plain text key.
Context WithTextValue(const Context& parent, std::string key, std::any value);

// AfterFunc runs fn once ctx ends (on the cancelling task); dropping the subscription unregisters it.
[[nodiscard]] Subscription AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace base
