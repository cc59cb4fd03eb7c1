// The bound account's memory pipeline as the runs use it: installed by a binding, detached by the
// next transition or the shutdown, asked for a pass after a run started, handed a completed
// memory import, and the account's memory workspace given to a run.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "adk/extagent/common/user_input.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/methods/memory/handlers.h"
#include "quillo/core/sessions/run_config.h"

namespace quillo::core::sessions {
class Session;
class RuntimeSessionRegistry;
struct AccountBinding;
}  // namespace quillo::core::sessions
namespace quillo::core::store {
class ConversationStore;
}

namespace quillo::core::methods::memory {

// AccountMemoryPaths is how a run finds its account's memory: BasePath gives an account's (user
// id) memory workspace, empty for none; DeviceIDValid says whether the pipeline takes a device id.
struct AccountMemoryPaths {
  std::function<std::string(const std::string& userID)> BasePath;
  std::function<bool(const std::string& deviceID)> DeviceIDValid;
};

// MemoryImportSessionType is the session type of a memory import.
inline constexpr std::string_view MemoryImportSessionType = "tandem_memory_import";

// ShouldTriggerMemory says whether a run of the session may ask for a memory pass.
bool ShouldTriggerMemory(const sessions::Session* s);

class AccountMemory {
 public:
  explicit AccountMemory(AccountMemoryPaths paths = {});

  // Install installs the pipeline a binding assembled; a pipeline installed before is closed.
  void Install(std::shared_ptr<Runtime> rt);
  // Detach takes the pipeline out and closes it; nothing when none is installed.
  base::Error Detach();
  // Current is the installed pipeline, null for none.
  std::shared_ptr<Runtime> Current() const;

  // Trigger asks the pipeline for a pass after a run of the session started, when it qualifies.
  void Trigger(const base::Context& ctx, const sessions::Session* session, const std::string& sessionID,
               const std::string& deviceID);
  // TriggerAfterStart is Trigger after a run/start of the session in sessions: nothing for a
  // compaction run, without a pipeline or for a session that is gone.
  void TriggerAfterStart(const base::Context& ctx, const sessions::RuntimeSessionRegistry& sessions,
                         const std::string& sessionID, const std::string& deviceID, bool compact);
  // FinishImport queues the import of a memory-import session whose run completed, unless the
  // import names no sources in st's stored turns or input; success says the run, its forwarding
  // and staging had no error.
  void FinishImport(const base::Context& ctx, const sessions::Session* session, const std::string& sessionID,
                    const std::shared_ptr<store::ConversationStore>& st, bool success,
                    const std::string& executionStatus, const adk::extagent::common::TurnPtr& input);
  // ApplyBasePath gives cfg the memory workspace of the lease's account and deviceID (only one the
  // pipeline takes).
  sessions::SessionRunConfig ApplyBasePath(const std::shared_ptr<const sessions::AccountBinding>& lease,
                                           sessions::SessionRunConfig cfg, const std::string& deviceID) const;

 private:
  const AccountMemoryPaths paths_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Runtime> rt_;  // guarded by mu_
};

// ImportHasNoSources: neither the session's stored turns in st nor input name a source to import
// from.
base::Result<bool> ImportHasNoSources(const base::Context& ctx, const std::shared_ptr<store::ConversationStore>& st,
                                      const std::string& sessionID, const adk::extagent::common::UserInput& input);

}  // namespace quillo::core::methods::memory
