#include "quillo/core/runs/backend_dumper.h"

#include <mutex>

#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/config.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

namespace {
std::mutex dumperFactoryMu;
BackendRequestDumperFactory& installedDumperFactory() {
  static BackendRequestDumperFactory f;
  return f;
}
}  // namespace

void SetBackendRequestDumperFactory(BackendRequestDumperFactory factory) {
  std::lock_guard g(dumperFactoryMu);
  installedDumperFactory() = std::move(factory);
}

std::optional<std::string> backendRequestDumpPath(const Config* cfg) {
  if (!cfg || !cfg->Debug.LLMRequestDump.Enabled) return std::nullopt;
  std::string dir(base::TrimSpace(cfg->Debug.LLMRequestDump.OutputDir));
  if (dir.empty()) dir = base::fs::Join({ResolveLogDir(cfg), "llm-request-dumps"});
  return base::fs::Join({dir, "app-server-llm-requests.jsonl"});
}

std::shared_ptr<models::BackendRequestDumper> newBackendRequestDumper(const Config* cfg,
                                                                      BackendRequestDumperFactory factory) {
  auto path = backendRequestDumpPath(cfg);
  if (!path) return nullptr;
  if (!factory) {
    std::lock_guard g(dumperFactoryMu);
    factory = installedDumperFactory();
  }
  if (!factory) {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      rer_over::pkg::logs::WithFields({"path", *path})->Warn("llm request dump is enabled but no dump writer is installed");
    });
    return nullptr;
  }
  return factory(*path, base::RealClock());
}

}  // namespace quillo::core::runs
