// The local check: the desktop client that asked authorises the local connector.
#include "quillo/core/methods/connectors/local_check.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/methods/serverrequests/server_requests.h"
#include "base/fmt.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/server_requests.h"

namespace quillo::core::methods::connectors {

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

LocalCheck NewLocalCheck(LocalCheckServices svc) {
  if (!svc.Catalog) svc.Catalog = PlatformLocalConnectorCatalog();
  if (svc.AuthorizeLimit <= base::Duration::zero()) svc.AuthorizeLimit = std::chrono::seconds(180);
  return [svc = std::move(svc)](const base::Context& ctx, const dispatch::Request& req,
                                const protocol::ConnectorCheckRequest& check, dispatch::Responder rsp) {
    // A connector this machine does not have is refused first, then a check not served here.
    if (check.Connector.Type != "official" || svc.Catalog->LoadError() ||
        !svc.Catalog->Contains(check.Connector.Name)) {
      rsp.FailSpec(internal::errors::NewInvalidParamsErrorSpec(
          base::Errorf("connector %q is not a local connector of this machine", check.Connector.Name),
          "connector.name"));
      return;
    }
    if (!svc.Enabled) {
      rsp.FailCode(internal::errors::CodeMethodNotFound);
      return;
    }
    if (req.ConnectionID.empty()) {
      rsp.FailCode(internal::errors::CodeInvalidRequest);
      return;
    }
    // From here on the answer is a result; a failed authorisation is told in err.
    auto [actx, cancel] =
        base::WithTimeout(ctx, svc.AuthorizeLimit, svc.Clock ? *svc.Clock : base::RealClock());
    auto got = svc.Requests->Send(actx, "", req.ConnectionID, protocol::MethodConnectorAuthorize,
                                  protocol::Marshal(protocol::ConnectorAuthorizeRequest{check.Connector.Name}));
    cancel();
    auto answer = authorizeAnswer(got);
    rsp.Send(answer ? *answer : protocol::ConnectorCheckResult{"", std::string(LocalConnectorAuthorizeFailed)});
  };
}

}  // namespace quillo::core::methods::connectors
