#include "quillo/core/account/gateway/gateway.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace quillo::core::account::gateway {

namespace {

constexpr std::string_view kIntentionCode = "velocloud_quillo_expert";
constexpr std::string_view kMiniProgram = "velocloud-quillo-miniprogram";
constexpr std::string_view kMobile = "velocloud-quillo-mobile";
constexpr std::string_view kWeb = "velocloud-quillo-web";
constexpr std::string_view kClient = "velocloud-quillo-client";

// The table is read-only: a constant array needs no lock and no start-up step.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kGatewayTable = {{
    {"wechat_mp", kMiniProgram},
    {"quillo_ios", kMobile},
    {"quillo_android", kMobile},
    {"quillo_ios_remote", kMobile},
    {"quillo_android_remote", kMobile},
    {"pc_browser", kWeb},
    {"pc_velo", kWeb},
    {"velo_separate", kWeb},
    {"ios", kWeb},
    {"android", kWeb},
    {"pad_ios", kWeb},
    {"pad_android", kWeb},
    {"deckforge_web", kWeb},
    {"pc_sidekick", kWeb},
    {"pc_vshow_outline", kWeb},
    {"web_sidekick", kWeb},
    {"developer_api", kWeb},
    {"open_agent", kWeb},
    {"mac_sidekick", kWeb},
    {"android_sidekick", kWeb},
    {"ios_sidekick", kWeb},
    {DefaultClientType, kClient},
}};

const std::pair<std::string_view, std::string_view>* findRow(std::string_view clientType) {
  for (const auto& row : kGatewayTable) {
    if (row.first == clientType) return &row;
  }
  return nullptr;
}

}  // namespace

std::string normalizeGatewayClientType(std::string_view clientType) {
  std::string t = base::ToLower(base::TrimSpace(clientType));
  if (findRow(t)) return t;
  return std::string(DefaultClientType);
}

GatewayIdentity IdentityFor(std::string_view normalizedClientType) {
  const auto* row = findRow(normalizedClientType);
  if (!row) row = findRow(DefaultClientType);
  return {std::string(row->second), std::string(kIntentionCode)};
}

GatewayIdentity DefaultGatewayIdentity() { return IdentityFor(DefaultClientType); }

}  // namespace quillo::core::account::gateway
