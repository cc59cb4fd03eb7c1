// The outgoing queue as the processor's own work uses it, and the failure logs handlers write.
#include "base/fmt.h"
#include "quillo/core/processor/processor.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace logs = rer_over::pkg::logs;
namespace errs = internal::errors;
namespace idlog = internal::diagnosticlog;

void MessageProcessor::deliver(protocol::JSONRPCMessage msg, bool blocking) {
  if (blocking) {
    // The outgoing queue is never closed; this waits until the host's dispatcher takes the message.
    (void)outgoing_.Send(base::Context::Background(), std::move(msg));
    return;
  }
  trySendOutgoing(std::move(msg));
}

bool MessageProcessor::trySendOutgoing(protocol::JSONRPCMessage msg) {
  std::string id = msg.ID;
  if (outgoing_.TrySend(std::move(msg))) return true;
  logs::WithFields({"id", protocol::StringID(id)})->Warn("drop response: outgoing channel unconsumed");
  return false;
}

namespace {

void logFailure(const base::Context& ctx, std::string_view message, std::string_view component,
                std::string_view operation, std::string_view stage, std::string_view requestID,
                std::string_view sessionID, std::string_view runID, const base::Error& err) {
  logs::KVs kvs{"component", std::string(component), "operation",  std::string(operation),
                "stage",     std::string(stage),     "error_kind", idlog::ErrorKind(err),
                "err",       idlog::SafeError(err)};
  if (!requestID.empty()) {
    kvs.push_back("rpc_request_id");
    kvs.push_back(idlog::SafeRequestID(requestID));
  }
  if (!sessionID.empty()) {
    kvs.push_back("session_id");
    kvs.push_back(rer_over::pkg::diagnosticlog::truncate(sessionID, 128));
  }
  if (!runID.empty()) {
    kvs.push_back("run_id");
    kvs.push_back(rer_over::pkg::diagnosticlog::truncate(runID, 128));
  }
  logs::WithContext(ctx)->WithFields(kvs)->Warn(std::string(message));
}

}  // namespace

void logRequestFailure(const base::Context& ctx, std::string_view component, std::string_view operation,
                       std::string_view stage, std::string_view requestID, std::string_view sessionID,
                       const base::Error& err) {
  logFailure(ctx, "request operation failed", component, operation, stage, requestID, sessionID, "", err);
}

void logOperationFailure(const base::Context& ctx, std::string_view operation, std::string_view stage,
                         std::string_view requestID, std::string_view sessionID, std::string_view runID,
                         const base::Error& err) {
  logFailure(ctx, "run operation failed", "run", operation, stage, requestID, sessionID, runID, err);
}

}  // namespace quillo::core::processor
