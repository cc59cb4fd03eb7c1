// initialize: the checks of the handshake, the device it records and the server's answer.
#include "quillo/core/methods/handshake/handlers.h"

#include <mutex>
#include <utility>

#include "base/fmt.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/method_table.h"
#include "quillo/protocol/methods.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::methods::handshake {

namespace logs = rer_over::pkg::logs;
namespace errs = internal::errors;

namespace {

std::string trimDeviceField(std::string_view s) {
  size_t b = 0, e = s.size();
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

void initialize(const Services& svc, const base::Context& ctx, const dispatch::Request& request,
                const protocol::InitializeRequest& req, dispatch::Responder rsp) {
  if (req.ProtocolVersion.empty()) {
    dispatch::rejectInvalidParams(ctx, rsp, "protocol", "initialize", "missing_protocol_version", request.ID,
                                  "", base::New("protocol_version is required"));
    return;
  }
  if (req.ProtocolVersion != ProtocolVersion) {
    dispatch::rejectInvalidParams(
        ctx, rsp, "protocol", "initialize", "protocol_version_mismatch", request.ID, "",
        errs::InvalidField("protocol_version",
                           base::Errorf("unsupported protocol_version %q (expected %q)",
                                        rer_over::pkg::diagnosticlog::truncate(req.ProtocolVersion, 128),
                                        std::string(ProtocolVersion))));
    return;
  }
  if (!req.BusinessType.empty()) {
    auto bt = protocol::NormalizeBusinessType(req.BusinessType);
    if (!bt) {
      rsp.FailInvalidParams(errs::InvalidField("business_type", bt.error()));
      return;
    }
    if (*bt != svc.BusinessType) {
      rsp.FailSpec(errs::NewBusinessTypeMismatchErrorSpec(svc.BusinessType, *bt));
      return;
    }
  }
  std::string deviceID = trimDeviceField(req.DeviceID);
  svc.Device->Record(deviceID, trimDeviceField(req.DeviceName));

  protocol::InitializeResult res;
  res.BusinessType = svc.BusinessType;
  res.ProtocolVersion = std::string(ProtocolVersion);
  res.ServerInfo.Name = std::string(ServerName);
  res.ServerInfo.Version = internal::buildinfo::Version();
  res.ServerInfo.Commit = internal::buildinfo::Commit();
  res.ServerInfo.BuildTime = internal::buildinfo::BuildTime();
  auto& caps = res.Capabilities;
  caps.BashApproval = true;
  caps.SkillManagement = true;
  caps.TimerTask = true;
  caps.SessionPersistence = svc.SessionPersistence && svc.SessionPersistence();
  caps.Connectors = svc.Connectors;
  caps.AuthRefresh = svc.AuthRefresh;
  caps.SessionSubscribe = true;
  caps.SupportedAPIFormats = {"chat_completions", "responses", "anthropic"};
  caps.RunSteer = true;

  logs::WithContext(ctx)
      ->WithFields({"component", "protocol", "operation", "initialize", "stage", "complete", "rpc_request_id",
                    internal::diagnosticlog::SafeRequestID(request.ID), "device_id",
                    rer_over::pkg::diagnosticlog::truncate(deviceID, 128), "protocol_version",
                    std::string(ProtocolVersion)})
      ->Info("initialize completed");
  dispatch::sendWithRunMetadata(ctx, rsp, res);
}

}  // namespace

void ClientDevice::Record(std::string id, std::string name) {
  std::unique_lock g(mu_);
  id_ = std::move(id);
  name_ = std::move(name);
}

std::string ClientDevice::ID() const {
  std::shared_lock g(mu_);
  return id_;
}

std::string ClientDevice::Name() const {
  std::shared_lock g(mu_);
  return name_;
}

base::Error Register(dispatch::Table& table, Services svc) {
  if (!svc.Device) svc.Device = std::make_shared<ClientDevice>();
  dispatch::Stages<protocol::InitializeRequest> stages{
      // The params object's members into the record; the checks above refuse what they lack.
      .Decode = [](std::string_view params, protocol::InitializeRequest& req) {
        return protocol::Unmarshal(params, req);
      },
      .Rejected = [](const base::Context& ctx, const dispatch::Request& request, const protocol::InitializeRequest&,
                     const base::Error& err) {
        dispatch::logRequestFailure(ctx, "protocol", "initialize", "parse_params", request.ID, "", err);
      }};
  return table.Serve<protocol::InitializeRequest>(
      protocol::MethodInitialize, dispatch::Scope::Loop, dispatch::Access::Anonymous, std::move(stages),
      [svc = std::move(svc)](const base::Context& ctx, const dispatch::Request& request,
                             protocol::InitializeRequest req, dispatch::Lease, dispatch::Responder rsp) {
        initialize(svc, ctx, request, req, std::move(rsp));
      });
}

}  // namespace quillo::core::methods::handshake
