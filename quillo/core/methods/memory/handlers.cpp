#include "quillo/core/methods/memory/handlers.h"

#include "base/strings.h"
#include "quillo/core/store/store.h"
#include "quillo/protocol/method_table.h"
#include "quillo/protocol/methods.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::memory {

namespace {
namespace errs = internal::errors;
namespace logs = rer_over::pkg::logs;
namespace mdiag = rer_over::pkg::diagnosticlog;
}  // namespace

base::Error Register(dispatch::Table& table, Services svc) {
  return table.Route<protocol::MemoryImportCompleteRequest, ImportStatus>(
      protocol::MethodMemoryImportComplete, dispatch::Scope::Session, dispatch::Access::LoggedIn,
      [svc](const base::Context& ctx, const dispatch::Request& req,
            const protocol::MemoryImportCompleteRequest& p) -> base::Result<ImportStatus> {
        const std::string sessionID(base::TrimSpace(p.SessionID));
        if (sessionID.empty())
          return std::unexpected(dispatch::Refuse(errs::NewInvalidParamsErrorSpec(base::New("session_id is required"))));
        auto runtime = svc.Memory ? svc.Memory() : nullptr;
        if (!runtime) {
          return std::unexpected(
              dispatch::Refuse(errs::NewBusinessErrorSpec(errs::CodeMethodNotFound, "NoImpl")));
        }
        if (auto st = svc.CurrentStore ? svc.CurrentStore() : nullptr) {
          if (auto known = st->GetSession(ctx, sessionID);
              !known && base::Is(known.error(), store::ErrSessionNotFound)) {
            dispatch::logRequestFailure(ctx, "memory", "memory.import", "load_session", req.ID, sessionID, known.error());
            return std::unexpected(
                dispatch::Refuse(errs::NewBusinessErrorSpec(errs::CodeInvalidRequest, "SessionNotExisted")));
          }
        }
        // Asked for the import itself, a failed import is tried again.
        auto [status, err] = p.StatusOnly ? runtime->ImportTaskStatus(ctx, sessionID)
                                          : runtime->QueueImport(ctx, sessionID, true);
        if (err) {
          logs::WithContext(ctx)
              ->WithFields({"component", "memory", "operation", "memory.import", "stage",
                            p.StatusOnly ? "status" : "enqueue", "session_id",
                            mdiag::truncate(sessionID, 128), "error", mdiag::SafeError(err)})
              ->Warn("memory import request failed");
          return std::unexpected(dispatch::Refuse(
              errs::LocalFaultSpec(err).value_or(errs::NewRPCErrorSpec(errs::CodeInternalError))));
        }
        return status;
      });
}

}  // namespace quillo::core::methods::memory
