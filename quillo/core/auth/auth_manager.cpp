#include "quillo/core/auth/auth_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::auth {

namespace {

std::string envSid() {
  const char* v = std::getenv(std::string(EnvVeloSid).c_str());
  return v ? std::string(v) : std::string();
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<AuthManager> AuthManager::New(std::string filePath, std::string storage) {
  return std::shared_ptr<AuthManager>(new AuthManager(std::move(filePath), std::move(storage)));
}

AuthManager::AuthManager(std::string filePath, std::string storage)
    : filePath_(std::move(filePath)),
      storage_(storage == StorageRuntime ? std::string(StorageRuntime) : std::string(StorageFile)) {}

std::optional<Credential> AuthManager::readFileLocked() const {
  if (filePath_.empty()) return std::nullopt;
  // An unusable credential file counts as no credential; why is said once (a reason, never the
  // file's content: the parser's texts quote it), until the file reads again or fails otherwise.
  std::string problem;
  auto noted = [&](std::optional<Credential> c) {
    if (problem != fileProblem_) {
      fileProblem_ = problem;
      if (!problem.empty()) {
        rer_over::pkg::logs::WithFields({"path", filePath_, "reason", problem})
            ->Warn("auth file unusable; reading as logged out");
      }
    }
    return c;
  };
  auto data = base::fs::ReadFile(filePath_);
  if (!data) {
    if (!base::Is(data.error(), base::ErrNotExist)) problem = data.error().Text();
    return noted(std::nullopt);
  }
  if (data->empty()) {
    problem = "empty file";
    return noted(std::nullopt);
  }
  auto parsed = base::json::Parse(*data);
  if (!parsed) {
    const auto* syntax = base::As<base::json::SyntaxError>(parsed.error());
    problem = base::Sprintf("not valid JSON (at byte %d of %d)", syntax ? syntax->Offset() : 0,
                            static_cast<int64_t>(data->size()));
    return noted(std::nullopt);
  }
  if (!parsed->is_object()) {
    problem = "not a JSON object";
    return noted(std::nullopt);
  }
  const nlohmann::json& j = *parsed;
  Credential c;
  if (auto it = j.find("auth_mode"); it != j.end() && it->is_string()) c.AuthMode = it->get<std::string>();
  if (auto it = j.find("velo_sid"); it != j.end() && it->is_string()) c.VeloSid = it->get<std::string>();
  if (auto it = j.find("updated_at"); it != j.end() && it->is_number_integer())
    c.UpdatedAt = it->get<int64_t>();
  if (c.VeloSid.empty()) problem = "no session id";
  return noted(std::move(c));
}

AuthManager::Resolved AuthManager::resolveLocked() const {
  Resolved r;
  if (storage_ == StorageRuntime && runtime_ && !runtime_->VeloSid.empty()) {
    r.Cred = *runtime_;
    r.Source = "runtime";
  } else if (auto sid = envSid(); !sid.empty()) {
    r.Cred = Credential{std::string(ModeVeloSid), sid, 0};
    r.Source = "env";
  } else if (storage_ == StorageFile) {
    if (auto c = readFileLocked(); c && !c->VeloSid.empty()) {
      r.Cred = std::move(c);
      r.Source = "file";
    }
  }
  if (r.Cred && r.Cred->AuthMode.empty()) r.Cred->AuthMode = std::string(ModeVeloSid);
  return r;
}

bool AuthManager::observeLocked(const Resolved& r) {
  std::string sid = r.Cred ? r.Cred->VeloSid : std::string();
  if (observedSource_ == r.Source && observedSid_ == sid) return false;
  observedSource_ = r.Source;
  observedSid_ = std::move(sid);
  return true;
}

void AuthManager::notifyLocked() {
  for (auto& ch : subscribers_) ch.TrySend(std::monostate{});
}

std::pair<std::string, std::string> AuthManager::LoadPriority() {
  std::lock_guard g(mu_);
  auto r = resolveLocked();
  if (!r.Cred) return {"", "none"};
  return {r.Cred->VeloSid, r.Source};
}

std::optional<std::string> AuthManager::Token() {
  std::lock_guard g(mu_);
  auto r = resolveLocked();
  if (!r.Cred) return std::nullopt;
  return r.Cred->VeloSid;
}

std::optional<Credential> AuthManager::Current() {
  std::lock_guard g(mu_);
  return resolveLocked().Cred;
}

AuthSnapshot AuthManager::Snapshot() {
  std::lock_guard g(mu_);
  auto r = resolveLocked();
  if (observeLocked(r)) ++generation_;
  AuthSnapshot s;
  s.LoggedIn = r.Cred.has_value();
  s.Source = r.Source;
  if (r.Cred) s.Mode = r.Cred->AuthMode;
  return s;
}

uint64_t AuthManager::Generation() {
  std::lock_guard g(mu_);
  return generation_;
}

std::string_view RefreshOutcomeName(RefreshOutcome o) {
  switch (o) {
    case RefreshOutcome::Ineligible:
      return "ineligible";
    case RefreshOutcome::Unchanged:
      return "unchanged";
    case RefreshOutcome::Replaced:
      return "replaced";
    case RefreshOutcome::Superseded:
      return "superseded";
  }
  return "unknown";
}

void AuthManager::noteLocked() {
  if (observeLocked(resolveLocked())) ++generation_;
}

EffectiveAuthSnapshot AuthManager::EffectiveSnapshot() {
  std::lock_guard g(mu_);
  auto r = resolveLocked();
  if (observeLocked(r)) ++generation_;
  EffectiveAuthSnapshot s;
  s.Generation = generation_;
  s.Source = r.Source;
  s.LoggedIn = r.Cred.has_value();
  if (r.Cred) s.AuthMode = r.Cred->AuthMode;
  return s;
}

// refreshFlight is one refresh of one generation; joiners wait for done to close.
struct AuthManager::refreshFlight {
  base::Chan<std::monostate> done{1};
  base::Result<RefreshOutcome> result = RefreshOutcome::Unchanged;
};

base::Result<RefreshOutcome> AuthManager::RefreshRuntime(const base::Context& ctx, uint64_t generation,
                                                         const RuntimeFetchFunc& fetch) {
  if (!fetch) return std::unexpected(base::New("runtime refresh callback is required"));
  std::shared_ptr<refreshFlight> flight;
  bool leader = false;
  {
    std::lock_guard g(mu_);
    noteLocked();
    if (storage_ != StorageRuntime || resolveLocked().Source != "runtime" || generation != generation_)
      return RefreshOutcome::Ineligible;
    auto& slot = flights_[generation];
    if (!slot) {
      slot = std::make_shared<refreshFlight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    auto got = flight->done.Recv(ctx);
    if (!got && !base::Is(got.error(), base::ErrChanClosed)) return std::unexpected(got.error());
    return flight->result;
  }
  base::Result<RefreshOutcome> out = [&]() -> base::Result<RefreshOutcome> {
    auto sid = fetch(ctx);
    if (!sid) return std::unexpected(sid.error());
    std::lock_guard g(mu_);
    if (sid->empty() || (runtime_ && runtime_->VeloSid == *sid)) return RefreshOutcome::Unchanged;
    noteLocked();
    // A logout, login or other change during the fetch wins: the fetched id belongs to the
    // credential that was in force when it began, and storing it would undo that change.
    if (generation != generation_ || resolveLocked().Source != "runtime") return RefreshOutcome::Superseded;
    runtime_ = Credential{std::string(ModeVeloSid), *sid, nowUnix()};
    noteLocked();
    notifyLocked();
    return RefreshOutcome::Replaced;
  }();
  {
    std::lock_guard g(mu_);
    flight->result = out;
    flights_.erase(generation);
  }
  flight->done.Close();
  return out;
}

base::Error AuthManager::SetVeloSid(const std::string& sid) {
  if (sid.empty()) return base::New("SetVeloSid: empty sid");
  Credential c{std::string(ModeVeloSid), sid, nowUnix()};
  std::lock_guard g(mu_);
  auto before = resolveLocked();
  if (storage_ == StorageRuntime) {
    runtime_ = c;
  } else {
    nlohmann::ordered_json j;
    j["auth_mode"] = c.AuthMode;
    j["velo_sid"] = c.VeloSid;
    j["updated_at"] = c.UpdatedAt;
    const std::string data = base::json::Marshal(j);
    if (auto err = base::fs::MkdirAll(base::fs::Dir(filePath_), 0755))
      return base::Errorf("mkdir for auth file: %w", err);
    if (auto err = base::fs::WriteFileAtomic(filePath_, data, 0600))
      return base::Errorf("write auth file: %w", err);
    if (::chmod(filePath_.c_str(), 0600) != 0) {
      return base::Errorf("chmod auth file: %w", base::PathErr("chmod", filePath_, errno));
    }
  }
  auto after = resolveLocked();
  if ((before.Cred ? before.Cred->VeloSid : "") != (after.Cred ? after.Cred->VeloSid : "") ||
      before.Source != after.Source) {
    notifyLocked();
  }
  noteLocked();
  return {};
}

base::Error AuthManager::Clear() {
  std::lock_guard g(mu_);
  auto before = resolveLocked();
  if (storage_ == StorageRuntime) {
    runtime_.reset();
  } else if (!filePath_.empty()) {
    if (auto err = base::fs::Remove(filePath_); err && !base::Is(err, base::ErrNotExist)) {
      return base::Errorf("remove auth file: %w", err);
    }
  }
  auto after = resolveLocked();
  if ((before.Cred ? before.Cred->VeloSid : "") != (after.Cred ? after.Cred->VeloSid : "") ||
      before.Source != after.Source) {
    notifyLocked();
  }
  noteLocked();
  return {};
}

base::Chan<std::monostate> AuthManager::Subscribe() {
  base::Chan<std::monostate> ch(1);
  std::lock_guard g(mu_);
  if (closed_) {
    ch.Close();
    return ch;
  }
  subscribers_.push_back(ch);
  return ch;
}

void AuthManager::Close() {
  std::lock_guard g(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& ch : subscribers_) ch.Close();
  subscribers_.clear();
}

}  // namespace quillo::core::auth
