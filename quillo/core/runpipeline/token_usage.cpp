// Token usage of a run's model calls: stored as a pair of c_token_usage events in the run's event
// group and announced to the session as "token_usage.updated".
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runpipeline {

namespace {

using json = nlohmann::json;

base::Result<protocol::JSONRPCMessage> newTokenUsageNotification(const std::string& sessionID,
                                                                 const std::string& report, int64_t now) {
  const std::string method = "token_usage.updated";
  protocol::JSONRPCMessage msg;
  msg.JSONRPC = "2.0";
  msg.Method = method;
  auto params = base::json::Parse(report.empty() ? "{}" : report);
  if (!params) return std::unexpected(base::Errorf("marshal params: %w", params.error()));
  if (!params->is_object())
    return std::unexpected(base::New("marshal params: token usage must be a JSON object"));
  msg.Params = base::json::Marshal(*params);
  msg.RouteSessionID = sessionID;
  if (auto err = protocol::AttachSessionID(&msg, sessionID))
    return std::unexpected(base::Errorf("attach session ID to %s notification: %w", method, err));
  if (auto err = protocol::AttachCreateTime(&msg, now))
    return std::unexpected(base::Errorf("attach create time to %s notification: %w", method, err));
  return msg;
}

}  // namespace

base::Error RunPipeline::sendTokenUsageNotification(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                                    const std::string& report) {
  auto msg = newTokenUsageNotification(sessionID, report, nowMillis());
  if (!msg) return msg.error();
  recorder_->Subscriptions().publishLocal(sessionID, runID, "token_usage.updated", msg->Params, protocol::CreateTimeOf(&*msg));
  return outgoing_.Send(ctx, std::move(*msg));
}

base::Error RunPipeline::trySendTokenUsageNotification(const std::string& sessionID, const std::string& runID,
                                                       const std::string& report) {
  auto msg = newTokenUsageNotification(sessionID, report, nowMillis());
  if (!msg) return msg.error();
  recorder_->Subscriptions().publishLocal(sessionID, runID, "token_usage.updated", msg->Params, protocol::CreateTimeOf(&*msg));
  if (!outgoing_.TrySend(*msg)) {
    rer_over::pkg::logs::WithFields({"id", protocol::StringID(msg->ID)})->Warn("drop response: outgoing channel unconsumed");
  }
  return {};
}

base::Error RunPipeline::persistTokenUsageHistory(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                                  const std::string& report) {
  const std::string id = newMessageID();
  json head = {{"type", "c_token_usage"}, {"id", id}, {"parent_id", runID}, {"group_id", runID}};
  RunUIEvent start("component.start", base::json::Marshal(head));
  json end = head;
  auto content = base::json::Parse(report.empty() ? "{}" : report);
  if (!content) return base::Errorf("persist token usage start: %w", content.error());
  end["full_content"] = std::move(*content);
  if (auto res = recorder_->StoreRunEvent(ctx, sessionID, runID, start, false, false); res.Err)
    return base::Errorf("persist token usage start: %w", res.Err);
  if (auto res = recorder_->StoreRunEvent(
          ctx, sessionID, runID, RunUIEvent("component.end", base::json::Marshal(end)), false, false);
      res.Err)
    return base::Errorf("persist token usage end: %w", res.Err);
  return {};
}

}  // namespace quillo::core::runpipeline
