#include "quillo/core/auth/auth_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::auth {

template <class S, class V>
void AuthDotJson::Fields(S& s, V& v) {
  v("auth_mode", s.AuthMode, base::record::OmitEmpty);
  v("velo_sid", s.VeloSid, base::record::OmitEmpty);
  v("updated_at", s.UpdatedAt, base::record::OmitEmpty);
}

namespace {

// veloSidObject is the written form of a session id.
struct veloSidObject {
  std::string Value;
  static constexpr std::string_view kRecordName = "VeloSidCredential";
  static constexpr std::string_view kRecordPackage = "auth";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("value", s.Value);
  }
};

std::string envSid() {
  const char* v = std::getenv(std::string(EnvVeloSid).c_str());
  return v ? std::string(v) : std::string();
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string sidOf(const std::optional<AuthDotJson>& a) { return a && a->VeloSid ? a->VeloSid->Value : ""; }

// sameRecord: equal inferred modes and, for "velo_sid", byte-equal ids; UpdatedAt never counts.
bool sameRecord(const std::optional<AuthDotJson>& a, const std::optional<AuthDotJson>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  const std::string mode = InferMode(*a);
  if (mode != InferMode(*b)) return false;
  return mode != ModeVeloSid || sidOf(a) == sidOf(b);
}

// unusableReason says why the credential file gives no credential, never what it holds (a
// parser's text may quote it).
std::string unusableReason(const base::Error& err, size_t size) {
  if (const auto* syntax = base::As<base::json::SyntaxError>(err)) {
    return base::Sprintf("not valid JSON (at byte %d of %d)", syntax->Offset(), static_cast<int64_t>(size));
  }
  if (const auto* mismatch = base::As<base::record::TypeMismatch>(err)) {
    return mismatch->Path().empty() ? "not a JSON object" : base::Sprintf("%s is not a %s", mismatch->Path(), mismatch->Want());
  }
  return "not a credential record";
}

void warnUnusable(const std::string& path, const std::string& reason) {
  rer_over::pkg::logs::WithFields({"path", path, "reason", reason})->Warn("auth file unusable; reading as logged out");
}

}  // namespace

std::string VeloSidCredential::MarshalJSON() const {
  return base::record::Marshal(veloSidObject{Value}).value_or("null");
}

base::Error VeloSidCredential::UnmarshalJSON(std::string_view raw) {
  raw = base::record::internal::TrimSpace(raw);
  if (raw.starts_with('"')) return base::record::UnmarshalValue(raw, Value);
  veloSidObject o;
  if (auto err = base::record::Unmarshal(raw, o, {.FieldPaths = true})) return err;
  Value = std::move(o.Value);
  return {};
}

std::string InferMode(const AuthDotJson& a) {
  if (!a.AuthMode.empty()) return a.AuthMode;
  if (a.VeloSid && !a.VeloSid->Value.empty()) return std::string(ModeVeloSid);
  return "";
}

bool Usable(const AuthDotJson& a) {
  return InferMode(a) == ModeVeloSid && a.VeloSid && !a.VeloSid->Value.empty();
}

std::string_view RefreshOutcomeName(RefreshOutcome o) {
  switch (o) {
    case RefreshOutcome::None:
      return "";
    case RefreshOutcome::Ineligible:
      return "ineligible";
    case RefreshOutcome::Unchanged:
      return "unchanged";
    case RefreshOutcome::Replaced:
      return "replaced";
    case RefreshOutcome::Superseded:
      return "superseded";
  }
  return "";
}

std::shared_ptr<AuthManager> AuthManager::New(std::string filePath, std::string storage) {
  return std::shared_ptr<AuthManager>(new AuthManager(std::move(filePath), std::move(storage)));
}

AuthManager::AuthManager(std::string filePath, std::string storage)
    : filePath_(std::move(filePath)),
      storage_(storage == StorageRuntime ? std::string(StorageRuntime) : std::string(StorageFile)) {}

AuthManager::effectiveState AuthManager::effectiveStateLocked() const {
  effectiveState st;
  if (storage_ == StorageRuntime && runtime_ && Usable(*runtime_)) {
    st.source = "runtime";
    st.auth = runtime_;
  } else if (std::string env = envSid(); !env.empty()) {
    st.source = "env";
    st.auth = AuthDotJson{.AuthMode = std::string(ModeVeloSid), .VeloSid = VeloSidCredential{env}};
  } else if (storage_ == StorageFile && file_ && Usable(*file_)) {
    st.source = "file";
    st.auth = file_;
  }
  return st;
}

bool AuthManager::sameState(const effectiveState& a, const effectiveState& b) {
  return a.source == b.source && sameRecord(a.auth, b.auth);
}

AuthManager::effectiveState AuthManager::observeLocked() {
  effectiveState st = effectiveStateLocked();
  if (sameState(st, observed_)) return st;
  observed_ = st;
  ++generation_;
  return st;
}

void AuthManager::broadcast() {
  std::lock_guard g(subsMu_);
  for (auto& ch : subs_) ch.TrySend(std::monostate{});
}

base::Result<bool> AuthManager::Reload() {
  if (storage_ == StorageRuntime) return false;
  std::unique_lock g(mu_);
  const effectiveState before = observeLocked();
  std::optional<AuthDotJson> rec;
  auto data = filePath_.empty() ? base::Result<std::string>(std::string()) : base::fs::ReadFile(filePath_);
  if (!data && !base::Is(data.error(), base::ErrNotExist)) {
    g.unlock();
    warnUnusable(filePath_, data.error().Text());
    return std::unexpected(base::Errorf("read auth file: %w", data.error()));
  }
  if (data && !data->empty()) {
    auto parsed = base::record::Decode<AuthDotJson>(*data);
    if (!parsed) {
      g.unlock();
      warnUnusable(filePath_, unusableReason(parsed.error(), data->size()));
      return std::unexpected(base::Errorf("unmarshal auth.json: %w", parsed.error()));
    }
    if (Usable(*parsed)) rec = std::move(*parsed);
  }
  // Said once, at start-up: a file that is there but gives no credential.
  std::string problem;
  if (data && data->empty() && !filePath_.empty()) problem = "empty file";
  if (data && !data->empty() && !rec) problem = "no usable credential";
  file_ = std::move(rec);
  const effectiveState after = observeLocked();
  g.unlock();
  if (!problem.empty()) warnUnusable(filePath_, problem);
  const bool changed = !sameState(before, after);
  if (changed) broadcast();
  return changed;
}

std::pair<std::string, std::string> AuthManager::LoadPriority() {
  if (storage_ == StorageFile) {
    if (!Reload()) return {"", "none"};
  }
  std::shared_lock g(mu_);
  const effectiveState st = effectiveStateLocked();
  const std::string sid = sidOf(st.auth);
  if (sid.empty()) return {"", "none"};
  return {sid, st.source};
}

std::optional<AuthDotJson> AuthManager::Current() const {
  std::shared_lock g(mu_);
  return effectiveStateLocked().auth;
}

std::string AuthManager::Source() const {
  std::shared_lock g(mu_);
  return effectiveStateLocked().source;
}

std::string AuthManager::AuthMode() const {
  std::shared_lock g(mu_);
  auto st = effectiveStateLocked();
  return st.auth ? InferMode(*st.auth) : "";
}

std::optional<std::string> AuthManager::Token() const {
  std::shared_lock g(mu_);
  auto st = effectiveStateLocked();
  if (!st.auth || InferMode(*st.auth) != ModeVeloSid) return std::nullopt;
  std::string sid = sidOf(st.auth);
  if (sid.empty()) return std::nullopt;
  return sid;
}

uint64_t AuthManager::Generation() const {
  std::shared_lock g(mu_);
  return generation_;
}

AuthSnapshot AuthManager::Snapshot() {
  std::unique_lock g(mu_);
  const effectiveState st = observeLocked();
  AuthSnapshot s;
  s.LoggedIn = st.auth && Usable(*st.auth);
  s.Source = s.LoggedIn ? st.source : "none";
  if (s.LoggedIn) s.Mode = InferMode(*st.auth);
  return s;
}

EffectiveAuthSnapshot AuthManager::EffectiveSnapshot() {
  std::unique_lock g(mu_);
  const effectiveState st = observeLocked();
  EffectiveAuthSnapshot s;
  s.Generation = generation_;
  s.LoggedIn = st.auth && Usable(*st.auth);
  s.Source = s.LoggedIn ? st.source : "none";
  if (s.LoggedIn) s.AuthMode = InferMode(*st.auth);
  return s;
}

base::Error AuthManager::writeToDisk(const std::string& data) const {
  // A folder made for the credential is private; one that exists keeps its mode.
  if (auto err = base::fs::MkdirAll(base::fs::Dir(filePath_), 0700))
    return base::Errorf("mkdir for auth file: %w", err);
  // Replaced whole and synced: a crash leaves the old credential or the new one, never half.
  if (auto err = base::fs::WriteFileAtomic(filePath_, data, 0600)) return base::Errorf("write auth file: %w", err);
  if (::chmod(filePath_.c_str(), 0600) != 0)
    return base::Errorf("chmod auth file: %w", base::PathErr("chmod", filePath_, errno));
  return {};
}

base::Error AuthManager::Set(const std::optional<AuthDotJson>& a) {
  if (!a) return base::New("Set: nil AuthDotJson");
  AuthDotJson rec = *a;
  rec.UpdatedAt = nowUnix();
  std::optional<AuthDotJson> slot;
  if (Usable(rec)) slot = rec;
  if (storage_ == StorageRuntime) {
    std::unique_lock g(mu_);
    const effectiveState before = observeLocked();
    runtime_ = std::move(slot);
    const effectiveState after = observeLocked();
    g.unlock();
    if (!sameState(before, after)) broadcast();
    return {};
  }
  auto compact = base::record::Marshal(rec);
  if (!compact) return base::Errorf("marshal auth.json: %w", compact.error());
  std::string data;
  if (auto err = base::json::Indent(data, *compact, "", "  ")) return base::Errorf("marshal auth.json: %w", err);
  std::unique_lock g(mu_);
  const effectiveState before = observeLocked();
  if (auto err = writeToDisk(data)) return err;
  file_ = std::move(slot);
  const effectiveState after = observeLocked();
  g.unlock();
  if (!sameState(before, after)) broadcast();
  return {};
}

base::Error AuthManager::SetVeloSid(const std::string& sid) {
  if (sid.empty()) return base::New("SetVeloSid: empty sid");
  return Set(AuthDotJson{.AuthMode = std::string(ModeVeloSid), .VeloSid = VeloSidCredential{sid}});
}

base::Error AuthManager::Clear() {
  std::unique_lock g(mu_);
  if (storage_ == StorageFile && !filePath_.empty()) {
    if (auto err = base::fs::Remove(filePath_); err && !base::Is(err, base::ErrNotExist)) {
      return base::Errorf("remove auth file: %w", err);
    }
  }
  const effectiveState before = observeLocked();
  if (storage_ == StorageRuntime) {
    runtime_.reset();
  } else {
    file_.reset();
  }
  const effectiveState after = observeLocked();
  g.unlock();
  if (!sameState(before, after)) broadcast();
  return {};
}

// refreshFlight is one refresh of one generation; waiters wait for done to close.
struct AuthManager::refreshFlight {
  base::Chan<std::monostate> done{1};
  RefreshResult result;
};

RefreshResult AuthManager::RefreshRuntime(const base::Context& ctx, uint64_t generation,
                                          const RuntimeFetchFunc& fetch) {
  if (!fetch) return {RefreshOutcome::Ineligible, base::New("runtime refresh callback is required")};
  std::shared_ptr<refreshFlight> flight;
  {
    std::unique_lock g(mu_);
    const effectiveState st = observeLocked();
    if (storage_ != StorageRuntime || st.source != "runtime" || generation != generation_)
      return {RefreshOutcome::Ineligible, {}};
    if (auto it = refreshes_.find(generation); it != refreshes_.end()) {
      flight = it->second;
      g.unlock();
      auto got = flight->done.Recv(ctx);
      if (!got && !base::Is(got.error(), base::ErrChanClosed)) return {RefreshOutcome::Ineligible, got.error()};
      return flight->result;
    }
    flight = std::make_shared<refreshFlight>();
    refreshes_[generation] = flight;
  }
  // No lock while the desktop client is asked: a slow one holds up only this generation's callers.
  auto sid = fetch(ctx);
  RefreshResult out;
  {
    std::unique_lock g(mu_);
    if (!sid) {
      out.Err = sid.error();
    } else if (sid->empty()) {
      out.Outcome = RefreshOutcome::Unchanged;
    } else {
      const effectiveState st = observeLocked();
      if (generation == generation_ && st.source == "runtime") {
        if (sidOf(runtime_) == *sid) {
          out.Outcome = RefreshOutcome::Unchanged;
        } else {
          runtime_ = AuthDotJson{
              .AuthMode = std::string(ModeVeloSid), .VeloSid = VeloSidCredential{*sid}, .UpdatedAt = nowUnix()};
          const effectiveState after = observeLocked();
          out.Outcome = sameState(st, after) ? RefreshOutcome::Unchanged : RefreshOutcome::Replaced;
        }
      } else {
        // A logout or another login landed during the fetch: it stands, the fetched id is dropped.
        out.Outcome = RefreshOutcome::Superseded;
      }
    }
    flight->result = out;
    refreshes_.erase(generation);
  }
  flight->done.Close();
  if (out.Outcome == RefreshOutcome::Replaced) broadcast();
  return out;
}

base::Chan<std::monostate> AuthManager::Subscribe() {
  base::Chan<std::monostate> ch(1);
  std::lock_guard g(subsMu_);
  if (closed_) {
    ch.Close();
    return ch;
  }
  subs_.push_back(ch);
  return ch;
}

void AuthManager::Close() {
  std::lock_guard g(subsMu_);
  if (closed_) return;
  closed_ = true;
  for (auto& ch : subs_) ch.Close();
  subs_.clear();
}

}  // namespace quillo::core::auth
