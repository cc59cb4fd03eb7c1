#include "tests/e2e/scripted_operator_agent.h"

#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/exec_context.h"
#include "base/json.h"
#include "quillo/core/agent/local_operator.h"
#include "quillo/protocol/server_requests.h"

namespace tests::e2e {

namespace {

using json = nlohmann::json;
namespace agent = quillo::core::agent;
namespace common = adk::extagent::common;

constexpr base::Duration providerLimit = std::chrono::seconds(1);

}  // namespace

bool RunOperatorAgent(quillo::core::methods::serverrequests::ServerRequests& p, const base::Context& ctx,
                      const std::string& sessionID, const std::string& text,
                      const std::function<void(const std::string&)>& reply) {
  if (text.rfind("op ", 0) != 0) return false;
  agent::LocalOperator op(agent::LocalOperatorOptions{
      .SessionID = sessionID,
      .BashAuth = [&p](const base::Context& c, const std::string& sid,
                       const quillo::protocol::BashAuthRequest& r) { return p.RequestBashAuth(c, sid, r); },
      .BashAuthTimeout = providerLimit,
      .TimerTask = [&p](
                       const base::Context& c, const std::string& sid,
                       const quillo::protocol::TimerTaskRequest& r) { return p.RequestTimerTask(c, sid, r); },
      .TimerTaskTimeout = providerLimit});
  std::string kind;
  common::OpValue payload;
  if (text.rfind("op auth ", 0) == 0) {
    kind = "bash_auth";
    payload = common::RecordValue(common::PermissionRequestData{.Type = text.substr(8), .Command = "ls"});
  } else if (text.rfind("op timer ", 0) == 0) {
    kind = "timer_task";
    payload = common::OpValue(json{{"action", text.substr(9)}, {"prompt", "stand up"}});
  } else {
    reply("unknown operation");
    return true;
  }
  auto o = op.NewOperation(ctx, kind);
  if (!o) {
    reply("operation failed: " + o.error().Text());
    return true;
  }
  (void)(*o)->Start(payload);  // starting never fails
  auto f = (*o)->End(common::OpValue());
  auto r = f ? (*f)->Result() : base::Result<common::OpValue>(std::unexpected(f.error()));
  reply(r ? base::json::Marshal(r->ToJSON()) : "operation failed: " + r.error().Text());
  (void)op.Close();  // it holds no workers
  return true;
}

}  // namespace tests::e2e
