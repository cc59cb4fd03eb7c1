#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/fmt.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/httpclient/user_endpoint.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::pkg::httpclient {
namespace {

using testing::LocalServer;

TEST(IsDisallowedIP, SpecialPurposeRangesAreRefused) {
  for (const char* ip : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "127.0.0.1", "127.9.9.9",
                         "0.0.0.0", "0.1.2.3", "169.254.169.254", "100.64.0.1", "100.127.255.255", "198.18.0.1",
                         "198.19.255.255", "224.0.0.1", "239.255.255.250", "255.255.255.255", "240.0.0.1",
                         "192.0.2.1", "::", "::1", "fc00::1", "fd12:3456::1", "fe80::1", "ff02::1",
                         "::ffff:127.0.0.1", "::ffff:10.0.0.1", "[::ffff:169.254.169.254]", "64:ff9b::a9fe:a9fe",
                         "2002:7f00:1::", "::127.0.0.1", "not-an-ip", ""}) {
    EXPECT_TRUE(IsDisallowedIP(ip)) << ip;
  }
  for (const char* ip : {"8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "198.20.0.1", "2606:4700::1111",
                         "::ffff:8.8.8.8", "64:ff9b::808:808"}) {
    EXPECT_FALSE(IsDisallowedIP(ip)) << ip;
  }
}

TEST(Guard, RefusesLoopbackAtConnectTimeByAddressAndByName) {
  std::atomic<int> hits{0};
  LocalServer s;
  s.srv().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  s.Start();
  auto client = NewClient({.DisallowPrivateIP = true});
  const std::string port = std::to_string(s.port());
  auto byIP = client->Get(base::Context::Background(), s.URL("/"));
  ASSERT_FALSE(byIP);
  EXPECT_EQ(byIP.error().Text(),
            "Get \"http://127.0.0.1:" + port + "/\": dial tcp4 127.0.0.1:" + port + ": address 127.0.0.1: private IP");
  EXPECT_NE(base::As<AddrError>(byIP.error()), nullptr);

  // A name is judged by the address it resolves to.
  auto byName = client->Get(base::Context::Background(), "http://localhost:" + port + "/");
  ASSERT_FALSE(byName);
  EXPECT_NE(byName.error().Text().find("private IP"), std::string::npos) << byName.error().Text();
  EXPECT_EQ(hits.load(), 0);

  // The same server is reachable without the guard.
  auto open = NewClient()->Get(base::Context::Background(), s.URL("/"));
  ASSERT_OK(open);
  EXPECT_EQ(hits.load(), 1);
}

// A dial check of the caller's own comes after the private-address check, never instead of it.
TEST(Guard, PrivateAddressCheckRunsBeforeACustomDialCheck) {
  LocalServer s;
  s.srv().Get("/",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.Start();
  for (bool guarded : {false, true}) {
    std::atomic<int> asked{0};
    auto client = NewClient({.CustomDialContext =
                                 [&](const base::Context&, std::string_view, std::string_view) {
                                   ++asked;
                                   return base::New("custom refusal");
                                 },
                             .DisallowPrivateIP = guarded});
    auto resp = client->Get(base::Context::Background(), s.URL("/"));
    ASSERT_FALSE(resp) << guarded;
    const std::string want = guarded ? "private IP" : "custom refusal";
    EXPECT_NE(resp.error().Text().find(want), std::string::npos) << resp.error().Text();
    EXPECT_EQ(asked.load() > 0, !guarded);
  }
}

TEST(Guard, RefusesNonHTTPURLsBeforeSending) {
  auto client = NewClient({.DisallowPrivateIP = true});
  for (const char* url : {"ftp://example.com/file", "http:///path", "file:///etc/passwd"}) {
    auto resp = client->Get(base::Context::Background(), url);
    ASSERT_FALSE(resp) << url;
    EXPECT_EQ(resp.error().Text(),
              base::Sprintf("Get %q: invalid URL: only http/https URLs with non-empty host are allowed", url));
  }
}

// The redirect tests talk to a local server, so the dial check is left out and the resolver of the
// policy is told that the test host is public.
base::Result<std::vector<std::string>> publicResolver(const base::Context& ctx, std::string_view host) {
  if (host == "127.0.0.1") return std::vector<std::string>{"93.184.216.34"};
  return SystemResolve(ctx, host);
}

HTTPClientPtr redirectClient(Resolver r) {
  return *NewClientWithTransport(NewURLGuard(NewPlatformTransport(ClientOptions{})), false, nullptr, Duration{0},
                                 GuardedRedirectPolicy(std::move(r)));
}

TEST(Guard, RedirectPolicy) {
  std::atomic<int> hits{0};
  LocalServer s;
  s.srv().Get(R"(/r(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    res.status = 302;
    res.set_header("Location", "/r" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  s.srv().Get("/private", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://10.1.2.3/metadata");
  });
  s.srv().Get("/ftp", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "ftp://example.com/x");
  });
  s.srv().Get("/twice", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/once");
  });
  s.srv().Get("/once", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/final");
  });
  s.srv().Get("/final", [&](const httplib::Request&, httplib::Response& res) { res.set_content("end", "text/plain"); });
  s.Start();
  auto client = redirectClient(publicResolver);
  const auto ctx = base::Context::Background();

  auto many = client->Get(ctx, s.URL("/r0"));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(),
            "Get \"" + s.URL("/r3") + "\": code: redirect too many, message: max redirect count: 3");
  EXPECT_EQ(hits.load(), 3);  // the third redirect answer stops the chain

  auto two = client->Get(ctx, s.URL("/twice"));
  ASSERT_OK(two);
  EXPECT_EQ(*base::ReadAll(*two->Body), "end");

  auto priv = client->Get(ctx, s.URL("/private"));
  ASSERT_FALSE(priv);
  auto* e = base::As<Error>(priv.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "redirect private ip");
  EXPECT_EQ(e->Message, "private IP disallowed: 10.1.2.3");

  auto ftp = client->Get(ctx, s.URL("/ftp"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text(), "Get \"ftp://example.com/x\": code: redirect invalid url, message: invalid URL: ftp://example.com/x");

  // A name resolving to a private address is refused too.
  auto named = redirectClient([](const base::Context&, std::string_view host) -> base::Result<std::vector<std::string>> {
    if (host == "127.0.0.1") return std::vector<std::string>{"93.184.216.34"};
    return std::vector<std::string>{"93.184.216.34", "10.1.2.3"};
  });
  s.srv().Get("/named", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://internal.example/");
  });
  auto viaName = named->Get(ctx, s.URL("/named"));
  ASSERT_FALSE(viaName);
  EXPECT_NE(viaName.error().Text().find("private IP disallowed: 10.1.2.3"), std::string::npos);
}

TEST(Guard, GuardedClientIgnoresEnvironmentProxy) {
  // The proxy is a local server that would answer for any host; the guarded client must not use it.
  std::atomic<int> proxied{0};
  LocalServer proxy;
  proxy.srv().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.set_content("from proxy", "text/plain");
  });
  proxy.Start();
  std::optional<testsupport::ScopedEnv> viaProxy(std::in_place, "http_proxy", proxy.URL("").c_str());
  auto client = NewClient({.DisallowPrivateIP = true});
  // A documentation address: never routed, so nothing leaves the machine whichever way it goes.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto resp = client->Get(ctx, "http://192.0.2.10/");
  viaProxy.reset();
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_EQ(proxied.load(), 0);
  EXPECT_NE(resp.error().Text().find("private IP"), std::string::npos) << resp.error().Text();
}

// The user-endpoint client: the endpoint the user configured may be on loopback or a private
// network; nothing may reach link-local (cloud metadata) and the like, and a redirect may not lead
// the user's key to a private host the user did not name.
TEST(UserEndpointClient, NeverReachableAddresses) {
  for (const char* ip : {"169.254.169.254", "169.254.0.1", "0.0.0.0", "0.1.2.3", "224.0.0.1", "239.255.255.250",
                         "255.255.255.255", "::", "fe80::1", "febf::1", "ff02::1", "::ffff:169.254.169.254",
                         "64:ff9b::a9fe:a9fe", "2002:a9fe:a9fe::", "not-an-ip"}) {
    EXPECT_TRUE(IsNeverReachableIP(ip)) << ip;
  }
  for (const char* ip : {"127.0.0.1", "::1", "10.0.0.5", "192.168.1.1", "172.16.0.1", "fd00::1", "8.8.8.8",
                         "255.255.255.254", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(IsNeverReachableIP(ip)) << ip;
  }
}

TEST(UserEndpointClient, ReachesTheConfiguredLoopbackEndpointButNeverLinkLocal) {
  std::atomic<int> hits{0};
  LocalServer s;
  s.srv().Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  s.Start();
  auto client = NewUserEndpointClient();
  auto got = client->Get(base::Context::Background(), s.URL("/v1/models"));
  ASSERT_OK(got);
  EXPECT_EQ(got->StatusCode, 200);
  EXPECT_EQ(hits.load(), 1);

  for (const char* url : {"http://169.254.169.254/v1", "http://0.0.0.0:9/", "http://[::]:9/"}) {
    auto refused = client->Get(base::Context::Background(), url);
    ASSERT_FALSE(refused) << url;
    const auto* addr = base::As<AddrError>(refused.error());
    ASSERT_NE(addr, nullptr) << refused.error().Text();
    EXPECT_EQ(addr->Err, "private IP");
  }
}

TEST(UserEndpointClient, RedirectsStayOnTheOriginOrGoPublic) {
  std::atomic<int> bHits{0};
  LocalServer b;
  b.srv().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++bHits;
    res.set_content("from b", "text/plain");
  });
  b.Start();
  LocalServer a;
  a.srv().Get("/to-b", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", b.URL("/secret"));
  });
  a.srv().Get("/local", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/final");
  });
  a.srv().Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("end", "text/plain"); });
  // A name the resolver calls public that lands on loopback when connected (a rebinding name).
  a.srv().Get("/rebind", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://localhost:" + std::to_string(b.port()) + "/secret");
  });
  a.Start();
  const auto ctx = base::Context::Background();
  auto client = NewUserEndpointClientOver({}, nullptr, [](const base::Context&, std::string_view host)
                                                           -> base::Result<std::vector<std::string>> {
    if (host == "localhost") return std::vector<std::string>{"93.184.216.34"};
    return SystemResolve(base::Context::Background(), host);
  });

  // Another loopback origin is not the endpoint the user configured.
  auto toB = client->Get(ctx, a.URL("/to-b"));
  ASSERT_FALSE(toB);
  const auto* e = base::As<Error>(toB.error());
  ASSERT_NE(e, nullptr) << toB.error().Text();
  EXPECT_EQ(e->Code, "redirect private ip");
  EXPECT_EQ(e->Message, "private IP disallowed: 127.0.0.1");

  auto rebound = client->Get(ctx, a.URL("/rebind"));
  ASSERT_FALSE(rebound);
  const auto* addr = base::As<AddrError>(rebound.error());
  ASSERT_NE(addr, nullptr) << rebound.error().Text();
  EXPECT_EQ(addr->Err, "private IP");
  EXPECT_EQ(bHits.load(), 0);

  // Back to the origin it left: followed.
  auto same = client->Get(ctx, a.URL("/local"));
  ASSERT_OK(same);
  EXPECT_EQ(*base::ReadAll(*same->Body), "end");
}

TEST(UserEndpointClient, IgnoresEnvironmentProxy) {
  std::atomic<int> proxied{0};
  LocalServer proxy;
  proxy.srv().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.set_content("from proxy", "text/plain");
  });
  proxy.Start();
  LocalServer endpoint;
  endpoint.srv().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  endpoint.Start();
  std::optional<testsupport::ScopedEnv> viaProxy(std::in_place, "http_proxy", proxy.URL("").c_str());
  auto resp = NewUserEndpointClient()->Get(base::Context::Background(), endpoint.URL("/"));
  viaProxy.reset();
  ASSERT_OK(resp);
  EXPECT_EQ(*base::ReadAll(*resp->Body), "direct");
  EXPECT_EQ(proxied.load(), 0);
}

}  // namespace
}  // namespace rer_over::pkg::httpclient
