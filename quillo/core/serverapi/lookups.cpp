// The account-profile and app look-ups of Client.
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/serverapi/serverapi.h"

namespace quillo::core::serverapi {

base::Result<AccountProfile> Client::GetAccountProfile(const base::Context& ctx,
                                                       std::shared_ptr<const Credential> credential) {
  if (!credential) return std::unexpected(base::New("account profile: credential is unavailable"));
  // A client of its own, asking under exactly this credential whatever the provider gives now.
  CredentialProvider fixed = [credential] { return credential; };
  auto once = New(baseURL_.String(), httpClient_, std::move(fixed), lifetime_);
  if (!once) return std::unexpected(once.error());
  (*once)->xCCRegion_ = xCCRegion_;
  (*once)->telemetry_ = telemetry_;
  constexpr std::string_view path = "/api/public/v1/account/profile";
  return (*once)->dataRequest<AccountProfile>(ctx, "GET", path, path, std::nullopt);
}

base::Result<AppInfo> Client::GetApp(const base::Context& ctx, const std::string& appID) {
  // Only a positive decimal id is sent, as it stands.
  const bool digits = !appID.empty() && appID.find_first_not_of("0123456789") == std::string::npos;
  auto n = base::ParseUint(appID, 64);
  if (!digits || !n || *n == 0) return std::unexpected(base::New("invalid app id"));
  return dataRequest<AppInfo>(ctx, "GET", "/api/public/v1/aiapps/" + appID, "/api/public/v1/aiapps/{app_id}",
                              std::nullopt);
}

}  // namespace quillo::core::serverapi
