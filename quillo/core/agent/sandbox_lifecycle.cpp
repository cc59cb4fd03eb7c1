#include "quillo/core/agent/sandbox_lifecycle.h"

namespace quillo::core::agent {

namespace {

class localSandboxLifecycle final : public methods::account::SandboxLifecycle {
 public:
  explicit localSandboxLifecycle(std::function<bool()> enabled) : enabled_(std::move(enabled)) {}
  base::Result<std::string> SandboxAccountStatus(const base::Context&) override {
    return std::string("ready");
  }
  base::Error SandboxAccountInstall(const base::Context&) override { return {}; }
  void SandboxAccountUninstall(const base::Context&) override {}
  bool SandboxEnabled() const override { return enabled_ && enabled_(); }
  base::Error Close() override { return {}; }

 private:
  std::function<bool()> enabled_;
};

}  // namespace

std::shared_ptr<methods::account::SandboxLifecycle> NewLocalSandboxLifecycle(std::function<bool()> enabled) {
  return std::make_shared<localSandboxLifecycle>(std::move(enabled));
}

}  // namespace quillo::core::agent
