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

bool MessageProcessor::admitRequestAccess(const dispatch::Route& route,
                                          dispatch::Responder& rsp) {
  AccessState st = requestAccessState();
  if (!st.Managed || st.Allowed) return true;
  if (route.Admission == dispatch::Access::Anonymous) return true;
  // During an account transition the request goes on to its handler's persistence admission,
  // which answers for the transition's outcome.
  if (persistenceBindingRequired_.load() &&
      (st.Readiness == sessions::ReadinessBinding || execution_->AccountBusy())) {
    return true;
  }
  rsp.FailSpec(errs::NewAccountUnavailableErrorSpec(st.Readiness));
  return false;
}

MessageProcessor::PersistenceRefusal MessageProcessor::admitPersistence() {
  PersistenceRefusal out;
  PersistenceAdmission& a = out.Admission;
  if (!persistenceBindingRequired_.load()) {
    a.Admitted = true;
    a.Release = [] {};
    return out;
  }
  auto [binding, release, readiness] = persistence_->Borrow();
  if (binding) {
    a.Binding = std::move(binding);
    a.Release = std::move(release);
    a.Admitted = true;
    return out;
  }
  out.Refusal = errs::NewAccountUnavailableErrorSpec(readiness);
  return out;
}

MessageProcessor::PersistenceAdmission MessageProcessor::admitPersistenceOperation(dispatch::Responder& rsp,
                                                                                  dispatch::Delivery d) {
  auto out = admitPersistence();
  if (!out.Admission.Admitted) rsp.FailSpec(out.Refusal, d);
  return std::move(out.Admission);
}

methods::serverrequests::Admission MessageProcessor::AdmitServerRequest() {
  methods::serverrequests::Admission out;
  if (!persistenceBindingRequired_.load()) return out;
  out.Required = true;
  auto [binding, release, readiness] = persistence_->Borrow();
  if (binding && release) out.Release = std::move(release);
  out.Bound = persistence_->Readiness() == sessions::ReadinessBound;
  return out;
}

void MessageProcessor::FailPendingReverseRequests(const base::Error& err) { serverReqs_->FailAll(err); }

void MessageProcessor::FailServerRequestsForConnection(const std::string& connID, const base::Error& err) {
  if (!connID.empty()) projectPreviews_.disconnect(connID);
  serverReqs_->FailConnection(connID, err);
}

}  // namespace quillo::core::processor
