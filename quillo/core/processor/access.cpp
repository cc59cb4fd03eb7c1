// Request access (may this request run, given the login state and the account's persistence
// binding?) and persistence admission (which binding does a store handler work on?).
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/sessions/account_registry.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace errs = internal::errors;
namespace logs = rer_over::pkg::logs;

MessageProcessor::AccessState MessageProcessor::requestAccessState() const {
  AccessState st;
  st.Readiness = persistence_->Readiness();
  auto mgr = AuthManager();
  if (!mgr) return st;
  st.Managed = true;
  st.LoggedIn = mgr->Snapshot().LoggedIn;
  st.Allowed = st.LoggedIn &&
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
  // The answer is the catalog's (its message speaks of the network); the log tells the first
  // refusal's real reason.
  if (!accessRefusalLogged_.exchange(true)) {
    logs::WithFields({"component", "processor", "operation", "request.access", "method", route.Method, "readiness",
                      st.Readiness, "logged_in", st.LoggedIn})
        ->Warn(st.LoggedIn ? "request refused: the signed-in account's session store is not bound (later refusals "
                             "are not logged)"
                           : "request refused: no account is signed in; sign in with account/login/start or start "
                             "the server with a credential (QUILLO_VELO_SID or the auth file); later refusals are "
                             "not logged");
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
