#include "rer-over/ollmagent/httpclient/httpclient.h"

#include <mutex>
#include <shared_mutex>

namespace rer_over::ollmagent::httpclient {

namespace {

struct userEndpointState {
  std::shared_mutex mu;
  HTTPClientPtr client = ::rer_over::pkg::httpclient::SharedPublicOnlyClient();
  bool replaced = false;
};

userEndpointState& userEndpoint() {
  static auto* s = new userEndpointState;  // lives until the process ends; calls may run at exit
  return *s;
}

// The default client is made once and never replaced, so it is read without a lock.
const HTTPClientPtr& defaultClient() {
  static const HTTPClientPtr c = ::rer_over::pkg::httpclient::SharedTracedClient();
  return c;
}

}  // namespace

base::Result<Response> Do(Request req) { return defaultClient()->Do(std::move(req)); }

base::Result<Response> DoWithoutPrivate(Request req) {
  HTTPClientPtr c;
  {
    // Only the read of the client is under the lock: a slow request never blocks a replacement.
    std::shared_lock l(userEndpoint().mu);
    c = userEndpoint().client;
  }
  return c->Do(std::move(req));
}

base::Error SetDisablePrivateClient(HTTPClientPtr client) {
  if (!client) return base::New("disable private client must not be nil");
  auto& s = userEndpoint();
  std::unique_lock l(s.mu);
  if (s.replaced) {
    if (s.client == client) return {};
    return base::New("disable private client already set to a different client");
  }
  s.client = std::move(client);
  s.replaced = true;
  return {};
}

}  // namespace rer_over::ollmagent::httpclient
