// The client notifications that reach the processor: a session's cancel interrupts its run.
#include "base/fmt.h"
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"
#include "quillo/protocol/handshake_methods.h"

namespace quillo::core::processor {

void MessageProcessor::handleNotification(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  AccessState st = requestAccessState();
  if (st.Managed && !st.Allowed && msg.Method != protocol::MethodInitialized) return;
  if (msg.Method != protocol::MethodCancel) return;

  auto adm = admitPersistence().Admission;
  if (!adm.Admitted) return;
  std::string sessionID = protocol::IdentityOf(msg).SessionID;
  if (sessionID.empty()) {
    adm.Release();
    return;
  }
  base::Context hctx = base::WithoutCancel(ctx);
  // In the session's queue, so the interrupt follows the session's earlier requests.
  execution_->Enqueue(execution::ScopeSession, sessionID, [self = shared_from_this(), hctx, sessionID] {
    if (const auto& mgr = self->runMgr_) {
      if (auto err = mgr->InterruptIfMatch(hctx, sessionID, "")) {
        logRequestFailure(hctx, "run", "cancel", "interrupt", "", sessionID, err);
      }
    }
  });
  adm.Release();
}

}  // namespace quillo::core::processor
