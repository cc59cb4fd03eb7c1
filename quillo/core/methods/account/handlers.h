// The account methods: account/login/start, account/logout and account/status over the
// credential manager and, when the host drives logins, its account lifecycle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/protocol/notifications.h"

namespace quillo::core::auth {
class AuthManager;
}

namespace quillo::core::methods::account {

// LifecycleController runs logins and logouts as account transitions of the host.
class LifecycleController {
 public:
  virtual ~LifecycleController() = default;
  virtual base::Error Login(const base::Context& ctx, const std::string& mode, const std::string& credential) = 0;
  virtual base::Error Logout(const base::Context& ctx) = 0;
};

// LifecycleError is an "account lifecycle failed" error: why a login or logout driven by the
// host's account module failed.
class LifecycleError : public base::ErrorValue {
 public:
  explicit LifecycleError(uint8_t kind) : Kind(kind) {}
  std::string Text() const override { return "account lifecycle failed"; }
  std::string TypeName() const override { return "processor.AccountLifecycleError"; }
  uint8_t Kind = 0;
};
inline constexpr uint8_t LifecycleUnauthorized = 1;
inline constexpr uint8_t LifecycleConflict = 2;
inline constexpr uint8_t LifecycleUnsupported = 3;
inline constexpr uint8_t LifecycleStorage = 4;  // the credential could not be stored
// NewLifecycleError returns the "account lifecycle failed" error carrying kind.
base::Error NewLifecycleError(uint8_t kind);

// AccountState is what the client is told of the login: whether logged in, the mode (only when
// logged in) and the credential's source; account/updated carries it and the methods answer it.
protocol::AccountUpdatedNotification AccountState(auth::AuthManager& mgr);

// Services are what the account methods use.
struct Services {
  // Auth is the credential manager; null when logins are not managed (the methods answer NoImpl).
  std::function<std::shared_ptr<auth::AuthManager>()> Auth;
  // Lifecycle is the host's account lifecycle; null when the methods change the credential alone.
  std::function<std::shared_ptr<LifecycleController>()> Lifecycle;
  // RestartRequired: without a lifecycle, a bound account's credential changes only by a restart.
  std::function<bool()> RestartRequired;
  // Readiness is the account's persistence readiness, as account/status reports it.
  std::function<std::string()> Readiness;
  // DrainQueues waits until the queued requests have run (a logout waits for them first).
  std::function<base::Error(const base::Context&)> DrainQueues;
  // PausePreviews stops the project previews and refuses new ones until the returned resume;
  // empty: there are none.
  std::function<std::function<void()>()> PausePreviews;
  // DrainRunsThen ends every run for reason and then does work, within ctx.
  std::function<base::Error(const base::Context&, std::string_view reason,
                            const std::function<base::Error(const base::Context&)>& work)>
      DrainRunsThen;
  std::string BusinessType;
  const base::Clock* Clock = nullptr;  // null: the real clock
};

// Register adds the account methods to table.
base::Error Register(dispatch::Table& table, Services svc);

}  // namespace quillo::core::methods::account
