// The client's answers to server requests that arrive as client/operation/result.
#include "base/fmt.h"
#include "quillo/core/config_manager.h"
#include "quillo/core/models/models.h"
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

namespace models = core::models;

namespace {

struct clientOperationReceived {
  bool Received = true;
  static constexpr std::string_view kRecordName = "ClientOperationResultResponse";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("received", s.Received);
  }
};

}  // namespace

// ---- client operation results

void MessageProcessor::handleClientOperationResult(const base::Context&, const dispatch::Request& request,
    dispatch::Responder rsp) {
  auto admission = admitPersistenceOperation(rsp);
  if (!admission.Admitted) return;
  // Only the connection the server request went to may answer it; an answer from any other
  // connection, or for no pending request, is acknowledged and changes nothing.
  protocol::JSONRPCMessage answer;
  answer.JSONRPC = "2.0";
  answer.ID = request.ID;
  answer.Method = request.Method;
  answer.Params = request.Params;
  answer.OriginConnectionID = request.ConnectionID;
  (void)serverReqs_->Complete(request.ConnectionID, answer);
  rsp.Send(clientOperationReceived{});
  admission.Release();
}

}  // namespace quillo::core::processor
