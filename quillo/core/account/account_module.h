// The account module binds, switches and retires the runtime of the one signed-in account. This is
// its interface as the server host drives it, and the credential-only module the host runs with
// until per-account runtimes exist: binding an account is storing its credential.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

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

// NewCredentialAccountModule binds by storing the credential in auth. Before it commits a login it
// passes the gate, so that no binding begins once the shutdown has.
std::shared_ptr<AccountModule> NewCredentialAccountModule(std::shared_ptr<auth::AuthManager> auth,
                                                          std::weak_ptr<processor::ShutdownGate> gate);

}  // namespace quillo::core::account
