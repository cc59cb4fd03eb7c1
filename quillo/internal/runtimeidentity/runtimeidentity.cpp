#include "quillo/internal/runtimeidentity/runtimeidentity.h"

namespace quillo::internal::runtimeidentity {

base::Result<http::Response> VersionHeaderRoundTripper::RoundTrip(http::Request& req) {
  http::Request copy = req;
  if (!Version.empty()) copy.Headers.Set(std::string(HeaderVersion), Version);
  return Base->RoundTrip(copy);
}

std::shared_ptr<VersionHeaderRoundTripper> NewVersionHeaderRoundTripper(http::TransportPtr base, std::string version) {
  return std::make_shared<VersionHeaderRoundTripper>(std::move(base), std::move(version));
}

}  // namespace quillo::internal::runtimeidentity
