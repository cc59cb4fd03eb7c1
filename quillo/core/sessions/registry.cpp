#include "quillo/core/sessions/registry.h"

#include "quillo/core/sessions/builtin_skills.h"

#include <algorithm>
#include <filesystem>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/telemetry/recorder.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::sessions {

// One error value with the store, so that callers recognise either through wrapping.
const base::Error& ErrSessionNotFound = store::ErrSessionNotFound;
const base::Error ErrSessionIDGeneration = base::New("session ID generation failed");
const base::Error ErrNoPersistenceCursor =
    base::New("session persistence requires a registry-attached cursor");
const base::Error ErrConversationStoreUnavailable = base::New("conversation store is unavailable");

namespace {

// legacySessionIDGenerator takes the session ids of an id generator; it never fails.
class legacySessionIDGenerator final : public idgen::SessionIDGenerator {
 public:
  explicit legacySessionIDGenerator(std::shared_ptr<idgen::IDGenerator> gen) : gen_(std::move(gen)) {}
  base::Result<std::string> NewSessionID() override { return gen_->NewSessionID(); }

 private:
  std::shared_ptr<idgen::IDGenerator> gen_;
};

base::Time registryNow() { return base::RealClock().Now(); }

// cloneConnectorInfos keeps the connectors offered to runs: an id and a name, of type "official"
// or "custom"; an empty kind is derived from the auth type.
std::vector<ConnectorInfo> cloneConnectorInfos(const std::vector<ConnectorInfo>& in) {
  std::vector<ConnectorInfo> out;
  for (const auto& c : in) {
    if (c.ID.empty() || c.Name.empty() || (c.Type != "official" && c.Type != "custom")) continue;
    ConnectorInfo copy = c;
    if (copy.Kind.empty()) {
      const std::string_view auth = base::TrimSpace(c.AuthType);
      if (auth == "cli" || auth == "cli_skill") {
        copy.Kind = "cli_skill";
      } else if (auth == "local") {
        copy.Kind = "local";
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// The helpers below run under the session's lock.
void refreshSessionConnectors(Session& s, const SessionStartRequest& req) {
  if (req.Env) s.Connectors = cloneConnectorInfos(req.Env->Connectors);
}

void applyDefaults(Session& s) {
  if (s.Agent.empty()) s.Agent = DefaultAgent;
  if (s.ClientType.empty()) s.ClientType = DefaultClientType;
  if (s.Language.empty()) s.Language = DefaultLanguage;
  if (s.SessionType.empty()) s.SessionType = DefaultRuntimeSessionType;
}

}  // namespace


// The default generator's session ids are its UUIDv7 ones; taking that generator alone spares the
// machine-number lookup of its snowflake half, which session ids never use.
RuntimeSessionRegistry::RuntimeSessionRegistry()
    : idGen_(std::make_shared<legacySessionIDGenerator>(std::make_shared<idgen::UUIDV7Generator>())),
      telemetry_(std::make_shared<telemetry::NoopRecorder>()) {}

std::shared_ptr<RuntimeSessionRegistry> NewRuntimeSessionRegistry() {
  return std::make_shared<RuntimeSessionRegistry>();
}

void RuntimeSessionRegistry::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder) {
  if (!recorder) recorder = std::make_shared<telemetry::NoopRecorder>();
  std::unique_lock g(mu_);
  telemetry_ = std::move(recorder);
}

base::Error RuntimeSessionRegistry::SetSessionIDGenerator(
    std::shared_ptr<idgen::SessionIDGenerator> generator) {
  if (!generator) return base::New("session ID generator must not be nil");
  std::unique_lock g(mu_);
  idGen_ = std::move(generator);
  return {};
}

void RuntimeSessionRegistry::SetIDGenerator(std::shared_ptr<idgen::IDGenerator> gen) {
  if (!gen) return;
  (void)SetSessionIDGenerator(std::make_shared<legacySessionIDGenerator>(std::move(gen)));  // never null
}

void RuntimeSessionRegistry::recordSession(std::string_view event, std::string_view reason, const Session* s,
                                           std::string_view closeReason) {
  std::shared_ptr<telemetry::Recorder> rec;
  {
    std::shared_lock g(mu_);
    rec = telemetry_;
  }
  rec->AddCounter(MetricRuntimeSessionsTotal, 1, {std::string(event), std::string(reason)});
  if (s && !closeReason.empty()) {
    base::Time created;
    {
      std::shared_lock g(s->mu);
      created = base::FromUnixMilli(s->CreatedAt);
    }
    const double seconds = std::chrono::duration<double>(registryNow() - created).count();
    rec->ObserveHistogram(MetricRuntimeSessionLifetimeSeconds, seconds, {std::string(closeReason)});
  }
}

base::Result<std::shared_ptr<sessionPersistenceCursor>> RuntimeSessionRegistry::persistenceCursor(
    const std::string& sessionID) {
  if (sessionID.empty()) return std::unexpected(ErrNoPersistenceCursor);
  std::lock_guard g(persistMu_);
  auto& c = persistCursors_[sessionID];
  if (!c) c = std::make_shared<sessionPersistenceCursor>();
  return c;
}

base::Result<std::string_view> RuntimeSessionRegistry::attachPersistence(Session& s) {
  if (s.SessionID.empty()) return std::unexpected(ErrNoPersistenceCursor);
  std::shared_ptr<sessionPersistenceCursor> c;
  std::string_view key;
  {
    std::lock_guard g(persistMu_);
    auto it = persistCursors_.try_emplace(s.SessionID).first;
    if (!it->second) it->second = std::make_shared<sessionPersistenceCursor>();
    c = it->second;
    key = it->first;
  }
  std::unique_lock g(s.mu);
  s.persistence = std::move(c);
  return key;
}

base::Result<std::shared_ptr<Session>> RuntimeSessionRegistry::Create(const SessionStartRequest& req) {
  const std::string builtinSkills = resolveSessionBuiltinSkillsDir(req.BuiltinSkillsDir);
  std::shared_ptr<Session> s;
  {
    std::unique_lock g(mu_);
    if (!req.SessionID.empty()) {
      if (auto it = sessions_.find(req.SessionID); it != sessions_.end()) {
        auto& existing = *it->second;
        std::unique_lock sg(existing.mu);
        refreshSessionConnectors(existing, req);
        existing.pythonUserID = req.UserID;
        existing.pythonCCRegion = req.CCRegion;
        if (!req.TraceID.empty()) existing.traceID = req.TraceID;
        return it->second;
      }
    }
    std::string id = req.SessionID;
    if (id.empty()) {
      if (!idGen_) {
        auto def = idgen::DefaultSessionIDGenerator();
        if (!def) return std::unexpected(base::Errorf("%w: %w", ErrSessionIDGeneration, def.error()));
        idGen_ = *def;
      }
      auto minted = idGen_->NewSessionID();
      if (!minted) return std::unexpected(base::Errorf("%w: %w", ErrSessionIDGeneration, minted.error()));
      if (minted->empty())
        return std::unexpected(base::Errorf("%w: generator returned an empty ID", ErrSessionIDGeneration));
      id = std::move(*minted);
    }
    s = std::make_shared<Session>();
    s->SessionID = id;
    s->Title = req.Title.empty() ? std::string(DefaultRuntimeSessionTitle) : req.Title;
    s->Agent = req.Agent;
    s->ClientType = req.ClientType;
    s->Language = req.Language;
    s->SessionType = req.SessionType;
    s->ProjectID = req.ProjectID;
    s->WorkspaceDir = req.WorkspaceDir;
    s->TargetSkillsDir = req.TargetSkillsDir;
    s->UserSkillsDir = req.UserSkillsDir;
    s->OfficialSkillsDir = req.OfficialSkillsDir;
    s->BuiltinSkillsDir = builtinSkills;
    refreshSessionConnectors(*s, req);
    s->ActiveAt = registryNow();
    s->CreatedAt = base::UnixMilli(s->ActiveAt);
    if (isIMSessionType(req.SessionType)) s->desktopWorkspaceDir = req.WorkspaceDir;
    s->pythonUserID = req.UserID;
    s->pythonCCRegion = req.CCRegion;
    s->traceID = req.TraceID;
    applyDefaults(*s);
    auto key = attachPersistence(*s);
    if (!key) return std::unexpected(key.error());
    sessions_.insert_or_assign(*key, s);
  }
  recordSession("create", "requested", nullptr, "");
  return s;
}

namespace {

// applySessionRuntimePaths overwrites the paths the request gives; the session's lock is held.
void applySessionRuntimePaths(Session& s, const SessionStartRequest& req, std::string& desktopWorkspace,
                              std::string& traceID) {
  if (!req.TargetSkillsDir.empty()) s.TargetSkillsDir = req.TargetSkillsDir;
  if (!req.WorkspaceDir.empty()) {
    s.WorkspaceDir = req.WorkspaceDir;
    if (isIMSessionType(s.SessionType)) desktopWorkspace = req.WorkspaceDir;
  }
  if (!req.UserSkillsDir.empty()) s.UserSkillsDir = req.UserSkillsDir;
  if (!req.OfficialSkillsDir.empty()) s.OfficialSkillsDir = req.OfficialSkillsDir;
  if (!req.BuiltinSkillsDir.empty()) s.BuiltinSkillsDir = req.BuiltinSkillsDir;
  if (!req.TraceID.empty()) traceID = req.TraceID;
  refreshSessionConnectors(s, req);
}

}  // namespace

base::Result<std::shared_ptr<Session>> RuntimeSessionRegistry::BindRuntimeSession(
    const store::Session* stored, const SessionStartRequest& req) {
  if (!stored || stored->ID.empty())
    return std::unexpected(base::Errorf("%w: %s", ErrSessionNotFound, req.SessionID));
  const std::string builtinSkills = resolveSessionBuiltinSkillsDir(req.BuiltinSkillsDir);
  SessionStartRequest withBuiltin = req;
  withBuiltin.BuiltinSkillsDir = builtinSkills;

  auto refresh = [&](Session& s) {
    std::unique_lock g(s.mu);
    // An IM session first bound without desktop paths takes those of the first request that
    // brings some.
    if (isIMSessionType(s.SessionType) && s.desktopWorkspaceDir.empty() && s.WorkspaceDir.empty() &&
        s.TargetSkillsDir.empty() && s.UserSkillsDir.empty() && s.OfficialSkillsDir.empty() &&
        (!req.WorkspaceDir.empty() || !req.TargetSkillsDir.empty() || !req.UserSkillsDir.empty() ||
         !req.OfficialSkillsDir.empty())) {
      applySessionRuntimePaths(s, withBuiltin, s.desktopWorkspaceDir, s.traceID);
    }
    if (s.BuiltinSkillsDir.empty()) s.BuiltinSkillsDir = builtinSkills;
    refreshSessionConnectors(s, req);
    s.pythonUserID = req.UserID;
    s.pythonCCRegion = req.CCRegion;
    if (!req.TraceID.empty()) s.traceID = req.TraceID;
  };

  {
    std::shared_lock g(mu_);
    if (auto it = sessions_.find(stored->ID); it != sessions_.end()) {
      auto s = it->second;
      g.unlock();
      refresh(*s);
      return s;
    }
  }

  auto s = std::make_shared<Session>();
  static_cast<store::Session&>(*s) = *stored;
  s->Membership.clear();  // the runtime's membership is the one a run's preparation sets
  s->ActiveAt = base::FromUnixMilli(stored->UpdatedAt);
  s->Agent = req.Agent;
  s->ClientType = req.ClientType;
  s->Language = req.Language;
  if (isIMSessionType(s->SessionType)) s->desktopWorkspaceDir = req.WorkspaceDir;
  applySessionRuntimePaths(*s, withBuiltin, s->desktopWorkspaceDir, s->traceID);
  s->pythonUserID = req.UserID;
  s->pythonCCRegion = req.CCRegion;
  s->traceID = req.TraceID;
  applyDefaults(*s);

  {
    std::unique_lock g(mu_);
    if (auto it = sessions_.find(stored->ID); it != sessions_.end()) {
      auto existing = it->second;
      g.unlock();
      refresh(*existing);
      return existing;
    }
    auto key = attachPersistence(*s);
    if (!key) return std::unexpected(key.error());
    sessions_.insert_or_assign(*key, s);
  }
  recordSession("restore", "requested", nullptr, "");
  return s;
}

base::Result<std::shared_ptr<Session>> RuntimeSessionRegistry::Get(const std::string& sessionID) const {
  std::shared_lock g(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::unexpected(base::Errorf("%w: %s", ErrSessionNotFound, sessionID));
  return it->second;
}

base::Result<std::shared_ptr<Session>> RuntimeSessionRegistry::EnsureRuntimeSession(
    const base::Context& ctx, store::ConversationStore* store, const std::string& sessionID) {
  if (auto s = Get(sessionID)) return s;
  if (!store) return std::unexpected(ErrConversationStoreUnavailable);
  auto stored = store->GetSession(ctx, sessionID);
  if (!stored) return std::unexpected(stored.error());
  SessionStartRequest req;
  req.SessionID = sessionID;
  return BindRuntimeSession(&*stored, req);
}

void RuntimeSessionRegistry::EvictRuntimeSession(const std::string& sessionID) {
  std::shared_ptr<Session> dropped;
  {
    std::unique_lock g(mu_);
    if (auto it = sessions_.find(sessionID); it != sessions_.end()) {
      dropped = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (dropped) {
    std::unique_lock g(dropped->mu);
    dropped->pythonUserID.clear();
    dropped->pythonCCRegion.clear();
  }
  recordSession("evict", "requested", dropped.get(), dropped ? "evict" : "");
}

void RuntimeSessionRegistry::Clear() {
  // The sessions alone, without their keys: those go with the cursors.
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::unique_lock g(mu_);
    dropped.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) dropped.push_back(std::move(s));
    sessions_.clear();
    // Under the registry lock still: no session is registered under a key that goes here.
    std::lock_guard pg(persistMu_);
    persistCursors_.clear();
  }
  for (auto& s : dropped) {
    std::unique_lock g(s->mu);
    s->pythonUserID.clear();
    s->pythonCCRegion.clear();
  }
  for (auto& s : dropped) recordSession("shutdown", "shutdown", s.get(), "shutdown");
}

std::vector<std::shared_ptr<Session>> RuntimeSessionRegistry::List(int limit, int offset) const {
  std::vector<std::pair<base::Time, std::shared_ptr<Session>>> all;
  {
    std::shared_lock g(mu_);
    all.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) all.emplace_back(base::Time{}, s);
  }
  for (auto& [t, s] : all) t = s->RunState().first;
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::shared_ptr<Session>> out;
  if (offset < 0) offset = 0;
  if (static_cast<size_t>(offset) >= all.size()) return out;
  size_t n = all.size() - static_cast<size_t>(offset);
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(all[static_cast<size_t>(offset) + i].second);
  return out;
}

size_t RuntimeSessionRegistry::Len() const {
  std::shared_lock g(mu_);
  return sessions_.size();
}

void RuntimeSessionRegistry::SetTitle(const std::string& sessionID, const std::string& title) {
  auto s = Get(sessionID);
  if (!s) return;
  std::unique_lock g((*s)->mu);
  (*s)->Title = title;
}

base::Error RuntimeSessionRegistry::ApplyRunConfig(const std::string& sessionID, SessionRunConfig cfg) {
  auto normalized = normalizeSessionRunConfig(std::move(cfg));
  if (!normalized) return normalized.error();
  auto s = Get(sessionID);
  if (!s) return base::Errorf("%w: %s", ErrSessionNotFound, sessionID);
  std::unique_lock g((*s)->mu);
  (*s)->RunConfig = std::move(*normalized);
  if (!(*s)->RunConfig.WorkSpaceDir.empty()) (*s)->WorkspaceDir = (*s)->RunConfig.WorkSpaceDir;
  return {};
}

}  // namespace quillo::core::sessions
