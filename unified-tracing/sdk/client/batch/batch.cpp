#include "unified-tracing/sdk/client/batch/batch.h"

#include "base/thread_name.h"

namespace unified_tracing::sdk::client::batch {

Scheduler::Scheduler(base::Context lifetime, SchedulerOptions opts)
    : lifetime_(std::move(lifetime)), opts_(opts), rng_(std::random_device{}()) {}

base::Duration Scheduler::NextPeriod() {
  if (opts_.Jitter <= base::Duration::zero()) return opts_.Interval;
  std::lock_guard l(rngMu_);
  std::uniform_int_distribution<int64_t> d(0, opts_.Jitter.count());
  return opts_.Interval + base::Duration(d(rng_));
}

void Scheduler::Start() {
  std::lock_guard l(mu_);
  if (cancel_) return;
  auto [ctx, cancel] = base::WithCancel(lifetime_);
  cancel_ = std::move(cancel);
  // A task left by an earlier Stop has ended: Stop joined it.
  task_ = std::jthread([this, ctx = ctx] {
    base::SetThreadName("trace-batch");
    loop(ctx);
  });
}

void Scheduler::Stop() {
  base::CancelFunc cancel;
  std::jthread task;
  {
    std::lock_guard l(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    task = std::move(task_);
  }
  if (cancel) cancel();
  if (task.joinable()) task.join();
}

void Scheduler::loop(base::Context ctx) {
  const base::Clock& clock = opts_.Clock ? *opts_.Clock : base::RealClock();
  for (;;) {
    if (clock.Sleep(ctx, NextPeriod())) return;
    if (opts_.Flusher) (void)opts_.Flusher->Flush(ctx);
  }
}

}  // namespace unified_tracing::sdk::client::batch
