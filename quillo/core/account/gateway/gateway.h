// The AI gateway identity of a client type: the product name and intention code that the model
// gateway expects in its identity headers. The table is fixed when the program is built; every
// client type the server does not know is served as the server's own, "quillo_perch".
//
//   auto type = gateway::normalizeGatewayClientType(" QUILLO_IOS ");  // "quillo_ios"
//   gateway::GatewayIdentity id = gateway::IdentityFor(type);         // "velocloud-quillo-mobile"
#pragma once

#include <string>
#include <string_view>

namespace quillo::core::account::gateway {

// DefaultClientType is the server's own client type.
inline constexpr std::string_view DefaultClientType = "quillo_perch";

struct GatewayIdentity {
  std::string ProductName;
  std::string IntentionCode;
  friend bool operator==(const GatewayIdentity&, const GatewayIdentity&) = default;
};

// normalizeGatewayClientType lower-cases the trimmed client type; a type the table does not know
// (or an empty one) becomes DefaultClientType, so the result is always a key of the table.
std::string normalizeGatewayClientType(std::string_view clientType);

// IdentityFor is the table's row of a normalised client type (the default row for any other).
GatewayIdentity IdentityFor(std::string_view normalizedClientType);

// DefaultGatewayIdentity is the row of DefaultClientType.
GatewayIdentity DefaultGatewayIdentity();

}  // namespace quillo::core::account::gateway
