#include "base/fmt.h"
#include "quillo/core/sessions/account_registry.h"

namespace quillo::core::sessions {

std::pair<base::Time, bool> Session::RunState() const {
  std::lock_guard g(*Mu);
  return {UpdatedAt, RunInProgress};
}

void Session::SetTitle(const std::string& title) {
  std::lock_guard g(*Mu);
  Title = title;
}

std::string Session::CurrentTitle() const {
  std::lock_guard g(*Mu);
  return Title;
}

base::Result<std::shared_ptr<Session>> RuntimeSessionRegistry::BindRuntimeSession(
    const store::Session& stored, const BindRequest& req) {
  if (stored.ID.empty()) return std::unexpected(base::Errorf("%w: %s", ErrSessionNotFound, req.SessionID));
  if (auto existing = Get(stored.ID)) {
    auto& s = **existing;
    std::lock_guard g(*s.Mu);
    if (s.WorkspaceDir.empty()) s.WorkspaceDir = req.WorkspaceDir;
    if (!req.TraceID.empty()) s.TraceID = req.TraceID;
    return *existing;
  }
  auto s = std::make_shared<Session>();
  s->SessionID = stored.ID;
  s->Agent = req.Agent.empty() ? "quilloperch" : req.Agent;
  s->ClientType = req.ClientType.empty() ? "local_tui" : req.ClientType;
  s->Language = req.Language.empty() ? "zh" : req.Language;
  s->SessionType = !req.SessionType.empty() ? req.SessionType
                   : !stored.Type.empty()   ? stored.Type
                                            : "tandem_client";
  s->Title = stored.Title;
  s->WorkspaceDir = req.WorkspaceDir;
  s->TraceID = req.TraceID;
  s->CreatedAt = base::FromUnixMilli(stored.CreatedAt);
  s->UpdatedAt = base::FromUnixMilli(stored.UpdatedAt);
  return Register(std::move(s));
}

}  // namespace quillo::core::sessions
