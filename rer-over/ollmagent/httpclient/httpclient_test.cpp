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
// the guarded default: the whole story runs in a child process of its own.
void ReplaceOnceAgainstLocalServer() {
  ::rer_over::pkg::httpclient::testing::LocalServer server;
  server.srv().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  server.Start();
  auto request = [&] {
    auto req =
        ::rer_over::pkg::httpclient::NewRequest(base::Context::Background(), "GET", server.URL("/ping"));
    if (!req) ReplaceStoryFails("new request: " + req.error().Text());
    return std::move(*req);
  };

  auto refused = DoWithoutPrivate(request());
  if (refused || refused.error().Text().find("private IP") == std::string::npos) {
    ReplaceStoryFails("a private address was not refused");
  }
  auto viaDefault = Do(request());
  if (!viaDefault || viaDefault->StatusCode != 200) ReplaceStoryFails("the default client did not reach the server");

  if (SetDisablePrivateClient(nullptr).Text() != "disable private client must not be nil") ReplaceStoryFails("nil accepted");
  auto first = ::rer_over::pkg::httpclient::NewClient({});
  if (SetDisablePrivateClient(first) || SetDisablePrivateClient(first)) ReplaceStoryFails("the same client twice failed");
  if (SetDisablePrivateClient(::rer_over::pkg::httpclient::NewClient({})).Text() !=
      "disable private client already set to a different client") {
    ReplaceStoryFails("a second client replaced the first");
  }
  // The first replacement stays in use: it reaches the local server.
  auto viaReplacement = DoWithoutPrivate(request());
  if (!viaReplacement || viaReplacement->StatusCode != 200) ReplaceStoryFails("the replacement is not in use");
}

void ReplaceUserEndpointClientOnce() {
  ReplaceOnceAgainstLocalServer();
  std::fprintf(stderr, "replaced once\n");
  std::exit(0);
}

TEST(ModelHTTPClient, UserEndpointClientRefusesPrivateAddressesUntilReplacedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReplaceUserEndpointClientOnce(), ::testing::ExitedWithCode(0), "replaced once");
}

}  // namespace
}  // namespace rer_over::ollmagent::httpclient
