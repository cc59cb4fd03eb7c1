// handleLocalConnectorCheck: the desktop client that asked authorises the local connector.
#include "quillo/core/processor/local_connector_check.h"

#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/processor/processor.h"
#include "quillo/protocol/server_requests.h"

namespace quillo::core::processor {

namespace {

class emptyLocalConnectorCatalog final : public LocalConnectorCatalog {
 public:
  base::Error LoadError() const override { return {}; }
  bool Contains(std::string_view) const override { return false; }
};

// authorizeAnswer reads {output, err} from the client's answer; both must be texts.
std::optional<protocol::ConnectorCheckResult> authorizeAnswer(const base::Result<protocol::JSONRPCMessage>& got) {
  if (!got || got->Error || got->Result.empty()) return std::nullopt;
  auto members = base::json::Members(base::TrimSpace(got->Result));
  if (!members) return std::nullopt;
  std::optional<std::string> output, err;
  for (const auto& m : *members) {
    std::optional<std::string>* field = m.key == "output" ? &output : m.key == "err" ? &err : nullptr;
    if (!field) continue;
    if (base::json::KindName(m.value) != "string") return std::nullopt;
    auto text = base::json::Unquote(base::TrimSpace(m.value));
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  if (!output || !err) return std::nullopt;
  return protocol::ConnectorCheckResult{std::move(*output), std::move(*err)};
}

}  // namespace

std::shared_ptr<LocalConnectorCatalog> PlatformLocalConnectorCatalog() {
  return std::make_shared<emptyLocalConnectorCatalog>();
}

void MessageProcessor::handleLocalConnectorCheck(const base::Context& ctx, const dispatch::Request& req,
                                                 const protocol::ConnectorCheckRequest& check,
                                                 dispatch::Responder rsp) {
  const std::shared_ptr<LocalConnectorCatalog> catalog =
      localConnectorCatalog_ ? localConnectorCatalog_ : PlatformLocalConnectorCatalog();
  const base::Duration limit = localConnectorAuthorizeLimit_;
  // 1-3
  if (check.Connector.Type != "official" || catalog->LoadError() || !catalog->Contains(check.Connector.Name)) {
    rsp.FailCode(internal::errors::CodeInvalidParams);
    return;
  }
  if (!localConnectorCheckEnabled_) {
    rsp.FailCode(internal::errors::CodeMethodNotFound);
    return;
  }
  if (req.ConnectionID.empty()) {
    rsp.FailCode(internal::errors::CodeInvalidRequest);
    return;
  }
  // 4-5: from here on the answer is a result; a failed authorisation is told in err.
  auto [actx, cancel] = base::WithTimeout(ctx, limit, Clock());
  auto got = serverReqs_->Send(actx, "", req.ConnectionID, protocol::MethodConnectorAuthorize,
                                       protocol::Marshal(protocol::ConnectorAuthorizeRequest{check.Connector.Name}));
  cancel();
  auto answer = authorizeAnswer(got);
  rsp.Send(answer ? *answer : protocol::ConnectorCheckResult{"", std::string(LocalConnectorAuthorizeFailed)});
}

}  // namespace quillo::core::processor
