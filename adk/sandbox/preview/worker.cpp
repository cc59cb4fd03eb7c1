#include "adk/sandbox/preview/worker.h"

#include <nlohmann/json.hpp>

namespace adk::sandbox::preview {

Worker::Worker(ExecutorFactory factory) : factory_(std::move(factory)) {}

Worker::~Worker() { closing_.Fire(); }

base::Result<Json> Worker::Run(const base::Context& ctx, const std::string& program, const Env& env) {
  std::shared_ptr<Executor> exec;
  {
    std::unique_lock l(mu_);
    if (closed_) return std::unexpected(base::New("preview worker is closed"));
    if (auto err = ctx.Err()) return std::unexpected(err);
    if (!executor_) {
      if (!factory_) return std::unexpected(base::New("preview executor factory is missing"));
      // Made under the lock: two first previews make one executor.
      executor_ = factory_();
      if (!executor_) return std::unexpected(base::New("preview executor factory returned nil"));
    }
    exec = executor_;
  }
  auto [runCtx, cancel] = base::WithTimeout(ctx, RunTimeLimit);
  base::Subscription onClose = closing_.OnFire(cancel);
  auto out = exec->Execute(runCtx, program, env);
  cancel();
  return out;
}

base::Error Worker::Close() {
  closing_.Fire();
  std::lock_guard serial(closeMu_);
  std::shared_ptr<Executor> exec;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    exec = executor_;
  }
  if (!exec) return {};
  if (auto err = exec->Close()) return err;
  std::lock_guard l(mu_);
  if (executor_ == exec) executor_.reset();
  return {};
}

std::shared_ptr<Worker> NewWorker(ExecutorFactory factory) { return std::make_shared<Worker>(std::move(factory)); }

}  // namespace adk::sandbox::preview
