// The session methods: session/start, session/list, session/read, session/messages, session/pin
// and session/delete over the account's conversation store and the runtime sessions, and
// connector/check over the installed check providers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::sessions {
class RuntimeSessionRegistry;
}
namespace quillo::core::store {
class ConversationStore;
}

namespace quillo::core::methods::sessions {

// ConnectorCheckProvider checks one connector (connector/check) or prepares a CLI skill's files
// (session/start with a target skills folder).
using ConnectorCheckProvider = std::function<protocol::ConnectorCheckResult(
    const base::Context&, const protocol::ConnectorCheckRequest&)>;

// Services are what the session methods use.
struct Services {
  // Admit borrows the account's persistence binding for one store operation; when it comes back
  // not admitted, the refusal has been answered through the responder.
  std::function<dispatch::PersistenceAdmission(dispatch::Responder&)> Admit;
  // CurrentStore is the conversation store an admission without a binding works on; null when none.
  std::function<std::shared_ptr<store::ConversationStore>()> CurrentStore;
  // Sessions is the registry of runtime sessions; never null.
  std::shared_ptr<core::sessions::RuntimeSessionRegistry> Sessions;
  // StopRun interrupts the session's run and waits until it has ended: session/delete removes the
  // history only then. Success when there is no run to stop.
  std::function<base::Error(const base::Context&, const std::string& sessionID)> StopRun;
  // DiscardDeferredInputs drops the run inputs a deleted session still kept for a later run.
  std::function<void(const std::string& sessionID)> DiscardDeferredInputs;
  // FinishSubscriptions ends the session's subscriptions with reason.
  std::function<void(const std::string& sessionID, const std::string& reason)> FinishSubscriptions;
  // RemoveRuntime retires a deleted session's runtime; empty when there is none to retire.
  std::function<base::Error(const std::string& sessionID)> RemoveRuntime;
  // ConnectorCheck and CLIConnectorCheck give the installed check providers; empty for none.
  std::function<ConnectorCheckProvider()> ConnectorCheck;
  std::function<ConnectorCheckProvider()> CLIConnectorCheck;
  // LocalConnectorCheck answers a check whose connector kind is "local"; empty: "NoImpl".
  std::function<void(const base::Context&, const dispatch::Request&, const protocol::ConnectorCheckRequest&,
                     dispatch::Responder)>
      LocalConnectorCheck;
  // DeviceID and DeviceName name the client device of the latest initialize.
  std::function<std::string()> DeviceID;
  std::function<std::string()> DeviceName;
  // HistoryBudget caps the bytes of one history page; below 1 means the default (95 MiB).
  std::function<int64_t()> HistoryBudget;
  const base::Clock* Clock = nullptr;  // times the requests' log lines; null: the real clock
};

// Register adds the session methods and connector/check to table.
base::Error Register(dispatch::Table& table, Services svc);

}  // namespace quillo::core::methods::sessions
