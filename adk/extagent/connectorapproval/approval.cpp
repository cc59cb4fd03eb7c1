#include "adk/extagent/connectorapproval/approval.h"

#include "rer-over/pkg/encrypt/crypto.h"

namespace adk::extagent::connectorapproval {

const base::ContextKey<ConnectorWriteApprovalValue> ConnectorWriteApprovalKey("connector-write-approval");

std::optional<ConnectorWriteApprovalValue> ConnectorWriteApproval(const base::Context& ctx) {
  if (const auto* v = ctx.Value(ConnectorWriteApprovalKey)) return *v;
  return std::nullopt;
}

base::Result<ConnectorWriteRequest> NewConnectorWriteRequest(const std::string& id, const std::string& name,
                                                             const std::string& tool, std::string_view argumentsJSON) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::string sum = rer_over::pkg::encrypt::SHA256(argumentsJSON);
  std::string h;
  for (unsigned char c : sum) {
    h.push_back(hex[c >> 4]);
    h.push_back(hex[c & 15]);
  }
  return ConnectorWriteRequest{id, name, tool, h};
}

}  // namespace adk::extagent::connectorapproval
