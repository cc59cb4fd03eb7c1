// The manager's lifecycle, its settings and the admission and steps of an orchestration pass.
#include "quillo/memory/manager/manager.h"

#include <chrono>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/idgen/idgen.h"
#include "quillo/memory/store.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::memory::manager {

namespace {
namespace logs = rer_over::pkg::logs;
namespace diag = rer_over::pkg::diagnosticlog;
constexpr size_t kIDLogLimit = 128;
}  // namespace

// ---- the manager

MemoryJobManager::MemoryJobManager(std::unique_ptr<JobStore> store, SettingsProvider* settings,
                                   PipelineRunner* runner, Options opts)
    : settings_(settings),
      store_(std::move(store)),
      runner_(runner),
      opts_(std::move(opts)),
      tasks_(opts_.Lifetime) {}

MemoryJobManager::~MemoryJobManager() { (void)Close(); }  // the store's close error has no reader here

void MemoryJobManager::SetTelemetryRecorder(std::shared_ptr<core::telemetry::Recorder> r) {
  std::unique_lock g(telemetryMu_);
  telemetry_ = std::move(r);
}

std::shared_ptr<core::telemetry::Recorder> MemoryJobManager::telemetryRecorder() const {
  {
    std::shared_lock g(telemetryMu_);
    if (telemetry_) return telemetry_;
  }
  static const auto noop = std::make_shared<core::telemetry::NoopRecorder>();
  return noop;
}

base::Time MemoryJobManager::now() const { return clock().Now(); }

std::string MemoryJobManager::newID() const {
  if (opts_.NewID) return opts_.NewID();
  auto id = core::idgen::NewRandomV4();
  return id ? *id : core::idgen::newV7({.Clock = &clock()});
}

int MemoryJobManager::maxRollouts(const Settings& s) const {
  if (opts_.MaxRolloutsPerStartup > 0) return opts_.MaxRolloutsPerStartup;
  return static_cast<int>(s.MaxRolloutsPerStartup);
}

base::Duration MemoryJobManager::cooldown(const Settings& s) const {
  if (opts_.Phase2Cooldown > base::Duration(0)) return opts_.Phase2Cooldown;
  return std::chrono::hours(s.ConsolidationIntervalHours);
}

std::optional<Settings> MemoryJobManager::memorySettings(const base::Context& ctx) {
  auto s = settings_->MemorySettings(ctx);
  if (!s) {
    logStoreError(ctx, "read_memory_settings", s.error());
    return std::nullopt;
  }
  enabled_.store(s->GenerateMemories);
  return *s;
}

base::Error MemoryJobManager::recoverExpiredJobs(const base::Context& ctx) {
  auto counted = store_->RecoverExpiredJobsCount(ctx);
  if (!counted) return counted.error();
  if (*counted > 0) {
    logs::WithContext(ctx)
        ->WithFields(
            {"component", "memory", "operation", "recover_expired_jobs", "recovered_count", *counted})
        ->Warn("expired memory job leases recovered");
  }
  releaseAbandonedJobs(ctx);
  return {};
}

void MemoryJobManager::releaseAbandonedJobs(const base::Context& ctx) {
  // A killed server's claims would count against the running cap until their lease ends.
  auto released = store_->ReleaseAbandonedJobs(ctx, opts_.RetryDelay);
  if (!released) {
    logStoreError(ctx, "release_abandoned_jobs", released.error());
    return;
  }
  if (*released > 0) {
    logs::WithContext(ctx)
        ->WithFields(
            {"component", "memory", "operation", "release_abandoned_jobs", "released_count", *released})
        ->Warn("memory job claims of ended processes released");
  }
}

void MemoryJobManager::initializeWorkspace(const base::Context& ctx) {
  auto ran = runner_->InitializeWorkspace(ctx, enabled_.load());
  if (!ran) return;
  if (!*ran) {
    logStoreError(ctx, "initialize_workspace", ran->error());
    return;
  }
  logs::WithContext(ctx)
      ->WithFields({"component", "memory", "operation", "initialize_workspace", "initialized", **ran})
      ->Info("memory workspace initialization checked");
}

base::Error MemoryJobManager::Start(const base::Context& ctx) {
  if (!store_ || !runner_ || !settings_) return base::New("memory manager: dependencies unavailable");
  std::lock_guard g(lifecycleMu_);
  if (closing_) return base::New("memory manager: already closed");
  if (ctx_) return base::New("memory manager: already started");
  auto [life, cancel] = base::WithCancel(ctx);
  ctx_ = life;
  cancel_ = cancel;
  if (base::Error err = recoverExpiredJobs(life)) {
    cancel();
    return err;
  }
  auto s = settings_->MemorySettings(life);
  if (!s) {
    logStoreError(life, "read_memory_settings", s.error());
    cancel();
    ctx_.reset();
    cancel_ = nullptr;
    return s.error();
  }
  const int64_t maxUnused = opts_.MaxUnusedDays > 0 ? opts_.MaxUnusedDays : s->MaxUnusedDays;
  if (auto pruned = store_->PruneExpired(life, maxUnused); !pruned) {
    logStoreError(life, "prune_expired_stage1_outputs", pruned.error());
  }
  enabled_.store(s->GenerateMemories);
  initializeWorkspace(life);
  return life.Err();
}

base::Error MemoryJobManager::Run(const base::Context& ctx, const TriggerRequest& req) {
  (void)ctx;  // the pass belongs to the manager, not to the request that asked for it
  const std::string deviceID(base::TrimSpace(req.DeviceID));
  if (deviceID.empty()) return base::New("memory orchestrator: empty device id");
  std::unique_lock g(lifecycleMu_);
  if (closing_ || !ctx_) return base::New("memory orchestrator: not running");
  base::Context pass = logs::InjectContext(*ctx_, "memory_orchestrate", newID(), {"device_id", deviceID});
  auto s = memorySettings(pass);
  if (!s) {
    g.unlock();
    logs::WithContext(pass)
        ->WithFields({"component", "memory", "operation", "orchestrate", "status", "skipped_config_error"})
        ->Warn("memory orchestration skipped");
    return {};
  }
  if (!s->GenerateMemories) {
    g.unlock();
    logs::WithContext(pass)
        ->WithFields({"component", "memory", "operation", "orchestrate", "status", "skipped_disabled"})
        ->Info("memory orchestration skipped");
    return {};
  }
  requestWG_.Add(1);
  g.unlock();
  logs::WithContext(pass)
      ->WithFields({"component",
                    "memory",
                    "operation",
                    "orchestrate",
                    "status",
                    "accepted",
                    "source_session_id",
                    diag::truncate(req.CurrentSessionID, kIDLogLimit),
                    "device_scoped",
                    true,
                    "max_rollout_age_days",
                    s->MaxRolloutAgeDays,
                    "min_rollout_idle_hours",
                    s->MinRolloutIdleHours,
                    "skip_single_group_filter",
                    s->SkipSingleGroupFilter,
                    "min_rollout_group_length",
                    s->MinRolloutGroupLength,
                    "max_rollouts_per_startup",
                    static_cast<int64_t>(maxRollouts(*s)),
                    "max_raw_memories_for_consolidation",
                    s->MaxRawMemoriesForConsolidation,
                    "consolidation_interval_hours",
                    s->ConsolidationIntervalHours,
                    "max_unused_days",
                    s->MaxUnusedDays,
                    "max_message_tokens",
                    s->MaxMessageTokens})
      ->Info("memory orchestration accepted");
  const bool started = tasks_.Go([this, pass, session = req.CurrentSessionID, deviceID, settings = *s] {
    runStartupPass(pass, session, deviceID, settings);
    requestWG_.Done();
  });
  if (!started) requestWG_.Done();
  return {};
}

void MemoryJobManager::runStartupPass(const base::Context& ctx, const std::string& currentSession,
                                      const std::string& deviceID, const Settings& s) {
  const base::Time start = now();
  std::string outcome;
  if (base::Error err = recoverExpiredJobs(ctx)) {
    logStoreError(ctx, "recover_expired_jobs", err);
    outcome = "recovery_failed";
  } else {
    initializeWorkspace(ctx);
    if (auto queued = runner_->QueuePendingWorkspace(ctx); queued && !*queued) {
      logStoreError(ctx, "queue_workspace_inputs", queued->error());
    }
    const bool globalReady = globalWorkReady(ctx, s);
    const bool queued = runStage1PassWithSettings(ctx, currentSession, deviceID, s);
    if (ctx.Err()) {
      outcome = "canceled_after_p1";
    } else if (globalReady || queued) {
      processGlobalOnceWithSettings(ctx, s);
      outcome = "global_stages_evaluated";
    } else {
      outcome = "no_runnable_global_work";
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
  logs::WithContext(ctx)
      ->WithFields({"component", "memory", "operation", "orchestrate", "status", "finished", "outcome",
                    outcome, "duration_ms", static_cast<int64_t>(ms)})
      ->Info("memory orchestration finished");
}

void MemoryJobManager::Stop() {
  std::lock_guard g(lifecycleMu_);
  closing_ = true;
  if (cancel_) cancel_();
}

base::Error MemoryJobManager::Close() {
  std::call_once(closeOnce_, [&] {
    Stop();
    requestWG_.Wait();
    tasks_.Close();
    if (store_) closeErr_ = store_->Close();
  });
  return closeErr_;
}

}  // namespace quillo::memory::manager
