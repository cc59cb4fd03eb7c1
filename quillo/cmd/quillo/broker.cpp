#include "quillo/cmd/quillo/broker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/config.h"
#include "quillo/internal/veloclibroker/host.h"
#include "quillo/internal/veloclibroker/proxy.h"

namespace quillo::cmd::quillo {

namespace {

// sessionGrant is one session's endpoint on the broker behind the core's interface; its end
// closes the endpoint.
class sessionGrant final : public ::quillo::core::BrokerSessionGrant {
 public:
  explicit sessionGrant(std::shared_ptr<internal::veloclibroker::SessionEndpoint> s) : s_(std::move(s)) {}
  ~sessionGrant() override { (void)s_->Close(); }
  base::Error RegisterAllowedRoot(const std::string& root) override { return s_->RegisterAllowedRoot(root); }
  std::string SocketDir() const override { return s_->SocketDir(); }
  std::vector<std::string> Environment() const override {
    return {std::string(internal::veloclibroker::BrokerPipeEnv) + "=" + s_->PipeName(),
            std::string(internal::veloclibroker::BrokerTokenEnv) + "=" + s_->Token()};
  }
  base::Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<internal::veloclibroker::SessionEndpoint> s_;
};

// embeddedHost is the broker host of this process behind the entry point's interface.
class embeddedHost final : public BrokerHost {
 public:
  explicit embeddedHost(std::unique_ptr<internal::veloclibroker::Host> h) : h_(std::move(h)) {}
  base::Error Close() override { return h_->Close(); }
  // velocli itself too: its folder may be a workspace's, where the folder's entry gives way.
  std::vector<std::string> ReadOnlyPaths() const override { return {h_->VelocliDir(), h_->VelocliPath()}; }
  base::Result<std::shared_ptr<::quillo::core::BrokerSessionGrant>> OpenSession(
      std::shared_ptr<const adk::sandbox::accessmap::Map> access) override {
    auto s = h_->OpenSession(std::move(access));
    if (!s) return std::unexpected(s.error());
    return std::make_shared<sessionGrant>(std::move(*s));
  }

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
  log(base::Sprintf("quillo: embedded velocli broker ready: proxy=%s\n", proxyPath));

  return std::function<void()>([cfg, realPath, h] {
    cfg->VELOCLIBrokerRootRegistrar.reset();
    cfg->Sandbox.VeloCliPath = realPath;
    (void)h->Close();
  });
}

}  // namespace quillo::cmd::quillo
