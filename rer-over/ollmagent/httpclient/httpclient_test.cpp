#include "rer-over/ollmagent/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::httpclient {
namespace {

// The user-endpoint client can be replaced once per process, so the whole story is one test.
TEST(ModelHTTPClient, UserEndpointClientRefusesPrivateAddressesUntilReplacedOnce) {
  ::rer_over::pkg::httpclient::testing::LocalServer server;
  server.srv().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  server.Start();
  auto request = [&] {
    auto req =
        ::rer_over::pkg::httpclient::NewRequest(base::Context::Background(), "GET", server.URL("/ping"));
    EXPECT_OK(req);
    return std::move(*req);
  };

  auto refused = DoWithoutPrivate(request());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("private IP"), std::string::npos) << refused.error().Text();

  auto viaDefault = Do(request());
  ASSERT_OK(viaDefault);
  EXPECT_EQ(viaDefault->StatusCode, 200);

  EXPECT_EQ(SetDisablePrivateClient(nullptr).Text(), "disable private client must not be nil");
  auto first = ::rer_over::pkg::httpclient::NewClient({});
  EXPECT_OK(SetDisablePrivateClient(first));
  EXPECT_OK(SetDisablePrivateClient(first));
  EXPECT_EQ(SetDisablePrivateClient(::rer_over::pkg::httpclient::NewClient({})).Text(),
            "disable private client already set to a different client");

  // The first replacement stays in use: it reaches the local server.
  auto viaReplacement = DoWithoutPrivate(request());
  ASSERT_OK(viaReplacement);
  EXPECT_EQ(viaReplacement->StatusCode, 200);
}

}  // namespace
}  // namespace rer_over::ollmagent::httpclient
