#include "rer-over/ollmagent/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rer-over/pkg/httpclient/test_server.h"

namespace rer_over::ollmagent::httpclient {
namespace {

[[noreturn]] void ReplaceStoryFails(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// The user-endpoint client can be replaced once per process, and other tests of this binary rely on
// the default: the whole story runs in a child process of its own.
void ReplaceOnceAgainstLocalServer() {
  ::rer_over::pkg::httpclient::testing::LocalServer server;
  server.srv().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  server.Start();
  auto request = [&](const std::string& url) {
    auto req = ::rer_over::pkg::httpclient::NewRequest(base::Context::Background(), "GET", url);
    if (!req) ReplaceStoryFails("new request: " + req.error().Text());
    return std::move(*req);
  };

  // The default reaches the endpoint the user configured on loopback, never a metadata address.
  auto viaUserDefault = DoWithoutPrivate(request(server.URL("/ping")));
  if (!viaUserDefault || viaUserDefault->StatusCode != 200) ReplaceStoryFails("the loopback endpoint was not reached");
  auto refused = DoWithoutPrivate(request("http://169.254.169.254/latest/meta-data/"));
  if (refused || refused.error().Text().find("private IP") == std::string::npos) {
    ReplaceStoryFails("a link-local address was not refused");
  }
  auto viaDefault = Do(request(server.URL("/ping")));
  if (!viaDefault || viaDefault->StatusCode != 200) ReplaceStoryFails("the default client did not reach the server");

  if (SetDisablePrivateClient(nullptr).Text() != "disable private client must not be nil") ReplaceStoryFails("nil accepted");
  // The installed client answers 418 itself, so that its use shows.
  auto teapot = [] {
    return *::rer_over::pkg::httpclient::NewClientWithTransport(
        std::make_shared<::rer_over::pkg::httpclient::TransportFunc>(
            [](::rer_over::pkg::httpclient::Request&) -> base::Result<Response> {
              Response r;
              r.StatusCode = 418;
              return r;
            }),
        false, nullptr, {}, nullptr);
  };
  auto first = teapot();
  if (UserEndpointClient() == first) ReplaceStoryFails("the client was in place before it was installed");
  if (SetDisablePrivateClient(first) || SetDisablePrivateClient(first)) ReplaceStoryFails("the same client twice failed");
  if (SetDisablePrivateClient(teapot()).Text() != "disable private client already set to a different client") {
    ReplaceStoryFails("a second client replaced the first");
  }
  auto viaReplacement = DoWithoutPrivate(request(server.URL("/ping")));
  if (!viaReplacement || viaReplacement->StatusCode != 418 || UserEndpointClient() != first) {
    ReplaceStoryFails("the first replacement is not in use");
  }
}

void ReplaceUserEndpointClientOnce() {
  ReplaceOnceAgainstLocalServer();
  std::fprintf(stderr, "replaced once\n");
  std::exit(0);
}

TEST(ModelHTTPClient, UserEndpointClientIsGuardedAndReplacedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReplaceUserEndpointClientOnce(), ::testing::ExitedWithCode(0), "replaced once");
}

}  // namespace
}  // namespace rer_over::ollmagent::httpclient
