#include "quillo/server/memory_pipeline.h"

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/config.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/store.h"
#include "quillo/memory/ids.h"
#include "quillo/memory/paths.h"
#include "quillo/memory/pipeline/runner.h"
#include "quillo/memory/pipeline/snapshot.h"
#include "quillo/memory/source/source.h"
#include "quillo/memory/status.h"
#include "quillo/memory/store.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::server {

namespace {
namespace logs = rer_over::pkg::logs;
namespace mm = memory::manager;
namespace msrc = memory::source;
namespace mstore = core::store;

// The agent whose memory status gates the pipeline.
constexpr std::string_view kMemoryAgentID = "default";
// The longest device id the pipeline takes.
constexpr size_t kMaxMemoryDeviceIDBytes = 128;

class memoryStatusClient : public memory::StatusClient {
 public:
  explicit memoryStatusClient(std::shared_ptr<core::serverapi::Client> api) : api_(std::move(api)) {}
  base::Result<bool> MemoryEnabled(const base::Context& ctx, const std::string& agentID) override {
    if (!api_) return std::unexpected(base::New("memory status: backend API client is not configured"));
    auto st = api_->GetMemoryStatus(ctx, agentID);
    if (!st) return std::unexpected(st.error());
    return st->MemoryEnabled;
  }

 private:
  std::shared_ptr<core::serverapi::Client> api_;
};

struct sessionEnvironment {
  std::string WorkSpaceDir;
  static constexpr std::string_view kRecordName = "sessionEnvironment";
  static constexpr std::string_view kRecordPackage = "server";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("work_space_dir", s.WorkSpaceDir);
  }
};

// memorySessionReader lists and finds sessions in the account's conversation store.
class memorySessionReader : public msrc::SessionReader, public msrc::SessionLookup {
 public:
  memorySessionReader(std::function<std::shared_ptr<mstore::ConversationStore>()> store,
                      std::string rolloutRoot)
      : store_(std::move(store)), rolloutRoot_(std::move(rolloutRoot)) {}

  base::Result<msrc::SessionPage> ListSessions(const base::Context& ctx,
                                               const msrc::SessionQuery& q) override {
    auto store = current();
    if (!store) return std::unexpected(store.error());
    auto page = (*store)->ListSessions(ctx, mstore::SessionQuery{.Limit = q.Limit,
                                                                 .Offset = q.Offset,
                                                                 .Cursor = q.Cursor,
                                                                 .Title = "",
                                                                 .SessionTypes = q.SessionTypes,
                                                                 .DeviceID = q.DeviceID,
                                                                 .ProjectID = "",
                                                                 .ExcludeAgent = q.ExcludeAgent});
    if (!page) return std::unexpected(page.error());
    msrc::SessionPage out{.Items = {}, .HasMore = page->HasMore, .NextCursor = page->NextCursor};
    for (const auto& s : page->Items) out.Items.push_back(info(s));
    return out;
  }

  base::Result<std::optional<msrc::SessionInfo>> GetSession(const base::Context& ctx,
                                                            const std::string& id) override {
    auto store = current();
    if (!store) return std::unexpected(store.error());
    auto s = (*store)->GetSession(ctx, id);
    if (!s) {
      if (base::Is(s.error(), mstore::ErrSessionNotFound)) return std::nullopt;
      return std::unexpected(s.error());
    }
    msrc::SessionInfo out = info(*s);
    if (!base::TrimSpace(s->Environment).empty()) {
      auto env = base::record::Decode<sessionEnvironment>(s->Environment);
      if (!env)
        return std::unexpected(
            base::Errorf("memory source: decode session environment %s: %w", id, env.error()));
      out.WorkspaceDir = env->WorkSpaceDir;
    }
    return out;
  }

 private:
  base::Result<std::shared_ptr<mstore::ConversationStore>> current() const {
    auto store = store_ ? store_() : nullptr;
    if (!store) return std::unexpected(base::New("memory source: conversation store is unavailable"));
    return store;
  }
  msrc::SessionInfo info(const mstore::Session& s) const {
    msrc::SessionInfo out{.ID = s.ID,
                          .Type = s.Type,
                          .GroupLength = s.GroupLength,
                          .ExecutionStatus = s.ExecutionStatus,
                          .UpdatedAt = std::nullopt,
                          .WorkspaceDir = "",
                          .RolloutPath = ""};
    if (s.UpdatedAt > 0) out.UpdatedAt = base::FromUnixMilli(s.UpdatedAt);
    // Only a plain file name may name a folder under the rollout root.
    if (!s.ID.empty() && s.ID != "." && s.ID != ".." && s.ID.find('/') == std::string::npos) {
      const std::string path = base::fs::Join({rolloutRoot_, s.ID, "rollout.jsonl"});
      if (base::fs::Exists(path)) out.RolloutPath = path;
    }
    return out;
  }
  std::function<std::shared_ptr<mstore::ConversationStore>()> store_;
  std::string rolloutRoot_;
};

// conversationEventReader reads a session's stored events.
class conversationEventReader : public msrc::EventReader {
 public:
  explicit conversationEventReader(std::function<std::shared_ptr<mstore::ConversationStore>()> store)
      : store_(std::move(store)) {}
  base::Result<std::vector<msrc::EventRecord>> ReadEventRecordsContext(const base::Context& ctx,
                                                                       const std::string& sessionID,
                                                                       int64_t limit,
                                                                       int64_t offset) override {
    auto store = store_ ? store_() : nullptr;
    if (!store) return std::unexpected(base::New("memory source: conversation store is unavailable"));
    auto page = store->ReadEventPage(
        ctx, sessionID,
        mstore::EventPageQuery{
            .Limit = 0, .Offset = offset, .Cursor = "", .LegacyLimit = limit, .Mode = "full"});
    if (!page) return std::unexpected(page.error());
    std::vector<msrc::EventRecord> out;
    out.reserve(page->Items.size());
    for (auto& r : page->Items) {
      out.push_back(msrc::EventRecord{.EventType = r.EventType,
                                      .GroupID = r.GroupID,
                                      .MessageID = r.MessageID,
                                      .Data = std::move(r.Data)});
    }
    return out;
  }

 private:
  std::function<std::shared_ptr<mstore::ConversationStore>()> store_;
};

// accountMemoryRuntime owns one account's pipeline; its release stops and closes the manager.
class accountMemoryRuntime : public core::methods::memory::Runtime {
 public:
  ~accountMemoryRuntime() override { (void)Close(); }  // Close was called, or nobody reads its error

  base::Error Run(const base::Context& ctx, const std::string& currentSessionID,
                  const std::string& deviceID) override {
    return manager->Run(ctx, mm::TriggerRequest{.CurrentSessionID = currentSessionID, .DeviceID = deviceID});
  }
  std::pair<core::methods::memory::ImportStatus, base::Error> QueueImport(const base::Context& ctx,
                                                                          const std::string& sessionID,
                                                                          bool retryFailed) override {
    auto [r, err] = manager->QueueImport(ctx, sessionID, retryFailed);
    return {toStatus(r), err};
  }
  std::pair<core::methods::memory::ImportStatus, base::Error> ImportTaskStatus(
      const base::Context& ctx, const std::string& sessionID) override {
    auto [r, err] = manager->ImportTaskStatus(ctx, sessionID);
    return {toStatus(r), err};
  }
  base::Error Close() override {
    if (!manager) return {};
    manager->Stop();
    return manager->Close();
  }

  // In the order they are made; the manager goes first.
  std::unique_ptr<memorySessionReader> sessions;
  std::unique_ptr<conversationEventReader> events;
  std::unique_ptr<msrc::StoreDataSource> source;
  std::unique_ptr<memory::StatusChecker> status;
  std::unique_ptr<configMemorySettingsProvider> settings;
  std::unique_ptr<memory::pipeline::PhaseSessionStarter> phases;
  std::unique_ptr<memory::pipeline::LocalPipelineRunner> local;
  std::unique_ptr<memory::pipeline::SnapshotPipelineRunner> runner;
  std::unique_ptr<mm::MemoryJobManager> manager;

 private:
  static core::methods::memory::ImportStatus toStatus(const mm::ImportResult& r) {
    return {.SessionID = r.SessionID, .Status = r.Status, .Watermark = r.Watermark, .ErrorCode = r.ErrorCode};
  }
};

// memoryDeviceID is the device id the pipeline takes: a well-formed id of at most 128 bytes.
bool memoryDeviceID(const std::string& deviceID) {
  return deviceID.size() <= kMaxMemoryDeviceIDBytes && !memory::validateRolloutID(deviceID);
}

// phaseSessionDeps: the phase sessions run in the processor's sessions, over the account's store
// and the server's run engine.
PhaseSessionDeps phaseSessionDeps(const std::weak_ptr<core::processor::MessageProcessor>& weak,
                                  const MemoryBackends& backends, const base::Context& lifetime) {
  auto p = weak.lock();
  if (!p) return {};
  return PhaseSessionDeps{.Sessions = backends.Sessions,
                          .Store = [weak, accounts = backends.Accounts]() -> std::shared_ptr<mstore::ConversationStore> {
                            return weak.lock() ? accounts->ConversationStore() : nullptr;
                          },
                          .Engine = [engine = backends.Engine]() -> std::shared_ptr<core::runapi::RunEngine> {
                            return engine;
                          },
                          .Recorder = backends.Recorder,
                          .DeviceID = [weak, device = backends.Device]() -> std::string {
                            const std::string id = weak.lock() && device ? device->ID() : "";
                            return memoryDeviceID(id) ? id : "";
                          },
                          .WorkspaceRoot = "",
                          .Lifetime = lifetime};
}

}  // namespace

base::Result<mm::Settings> configMemorySettingsProvider::MemorySettings(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  auto cfg = core::LoadConfig(path_);
  if (!cfg) return std::unexpected(cfg.error());
  mm::Settings s;
  if (const auto& m = cfg->Memories) {
    s.GenerateMemories = m->GenerateMemories.value_or(s.GenerateMemories);
    s.SkipSingleGroupFilter = m->SkipSingleGroupFilter.value_or(s.SkipSingleGroupFilter);
    s.MaxRolloutAgeDays = m->MaxRolloutAgeDays.value_or(s.MaxRolloutAgeDays);
    s.MinRolloutIdleHours = m->MinRolloutIdleHours.value_or(s.MinRolloutIdleHours);
    s.MinRolloutGroupLength = m->MinRolloutGroupLength.value_or(s.MinRolloutGroupLength);
    s.MaxRolloutsPerStartup = m->MaxRolloutsPerStartup.value_or(s.MaxRolloutsPerStartup);
    s.MaxRawMemoriesForConsolidation =
        m->MaxRawMemoriesForConsolidation.value_or(s.MaxRawMemoriesForConsolidation);
    s.MaxUnusedDays = m->MaxUnusedDays.value_or(s.MaxUnusedDays);
    s.ConsolidationIntervalHours = m->ConsolidationIntervalHours.value_or(s.ConsolidationIntervalHours);
    s.MaxMessageTokens = m->MaxMessageTokens.value_or(s.MaxMessageTokens);
  }
  return s;
}

base::Result<std::shared_ptr<core::methods::memory::Runtime>> prepareMemoryPipeline(const base::Context& ctx,
                                                                                    MemoryPipelineInputs in) {
  auto paths = memory::ResolveAccountPaths(in.DataDir, in.MemoryDataDir, in.AccountID);
  if (!paths) return std::unexpected(paths.error());
  logs::WithContext(ctx)
      ->WithFields({"component", "memory", "operation", "prepare_pipeline", "state_root", paths->StateRoot,
                    "memory_root", paths->MemoryRoot, "account_root", paths->AccountRoot, "workspace_root",
                    paths->WorkspaceRoot})
      ->Info("memory pipeline paths resolved");
  if (base::Error err = memory::pipeline::EnsureWorkspaceLayout(ctx, paths->WorkspaceRoot)) {
    return std::unexpected(err);
  }
  auto store = memory::OpenAccountStoreContext(ctx, paths->AccountRoot, {.Clock = in.Clock});
  if (!store) return std::unexpected(store.error());
  memory::Store* db = store->get();

  auto rt = std::make_shared<accountMemoryRuntime>();
  rt->sessions = std::make_unique<memorySessionReader>(in.Store, paths->RolloutRoot);
  rt->events = std::make_unique<conversationEventReader>(in.Store);
  rt->source = std::make_unique<msrc::StoreDataSource>(msrc::StoreDataSourceDeps{
      .Sessions = rt->sessions.get(), .Lookup = rt->sessions.get(), .Events = rt->events.get()});
  rt->status = std::make_unique<memory::StatusChecker>(std::make_unique<memoryStatusClient>(in.API),
                                                       std::string(kMemoryAgentID));
  rt->settings = std::make_unique<configMemorySettingsProvider>(in.ConfigPath);
  in.Phases.WorkspaceRoot = paths->WorkspaceRoot;
  rt->phases = NewPhaseSessionStarter(std::move(in.Phases));
  rt->local = memory::pipeline::NewLocalPipelineRunner(memory::pipeline::LocalRunnerDeps{.Paths = *paths,
                                                                                          .Store = db,
                                                                                          .Source = rt->source.get(),
                                                                                          .Status = rt->status.get(),
                                                                                          .Starter = rt->phases.get()});
  rt->runner = std::make_unique<memory::pipeline::SnapshotPipelineRunner>(
      *rt->local, in.Consolidator ? in.Consolidator(*rt->local) : nullptr);
  rt->manager =
      std::make_unique<mm::MemoryJobManager>(std::move(*store), rt->settings.get(), rt->runner.get(),
                                             mm::Options{.Clock = in.Clock, .Lifetime = ctx});
  rt->manager->SetTelemetryRecorder(in.Recorder);
  if (base::Error err = rt->manager->Start(ctx)) {
    (void)rt->Close();  // the start's error is the one reported
    return std::unexpected(base::Errorf("memory pipeline: start background manager: %w", err));
  }
  auto api = in.API;
  base::Error err =
      rt->manager->StartImportWorker([api](const base::Context& c, const std::string& sessionID) {
        if (!api) return base::New("memory import: backend API client is not configured");
        if (base::Error err = api->MyQuilloImportPublished(c, sessionID)) return err;
        // The personal presentation's bootstrap task would be queued here; that worker is not built.
        logs::WithContext(c)
            ->WithFields({"component", "memory", "operation", "memory.import", "session_id", sessionID})
            ->Info("personal presentation bootstrap unavailable");
        return base::Error{};
      });
  if (err) {
    (void)rt->Close();
    return std::unexpected(base::Errorf("memory pipeline: start import worker: %w", err));
  }
  return std::shared_ptr<core::methods::memory::Runtime>(rt);
}

core::methods::memory::AccountMemoryPaths AccountMemoryPaths(std::string dataDir, std::string memoryDir) {
  return {.BasePath = [dataDir = std::move(dataDir),
                       memoryDir = std::move(memoryDir)](const std::string& userID) -> std::string {
            auto paths = memory::ResolveAccountPaths(dataDir, memoryDir, userID);
            return paths ? paths->WorkspaceRoot : "";
          },
          .DeviceIDValid = memoryDeviceID};
}

std::function<std::optional<std::pair<base::CancelFunc, base::Signal>>(const std::string& reason)>
MemoryPreparer(const base::Context& root, std::weak_ptr<core::processor::MessageProcessor> weak,
               std::shared_ptr<core::methods::memory::AccountMemory> memory, MemoryBackends backends,
               std::string configPath, std::string dataDir, std::string memoryDir) {
  return [root, weak, memory, backends, configPath, dataDir,
          memoryDir](const std::string& reason) -> std::optional<std::pair<base::CancelFunc, base::Signal>> {
    auto p = weak.lock();
    if (!p) return std::nullopt;
    auto borrowed = backends.Accounts->Borrow();
    if (!borrowed.Binding) return std::nullopt;
    const std::string accountID = borrowed.Binding->Identity.UserID;
    borrowed.Release();
    // The pipeline lives under this context: the host cancels it at logout and at shutdown.
    auto [ctx, cancel] = base::WithCancel(root);
    base::Signal done;
    auto rt = prepareMemoryPipeline(
        ctx, MemoryPipelineInputs{.ConfigPath = configPath,
                                  .DataDir = dataDir,
                                  .MemoryDataDir = memoryDir,
                                  .AccountID = accountID,
                                  .Store = [weak, accounts = backends.Accounts]() -> std::shared_ptr<mstore::ConversationStore> {
                                    return weak.lock() ? accounts->ConversationStore() : nullptr;
                                  },
                                  .API = backends.API,
                                  .Recorder = backends.Telemetry,
                                  .Phases = phaseSessionDeps(weak, backends, root),
                                  .Consolidator = backends.Consolidator,
                                  .Clock = backends.Clock});
    if (!rt) {
      logs::WithContext(ctx)
          ->WithFields({"component", "memory", "operation", "prepare_pipeline", "reason", reason})
          ->WithError(rt.error())
          ->Warn("memory pipeline unavailable");
    } else {
      memory->Install(*rt);
    }
    done.Fire();
    return std::make_pair(base::CancelFunc(cancel), done);
  };
}

}  // namespace quillo::server
