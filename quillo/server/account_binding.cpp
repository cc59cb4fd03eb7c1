// The account module's adapters in the assembly: the identity resolver built on first use and the
// store binder whose dependencies are taken at each bind.
#include "base/strings.h"
#include "quillo/core/config.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "quillo/server/assembly.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/qvoclients/public_api.h"

namespace quillo::server {

namespace binding = core::store::binding;

namespace {

// Binding waits for the profile at most this long.
constexpr auto kIdentityFetchTimeout = std::chrono::seconds(15);

class profileFetcher final : public core::account::identity::AccountIdentityFetcher {
 public:
  explicit profileFetcher(std::shared_ptr<core::serverapi::Client> client) : client_(std::move(client)) {}
  base::Result<std::optional<core::account::identity::AccountProfile>> GetAccountProfile(
      const base::Context& ctx, std::shared_ptr<const core::serverapi::Credential> credential) override {
    auto got = client_->GetAccountProfile(ctx, std::move(credential));
    if (!got) return std::unexpected(got.error());
    return core::account::identity::AccountProfile{.ID = got->ID, .Name = got->Name, .CorpID = got->CorpID};
  }

 private:
  std::shared_ptr<core::serverapi::Client> client_;
};

}  // namespace

std::shared_ptr<core::account::identity::AccountIdentityFetcher> newProfileFetcher(
    std::shared_ptr<core::serverapi::Client> client) {
  return std::make_shared<profileFetcher>(std::move(client));
}

IdentityFetcherFactory& identityFetcherFactory() {
  static IdentityFetcherFactory f =
      [](const std::string& baseURL) -> base::Result<std::shared_ptr<core::account::identity::AccountIdentityFetcher>> {
    auto http = internal::cloudhttp::NewClient("server_api", kIdentityFetchTimeout);
    auto api = core::serverapi::New(baseURL, http, nullptr);
    if (!api) return std::unexpected(api.error());
    return newProfileFetcher(*api);
  };
  return f;
}

base::Result<core::account::Identity> lazyAccountResolver::Resolve(const base::Context& ctx,
                                                                   const core::account::Credential& credential) {
  std::call_once(once_, [this] {
    auto fetcher = identityFetcherFactory()(baseURL_);
    if (!fetcher) {
      initErr_ = fetcher.error();
      return;
    }
    inner_ = std::make_shared<core::account::identity::AccountClientResolver>(*fetcher, config_);
  });
  if (initErr_) return std::unexpected(initErr_);
  return inner_->Resolve(ctx, credential);
}

StoreBinderFactory& storeBinderFactory() {
  static StoreBinderFactory f = [](binding::CloudPrimaryStoreDeps deps) {
    return binding::NewAccountStoreBinder(std::move(deps));
  };
  return f;
}

base::Error perBindStoreBinder::Preflight(const base::Context& ctx) {
  return storeBinderFactory()(binding::CloudPrimaryStoreDeps{.DataDir = dataDir_})->Preflight(ctx);
}

binding::StageResult perBindStoreBinder::Stage(const base::Context& ctx, const binding::Identity& identity,
                                               std::shared_ptr<binding::CredentialSource> credentials) {
  return storeBinderFactory()(deps_())->Stage(ctx, identity, std::move(credentials));
}

binding::CloudPrimaryStoreDeps newCloudPrimaryStoreDeps(const std::string& dataDir,
                                                        std::shared_ptr<core::serverapi::Client> api,
                                                        std::shared_ptr<core::idgen::IDGenerator> ids,
                                                        std::shared_ptr<core::telemetry::Recorder> telemetry,
                                                        const core::Config* cfg) {
  return binding::CloudPrimaryStoreDeps{
      .DataDir = dataDir,
      .PublicAPIClient = publicAPIClientFactory()(cfg ? cfg->RuntimeAPI.BaseURL : std::string()),
      .Sessions = std::move(api),
      .IDGenerator = std::move(ids),
      .Telemetry = std::move(telemetry),
  };
}

}  // namespace quillo::server
