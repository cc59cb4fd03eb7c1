#include <gtest/gtest.h>

#include "qvo/qvo.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/pkg/logs/logs.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

Request headersTestRequest(const base::Context& ctx, const std::string& url) {
  auto req = pkg::httpclient::core::NewRequest(ctx, "POST", url, "{}");
  EXPECT_OK(req);
  return req ? std::move(*req) : Request{};
}

// captureDebugLog runs fn with the logger at debug level and returns what it wrote.
std::string captureDebugLog(const std::function<void()>& fn) {
  return testsupport::CaptureLog([&] {
    pkg::logs::SetLevel("DEBUG");
    fn();
    pkg::logs::SetLevel("INFO");
  });
}

TEST(GatewayHeaders, LanguageMapping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "en-US"},    {"EN", "zh-CN"},      {"ja", "ja-JP"}, {"zh-Hant", "zh-HK"},
      {"zh-TW", "zh-CN"}, {"zh-Hans", "zh-CN"}, {"", "zh-CN"}};
  for (const auto& [in, want] : cases) {
    llm::GatewayParameters p;
    p.Language = in;
    auto req = headersTestRequest(base::Context::Background(), "http://gw.test/api/v3/responses");
    internal::setGatewayHeaders(req, "tok", &p);
    EXPECT_EQ(req.Headers.Get("Ai-Gateway-Language"), want) << in;
  }
}

TEST(GatewayHeaders, IdentityHeadersAlwaysAndOptionalOnesOnlyWhenSet) {
  auto req = headersTestRequest(base::Context::Background(), "http://gw.test/x");
  llm::GatewayParameters empty;
  internal::setGatewayHeaders(req, "tok", &empty);
  for (const char* name : {"Ai-Gateway-Uid", "Ai-Gateway-Product-Name", "Ai-Gateway-Intention-Code",
                           "Ai-Gateway-Ui-Position", "Client-Request-Id"}) {
    EXPECT_TRUE(req.Headers.Has(name)) << name;
    EXPECT_EQ(req.Headers.Get(name), "") << name;
  }
  for (const char* name : {"X-Action-Id", "Ai-Gateway-Billing-Token", "Ai-Gateway-Company-Id", "X-Client-Ip"})
    EXPECT_FALSE(req.Headers.Has(name)) << name;
  EXPECT_EQ(req.Headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(req.Headers.Get("Content-Type"), "application/json");

  llm::GatewayParameters p{.UserID = "u1",
                           .ProductName = "prod",
                           .IntentionCode = "int",
                           .ActionID = "a1",
                           .BillingToken = "bill",
                           .UIPosition = "side",
                           .CompanyID = "c1"};
  auto ctx = pkg::logs::InjectContext(base::Context::Background(), "op", "trace-123");
  auto full = headersTestRequest(ctx, "http://gw.test/x");
  internal::setGatewayHeaders(full, "tok", &p);
  EXPECT_EQ(full.Headers.Get("Client-Request-Id"), "trace-123");
  EXPECT_EQ(full.Headers.Get("Ai-Gateway-Uid"), "u1");
  EXPECT_EQ(full.Headers.Get("X-Action-Id"), "a1");
  EXPECT_EQ(full.Headers.Get("Ai-Gateway-Billing-Token"), "bill");
  EXPECT_EQ(full.Headers.Get("Ai-Gateway-Company-Id"), "c1");
}

TEST(GatewayHeaders, DebugLineRedactsSecretsButRequestKeepsThem) {
  llm::GatewayParameters p{.UserID = "u1", .BillingToken = "bill-secret"};
  auto req = headersTestRequest(base::Context::Background(), "http://gw.test/x");
  auto out = captureDebugLog([&] { internal::setGatewayHeaders(req, "tok-secret", &p); });
  EXPECT_NE(out.find("gateway request headers prepared, host=gw.test"), std::string::npos) << out;
  EXPECT_NE(out.find("Authorization:[[REDACTED]]"), std::string::npos) << out;
  EXPECT_NE(out.find("Ai-Gateway-Billing-Token:[[REDACTED]]"), std::string::npos) << out;
  EXPECT_NE(out.find("Ai-Gateway-Uid:[u1]"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(req.Headers.Get("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(req.Headers.Get("Ai-Gateway-Billing-Token"), "bill-secret");

  EXPECT_FALSE(internal::sanitizedGatewayHeadersForDebug(nullptr).has_value());
  Header noBilling{{"Authorization", ""}};
  EXPECT_EQ(internal::sanitizedGatewayHeadersForDebug(&noBilling)->Get("Authorization"), "");
}

TEST(GatewayClientIP, NormalizeAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"[2001:db8::1]:443", "2001:db8::1"},
                                                                  {"10.0.0.1:8080", "10.0.0.1"},
                                                                  {"  10.0.0.2 ", "10.0.0.2"},
                                                                  {"2001:db8::5", "2001:db8::5"},
                                                                  {"[::1]", "::1"},
                                                                  {"not-an-ip", ""},
                                                                  {"host.test:80", ""},
                                                                  {"", ""},
                                                                  {"1.2.3.999", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::normalizeClientIP(in), want) << in;
}

TEST(GatewayClientIP, DeviceOriginThenRealIP) {
  auto base = base::Context::Background();
  EXPECT_EQ(internal::clientIPFromContext(nullptr), "");
  EXPECT_EQ(internal::clientIPFromContext(&base), "");
  auto both = qvo::WithRealIP(qvo::WithDeviceOriginIP(base, "[2001:db8::1]:443"), "10.1.1.1");
  EXPECT_EQ(internal::clientIPFromContext(&both), "2001:db8::1");
  auto badDevice = qvo::WithRealIP(qvo::WithDeviceOriginIP(base, "garbage"), "10.1.1.1:99");
  EXPECT_EQ(internal::clientIPFromContext(&badDevice), "10.1.1.1");

  auto req = headersTestRequest(badDevice, "http://gw.test/x");
  internal::setGatewayHeaders(req, "t", nullptr);
  EXPECT_EQ(req.Headers.Get("X-Client-Ip"), "10.1.1.1");
}

TEST(GatewayPrivateHeaders, PrivateDeploymentAddsModelChoiceExceptCustomizedPath) {
  struct privateCase {
    const char* env;
    std::string url;
    bool wantPrivate;
  };
  const std::vector<privateCase> cases = {
      {"private", "http://gw.test/api/v3/responses", true},
      {"private", "http://gw.test/api/v2/mixed/customized", false},
      {"public", "http://gw.test/api/v3/responses", false},
      {nullptr, "http://gw.test/api/v3/responses", false},
      {"staging", "http://gw.test/api/v3/responses", false},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("DEPLOY_ENV", c.env);
    llm::GatewayParameters p{.UserID = "u1"};
    auto req = headersTestRequest(base::Context::Background(), c.url);
    internal::setGatewayHeaders(req, "t", &p);
    SCOPED_TRACE(c.url + " " + (c.env ? c.env : "<unset>"));
    EXPECT_EQ(req.Headers.Values("Ai-Gateway-Model-Choice"),
              c.wantPrivate ? std::vector<std::string>{"private"} : std::vector<std::string>{});
    EXPECT_EQ(req.Headers.Has("Ai-Gateway-Company-Id"), c.wantPrivate);
    EXPECT_EQ(req.Headers.Get("Ai-Gateway-Uid"), "u1");
  }
}

TEST(GatewayPrivateHeaders, DevelopmentGatewayOnlyWhenPublicHostIsSet) {
  testsupport::ScopedEnv env("DEPLOY_ENV", "private");
  llm::GatewayParameters p{.UserID = "u1"};
  auto req = headersTestRequest(base::Context::Background(), "http://gw.public.test/api/v3/responses");
  internal::setGatewayHeaders(req, "t", &p);
  EXPECT_EQ(req.Headers.Get("Ai-Gateway-Uid"), "u1");  // no public host configured: never re-attributed

  SetGatewaySettings({.FixedEndpoint = "", .PublicHost = "gw.public.test"});
  auto dev = headersTestRequest(base::Context::Background(), "http://gw.public.test/api/v3/responses");
  internal::setGatewayHeaders(dev, "t", &p);
  SetGatewaySettings({});
  EXPECT_EQ(dev.Headers.Get("Ai-Gateway-Uid"), "6960");
  EXPECT_FALSE(dev.Headers.Has("Ai-Gateway-Model-Choice"));
}

TEST(GatewayBearerToken, PriorityTokenOnlyForMatchingUserAndModel) {
  auto ctx = llm::WithPriorityGatewayOverride(base::Context::Background(),
                                              {.Token = "prio", .UserID = "u1", .ModelNames = {"m1"}});
  struct tokenCase {
    std::string user;
    std::string model;
    std::string want;
  };
  for (const auto& c :
       std::vector<tokenCase>{{"u1", "m1", "prio"}, {"u2", "m1", "dflt"}, {"u1", "m2", "dflt"}}) {
    llm::GatewayParameters p{.UserID = c.user};
    std::string got;
    auto out =
        testsupport::CaptureLog([&] { got = internal::resolveChatBearerToken(ctx, "dflt", &p, c.model); });
    EXPECT_EQ(got, c.want) << c.user << " " << c.model;
    const bool logged =
        out.find("gateway: priority token applied for chat, user_id=u1 model=m1") != std::string::npos;
    EXPECT_EQ(logged, c.want == "prio") << out;
    EXPECT_EQ(out.find("prio\""), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
