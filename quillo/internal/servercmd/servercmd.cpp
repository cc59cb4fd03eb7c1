#include "quillo/internal/servercmd/servercmd.h"

#include <atomic>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/fs.h"
#include "quillo/server/assembly.h"
#include "quillo/transport/stdio.h"

namespace quillo::internal::servercmd {

base::Result<core::Config> LoadConfig(const std::string& path, core::ConfigNotes* notes) {
  std::string p = path.empty() ? core::DefaultConfigPath() : path;
  auto info = base::fs::Stat(p);
  if (!info && base::Is(info.error(), base::ErrNotExist)) {
    if (notes) notes->Missing = true;
    return core::DefaultConfig();
  }
  return core::LoadConfig(p, notes);
}

base::Error RunStdioWithBusiness(const base::Context& ctx, core::Config* cfg, const std::string& configPath,
                                 const std::string& dataDir, const std::string& hostOverridesSource,
                                 const std::string& clientType, const std::string& businessType) {
  return RunStdioWithServerHooks(ctx, cfg, configPath, dataDir, hostOverridesSource, clientType, businessType, {});
}

base::Error RunStdioWithServerHooks(const base::Context& ctx, core::Config* cfg, const std::string& configPath,
                                    const std::string& dataDir, const std::string& hostOverridesSource,
                                    const std::string& clientType, const std::string& businessType,
                                    const ServerHooks& hooks) {
  // The host answers every request read before the end of input, so the output outlives it.
  auto transport = transport::NewStdioTransport({.AnswerAfterEndOfInput = true});
  server::ServerOptions opts{.BusinessType = businessType,
                             .ClientType = clientType,
                             .AmendProcessor = hooks.AmendProcessor,
                             .MemoryConsolidator = hooks.MemoryConsolidator};
  if (!hostOverridesSource.empty()) opts.HostOverridesSource = hostOverridesSource;
  // The server works on the caller's configuration record, which outlives it.
  std::shared_ptr<core::Config> shared = cfg ? std::shared_ptr<core::Config>(cfg, [](core::Config*) {})
                                             : std::make_shared<core::Config>(core::DefaultConfig());
  auto built = server::NewWithConfigPathAndDataDir(shared, transport, configPath, dataDir, opts);
  if (!built) return built.error();
  return runStdioWithServer(ctx, **built, transport->Done());
}

base::Error runStdioWithServer(const base::Context& ctx, StdioServer& server,
                               const base::Signal& transportDone) {
  enum reason : int { none, transport, cancelled, started };
  struct shared {
    std::atomic<int> first{none};
    base::Signal wake;
    void set(reason r) {
      int expected = none;
      first.compare_exchange_strong(expected, r);
      wake.Fire();
    }
  };
  auto s = std::make_shared<shared>();
  base::Chan<base::Error> startResult(1);

  std::thread startTask([&server, ctx, startResult, s] {
    base::Error err = server.Start(base::WithoutCancel(ctx));
    (void)startResult.TrySend(err);  // one slot: never blocks
    s->set(started);
  });
  {
    auto onEnd = transportDone.OnFire([s] { s->set(transport); });
    auto onCancel = ctx.Done().OnFire([s] { s->set(cancelled); });
    s->wake.Wait();
  }

  auto [shutdownCtx, cancel] = base::WithCancel(base::Context::Background());
  base::Error shutdownErr = server.Shutdown(shutdownCtx);
  cancel();
  startTask.join();

  base::Error startErr;
  if (s->first.load() == started) {
    if (auto got = startResult.TryRecv()) startErr = *got;
  }
  return base::Join(startErr, shutdownErr);
}

}  // namespace quillo::internal::servercmd
