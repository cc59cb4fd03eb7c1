// The runtime session registry and the account registry, in the least form the request processor
// needs: sessions by id, and the account gate that tells whether the account's persistence is
// bound and lends the binding to handlers so that an account transition can wait for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "base/clock.h"
#include "base/error.h"
#include "quillo/core/store/store.h"

namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::sessions {

// Session is a runtime session, in the fields the processor reads so far.
struct Session {
  std::string SessionID;
  std::string Agent;
  std::string ClientType;
  std::string Language;
  std::string SessionType;
  // Set when the session is bound from its stored record; the rest are guarded by Mu.
  std::string Title;
  std::string WorkspaceDir;
  std::string TraceID;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  bool RunInProgress = false;
  std::shared_ptr<std::mutex> Mu = std::make_shared<std::mutex>();

  // RunState: (last update time, run in progress).
  std::pair<base::Time, bool> RunState() const;
  void SetTitle(const std::string& title);
  std::string CurrentTitle() const;
};

// BindRequest is what binding a stored session takes from the client's session/start.
struct BindRequest {
  std::string SessionID;
  std::string Agent;
  std::string ClientType;
  std::string Language;
  std::string SessionType;
  std::string WorkspaceDir;
  std::string TraceID;
};

extern const base::Error& ErrSessionNotFound;  // the store's "session not found"

class RuntimeSessionRegistry {
 public:
  RuntimeSessionRegistry();
  // Register adds s unless a session of that id is registered; returns the registered one.
  std::shared_ptr<Session> Register(std::shared_ptr<Session> s);
  // BindRuntimeSession registers the runtime form of a stored session, or returns the one that is
  // registered already (its workspace filled in when unset, its trace id replaced when given).
  base::Result<std::shared_ptr<Session>> BindRuntimeSession(const store::Session& stored, const BindRequest& req);
  // Get fails with "session not found: <id>" for an unregistered id.
  base::Result<std::shared_ptr<Session>> Get(const std::string& sessionID) const;
  void Evict(const std::string& sessionID);
  void Clear();
  size_t Len() const;
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> rec);
  std::shared_ptr<telemetry::Recorder> TelemetryRecorder() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<telemetry::Recorder> recorder_;
};

// The registry holds the account's conversation store.
using ConversationStore = store::ConversationStore;

// AccountIdentity names the bound account.
struct AccountIdentity {
  std::string UserID;
  std::string Name;
  std::string CorporationID;
};

// Binding is the conversation store of one bound account.
struct Binding {
  std::shared_ptr<ConversationStore> Store;
  AccountIdentity Account;
  uint64_t Generation = 0;
  bool Invalid = false;
};

inline constexpr std::string_view ReadinessUnbound = "unbound";
inline constexpr std::string_view ReadinessBinding = "binding";
inline constexpr std::string_view ReadinessBound = "bound";
inline constexpr std::string_view ReadinessTransitionFailed = "transition_failed";

extern const base::Error ErrAccountGateClosed;             // "account gate closed"
extern const base::Error ErrInvalidPersistenceTransition;  // "invalid persistence binding transition"

class AccountRegistry {
 public:
  AccountRegistry(std::shared_ptr<RuntimeSessionRegistry> sessions,
                  std::shared_ptr<ConversationStore> legacy);

  std::string Readiness() const;
  std::shared_ptr<ConversationStore> CurrentConversationStore() const;
  // Borrow lends the valid binding: (binding, release, "bound"); otherwise (none, none, readiness).
  // The release step must be called exactly once.
  std::tuple<std::shared_ptr<const Binding>, std::function<void()>, std::string> Borrow();

  base::Error CloseGate();
  base::Error Install(std::shared_ptr<ConversationStore> store, AccountIdentity account);
  base::Error Fail();
  base::Error Detach();
  // WaitQuiescent waits until every loan has been returned.
  void WaitQuiescent();
  void RetireForShutdown();
  // Close closes the store the registry holds.
  base::Error Close();
  int64_t Loans() const;

 private:
  enum class GateState { None, Transitioning, Failed, Bound, Empty, Retired };
  std::string readinessLocked() const;

  std::shared_ptr<RuntimeSessionRegistry> sessions_;
  mutable std::mutex mu_;
  std::condition_variable quiet_;
  GateState gate_ = GateState::None;
  std::shared_ptr<ConversationStore> legacy_;
  std::shared_ptr<const Binding> binding_;
  uint64_t generation_ = 0;
  int64_t loans_ = 0;
};

}  // namespace quillo::core::sessions
