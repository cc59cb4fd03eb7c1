#include "rer-over/ollmagent/httpclient/httpclient.h"

#include <mutex>
#include <shared_mutex>

#include "rer-over/pkg/httpclient/user_endpoint.h"

namespace rer_over::ollmagent::httpclient {

namespace {

struct userEndpointState {
  std::shared_mutex mu;
  HTTPClientPtr client = ::rer_over::pkg::httpclient::SharedUserEndpointClient();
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

HTTPClientPtr UserEndpointClient() {
  // Only the read of the client is under the lock: a slow request never blocks a replacement.
  std::shared_lock l(userEndpoint().mu);
  return userEndpoint().client;
}

base::Result<Response> DoWithoutPrivate(Request req) { return UserEndpointClient()->Do(std::move(req)); }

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
