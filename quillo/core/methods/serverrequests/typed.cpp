// The typed server requests: each checks its input, sends one request into the session (the host
// delivers it to the connection that started the session's run) and turns the answer into a
// typed result.
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "quillo/core/methods/serverrequests/server_requests.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/server_requests.h"

namespace quillo::core::methods::serverrequests {

namespace {

// answerResult returns the raw result of a client's answer, or the error the answer carries.
base::Result<std::string> answerResult(const protocol::JSONRPCMessage& resp) {
  if (resp.Error) return std::unexpected(internal::errors::AsError(*resp.Error));
  return resp.Result;
}

bool isNull(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  return t == "null";
}

}  // namespace

base::Result<std::vector<std::string>> ServerRequests::RequestEnabledSkillNames(
    const base::Context& ctx, const std::string& sessionID, const std::string& workspaceDir) {
  protocol::SkillListContextRequest params{sessionID, workspaceDir};
  auto resp = SendFor(ctx, sessionID, protocol::MethodSkillListContext, params);
  if (!resp) return std::unexpected(base::Errorf("request skill list context: %w", resp.error()));
  auto raw = answerResult(*resp);
  if (!raw) return std::unexpected(raw.error());
  protocol::SkillListContextResponse out;
  if (base::Error err = protocol::Unmarshal(*raw, out)) {
    return std::unexpected(base::Errorf("decode skill list context response: %w", err));
  }
  if (!out.EnabledSkillNames) {
    return std::unexpected(base::New("decode skill list context response: enabled_skill_names is required"));
  }
  return std::move(*out.EnabledSkillNames);
}

base::Result<bool> ServerRequests::RequestBashAuth(const base::Context& ctx, const std::string& sessionID,
                                                     const protocol::BashAuthRequest& req) {
  // An approval without a session would go to every connection and take any connection's answer.
  const std::string trimmed(base::TrimSpace(sessionID));
  if (trimmed.empty()) return std::unexpected(base::New("request bash auth: session_id is required"));
  protocol::BashAuthRequest params = req;
  params.SessionID = trimmed;
  auto resp = SendFor(ctx, sessionID, protocol::MethodBashAuth, params);
  if (!resp) return std::unexpected(base::Errorf("request bash auth: %w", resp.error()));
  auto raw = answerResult(*resp);
  if (!raw) return std::unexpected(raw.error());
  protocol::BashAuthResponse out;
  if (base::Error err = protocol::Unmarshal(*raw, out)) {
    return std::unexpected(base::Errorf("decode bash auth response: %w", err));
  }
  return out.Granted;
}

base::Result<protocol::TimerTaskResponse> ServerRequests::RequestTimerTask(
    const base::Context& ctx, const std::string& sessionID, const protocol::TimerTaskRequest& req) {
  const std::string trimmed(base::TrimSpace(sessionID));
  if (trimmed.empty()) return std::unexpected(base::New("request timer task: session_id is required"));
  auto params = req.Clone();
  if (!params) return std::unexpected(base::Errorf("clone timer task request: %w", params.error()));
  (*params->Payload)["session_id"] = trimmed;
  if (auto deadline = ctx.Deadline()) {
    (*params->Payload)["deadline_unix_ms"] = base::UnixMilli(*deadline);
  } else {
    params->Payload->erase("deadline_unix_ms");
  }
  auto resp = SendFor(ctx, trimmed, protocol::MethodTimerTask, *params);
  if (!resp) return std::unexpected(base::Errorf("request timer task: %w", resp.error()));
  auto raw = answerResult(*resp);
  if (!raw) return std::unexpected(raw.error());
  if (isNull(*raw)) return std::unexpected(base::New("decode timer task response: result is required"));
  protocol::TimerTaskResponse out;
  if (base::Error err = out.UnmarshalJSON(*raw)) {
    return std::unexpected(base::Errorf("decode timer task response: %w", err));
  }
  if (const auto* e = base::json::FindMember(*out.Payload, "err"); !e || !e->is_string()) {
    return std::unexpected(base::New("decode timer task response: err string is required"));
  }
  return out;
}

base::Result<protocol::ConnectorManageResponse> ServerRequests::RequestConnectorManage(
    const base::Context& ctx, const std::string& sessionID, protocol::ConnectorManageRequest& req) {
  if (base::TrimSpace(sessionID).empty()) {
    return std::unexpected(base::New("request connector manage: session_id is required"));
  }
  (*req.Payload)["session_id"] = sessionID;
  auto resp = SendFor(ctx, sessionID, protocol::MethodConnectorManage, req);
  if (!resp) return std::unexpected(base::Errorf("request connector manage: %w", resp.error()));
  auto raw = answerResult(*resp);
  if (!raw) return std::unexpected(raw.error());
  if (isNull(*raw)) return std::unexpected(base::New("decode connector manage response: result is required"));
  protocol::ConnectorManageResponse out;
  if (base::Error err = out.UnmarshalJSON(*raw)) {
    return std::unexpected(base::Errorf("decode connector manage response: %w", err));
  }
  if (const auto* isError = base::json::FindMember(*out.Payload, "isError");
      !isError || !isError->is_boolean()) {
    return std::unexpected(base::New("decode connector manage response: isError bool is required"));
  }
  if (const auto* content = base::json::FindMember(*out.Payload, "content");
      !content || !content->is_string()) {
    return std::unexpected(base::New("decode connector manage response: content string is required"));
  }
  return out;
}

base::Result<protocol::ResolvedConnector> ServerRequests::ResolveConnector(const base::Context& ctx,
                                                                             const std::string& sessionID,
                                                                             const std::string& connectorID) {
  if (base::TrimSpace(sessionID).empty() || base::TrimSpace(connectorID).empty()) {
    return std::unexpected(base::New("resolve connector: session_id and connector_id are required"));
  }
  protocol::ConnectorResolveRequest params{sessionID, connectorID};
  auto resp = SendFor(ctx, sessionID, protocol::MethodConnectorResolve, params);
  if (!resp) return std::unexpected(base::Errorf("resolve connector: %w", resp.error()));
  auto raw = answerResult(*resp);
  if (!raw) return std::unexpected(raw.error());
  protocol::ConnectorResolveResponse out;
  if (base::Error err = protocol::Unmarshal(*raw, out)) {
    return std::unexpected(base::Errorf("decode connector resolve response: %w", err));
  }
  if (!out.Err.empty()) return std::unexpected(base::Errorf("resolve connector: %s", out.Err));
  if (!out.Connector) return std::unexpected(base::New("resolve connector: response missing connector"));
  protocol::ResolvedConnector c = std::move(*out.Connector);
  if (c.ID != connectorID || c.Name.empty() || c.Config.empty() ||
      (c.Type != "custom" && c.Type != "official")) {
    return std::unexpected(base::New("resolve connector: invalid connector response"));
  }
  if (c.Kind.empty()) {
    std::string_view auth = base::TrimSpace(c.AuthType);
    if (auth == "cli" || auth == "cli_skill") {
      c.Kind = "cli_skill";
    } else if (auth == "local") {
      c.Kind = "local";
    }
  }
  return c;
}

base::Result<std::string> ServerRequests::RequestRuntimeAuthRefresh(const base::Context& ctx,
                                                                      const std::string& sessionID,
                                                                      uint64_t credentialGeneration) {
  if (sessionID.empty()) return std::unexpected(base::New("auth refresh requires session ID"));
  protocol::AuthRefreshRequest params{sessionID, "http_401", credentialGeneration};
  auto resp = SendFor(ctx, sessionID, protocol::MethodAuthRefresh, params);
  if (!resp) return std::unexpected(resp.error());
  auto raw = answerResult(*resp);
  if (!raw) return std::unexpected(raw.error());
  protocol::AuthRefreshResponse out;
  if (protocol::Unmarshal(*raw, out)) return std::unexpected(base::New("invalid auth refresh response"));
  if (out.VeloSid.empty()) return std::unexpected(base::New("auth refresh response is missing credential"));
  return out.VeloSid;
}

}  // namespace quillo::core::methods::serverrequests
