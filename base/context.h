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

class Context {
 public:
  struct Node;
  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // Done fires when the context is cancelled or its deadline passes.
  const Signal& Done() const;
  // Err is empty while the context is live, then Canceled, DeadlineExceeded or the cause given.
  Error Err() const;
  std::optional<Time> Deadline() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = Lookup(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // TextValue looks a value up under a plain text key (see WithTextValue).
  const std::any* TextValue(std::string_view key) const;

  const std::any* Lookup(const void* key) const;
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

Context WithValueAny(const Context& parent, const void* key, std::any value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueAny(parent, &key, std::any(std::move(value)));
}
// WithTextValue stores a value under a plain text key.
Context WithTextValue(const Context& parent, std::string key, std::any value);

// AfterFunc runs fn once ctx ends (on the cancelling task); dropping the subscription unregisters it.
[[nodiscard]] Subscription AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace base
