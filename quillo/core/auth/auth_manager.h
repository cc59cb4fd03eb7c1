// AuthManager holds the process's credential (a session id of mode "velo_sid"): in memory
// ("runtime" storage) or in a credential file ("file" storage), with the QUILLO_VELO_SID
// environment variable between the two in priority. Subscribers learn when the credential in
// force changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

struct Credential {
  std::string AuthMode;
  std::string VeloSid;
  int64_t UpdatedAt = 0;  // Unix seconds
  friend bool operator==(const Credential&, const Credential&) = default;
};

// EffectiveAuthSnapshot is the credential in force and the generation it belongs to.
struct EffectiveAuthSnapshot {
  uint64_t Generation = 0;
  std::string Source;  // "runtime", "env", "file" or "none"
  bool LoggedIn = false;
  std::string AuthMode;
};

// RefreshOutcome is what RefreshRuntime did.
enum class RefreshOutcome { Ineligible, Unchanged, Replaced, Superseded };
std::string_view RefreshOutcomeName(RefreshOutcome o);

// RuntimeFetchFunc asks the desktop client for a new runtime session id.
using RuntimeFetchFunc = std::function<base::Result<std::string>(const base::Context&)>;

struct AuthSnapshot {
  bool LoggedIn = false;
  std::string Source;  // "runtime", "env", "file" or "none"
  std::string Mode;    // "velo_sid" when logged in
};

class AuthManager {
 public:
  // New makes a manager over filePath; storage is "runtime" or, for any other text, "file".
  static std::shared_ptr<AuthManager> New(std::string filePath, std::string storage);

  // LoadPriority: the session id in force and its source ("runtime", "env", "file"; "" and
  // "none" without one).
  std::pair<std::string, std::string> LoadPriority();
  // Token: the session id in force, none when logged out.
  std::optional<std::string> Token();
  // Current: the credential in force, none when logged out.
  std::optional<Credential> Current();
  // Snapshot reports the credential in force and counts a generation when it changed since the
  // last one observed.
  AuthSnapshot Snapshot();
  uint64_t Generation();
  // EffectiveSnapshot reports the credential in force with its generation; the generation rises
  // with every change of the credential in force (including changes noticed here, such as a new
  // environment value or credential file).
  EffectiveAuthSnapshot EffectiveSnapshot();
  // RefreshRuntime replaces the runtime credential with the value fetch returns, once per
  // generation: concurrent callers of one generation share one fetch. It acts only while the
  // storage and the credential in force are "runtime" and generation is still current.
  base::Result<RefreshOutcome> RefreshRuntime(const base::Context& ctx, uint64_t generation,
                                              const RuntimeFetchFunc& fetch);

  base::Error SetVeloSid(const std::string& sid);
  base::Error Clear();

  // Subscribe returns a queue of one slot that receives a signal on every change of the
  // credential in force; closed by Close.
  base::Chan<std::monostate> Subscribe();
  std::string StorageMode() const { return storage_; }
  const std::string& FilePath() const { return filePath_; }
  void Close();

 private:
  AuthManager(std::string filePath, std::string storage);
  struct Resolved {
    std::optional<Credential> Cred;
    std::string Source = "none";
  };
  // resolveLocked picks the credential in force; mu_ is held.
  Resolved resolveLocked() const;
  std::optional<Credential> readFileLocked() const;
  // observeLocked records the credential in force and reports whether it changed.
  bool observeLocked(const Resolved& r);
  void notifyLocked();
  // noteLocked observes the credential in force and raises the generation when it changed.
  void noteLocked();
  struct refreshFlight;

  const std::string filePath_;
  const std::string storage_;
  mutable std::mutex mu_;
  std::optional<Credential> runtime_;
  // Nothing observed yet reads as logged out.
  std::string observedSource_ = "none";
  std::string observedSid_;
  uint64_t generation_ = 0;
  std::vector<base::Chan<std::monostate>> subscribers_;
  bool closed_ = false;
  std::map<uint64_t, std::shared_ptr<refreshFlight>> flights_;
  mutable std::string fileProblem_;  // why the credential file last failed to read; "" when it did not
};

}  // namespace quillo::core::auth
