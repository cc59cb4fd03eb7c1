#include "adk/extagent/extensionmanager/extension.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::extensionmanager {

namespace {

enum class visitMark { unvisited, inProgress, done };

// buildOrder is the post-order of a depth-first walk over the dependencies: every extension after
// the ones it depends on; ties fall to input order, then to DependsOn order.
class buildOrder {
 public:
  buildOrder(const std::vector<extensionmanager::Extension>& list,
             const std::map<std::string, std::vector<size_t>, std::less<>>& index)
      : list_(list), index_(index), marks_(list.size(), visitMark::unvisited) {}

  base::Error Walk() {
    for (size_t i = 0; i < list_.size(); ++i) {
      std::vector<std::string> path;
      if (auto err = visit(i, path)) return err;
    }
    return {};
  }
  const std::vector<size_t>& Order() const { return order_; }

 private:
  base::Error visit(size_t i, std::vector<std::string> path) {
    path.push_back(list_[i].Name);
    if (marks_[i] == visitMark::inProgress)
      return base::Errorf("dependency cycle: %s", base::Join(path, " -> "));
    if (marks_[i] == visitMark::done) return {};
    marks_[i] = visitMark::inProgress;
    for (const auto& dep : list_[i].DependsOn) {
      auto it = index_.find(dep);
      const size_t found = it == index_.end() ? 0 : it->second.size();
      if (dep.empty() || found != 1) {
        return base::Errorf("dependency %s -> %q: expected one extension, found %d", base::Join(path, " -> "),
                            dep, found);
      }
      if (auto err = visit(it->second.front(), path)) return err;
    }
    marks_[i] = visitMark::done;
    order_.push_back(i);
    return {};
  }

  const std::vector<extensionmanager::Extension>& list_;
  const std::map<std::string, std::vector<size_t>, std::less<>>& index_;
  std::vector<visitMark> marks_;
  std::vector<size_t> order_;
};

// applyInputToState refreshes the mode and group-chat fields of the state from the turn's input.
void applyInputToState(const common::UserInput& in, common::SharedState& state) {
  state.CurrentMode = in.NormalizedCurrentMode();
  state.GroupChatEnabled = !in.ChannelMessages.empty();
  state.GroupChatTriggerID.clear();
  state.GroupChatTriggerName.clear();
  state.GroupChatTriggerQuote.clear();
  if (!state.GroupChatEnabled) return;
  state.CurrentMode = common::AgentMode(common::AgentModeAgent);
  const auto& trigger = in.ChannelMessages.back();
  state.GroupChatTriggerID = trigger.SenderID;
  state.GroupChatTriggerName = trigger.Name;
  if (trigger.Quote) state.GroupChatTriggerQuote = trigger.Quote->Content;
}

}  // namespace

namespace internal {

base::Result<std::shared_ptr<common::UserInput>> snapshotInput(const std::shared_ptr<common::UserInput>& in) {
  if (!in) return nullptr;
  // A copy of its own: the members it shares (a quoted message) are never changed once made.
  return std::make_shared<common::UserInput>(*in);
}

bool staticContributions(const extensionmanager::Extension& e) {
  return e.User || e.Execution || e.Plan || e.CompactSummary || e.ContextPolicy || e.Sandbox || e.Session ||
         !e.Services.empty() || !e.ToolFactories.empty() || !e.PromptContributors.empty() ||
         !e.Handlers.empty() || e.Model.ChatModel || e.Model.Params || e.CompactionConfig || e.Redactor;
}

}  // namespace internal

base::Result<extensionmanager::Extension> BuildContext::Extension(std::string_view name) const {
  auto it = deps_.find(name);
  if (it == deps_.end()) return std::unexpected(base::Errorf("undeclared dependency %q", name));
  return it->second;
}

std::vector<Extension> Only(Extension e) {
  std::vector<Extension> out;
  out.push_back(std::move(e));
  return out;
}

ResolveResult Resolve(const base::Context& ctx, std::vector<extensionmanager::Extension> extensions,
                      common::SharedState* state, IdentifierPtr identifier, const AgentBuildParams& params) {
  ResolveResult out{.Extensions = std::move(extensions), .Err = {}};
  auto& list = out.Extensions;
  std::map<std::string, std::vector<size_t>, std::less<>> index;
  for (size_t i = 0; i < list.size(); ++i) index[list[i].Name].push_back(i);

  for (const auto& e : list) {
    if (!e.Build) continue;
    if (e.Name.empty() || index[e.Name].size() != 1) {
      out.Err = base::Errorf("Build extension %q must have a unique nonempty name", e.Name);
      return out;
    }
    if (internal::staticContributions(e)) {
      out.Err = base::Errorf("extension %q: Build descriptor contains static contributions", e.Name);
      return out;
    }
  }

  buildOrder order(list, index);
  if (auto err = order.Walk()) {
    out.Err = err;
    return out;
  }

  auto snapshot = internal::snapshotInput(params.Input);
  if (!snapshot) {
    out.Err = snapshot.error();
    return out;
  }
  if (*snapshot) {
    if (!state) {
      out.Err = base::Errorf("input requires framework SharedState");
      return out;
    }
    applyInputToState(**snapshot, *state);
  }

  for (size_t i : order.Order()) {
    const std::string name = list[i].Name;
    if (auto err = ctx.Err()) {
      out.Err = base::Errorf("build %q: %w", name, err);
      return out;
    }
    if (!list[i].Build) {
      list[i].DependsOn.clear();
      continue;
    }
    BuildContext bc;
    if (*snapshot) bc.Input = std::make_shared<common::UserInput>(**snapshot);
    bc.Params = params;
    bc.Params.Input = nullptr;
    bc.State = state;
    bc.Identifier = identifier;
    for (const auto& dep : list[i].DependsOn) bc.deps_.emplace(dep, list[index[dep].front()]);

    const std::vector<std::string> deps = list[i].DependsOn;
    auto built = list[i].Build(ctx, bc);
    if (!built) {
      out.Err = base::Errorf("build %q (dependencies %v): %w", name, deps, built.error());
      return out;
    }
    extensionmanager::Extension result = std::move(*built);
    if (result.Name.empty()) result.Name = name;
    if (result.Name != name || result.Build || !result.DependsOn.empty()) {
      out.Err =
          base::Errorf("build %q: output must keep its name and cannot declare Build or DependsOn", name);
      return out;
    }
    list[i] = std::move(result);
  }
  return out;
}

}  // namespace adk::extagent::extensionmanager
