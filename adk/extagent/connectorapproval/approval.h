// The approval of a connector write: the write a user is asked about, what a context carries once
// the user said yes, and the error that asks. A write is named by its connector, tool and a hash of
// its arguments, so an approval holds for exactly the write it was given for.
//
//   auto req = connectorapproval::NewConnectorWriteRequest(id, name, tool, argumentsJSON);
//   return base::Error(std::make_shared<connectorapproval::ConnectorWriteApprovalRequired>(*req));
//   ...
//   ctx = base::WithValue(ctx, connectorapproval::ConnectorWriteApprovalKey, {.Request = *req});
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::connectorapproval {

struct ConnectorWriteRequest {
  std::string ID, Name, Tool, ArgumentsHash;
  friend bool operator==(const ConnectorWriteRequest&, const ConnectorWriteRequest&) = default;
};

// NewConnectorWriteRequest names a write; argumentsJSON is the call's arguments in their compact
// JSON form, hashed (SHA-256, lower-case hex) into ArgumentsHash.
base::Result<ConnectorWriteRequest> NewConnectorWriteRequest(const std::string& id, const std::string& name,
                                                             const std::string& tool, std::string_view argumentsJSON);

// ConnectorWriteApprovalValue is what a context carries once the user approved: a specific write,
// or none for a blanket approval (full access, a turn grant).
struct ConnectorWriteApprovalValue {
  std::optional<ConnectorWriteRequest> Request;
};
extern const base::ContextKey<ConnectorWriteApprovalValue> ConnectorWriteApprovalKey;
std::optional<ConnectorWriteApprovalValue> ConnectorWriteApproval(const base::Context& ctx);

// ConnectorWriteApprovalRequired is the error of a write that waits for the user's approval.
class ConnectorWriteApprovalRequired : public base::ErrorValue {
 public:
  explicit ConnectorWriteApprovalRequired(ConnectorWriteRequest r) : Request(std::move(r)) {}
  std::string Text() const override { return "本地连接器写入需要用户确认"; }
  ConnectorWriteRequest Request;
};

}  // namespace adk::extagent::connectorapproval
