// MemoryJobManager orchestrates one bound account's memory pipeline: it owns the account's memory
// store, admits one background pass at every run start (expired leases back to the queue, the
// workspace check, phase 1 over the finished sessions, then the global consolidation when it is
// ready or phase 1 gave it new input), reports what it does through metrics, logs, the store's
// trace and run records, and imports memory-import sessions on request through a durable queue and
// its worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/memory/job_store.h"
#include "quillo/memory/jobs.h"
#include "quillo/memory/phase1/job.h"
#include "quillo/memory/records.h"
#include "quillo/memory/revision.h"
#include "quillo/memory/stage1.h"

namespace quillo::memory {
class Store;
}

namespace quillo::memory::manager {

// Settings are the memory settings, read afresh for every pass.
struct Settings {
  bool GenerateMemories = false;
  bool SkipSingleGroupFilter = false;
  int64_t MaxRolloutAgeDays = 10;
  int64_t MinRolloutIdleHours = 6;
  int64_t MinRolloutGroupLength = 2;
  int64_t MaxRolloutsPerStartup = 2;
  int64_t MaxRawMemoriesForConsolidation = 100;
  int64_t MaxUnusedDays = 30;
  int64_t ConsolidationIntervalHours = 6;
  int64_t MaxMessageTokens = 150000;
  friend bool operator==(const Settings&, const Settings&) = default;
};

class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  virtual base::Result<Settings> MemorySettings(const base::Context& ctx) = 0;
};

// Phase2Options are handed to the consolidation.
struct Phase2Options {
  int64_t MaxInputs = 0;
  int64_t MaxUnusedDays = 0;
  bool Configured = false;
};

// CommitFunc completes a consolidation in the store once its publication is in place; the
// consolidation may call it again after a failed attempt.
using CommitFunc = std::function<base::Error(const base::Context&, const Phase2Result&)>;

// PipelineRunner is what the manager asks about sessions and runs its phases through.
class PipelineRunner : public phase1::Stage1Runner, public Stage1CandidateSource {
 public:
  virtual base::Result<bool> MemoryEnabled(const base::Context& ctx) = 0;
  virtual base::Error ConfirmConsolidationBaseline(const base::Context& ctx, const Phase2Result& result) = 0;
  virtual Phase2Result RunConsolidateAndPublish(const base::Context& ctx, const Phase2Options& opts,
                                                const CommitFunc& commit) = 0;
  // The optional operations: none from a runner that does not offer them.
  virtual std::optional<base::Result<bool>> QueuePendingWorkspace(const base::Context& ctx) {
    (void)ctx;
    return std::nullopt;
  }
  virtual std::optional<base::Result<bool>> InitializeWorkspace(const base::Context& ctx, bool enabled) {
    (void)ctx;
    (void)enabled;
    return std::nullopt;
  }
};

// JobStore is the part of the memory database the manager works through; the database itself
// (memory::Store) is one.
using memory::JobStore;

// TriggerRequest names the run that asks for a pass.
struct TriggerRequest {
  std::string CurrentSessionID;
  std::string DeviceID;
};

// Orchestrator admits orchestration passes; an error means the pass was not admitted.
class Orchestrator {
 public:
  virtual ~Orchestrator() = default;
  virtual base::Error Run(const base::Context& ctx, const TriggerRequest& req) = 0;
};

// The import statuses and error codes.
inline constexpr std::string_view ImportWaitingMemory = "waiting_memory";
inline constexpr std::string_view ImportNoop = "noop";
inline constexpr std::string_view ImportPublished = "published";
inline constexpr std::string_view ImportFailed = "failed";
inline constexpr std::string_view ImportProcessingFailed = "import_processing_failed";
inline constexpr std::string_view ImportNotificationFailed = "import_notification_failed";
inline constexpr std::string_view ImportTimeout = "import_timeout";

// ImportResult is the status of one session's import.
struct ImportResult {
  std::string SessionID;
  std::string Status;
  std::string Watermark;
  std::string ErrorCode;
  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

// ErrImportGenerationDisabled: "memory import: generation disabled".
extern const base::Error ErrImportGenerationDisabled;

// NotifyFunc reports that a session's imported memory is published.
using NotifyFunc = std::function<base::Error(const base::Context&, const std::string& sessionID)>;

struct Options {
  int MaxRolloutsPerStartup = 0;  // above 0: replaces the setting
  base::Duration Stage1Lease = std::chrono::hours(1);
  base::Duration GlobalLease = std::chrono::hours(1);
  base::Duration GlobalHeartbeat = std::chrono::seconds(90);
  base::Duration Phase2Cooldown{};  // above 0: replaces the consolidation interval
  base::Duration RetryDelay = std::chrono::hours(1);
  int64_t MaxUnusedDays = 0;           // above 0: replaces the setting at start
  const base::Clock* Clock = nullptr;  // null: the system clock; must outlive the manager
  std::function<std::string()> NewID;  // empty: random version-4 UUIDs
  // Lifetime is the root of the passes' and the import worker's tasks (the pipeline's, from its
  // maker); they also run under Start's context.
  base::Context Lifetime;
};

class MemoryJobManager : public Orchestrator {
 public:
  // The pointers are not owned and must outlive the manager; the store is owned.
  MemoryJobManager(std::unique_ptr<JobStore> store, SettingsProvider* settings, PipelineRunner* runner,
                   Options opts = {});
  ~MemoryJobManager() override;
  MemoryJobManager(const MemoryJobManager&) = delete;
  MemoryJobManager& operator=(const MemoryJobManager&) = delete;

  void SetTelemetryRecorder(std::shared_ptr<core::telemetry::Recorder> r);
  std::shared_ptr<core::telemetry::Recorder> telemetryRecorder() const;

  base::Error Start(const base::Context& ctx);
  base::Error Run(const base::Context& ctx, const TriggerRequest& req) override;
  // Stop cancels every pass and import without waiting; nothing restarts the manager.
  void Stop();
  // Close stops, waits for the passes, imports and the import worker, then closes the store; every
  // call answers the store's close error.
  base::Error Close();

  // The session import.
  std::pair<ImportResult, base::Error> ImportSession(const base::Context& ctx, const std::string& sessionID);
  std::pair<ImportResult, base::Error> ImportStatus(const base::Context& ctx, const std::string& sessionID);
  std::pair<ImportResult, base::Error> ImportTaskStatus(const base::Context& ctx,
                                                        const std::string& sessionID);
  std::pair<ImportResult, base::Error> QueueImport(const base::Context& ctx, const std::string& sessionID,
                                                   bool retryFailed);
  base::Error StartImportWorker(NotifyFunc notify);
  base::Result<bool> ImportNotified(const base::Context& ctx, const std::string& sessionID,
                                    const std::string& watermark);
  base::Error MarkImportNotified(const base::Context& ctx, const std::string& sessionID,
                                 const std::string& watermark);

  // ---- the manager's internals, exposed to its tests
  std::optional<Settings> memorySettings(const base::Context& ctx);
  bool enabled() const { return enabled_.load(); }
  int maxRollouts(const Settings& s) const;
  base::Duration cooldown(const Settings& s) const;
  base::Time now() const;
  // jobReadiness says whether the global job may run now, why not, and from when.
  struct readiness {
    bool Ready = false;
    std::string Reason;
    std::optional<base::Time> At;
  };
  readiness jobReadiness(const JobRecord& job, const Settings& s) const;
  bool globalWorkReady(const base::Context& ctx, const Settings& s);
  void processGlobalOnceWithSettings(const base::Context& ctx, const Settings& s);
  void runConsolidate(const base::Context& ctx, const std::string& runID, const JobClaim& claim,
                      const Settings& s);
  bool runStage1PassWithSettings(const base::Context& ctx, const std::string& currentSession,
                                 const std::string& deviceID, const Settings& s);
  Stage1ClaimOptions stage1ClaimOptionsWithSettings(const std::string& currentSession,
                                                    const std::string& deviceID, const Settings& s);
  bool runStage1ClaimsWithSettings(const base::Context& ctx, const std::vector<Stage1Claim>& claims,
                                   const Settings& s);
  bool executeStage1Claim(const base::Context& ctx, const Stage1Claim& claim, const Settings& s);
  // releaseUnwrittenFailures writes again the failures of stage-1 jobs that the store refused (a
  // full disk): each job is released as soon as a pass finds the store taking writes, not at the
  // end of its lease; a claim that ended meanwhile is let go.
  void releaseUnwrittenFailures(const base::Context& ctx);
  void runStartupPass(const base::Context& ctx, const std::string& currentSession,
                      const std::string& deviceID, const Settings& s);
  base::Error refreshDiagnosticRuns(const base::Context& ctx);
  // claimImportTask claims the first due import task under token; none when none is due.
  struct importTask {
    std::string SessionID;
    std::string Watermark;
    std::string Token;
    int64_t Failures = 0;
  };
  base::Result<std::optional<importTask>> claimImportTask(const base::Context& ctx, const std::string& token);
  void processImportTask(const base::Context& workerCtx, const importTask& task, const NotifyFunc& notify);

  // observability
  void observeJob(std::string_view jobKind, std::string_view outcome, base::Time start);
  void observeRetry(std::string_view jobKind, std::string_view reason);
  void logStoreError(const base::Context& ctx, std::string_view operation, const base::Error& err);
  void traceJob(const base::Context& ctx, const std::string& runID, std::string_view phase,
                const std::string& jobKey, const std::string& watermark, std::string_view status,
                const std::string& message, const std::string& payload);
  base::Error appendTrace(const base::Context& ctx, const std::string& runID, std::string_view phase,
                          const std::string& jobKey, std::string_view status, const std::string& message,
                          const std::string& payload);
  std::vector<std::string> runIDsForJob(const base::Context& ctx, std::string_view kind,
                                        const std::string& jobKey, const std::string& watermark);
  void updateJobCounters(const base::Context& ctx, const std::string& runID, std::string_view kind,
                         const std::string& jobKey, const std::string& watermark, int64_t prepared,
                         int64_t failed, int64_t skipped, bool consolidated, bool published);
  base::Error updateCounters(const base::Context& ctx, const std::string& runID, int64_t prepared,
                             int64_t failed, int64_t skipped, bool consolidated, bool published);
  void logRetryState(const base::Context& ctx, std::string_view phase, const JobClaim& claim);
  void logGlobalDecision(const base::Context& ctx, std::string_view decision, std::string_view reason,
                         const std::optional<base::Time>& readyAt, const JobRecord& job);
  void failGlobalWithSource(const base::Context& ctx, const std::string& runID, std::string_view phase,
                            const base::Error& failure, const JobClaim& claim, bool storeErr);

 private:
  // recoverExpiredJobs returns the ended leases to the queue, then releases the claims of ended
  // holders (a failure of the latter is logged: the leases still end them).
  base::Error recoverExpiredJobs(const base::Context& ctx);
  void releaseAbandonedJobs(const base::Context& ctx);
  void initializeWorkspace(const base::Context& ctx);
  std::string newID() const;
  const base::Clock& clock() const { return opts_.Clock ? *opts_.Clock : base::RealClock(); }

  // import
  memory::Store* database() const { return store_ ? store_->Database() : nullptr; }
  // beginRequest counts an import in requestWG when the manager runs; it answers the run context.
  std::optional<base::Context> beginRequest(bool needWorker);
  void importWorker(const base::Context& ctx, NotifyFunc notify);

  SettingsProvider* settings_;
  std::unique_ptr<JobStore> store_;
  PipelineRunner* runner_;
  Options opts_;
  std::atomic<bool> enabled_{false};

  std::mutex lifecycleMu_;
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  bool closing_ = false;
  bool workerStarted_ = false;
  std::optional<base::Chan<bool>> importWake_;

  base::WaitGroup requestWG_;
  std::once_flag closeOnce_;
  base::Error closeErr_;

  mutable std::shared_mutex telemetryMu_;
  std::shared_ptr<core::telemetry::Recorder> telemetry_;

  // The stage-1 claims whose failure is still to be written, with it.
  struct unwrittenFailure {
    JobClaim Claim;
    base::Error Failure;
  };
  std::mutex unwrittenMu_;
  std::vector<unwrittenFailure> unwritten_;

  // tasks_ runs the passes and the import worker; Close waits for them through requestWG_ first.
  base::TaskGroup tasks_;
};

// retryMetricReason names a retry for the retries metric.
std::string_view retryMetricReason(const base::Error& failure, bool storeErr);

// The memory job metrics of the app-server schema.
inline constexpr std::string_view MetricMemoryJobsTotal = "app_server_memory_jobs_total";
inline constexpr std::string_view MetricMemoryJobDurationSeconds = "app_server_memory_job_duration_seconds";
inline constexpr std::string_view MetricMemoryJobRetriesTotal = "app_server_memory_job_retries_total";

}  // namespace quillo::memory::manager
