#include "rer-over/qvoclients/public_api.h"

namespace rer_over::qvoclients {

std::shared_ptr<BackendAPIClient> NewPublicAPIClientWithHostAndKeys(std::string host, std::string runtimeAccessKey,
                                                                    std::string runtimeSecretKey) {
  return publicapi::NewClient({.Host = std::move(host),
                               .HTTPClient = publicapi::TracedHTTPClient(),
                               .RuntimeAccessKey = std::move(runtimeAccessKey),
                               .RuntimeSecretKey = std::move(runtimeSecretKey)});
}

namespace internal {

std::shared_ptr<BackendAPIClient> NewPublicAPIClientWrapper(std::shared_ptr<publicapi::Client> c,
                                                            std::shared_ptr<const publicapi::DMCClient> dmc) {
  return c->WithDMC(std::move(dmc));
}

}  // namespace internal

}  // namespace rer_over::qvoclients
