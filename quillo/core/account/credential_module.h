// The credential-only account module the server runs with until the account's stores are bound
// at login: binding an account is storing its credential, and retiring it closes the runtime.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "quillo/core/account/account_module.h"

namespace quillo::core::account {

// ErrAccountModuleTerminal: "account module is terminal".
extern const base::Error ErrAccountModuleTerminal;

// CredentialModuleRuntime is the account's runtime (its session agent runner) as the credential
// module retires it: Close shuts it down (its error tells what was left unconfirmed), Cleanup then
// hands out the cleanup steps of the processes whose end it could not confirm.
struct CredentialModuleRuntime {
  std::function<base::Error()> Close;
  std::function<std::vector<std::function<base::Error()>>()> Cleanup;
};

// NewCredentialAccountModule binds by storing the credential in auth. Before it commits a login it
// passes the gate, so that no binding begins once the shutdown has. Its Close retires runtime
// (once): the runtime's close error, joined with the errors of the cleanup steps it ran.
std::shared_ptr<AccountModule> NewCredentialAccountModule(std::shared_ptr<auth::AuthManager> auth,
                                                          std::weak_ptr<ShutdownGate> gate,
                                                          CredentialModuleRuntime runtime = {});

}  // namespace quillo::core::account
