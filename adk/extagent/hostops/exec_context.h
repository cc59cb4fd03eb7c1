// The host's file and code operations as the tools see them: the small interfaces that routines of
// this package take, and the execution-context adapter that serves the host operations by family
// (family.h; each family's operations and records in its own header) and hands out the host's
// runtime services (adk/runtime/desktop).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/records.h"
#include "adk/extagent/common/sandbox_state.h"
#include "adk/extagent/hostops/family.h"
#include "adk/runtime/desktop/host.h"
#include "adk/runtime/desktop/operation.h"
#include "adk/sandbox/exec/skill_records.h"
#include "adk/sandbox/shell/bash_result.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace adk::extagent::common {

// ---- wiki pages, project insights and the parent id: stores a host offers

using runtime::desktop::CachedPageSearch;
using runtime::desktop::CachedPageSearcher;
using runtime::desktop::ErrProjectInsightNotFound;
using runtime::desktop::ErrWikiFrontMatterInvalid;
using runtime::desktop::ErrWikiPageConflict;
using runtime::desktop::ErrWikiPageNotFound;
using runtime::desktop::ErrWikiPatchAmbiguous;
using runtime::desktop::ErrWikiPatchNotFound;
using runtime::desktop::PageContent;
using runtime::desktop::PageListing;
using runtime::desktop::PageMeta;
using runtime::desktop::ProjectInsight;
using runtime::desktop::ProjectInsightStore;
using runtime::desktop::WikiPageStore;

// ParentIDProvider names the agent-UI component new components of the run are attached under.
class ParentIDProvider {
 public:
  virtual ~ParentIDProvider() = default;
  virtual std::string GetParentID() = 0;
};

// SandboxStatusProvider tells whether the host's command sandbox is usable; the question ends
// with ctx.
class SandboxStatusProvider {
 public:
  virtual ~SandboxStatusProvider() = default;
  virtual bool SandboxStatus(const base::Context& ctx) = 0;
  // SandboxStatusReport is the state behind that answer; a host that knows no more is confined
  // when its sandbox is usable and runs commands directly when it is not.
  virtual SandboxReport SandboxStatusReport(const base::Context& ctx) {
    return {.State = SandboxStatus(ctx) ? SandboxState::Confined : SandboxState::Disabled, .Reason = {}};
  }
};

// ---- the execution-context adapter: what tools hold

// The host's runtime services, declared once with the host's interfaces.
using runtime::desktop::ContextManager;
using runtime::desktop::HostModelConfig;
using runtime::desktop::HostUser;
using runtime::desktop::URLContent;
using runtime::desktop::URLContents;
using runtime::desktop::URLFetcher;
using runtime::desktop::URLFetcherWithBrief;

// LocalExecutionContextManager is what a host must be to be wrapped: it creates operations and
// hands out its wiki pages and the parent id; it must also offer a ContextManager, whose
// capabilities record names the rest the host offers (project insights, whether its command
// sandbox is usable, template assets, ...).
class LocalExecutionContextManager : public OperationHost {
 public:
  // The host's in-process executor of each family (family.h), or null: then the
  // family's operations go through NewOperation.
  virtual FileExecutor* Files() { return nullptr; }
  virtual ShellExecutor* Shell() { return nullptr; }
  virtual PythonCodeExecutor* Python() { return nullptr; }
  virtual ClientRequestExecutor* ClientRequests() { return nullptr; }
  virtual ConnectorExecutor* Connectors() { return nullptr; }
  virtual SkillsExecutor* Skills() { return nullptr; }
  // The host's context manager (the wrapper refuses a host without one); null when it offers none.
  virtual ContextManager* ContextManagerOf() { return nullptr; }
  // The host's wiki page store and the source of its parent ids: the same on every call, and as
  // long-lived as the host.
  virtual WikiPageStore& Wiki() = 0;
  virtual ParentIDProvider& Parent() = 0;
};

// ExecutionContextManager is every side effect and host service a tool reaches: the host's context
// manager, wiki pages and parent ids as they are, and what it serves over the host itself (the
// operations by family, the sandbox's state, PipInstall).
class ExecutionContextManager {
 public:
  virtual ~ExecutionContextManager() = default;
  // Manager is the host's context manager: the session, the host's services and its
  // capabilities record.
  virtual ContextManager& Manager() = 0;
  // Wiki is the host's wiki page store; Parent names the agent-UI component new components of
  // the run are attached under.
  virtual WikiPageStore& Wiki() = 0;
  virtual ParentIDProvider& Parent() = 0;
  // Sandbox tells whether the host's command sandbox is usable, and its state: the host's
  // capabilities record's Sandbox, or "not usable" when the record names none.
  virtual SandboxStatusProvider& Sandbox() = 0;
  // PipInstall asks the host to install Python packages (its generic operation "pip_install").
  virtual base::Result<PipInstallResult> PipInstall(const base::Context& ctx,
                                                    const std::vector<std::string>& packages, bool upgrade,
                                                    const std::string& indexURL) = 0;

  // Families are its operations by family (family.h): each on the host's own executor of
  // the family when it has one, else through the host's generic operations. A tool holds the
  // family it runs (FamilyOf) and runs an operation on it: Run<BashExecOp>(*shell, ctx, params).
  // Where the host's generic operations relay an answer (the timed prompts, the connector list,
  // the connectors, the skills), a failure is an OperationStepError.
  virtual const HostFamilies& Families() = 0;
};

// ManagerOf and WikiOf are the manager's context manager and wiki page store, sharing the
// manager's ownership as FamilyOf does (null for a null manager).
inline std::shared_ptr<ContextManager> ManagerOf(const std::shared_ptr<ExecutionContextManager>& m) {
  if (!m) return nullptr;
  return std::shared_ptr<ContextManager>(m, &m->Manager());
}
inline std::shared_ptr<WikiPageStore> WikiOf(const std::shared_ptr<ExecutionContextManager>& m) {
  if (!m) return nullptr;
  return std::shared_ptr<WikiPageStore>(m, &m->Wiki());
}

// ExecutionContextManagerWrapper makes the adapter over a host; it fails with "harness: host must
// provide runtime.ContextManager" when the host is absent or no ContextManager.
base::Result<std::shared_ptr<ExecutionContextManager>> ExecutionContextManagerWrapper(
    const base::Context& ctx, std::shared_ptr<LocalExecutionContextManager> host);

}  // namespace adk::extagent::common
