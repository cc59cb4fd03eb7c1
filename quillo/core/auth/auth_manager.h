// AuthManager holds the process's session credential (a session id of mode "velo_sid") in one of
// two storage modes: "runtime" keeps it in memory, filled by the desktop client; "file" keeps it in
// the credential file auth.json, read once at start-up (Reload) and written by every Set and Clear.
// The QUILLO_VELO_SID environment variable ranks between the two: below the runtime slot, above the
// file. A generation counts the changes of the winning credential, subscribers learn of them, and a
// runtime refresh runs at most once per generation however many callers ask for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace quillo::core::auth {

inline constexpr std::string_view StorageFile = "file";
inline constexpr std::string_view StorageRuntime = "runtime";
inline constexpr std::string_view ModeVeloSid = "velo_sid";
inline constexpr std::string_view EnvVeloSid = "QUILLO_VELO_SID";

// VeloSidCredential is one session id, kept exactly as given. It is written as {"value": id}; a
// bare string (the form earlier versions wrote) still reads.
struct VeloSidCredential {
  std::string Value;
  std::string MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view raw);
  friend bool operator==(const VeloSidCredential&, const VeloSidCredential&) = default;
};

// AuthDotJson is one credential record: the content of auth.json, the runtime slot and the answer
// of Current.
struct AuthDotJson {
  std::string AuthMode;                    // auth_mode, left out when empty
  std::optional<VeloSidCredential> VeloSid;  // velo_sid, left out when absent
  int64_t UpdatedAt = 0;                   // updated_at (Unix seconds), left out when 0
  static constexpr std::string_view kRecordName = "AuthDotJson";
  static constexpr std::string_view kRecordPackage = "auth";
  template <class S, class V>
  static void Fields(S& s, V& v);  // in auth_manager.cpp, the one place it is coded
  friend bool operator==(const AuthDotJson&, const AuthDotJson&) = default;
};

// InferMode is the record's mode, else "velo_sid" when it carries a non-empty id, else empty.
std::string InferMode(const AuthDotJson& a);
// Usable: the inferred mode is "velo_sid" and the id is not empty (blanks count as an id).
bool Usable(const AuthDotJson& a);

// EffectiveAuthSnapshot is the credential in force and the generation it belongs to.
struct EffectiveAuthSnapshot {
  uint64_t Generation = 0;
  std::string Source;  // "runtime", "env", "file" or "none"
  bool LoggedIn = false;
  std::string AuthMode;  // the winner's inferred mode, empty when logged out
};

struct AuthSnapshot {
  bool LoggedIn = false;
  std::string Source;  // "runtime", "env", "file" or "none"
  std::string Mode;    // the winner's inferred mode, empty when logged out
};

// RefreshOutcome is what RefreshRuntime did; None when the refresh callback failed.
enum class RefreshOutcome { None, Ineligible, Unchanged, Replaced, Superseded };
std::string_view RefreshOutcomeName(RefreshOutcome o);

// RefreshResult is a refresh's outcome with its error; both may be set (a waiter whose context
// ended: Ineligible with the context's error).
struct RefreshResult {
  RefreshOutcome Outcome = RefreshOutcome::None;
  base::Error Err;
};

// RuntimeFetchFunc asks the desktop client for a fresh runtime session id; an empty id with no
// error means nothing newer is available.
using RuntimeFetchFunc = std::function<base::Result<std::string>(const base::Context&)>;

class AuthManager {
 public:
  // New makes a manager over filePath; storage is "runtime" or, for any other text, "file". The
  // host then calls LoadPriority once.
  static std::shared_ptr<AuthManager> New(std::string filePath, std::string storage);

  std::string StorageMode() const { return storage_; }
  const std::string& FilePath() const { return filePath_; }

  // LoadPriority is the start-up check: in file mode it reloads auth.json first. It gives the
  // winning session id and its source, or "" and "none" when nothing usable wins or the reload
  // failed (whatever the environment holds).
  std::pair<std::string, std::string> LoadPriority();
  // Reload re-reads auth.json into the file slot (file mode only): "read auth file: %w",
  // "unmarshal auth.json: %w". changed tells whether the winning credential changed.
  base::Result<bool> Reload();

  // Current is a copy of the winning record (the environment's has UpdatedAt 0), none when
  // nothing wins. It keeps the mode as stored (possibly empty).
  std::optional<AuthDotJson> Current() const;
  std::string Source() const;
  std::string AuthMode() const;
  // Token is the winning session id, when the winner's inferred mode is "velo_sid".
  std::optional<std::string> Token() const;
  uint64_t Generation() const;

  // Snapshot and EffectiveSnapshot observe the winner: a change since the last observation moves
  // the generation.
  AuthSnapshot Snapshot();
  EffectiveAuthSnapshot EffectiveSnapshot();

  // Set stores a credential in the slot of the storage mode (file mode: writes auth.json, 0600);
  // an unusable record empties the slot.
  base::Error Set(const std::optional<AuthDotJson>& a);
  base::Error SetVeloSid(const std::string& sid);
  // Clear empties the slot of the storage mode (file mode: removes auth.json). The environment
  // credential, when set, still wins afterwards.
  base::Error Clear();

  // RefreshRuntime renews the runtime credential with the id fetch returns, once per generation:
  // callers of one generation share one fetch, governed by the first caller's context. It acts
  // only in runtime storage while the runtime credential wins and generation is current;
  // otherwise Ineligible without a fetch. A change of the credential during the fetch wins
  // (Superseded) and the fetched id is dropped.
  RefreshResult RefreshRuntime(const base::Context& ctx, uint64_t generation, const RuntimeFetchFunc& fetch);

  // Subscribe returns a queue of one slot: a signal means the credential may have changed (a
  // receiver re-reads the state); signals coalesce while one is unread. Closed by Close.
  base::Chan<std::monostate> Subscribe();
  void Close();

 private:
  AuthManager(std::string filePath, std::string storage);
  struct effectiveState {
    std::string source = "none";
    std::optional<AuthDotJson> auth;
  };
  struct refreshFlight;

  effectiveState effectiveStateLocked() const;
  // observeLocked records the effective state and moves the generation when it changed.
  effectiveState observeLocked();
  static bool sameState(const effectiveState& a, const effectiveState& b);
  base::Error writeToDisk(const std::string& data) const;
  void broadcast();

  const std::string filePath_;
  const std::string storage_;
  mutable std::shared_mutex mu_;
  std::optional<AuthDotJson> file_;
  std::optional<AuthDotJson> runtime_;
  uint64_t generation_ = 0;
  effectiveState observed_;
  std::map<uint64_t, std::shared_ptr<refreshFlight>> refreshes_;

  std::mutex subsMu_;  // never held together with mu_
  std::vector<base::Chan<std::monostate>> subs_;
  bool closed_ = false;
};

}  // namespace quillo::core::auth
