// The initialize handshake and the client notifications that reach the processor.
#include "base/fmt.h"
#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/tracing/tracing.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::processor {

namespace logs = rer_over::pkg::logs;
namespace errs = internal::errors;

namespace {

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

void MessageProcessor::handleInitialize(const base::Context& ctx, const dispatch::Request& request,
    dispatch::Responder rsp) {
  protocol::InitializeRequest req;
  if (auto err = protocol::Unmarshal(request.Params, req)) {
    logRequestFailure(ctx, "protocol", "initialize", "parse_params", request.ID, "", err);
    rsp.FailCode(-32602);
    return;
  }
  if (req.ProtocolVersion.empty()) {
    logRequestFailure(ctx, "protocol", "initialize", "missing_protocol_version", request.ID, "",
                      base::New("protocol_version is required"));
    rsp.FailCode(-32602);
    return;
  }
  if (req.ProtocolVersion != ProtocolVersion) {
    logRequestFailure(ctx, "protocol", "initialize", "protocol_version_mismatch", request.ID, "",
                      base::Errorf("unsupported protocol_version %q (expected %q)",
                                   rer_over::pkg::diagnosticlog::truncate(req.ProtocolVersion, 128),
                                   std::string(ProtocolVersion)));
    rsp.FailCode(-32602);
    return;
  }
  if (!req.BusinessType.empty()) {
    auto bt = protocol::NormalizeBusinessType(req.BusinessType);
    if (!bt) {
      rsp.FailCode(-32602);
      return;
    }
    if (*bt != businessType_) {
      rsp.FailSpec(errs::NewBusinessTypeMismatchErrorSpec(businessType_, *bt));
      return;
    }
  }
  std::string deviceID = trimSpace(req.DeviceID);
  {
    std::unique_lock g(deviceMu_);
    deviceID_ = deviceID;
    deviceName_ = trimSpace(req.DeviceName);
  }

  protocol::InitializeResult res;
  res.BusinessType = businessType_;
  res.ProtocolVersion = std::string(ProtocolVersion);
  res.ServerInfo.Name = std::string(ServerName);
  res.ServerInfo.Version = internal::buildinfo::Version();
  res.ServerInfo.Commit = internal::buildinfo::Commit();
  res.ServerInfo.BuildTime = internal::buildinfo::BuildTime();
  auto& caps = res.Capabilities;
  caps.BashApproval = true;
  caps.SkillManagement = true;
  caps.TimerTask = true;
  caps.SessionPersistence = persistenceBindingRequired_.load();
  caps.Connectors = connectorCheckProvider_ != nullptr || cliConnectorCheckProvider_ != nullptr;
  caps.AuthRefresh = runtimeAuthRefreshWired_;
  caps.SessionSubscribe = true;
  caps.SupportedAPIFormats = {"chat_completions", "responses", "anthropic"};
  caps.RunSteer = true;

  logs::WithContext(ctx)
      ->WithFields({"component", "protocol", "operation", "initialize", "stage", "complete", "rpc_request_id",
                    internal::diagnosticlog::SafeRequestID(request.ID), "device_id",
                    rer_over::pkg::diagnosticlog::truncate(deviceID, 128), "protocol_version",
                    std::string(ProtocolVersion)})
      ->Info("initialize completed");
  sendWithRunMetadata(ctx, rsp, res);
}

void MessageProcessor::handleNotification(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  AccessState st = requestAccessState();
  if (st.Managed && !st.Allowed && msg.Method != protocol::MethodInitialized) return;
  if (msg.Method != protocol::MethodCancel) return;

  auto adm = admitPersistence().Admission;
  if (!adm.Admitted) return;
  std::string sessionID = protocol::IdentityOf(msg).SessionID;
  if (sessionID.empty()) {
    adm.Release();
    return;
  }
  base::Context hctx = base::WithoutCancel(ctx);
  // In the session's queue, so the interrupt follows the session's earlier requests.
  execution_->Enqueue(execution::ScopeSession, sessionID, [self = shared_from_this(), hctx, sessionID] {
    if (const auto& mgr = self->runMgr_) {
      if (auto err = mgr->InterruptIfMatch(hctx, sessionID, "")) {
        logRequestFailure(hctx, "run", "cancel", "interrupt", "", sessionID, err);
      }
    }
  });
  adm.Release();
}

}  // namespace quillo::core::processor
