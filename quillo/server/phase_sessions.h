// The memory pipeline's phase sessions: each phase agent runs in an internal session of its own,
// created in the account's conversation store like a client's and run by the run engine, but
// with no client: its events go to the pipeline's queue and to the session's stored history only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "quillo/memory/pipeline/runner.h"

namespace quillo::core::runapi {
class RunEngine;
}
namespace quillo::core::runs {
class RunRecorder;
}
namespace quillo::core::sessions {
class RuntimeSessionRegistry;
}
namespace quillo::core::store {
class ConversationStore;
}

namespace quillo::server {

// The session type of a phase session: the pipeline never takes it as a conversation to remember.
inline constexpr std::string_view PhaseSessionType = "tandem_wiki_client";

// PhaseSessionDeps are what the phase sessions of one account's pipeline run over. Without
// Sessions, Store or Engine no phase session starts ("phase session starter is not configured").
struct PhaseSessionDeps {
  std::shared_ptr<core::sessions::RuntimeSessionRegistry> Sessions;
  // Store is the account's conversation store at the call; null while none is bound.
  std::function<std::shared_ptr<core::store::ConversationStore>()> Store;
  // Engine is the run engine at the call.
  std::function<std::shared_ptr<core::runapi::RunEngine>()> Engine;
  // Recorder writes the phase runs' history (the run engine's); null: one over Sessions and Store.
  std::shared_ptr<core::runs::RunRecorder> Recorder;
  // DeviceID is the device id the pipeline takes ("" when this device's id is not one it takes).
  std::function<std::string()> DeviceID;
  // WorkspaceRoot is the account's memory workspace: the phase sessions' workspace.
  std::string WorkspaceRoot;
  // Lifetime is the root of the forwarding tasks (the server's); they end with it too.
  base::Context Lifetime;
};

// NewPhaseSessionStarter builds the starter. Its forwarding tasks end with the runs they copy;
// destroying the starter stops and joins those still going.
std::unique_ptr<memory::pipeline::PhaseSessionStarter> NewPhaseSessionStarter(PhaseSessionDeps deps);

}  // namespace quillo::server
