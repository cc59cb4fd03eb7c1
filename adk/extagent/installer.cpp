#include "adk/extagent/installer.h"

#include <functional>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent {

namespace {

namespace em = extensionmanager;
namespace logs = rer_over::pkg::logs;

// fixPromptText calls a static extension's prompt contributors now and keeps their texts, so
// that its prompt reflects the state before any lazy extension is built.
void fixPromptText(em::Extension& e) {
  std::vector<em::PromptContributor> fixed;
  for (const auto& contribute : e.PromptContributors) {
    if (!contribute) continue;
    fixed.push_back([text = contribute()] { return text; });
  }
  e.PromptContributors = std::move(fixed);
}

std::string label(const std::vector<em::Extension>& list, size_t i) {
  return base::Sprintf("%q at index %d", list[i].Name, i);
}

// mergeContextContributions claims the five contributions that may come from one extension at
// most; a second claim stops installation.
base::Error mergeContextContributions(const std::vector<em::Extension>& list, Resources& res) {
  struct exclusive {
    std::string_view name;
    std::function<bool(const em::Extension&)> supplies;
    std::optional<size_t> claimedBy;
  };
  exclusive contributions[] = {
      {"CompactSummary", [](const em::Extension& e) { return bool(e.CompactSummary); }, {}},
      {"User", [](const em::Extension& e) { return e.User.has_value(); }, {}},
      {"Execution", [](const em::Extension& e) { return e.Execution.has_value(); }, {}},
      {"Plan", [](const em::Extension& e) { return e.Plan.has_value(); }, {}},
      {"Redactor", [](const em::Extension& e) { return bool(e.Redactor); }, {}},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    for (auto& c : contributions) {
      if (!c.supplies(list[i])) continue;
      if (c.claimedBy && *c.claimedBy != i) {
        return base::Errorf("duplicate %s contribution: %s and %s", c.name, label(list, *c.claimedBy),
                            label(list, i));
      }
      c.claimedBy = i;
    }
  }
  if (auto i = contributions[0].claimedBy) res.CompactSummary = list[*i].CompactSummary;
  if (auto i = contributions[1].claimedBy) res.User = list[*i].User;
  if (auto i = contributions[2].claimedBy) res.Execution = list[*i].Execution;
  if (auto i = contributions[3].claimedBy) res.Plan = list[*i].Plan;
  if (auto i = contributions[4].claimedBy) res.Redactor = list[*i].Redactor;
  return {};
}

bool isExclusive(const em::ServicePtr& s) {
  return s && s->Exclusive();
}

// keepWhatTheBuiltHold gives the resources what the built extensions hold, so that a failed
// construction can still release it: their sandboxes, sessions and services, and their
// "session_shutdown" handlers.
void keepWhatTheBuiltHold(const std::vector<em::Extension>& list, em::ExtensionManager& manager,
                          Resources& res) {
  for (const auto& e : list) {
    if (e.Build) continue;
    if (e.Sandbox) res.Sandbox = e.Sandbox;
    if (e.Session) res.Session = e.Session;
    for (const auto& [name, svc] : e.Services) res.Services[name] = svc;
    for (const auto& h : e.Handlers) {
      if (h.Point() == em::HookSessionShutdown.Name) manager.Add(h);
    }
  }
}

void appendPrompt(std::string& prompt, std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return;
  if (!prompt.empty()) prompt += "\n\n";
  prompt += text;
}

}  // namespace

base::Error Installer::InstallWithContext(const base::Context& ctx, em::ExtensionManager& manager,
                                          const std::vector<em::Factory>& factories,
                                          common::SharedState* state, em::IdentifierPtr identifier,
                                          const em::AgentBuildParams& params, Resources& res) const {
  std::vector<em::Extension> collected;
  collected.reserve(factories.size());  // most factories make one; an extension is large to move
  for (size_t i = 0; i < factories.size(); ++i) {
    if (!factories[i]) {
      res.Errors.push_back(base::Errorf("extension factory %d is nil", i));
      continue;
    }
    auto made = factories[i]();
    if (!made) {
      res.Errors.push_back(base::Errorf("extension factory %d: %w", i, made.error()));
      logs::WithContext(ctx)
          ->WithFields({"factory_index", int64_t(i)})
          ->WithError(made.error())
          ->Error("extension factory failed");
      continue;
    }
    for (auto& e : *made) {
      if (!e.Build) fixPromptText(e);
      collected.push_back(std::move(e));
    }
  }

  auto resolved = em::Resolve(ctx, std::move(collected), state, identifier, params);
  base::Error stopped = resolved.Err;
  if (!stopped) stopped = mergeContextContributions(resolved.Extensions, res);
  if (stopped) {
    keepWhatTheBuiltHold(resolved.Extensions, manager, res);
    res.Errors.push_back(stopped);
    return stopped;
  }

  std::vector<em::ToolFactory> pendingTools;
  for (const auto& e : resolved.Extensions) {
    if (e.Sandbox) res.Sandbox = e.Sandbox;
    if (e.Session) res.Session = e.Session;
    for (const auto& [name, svc] : e.Services) {
      auto it = res.Services.find(name);
      if (it != res.Services.end() && (isExclusive(it->second) || isExclusive(svc))) {
        res.Errors.push_back(
            base::Errorf("duplicate exclusive service %q: configure a single instance", name));
      }
      res.Services[name] = svc;
    }
    pendingTools.insert(pendingTools.end(), e.ToolFactories.begin(), e.ToolFactories.end());
    if (e.Model.ChatModel) {
      res.Model = e.Model;
    } else if (e.Model.Params) {
      // Parameters without a model: a contribution that refers to no chat model.
      logs::WithContext(ctx)
          ->WithFields({"extension", e.Name})
          ->Error("extension model contains nil chat model");
    }
    if (e.ContextPolicy) {
      if (++res.ContextPolicyCount == 1) {
        res.ContextPolicy = e.ContextPolicy;
      } else {
        res.Errors.push_back(base::Errorf("multiple context policies"));
      }
    }
    if (e.CompactionConfig) res.CompactionConfig = e.CompactionConfig;
    for (const auto& contribute : e.PromptContributors) {
      if (contribute) appendPrompt(res.SystemPrompt, contribute());
    }
    for (const auto& h : e.Handlers) manager.Add(h);
  }

  if (res.Errors.empty()) {
    if (auto* setter = res.Sandbox ? res.Sandbox->SkillEnvironment() : nullptr) {
      if (res.Services.contains(SkillPackRuntimeService)) {
        auto runtime = em::Lookup(res.Services, SkillPackRuntimeKey);
        if (!runtime) {
          res.Errors.push_back(base::Errorf("skill environment: invalid skillpack runtime"));
          return {};
        }
        if (auto err = setter->SetSkillEnv((*runtime)->EnvironmentValues())) {
          res.Errors.push_back(base::Errorf("install skill environment: %w", err));
          return {};
        }
      }
    }
  }

  const em::AgentContext agent{.Sandbox = res.Sandbox, .Session = res.Session, .Services = res.Services};
  for (const auto& make : pendingTools) {
    if (make) res.Tools.push_back(make(agent));
  }
  return {};
}

}  // namespace adk::extagent
