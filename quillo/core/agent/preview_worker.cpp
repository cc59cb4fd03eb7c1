#include "quillo/core/agent/preview_worker.h"

#include <nlohmann/json.hpp>

#include "adk/sandbox/preview/worker.h"
#include "quillo/core/agent/python_workers.h"

namespace quillo::core::agent {

namespace {

namespace preview = adk::sandbox::preview;

// managedExecutor runs previews in the managed worker of its own pair.
class managedExecutor final : public preview::Executor {
 public:
  explicit managedExecutor(std::shared_ptr<SessionPythonWorkers> workers) : workers_(std::move(workers)) {}
  base::Result<Json> Execute(const base::Context& ctx, const std::string& program, const preview::Env& env) override {
    return workers_->ExecuteManaged(ctx, program, env);
  }
  base::Error Close() override { return workers_->Close(); }

 private:
  std::shared_ptr<SessionPythonWorkers> workers_;
};

}  // namespace

std::shared_ptr<PreviewWorker> NewSessionPreviewWorker(const runs::PythonExecutorSetup& setup) {
  runs::PythonExecutorSetup managedOnly = setup;
  managedOnly.FullAccessProfile.reset();  // previews never run with full access
  return preview::NewWorker([managedOnly]() -> std::shared_ptr<preview::Executor> {
    return std::make_shared<managedExecutor>(NewSessionPythonWorkers(managedOnly));
  });
}

PreviewRenderer SandboxPreviewRenderer() {
  return [](const base::Context& ctx, const PageExecutor& exec, const std::string& path,
            const PreviewOptions& o) -> base::Result<RenderedPreview> {
    auto img = preview::Render(ctx, exec, path,
                               {.Width = o.PageWidth,
                                .Height = o.PageHeight,
                                .DeviceScaleFactor = o.DeviceScaleFactor,
                                .Format = o.Format,
                                .Quality = o.Quality,
                                .FullPage = o.FullPage,
                                .ReadyTimeout = std::chrono::seconds(o.ReadyTimeoutSeconds),
                                .MaxPageHeight = o.MaxPageHeight,
                                .MaxEdge = o.PageMaxEdge},
                               {.Width = o.ImageWidth,
                                .Height = o.ImageHeight,
                                .MaxEdge = o.ImageMaxEdge,
                                .Format = o.ImageFormat,
                                .Quality = o.ImageQuality},
                               o.Pages);
    if (!img) return std::unexpected(img.error());
    return RenderedPreview{.Base64 = std::move(img->Base64), .MimeType = std::move(img->MimeType), .Bytes = img->Bytes};
  };
}

}  // namespace quillo::core::agent
