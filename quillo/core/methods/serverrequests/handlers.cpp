// client/operation/result: the answer handed to the correlation table as it arrived.
#include "quillo/core/methods/serverrequests/handlers.h"

#include <string_view>
#include <utility>

#include "quillo/core/methods/serverrequests/server_requests.h"
#include "quillo/protocol/method_table.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::methods::serverrequests {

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

// answerParams: the params are the answer itself, passed on as written; nothing is decoded here.
struct answerParams {
  static constexpr std::string_view kRecordName = "ClientOperationResultParams";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S&, V&) {}
};

}  // namespace

base::Error Register(dispatch::Table& table, ResultServices svc) {
  return table.Serve<answerParams>(
      protocol::MethodClientOperationResult, dispatch::Scope::Unscoped, dispatch::Access::LoggedIn,
      {.Admission = std::move(svc.Admit), .Decode = [](std::string_view, answerParams&) { return base::Error{}; }},
      [requests = std::move(svc.Requests)](const base::Context&, const dispatch::Request& request, answerParams,
                                           dispatch::Lease lease, dispatch::Responder rsp) {
        // Only the connection the server request went to may answer it; an answer from any other
        // connection, or for no pending request, is acknowledged and changes nothing.
        protocol::JSONRPCMessage answer;
        answer.JSONRPC = "2.0";
        answer.ID = request.ID;
        answer.Method = request.Method;
        answer.Params = request.Params;
        answer.OriginConnectionID = request.ConnectionID;
        (void)requests->Complete(request.ConnectionID, answer);  // false: nothing was pending for it
        rsp.Send(clientOperationReceived{});
        lease.Release();
      });
}

}  // namespace quillo::core::methods::serverrequests
