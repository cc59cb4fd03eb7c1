// The account module binds, switches and retires the runtime of the one signed-in account. This is
// its interface as the server host drives it, and the credential-only module the host runs with
// until per-account runtimes exist: binding an account is storing its credential.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/processor/processor.h"

namespace quillo::core::account {

// ErrAccountRestartRequired: "account restart required".
extern const base::Error ErrAccountRestartRequired;
// ErrAccountModuleTerminal: "account module is terminal".
extern const base::Error ErrAccountModuleTerminal;
// ErrAccountShutdownStarted: "account shutdown started".
extern const base::Error ErrAccountShutdownStarted;

class AccountModule {
 public:
  virtual ~AccountModule() = default;
  // Bootstrap binds the account found at start-up.
  virtual base::Error Bootstrap(const base::Context& ctx, const std::string& mode, const std::string& sid,
                                const std::string& region, const std::string& lang) = 0;
  virtual base::Error Login(const base::Context& ctx, const std::string& mode, const std::string& credential,
                            const std::string& region, const std::string& lang) = 0;
  virtual base::Error Logout(const base::Context& ctx) = 0;
  // Close makes the module terminal and retires the bound account.
  virtual base::Error Close(const base::Context& ctx) = 0;
};

// AccountRuntime is the account's runtime (its session agent runner) as the module retires it:
// Close shuts it down (its error tells what was left unconfirmed), Cleanup then hands out the
// cleanup handles of the processes whose end it could not confirm.
struct AccountRuntime {
  std::function<base::Error()> Close;
  std::function<std::vector<std::function<base::Error()>>()> Cleanup;
};

// NewCredentialAccountModule binds by storing the credential in auth. Before it commits a login it
// passes the gate, so that no binding begins once the shutdown has. Its Close retires runtime
// (once): the runtime's close error, joined with the errors of the cleanup handles it ran.
std::shared_ptr<AccountModule> NewCredentialAccountModule(std::shared_ptr<auth::AuthManager> auth,
                                                          std::weak_ptr<processor::ShutdownGate> gate,
                                                          AccountRuntime runtime = {});

}  // namespace quillo::core::account
