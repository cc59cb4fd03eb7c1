// Request access (may this request run, given the login state and the account's persistence
// binding?) and persistence admission (which binding does a store handler work on?).
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/sessions/account_registry.h"

namespace quillo::core::processor {

namespace errs = internal::errors;

MessageProcessor::AccessState MessageProcessor::requestAccessState() const {
  AccessState st;
  st.Readiness = persistence_->Readiness();
  auto mgr = AuthManager();
  if (!mgr) return st;
  st.Managed = true;
  st.Allowed = mgr->Snapshot().LoggedIn &&
               (!persistenceBindingRequired_.load() || st.Readiness == sessions::ReadinessBound);
  return st;
}

bool MessageProcessor::admitRequestAccess(const protocol::JSONRPCMessage& msg) {
  if (msg.Method == protocol::MethodConfigRead || msg.Method == protocol::MethodConfigWrite) {
    std::shared_lock g(clientConfigMu_);
    if (configManagerLocal_) return true;
  }
  AccessState st = requestAccessState();
  if (!st.Managed || st.Allowed) return true;
  if (const MethodRoute* r = route(msg.Method); r && r->Anonymous) return true;
  // During an account transition the request goes on to its handler's persistence admission,
  // which answers for the transition's outcome.
  if (persistenceBindingRequired_.load() &&
      (st.Readiness == sessions::ReadinessBinding || execution_->AccountBusy())) {
    return true;
  }
  sendSpec(msg.ID, errs::NewAccountUnavailableErrorSpec(st.Readiness), true, false);
  return false;
}

MessageProcessor::PersistenceAdmission MessageProcessor::admitPersistenceOperation(std::string_view id) {
  return admitPersistenceOperationWithSender(
      id, [this](std::string_view rid, const errs::RPCErrorSpec& spec) { sendErrorSpec(rid, spec); });
}

MessageProcessor::PersistenceAdmission MessageProcessor::admitDetachedPersistenceOperation(
    std::string_view id) {
  return admitPersistenceOperationWithSender(
      id, [this](std::string_view rid, const errs::RPCErrorSpec& spec) { trySendErrorSpec(rid, spec); });
}

MessageProcessor::PersistenceAdmission MessageProcessor::admitPersistenceOperationWithSender(
    std::string_view id, const ErrorSpecSender& sender) {
  PersistenceAdmission a;
  if (!persistenceBindingRequired_.load()) {
    a.Admitted = true;
    a.Release = [] {};
    return a;
  }
  auto [binding, release, readiness] = persistence_->Borrow();
  if (binding) {
    a.Binding = std::move(binding);
    a.Release = std::move(release);
    a.Admitted = true;
    return a;
  }
  if (!id.empty() && sender) sender(id, errs::NewAccountUnavailableErrorSpec(readiness));
  return a;
}

}  // namespace quillo::core::processor
