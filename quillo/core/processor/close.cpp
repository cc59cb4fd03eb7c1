// Processor shutdown: started once, awaited by any number of callers, each within its own context.
#include "base/fmt.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/tracing/clock_sync.h"
#include "quillo/core/tracing/tracing.h"
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/sessions/account_registry.h"

namespace quillo::core::processor {

base::Error MessageProcessor::CloseContext(const base::Context& ctx) {
  std::shared_ptr<base::Chan<std::monostate>> done;
  {
    std::lock_guard g(closeMu_);
    if (!closeStarted_) {
      closeStarted_ = true;
      projectPreviews_.close();
      closeDone_ = std::make_shared<base::Chan<std::monostate>>(1);
      // The shutdown task keeps the processor alive until it has finished.
      // The shutdown runs once for every caller: under the first one's values, to its end.
      closeTask_.Go([self = shared_from_this(), sctx = base::WithoutCancel(ctx)] {
        base::Error err = self->shutdown(sctx);
        std::lock_guard g2(self->closeMu_);
        self->closeErr_ = err;
        self->closeDone_->Close();
      });
    }
    done = closeDone_;
  }
  // A caller whose context has already ended returns at once, whether or not the shutdown it
  // started has ended too: a later call gets the result.
  if (auto err = ctx.Err()) return err;
  auto r = done->Recv(ctx);
  if (!r && base::Is(r.error(), base::ErrChanClosed)) {
    std::lock_guard g(closeMu_);
    return closeErr_;
  }
  return ctx.Err();
}

// shutdown releases what the processor owns in an order that lets work in flight end cleanly;
// every step runs even when an earlier one failed, and the failures are joined in step order.
base::Error MessageProcessor::shutdown(const base::Context& ctx) {
  std::vector<base::Error> errs;
  pipeline_->Subscriptions().cancelAll();
  // Waiting callers of server-to-client requests return instead of waiting for a client that
  // will no longer answer.
  serverReqs_->FailAll(methods::serverrequests::ErrOriginDisconnected);
  std::shared_ptr<core::auth::AuthManager> mgr;
  {
    std::lock_guard g(authMu_);
    if (authCancel_) authCancel_();
    authCancel_ = nullptr;
    mgr = std::move(authMgr_);
    authMgr_ = nullptr;
  }
  if (mgr) {
    // The token provider stays until client tracing shuts down, so that its last export still
    // carries the credential.
    tracing::StopClockSyncRoutine();
    mgr->Close();
  }
  // The memory pipeline's passes run phase sessions through the run manager: they end first.
  if (auto err = memory_->Detach()) errs.push_back(base::Errorf("detach memory orchestrator: %w", err));
  if (auto runs = runMgr_) {
    if (auto err = runs->Close(ctx))
      errs.push_back(base::Errorf("run manager shutdown: %w", err));
  }
  (void)pipeline_->WaitForwarders(ctx);
  // No run publishes any more: the subscriptions' delivery and ending tasks are stopped and joined.
  pipeline_->Subscriptions().Close();
  if (auto err = titles_->CancelAndWait(ctx))
    errs.push_back(base::Errorf("cancel session title work: %w", err));
  titles_->Close();
  execution_->Shutdown();
  // What is left beside the requests (their work has ended above) is cancelled and joined.
  sideTasks_.Close();
  pipeline_->CloseTasks();
  if (auto err = pipeline_->ForwardErr()) errs.push_back(base::Errorf("forward run events: %w", err));
  if (auto err = persistence_->Close()) errs.push_back(base::Errorf("close session store: %w", err));
  return base::Join(std::move(errs));
}

}  // namespace quillo::core::processor
