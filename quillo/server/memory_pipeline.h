// The memory pipeline of the bound account, as the host assembles it after every binding: the
// account's memory database, the memory source over the conversation store, the pipeline runners,
// the job manager with its import worker, and the processor's handle on them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "quillo/core/methods/memory/handlers.h"
#include "quillo/core/processor/processor.h"
#include "quillo/memory/pipeline/snapshot.h"
#include "quillo/memory/manager/manager.h"
#include "quillo/server/phase_sessions.h"

namespace quillo::core::serverapi {
class Client;
}
namespace quillo::core::store {
class ConversationStore;
}

namespace quillo::server {

// configMemorySettingsProvider reads the memories section of the configuration file at every call.
class configMemorySettingsProvider : public memory::manager::SettingsProvider {
 public:
  explicit configMemorySettingsProvider(std::string path) : path_(std::move(path)) {}
  base::Result<memory::manager::Settings> MemorySettings(const base::Context& ctx) override;

 private:
  std::string path_;
};

// MemoryPipelineInputs are what the assembly of one account's pipeline reads.
struct MemoryPipelineInputs {
  std::string ConfigPath;
  std::string DataDir;
  std::string MemoryDataDir;
  std::string AccountID;
  std::function<std::shared_ptr<core::store::ConversationStore>()> Store;
  std::shared_ptr<core::serverapi::Client> API;  // may be null: memory then counts as disabled
  std::shared_ptr<core::telemetry::Recorder> Recorder;
  // Phases are what the phase agents' sessions run over; their workspace is the account's memory
  // workspace (the given root is replaced).
  PhaseSessionDeps Phases;
  // Consolidator makes the pipeline's consolidator; none: consolidation answers unavailable.
  memory::pipeline::ConsolidatorFactory Consolidator;
  // Clock dates the memory database's claims, leases and retries; null: the system clock.
  const base::Clock* Clock = nullptr;
};

// prepareMemoryPipeline assembles and starts the pipeline under ctx, which ends it when cancelled.
base::Result<std::shared_ptr<core::methods::memory::Runtime>> prepareMemoryPipeline(const base::Context& ctx,
                                                                                    MemoryPipelineInputs in);

// AccountMemoryPaths: an account's memory workspace under the two data directories, and the device
// ids the pipeline takes (well-formed ids of at most 128 bytes).
core::methods::memory::AccountMemoryPaths AccountMemoryPaths(std::string dataDir, std::string memoryDir);

// MemoryBackends are the server's parts an account's pipeline works with beside the processor's
// binding: the backend API client, the telemetry recorder and the run engine of its phase runs.
struct MemoryBackends {
  std::shared_ptr<core::serverapi::Client> API;
  std::shared_ptr<core::telemetry::Recorder> Telemetry;
  std::shared_ptr<core::runapi::RunEngine> Engine;
  std::shared_ptr<core::runs::RunRecorder> Recorder;  // the runs' recorder, which stores the phase runs
  std::shared_ptr<core::sessions::RuntimeSessionRegistry> Sessions;  // the processor's, where phase sessions run
  std::shared_ptr<core::sessions::AccountRegistry> Accounts;  // the account's binding the processor admits through
  std::shared_ptr<core::methods::handshake::ClientDevice> Device;  // the client device initialize named
  memory::pipeline::ConsolidatorFactory Consolidator;  // the server options' (none: unavailable)
  const base::Clock* Clock = nullptr;                  // the processor's (null: the system clock)
};

// MemoryPreparer is the host's PrepareMemory: it assembles the pipeline of the account bound in p
// and installs it into memory; it answers the cancel function and completion signal of that work,
// which runs under a child of root (the server's).
std::function<std::optional<std::pair<base::CancelFunc, base::Signal>>(const std::string& reason)>
MemoryPreparer(const base::Context& root, std::weak_ptr<core::processor::MessageProcessor> p,
               std::shared_ptr<core::methods::memory::AccountMemory> memory, MemoryBackends backends,
               std::string configPath, std::string dataDir, std::string memoryDir);

}  // namespace quillo::server
