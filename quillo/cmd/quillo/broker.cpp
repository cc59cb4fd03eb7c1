#include "quillo/cmd/quillo/broker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/host.h"

namespace quillo::cmd::quillo {

namespace {

// embeddedHost is the broker host of this process behind the entry point's interface.
class embeddedHost final : public BrokerHost {
 public:
  explicit embeddedHost(std::unique_ptr<internal::veloclibroker::Host> h) : h_(std::move(h)) {}
  std::string SocketPath() const override { return h_->PipeName(); }
  std::string Token() const override { return h_->Token(); }
  base::Error Close() override { return h_->Close(); }
  base::Error RegisterAllowedRoot(const std::string& root) override { return h_->RegisterAllowedRoot(root); }

 private:
  std::unique_ptr<internal::veloclibroker::Host> h_;
};

}  // namespace

brokerEnv defaultBrokerEnv() {
  return brokerEnv{
      [] { return base::fs::Executable(); },
      [](const base::Context& ctx, const std::string& realPath,
         Sink log) -> base::Result<std::shared_ptr<BrokerHost>> {
        auto h = internal::veloclibroker::StartHost(ctx, realPath, std::move(log));
        if (!h) return std::unexpected(h.error());
        return std::make_shared<embeddedHost>(std::move(*h));
      },
  };
}

base::Error setEnv(const std::string& key, const std::string& value) {
  if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return base::Errorf("setenv: %w", base::Errno(EINVAL));
  }
  if (::setenv(key.c_str(), value.c_str(), 1) != 0) return base::Errorf("setenv: %w", base::Errno(errno));
  return {};
}

base::Result<std::function<void()>> configureEmbeddedVELOCLIBroker(const base::Context& ctx,
                                                                   ::quillo::core::Config* cfg, Sink log,
                                                                   const brokerEnv& env) {
  auto nothing = [] {};
  if (!cfg) return std::function<void()>(nothing);
  std::string realPath(base::TrimSpace(cfg->Sandbox.VeloCliPath));
  if (realPath.empty()) return std::function<void()>(nothing);
  if (!log) log = [](std::string_view) {};

  // From here on every failure leaves the path cleared.
  cfg->Sandbox.VeloCliPath.clear();
  cfg->VELOCLIBrokerUnixSocketDir.clear();
  cfg->VELOCLIBrokerEnvironment.clear();

  auto exe = env.executable();
  if (!exe) return std::unexpected(base::Errorf("resolve quillo executable: %w", exe.error()));
  std::string proxyPath = base::fs::Join({base::fs::Dir(*exe), ProxyName});
  if (base::fs::Clean(realPath) == base::fs::Clean(proxyPath)) {
    return std::unexpected(base::Errorf("real velocli path resolves to the bundled proxy: %s", proxyPath));
  }
  auto info = base::fs::Lstat(proxyPath);
  if (!info || !S_ISREG(info->mode) || (info->mode & 0111) == 0) {
    return std::unexpected(base::Errorf("bundled velocli proxy is not a file: %s", proxyPath));
  }

  auto host = env.startHost(ctx, realPath, log);
  if (!host) return std::unexpected(host.error());
  std::shared_ptr<BrokerHost> h = *host;

  cfg->Sandbox.VeloCliPath = proxyPath;
  cfg->VELOCLIBrokerRootRegistrar = h;
  cfg->VELOCLIBrokerUnixSocketDir = base::fs::Dir(h->SocketPath());
  cfg->VELOCLIBrokerEnvironment = {"QUILLO_VELO_BROKER_PIPE=" + h->SocketPath(),
                                   "QUILLO_VELO_BROKER_TOKEN=" + h->Token()};
  log(base::Sprintf("quillo: embedded velocli broker ready: socket=%s proxy=%s\n", h->SocketPath(),
                    proxyPath));

  return std::function<void()>([cfg, realPath, h] {
    cfg->VELOCLIBrokerRootRegistrar.reset();
    cfg->VELOCLIBrokerUnixSocketDir.clear();
    cfg->VELOCLIBrokerEnvironment.clear();
    cfg->Sandbox.VeloCliPath = realPath;
    (void)h->Close();
  });
}

}  // namespace quillo::cmd::quillo
