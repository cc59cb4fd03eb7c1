// The run context: the per-run service through which everything that shows components to the user
// (the agent-UI callback, the prompt guard, the tools) agrees on component ids and parents without
// passing anything else around. It hands out component ids, keeps the run's current parent
// component, remembers under which component each running tool call's components hang, and holds
// a small typed store. It travels in the run's context:
//
//   auto rc = runctx::New(ids, parentID);
//   ctx = runctx::WithRunContext(ctx, rc);
//   ...                                          // in a tool, on its channel's context:
//   v3::Component comp(runctx::NextID(ctx), runctx::ParentID(ctx), "c_search");
//
// A tool's context carries the id of its call (the agent loop adds it); while that call has a
// bound parent, ParentID and SetParentID work on the binding, not on the run-wide parent. Every
// operation may be called from any task.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "adk/extagent/extensionmanager/services.h"
#include "base/context.h"
#include "rer-over/ollmagent/agents/channel.h"

namespace adk::extagent::runctx {

// Key names a value of type T in the run's store; keys are told apart by type and name.
template <class T>
struct Key {
  std::string name;
};

// ToolOutput is a tool's raw output, as a run can be told about it.
struct ToolOutput {
  std::string Tool;
  std::string Output;
  bool Success = false;
};
using ToolOutputObserver = std::function<void(const base::Context&, const ToolOutput&)>;
// ToolRawOutputKey is where a host puts the observer of raw tool output.
inline const Key<ToolOutputObserver> ToolRawOutputKey{"tool-raw-output"};

// Store holds typed values of a run.
class Store {
 public:
  // Get is the value under the key when one of exactly type T is there.
  template <class T>
  std::optional<T> Get(const Key<T>& key) const {
    std::shared_lock l(mu_);
    auto it = data_.find({std::type_index(typeid(T)), key.name});
    if (it == data_.end()) return std::nullopt;
    // The entry's key holds T's type, so the value is a T.
    return *static_cast<const T*>(it->second.get());
  }
  template <class T>
  void Put(const Key<T>& key, T value) {
    auto held = std::make_shared<const T>(std::move(value));
    std::unique_lock l(mu_);
    data_[{std::type_index(typeid(T)), key.name}] = std::move(held);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::pair<std::type_index, std::string>, std::shared_ptr<const void>> data_;
};

// RunContext is one agent's run context; it spans all the agent's run segments.
class RunContext {
 public:
  RunContext(extensionmanager::IdentifierPtr idGen, std::string parentID);

  // SetParentID replaces the run-wide parent id; ParentID reads it.
  void SetParentID(std::string id);
  std::string ParentID() const;
  runctx::Store& Store() { return store_; }
  const runctx::Store& Store() const { return store_; }

  // The tool-call parents: bind, read (nullopt when unbound) and forget.
  void BindToolParent(const std::string& toolCallID, std::string parentID);
  std::optional<std::string> ToolParent(const std::string& toolCallID) const;
  // ReplaceToolParent replaces a bound parent; false (and nothing changed) when the call is unbound.
  bool ReplaceToolParent(const std::string& toolCallID, std::string parentID);
  void UnbindToolParent(const std::string& toolCallID);

  // NextID is a fresh id from the generator; empty without one.
  std::string NextID() const;

 private:
  extensionmanager::IdentifierPtr idGen_;
  std::atomic<std::shared_ptr<const std::string>> parentID_;
  mutable std::shared_mutex toolMu_;
  std::unordered_map<std::string, std::string> toolParents_;
  runctx::Store store_;
};
using RunContextPtr = std::shared_ptr<RunContext>;

// New makes a run context with the id generator (may be null) and the initial parent id.
RunContextPtr New(extensionmanager::IdentifierPtr idGen, std::string parentID);

// WithRunContext and FromContext put a run context into a context and find it there (null when
// there is none).
base::Context WithRunContext(const base::Context& ctx, RunContextPtr rc);
RunContextPtr FromContext(const base::Context& ctx);
// WithChannel and ChannelFromContext carry the run's output channel.
base::Context WithChannel(const base::Context& ctx, rer_over::ollmagent::agents::Channel* ch);
rer_over::ollmagent::agents::Channel* ChannelFromContext(const base::Context& ctx);

// NextID is a fresh component id; empty without a run context or generator.
std::string NextID(const base::Context& ctx);
// ParentID is the parent for a component made in this context: the bound parent of the context's
// tool call, else the run-wide parent; empty without a run context.
std::string ParentID(const base::Context& ctx);
// SetParentID makes id the parent of later components of this context: the binding of the
// context's tool call when it has one, else the run-wide parent. Nothing without a run context.
void SetParentID(const base::Context& ctx, std::string id);
// BindToolParent records the parent of a tool call's components; ignored without a run context or
// when either id is empty. UnbindToolParent forgets it.
void BindToolParent(const base::Context& ctx, const std::string& toolCallID, std::string parentID);
void UnbindToolParent(const base::Context& ctx, const std::string& toolCallID);
// NotifyToolOutput hands a tool's raw output to the observer stored under ToolRawOutputKey, if any.
void NotifyToolOutput(const base::Context& ctx, std::string tool, std::string output, bool success);

// Get reads a typed value from the run's store.
template <class T>
std::optional<T> Get(const base::Context& ctx, const Key<T>& key) {
  auto rc = FromContext(ctx);
  if (!rc) return std::nullopt;
  return rc->Store().Get(key);
}

}  // namespace adk::extagent::runctx
