// Model requests and client operation results.
// The model methods answer -32601 "NoImpl" through notImplemented until the model catalog lands.
#include "quillo/core/processor/processor.h"

namespace quillo::core::processor {

namespace {

struct clientOperationReceived {
  bool Received = true;
  static constexpr std::string_view kRecordName = "ClientOperationResultResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("received", s.Received);
  }
};

}  // namespace

void MessageProcessor::handleModelList(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleModelRead(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleModelTest(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleModelCreate(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleModelUpdate(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleModelDelete(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  notImplemented(ctx, msg);
}

void MessageProcessor::handleClientOperationResult(const base::Context&,
                                                   const protocol::JSONRPCMessage& msg) {
  auto admission = admitPersistenceOperation(msg.ID);
  if (!admission.Admitted) return;
  // Only the connection the server request went to may answer it; an answer from any other
  // connection, or for no pending request, is acknowledged and changes nothing.
  (void)CompleteServerRequestFromConnection(msg.OriginConnectionID, msg);
  sendResponse(msg.ID, clientOperationReceived{});
  admission.Release();
}

}  // namespace quillo::core::processor
