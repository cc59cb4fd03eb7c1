#include "quillo/core/sessions/session.h"

#include "base/kept_heap.h"
#include "base/strings.h"

namespace quillo::core::sessions {

namespace {
base::Time sessionNow() { return base::RealClock().Now(); }
}  // namespace

bool isIMSessionType(std::string_view kind) {
  return kind == SessionTypeIMClient || kind == SessionTypeGroupChat;
}

void Session::SetRunInProgress(bool running) {
  std::unique_lock g(mu);
  RunInProgress = running;
  ActiveAt = sessionNow();
}

void Session::SetCancelFunc(std::function<void()> cancel) {
  std::unique_lock g(mu);
  CancelFunc = std::move(cancel);
}

bool Session::HasCancelFunc() const {
  std::shared_lock g(mu);
  return static_cast<bool>(CancelFunc);
}

void Session::SetLocalTerminalRun(std::optional<Run> run) {
  // Kept until the session's next run: copied into the kept heap, apart from the blocks of the run
  // that made it.
  std::optional<Run> kept;
  if (run) {
    base::KeptScope scope;
    kept.emplace(*run);
  }
  std::unique_lock g(mu);
  localTerminalRun = std::move(kept);
}

std::optional<Run> Session::GetLocalTerminalRun() const {
  std::shared_lock g(mu);
  return localTerminalRun;
}

void Session::SetCurrentGroupID(std::string id) {
  std::unique_lock g(mu);
  currentGroupID = std::move(id);
}

std::string Session::CurrentGroupID() const {
  std::shared_lock g(mu);
  return currentGroupID;
}

std::pair<base::Time, bool> Session::RunState() const {
  std::shared_lock g(mu);
  return {ActiveAt, RunInProgress};
}

bool Session::IsRunInProgress() const { return RunState().second; }

std::pair<base::Time, bool> Session::RuntimeState() const {
  std::shared_lock g(mu);
  return {ActiveAt, RunInProgress || runtimeUses > 0};
}

void Session::SetTraceID(std::string id) {
  std::unique_lock g(mu);
  traceID = std::move(id);
}

std::string Session::TraceID() const {
  std::shared_lock g(mu);
  return traceID;
}

void Session::SetMembership(std::string_view m) {
  std::unique_lock g(mu);
  Membership = std::string(base::TrimSpace(m));
}

std::string Session::CurrentMembership() const {
  std::shared_lock g(mu);
  return Membership;
}

void Session::SetPersistedUpdatedAt(base::Time t) {
  if (t == base::Time{}) return;
  std::unique_lock g(mu);
  UpdatedAt = base::UnixMilli(t);
}

base::Time Session::CacheExpireLastUpdate() const {
  std::shared_lock g(mu);
  return UpdatedAt != 0 ? base::FromUnixMilli(UpdatedAt) : ActiveAt;
}

void Session::retainRuntime() {
  std::unique_lock g(mu);
  ++runtimeUses;
  ActiveAt = sessionNow();
}

void Session::touchRuntime() {
  std::unique_lock g(mu);
  ActiveAt = sessionNow();
}

void Session::releaseRuntime() {
  std::unique_lock g(mu);
  if (runtimeUses > 0) --runtimeUses;
  ActiveAt = sessionNow();
}

std::pair<std::string, std::string> Session::pythonRuntimeContext() const {
  std::shared_lock g(mu);
  return {pythonUserID, pythonCCRegion};
}

SessionRunConfig Session::CurrentRunConfig() const {
  std::shared_lock g(mu);
  return RunConfig;
}

std::string Session::CurrentTitle() const {
  std::shared_lock g(mu);
  return Title;
}

std::string Session::CurrentWorkspaceDir() const {
  std::shared_lock g(mu);
  return WorkspaceDir;
}

std::string Session::DesktopWorkspaceDir() const {
  std::shared_lock g(mu);
  return desktopWorkspaceDir;
}

std::vector<ConnectorInfo> Session::CurrentConnectors() const {
  std::shared_lock g(mu);
  return Connectors;
}

}  // namespace quillo::core::sessions
