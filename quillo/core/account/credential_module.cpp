#include "quillo/core/account/credential_module.h"

#include <atomic>
#include <mutex>

#include "quillo/core/auth/auth_manager.h"

namespace quillo::core::account {

const base::Error ErrAccountModuleTerminal = base::New("account module is terminal");

namespace {

class credentialModule final : public AccountModule {
 public:
  credentialModule(std::shared_ptr<auth::AuthManager> auth, std::weak_ptr<ShutdownGate> gate,
                   CredentialModuleRuntime runtime)
      : auth_(std::move(auth)), gate_(std::move(gate)), runtime_(std::move(runtime)) {}

  base::Error Bootstrap(const base::Context& ctx, const Credential& credential) override {
    if (terminal_) return ErrAccountModuleTerminal;
    if (auto err = ctx.Err()) return err;
    if (credential.SID.empty()) return base::New("account credential is required");
    return {};
  }

  base::Error Login(const base::Context& ctx, const Credential& credential) override {
    if (terminal_) return ErrAccountModuleTerminal;
    if (auto err = ctx.Err()) return err;
    if (!auth_) return base::New("account credential store is not configured");
    std::function<void()> release = [] {};
    if (auto gate = gate_.lock()) {
      auto [rel, ok] = gate->EnterTransition();
      if (!ok) return ErrAccountShutdownStarted;
      release = std::move(rel);
    }
    base::Error err = auth_->SetVeloSid(credential.SID);
    release();
    return err;
  }

  base::Error Logout(const base::Context& ctx) override {
    if (terminal_) return ErrAccountModuleTerminal;
    if (auto err = ctx.Err()) return err;
    if (!auth_) return {};
    return auth_->Clear();
  }

  base::Error Close(const base::Context&) override {
    terminal_ = true;
    std::call_once(closeOnce_, [this] {
      std::vector<base::Error> errs;
      if (runtime_.Close) errs.push_back(runtime_.Close());
      if (runtime_.Cleanup) {
        // The steps finish what the runtime could not confirm; the runtime's error still says
        // that it was unconfirmed.
        for (const auto& h : runtime_.Cleanup()) {
          if (h) errs.push_back(h());
        }
      }
      closeErr_ = base::Join(std::move(errs));
    });
    return closeErr_;
  }

  bool HasActiveStore() override { return false; }

 private:
  std::shared_ptr<auth::AuthManager> auth_;
  std::weak_ptr<ShutdownGate> gate_;
  std::atomic<bool> terminal_{false};
  CredentialModuleRuntime runtime_;
  std::once_flag closeOnce_;
  base::Error closeErr_;
};

}  // namespace

std::shared_ptr<AccountModule> NewCredentialAccountModule(std::shared_ptr<auth::AuthManager> auth,
                                                          std::weak_ptr<ShutdownGate> gate,
                                                          CredentialModuleRuntime runtime) {
  return std::make_shared<credentialModule>(std::move(auth), std::move(gate), std::move(runtime));
}

}  // namespace quillo::core::account
