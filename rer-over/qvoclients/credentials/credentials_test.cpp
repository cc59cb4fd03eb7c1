#include "rer-over/qvoclients/credentials/credentials.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace rer_over::qvoclients::credentials {
namespace {

pkg::httpclient::Request blankRequest() {
  auto req = pkg::httpclient::NewRequest(base::Context::Background(), "GET", "http://127.0.0.1/x");
  EXPECT_OK(req);
  return req.value_or(pkg::httpclient::Request{});
}

TEST(Credentials, AccessTokenCredentialAttachesOnlyItsHeader) {
  auto cred = NewCredential(std::make_shared<AccessToken>("t-1"), "zh");
  auto req = blankRequest();
  req.Headers.Set("X-Qvo-AccessToken", "stale");
  cred->AttachToRequest(req);
  EXPECT_EQ(req.Headers.Values("X-Qvo-AccessToken"), std::vector<std::string>{"Bearer t-1"});
  EXPECT_EQ(req.Headers.map().size(), 1u);
  EXPECT_EQ(req.URL.raw_query, "");
  EXPECT_EQ(cred->GetLanguage(), "zh");
  EXPECT_TRUE(cred->GetQueryParams().empty());
  EXPECT_TRUE(cred->GetXHeaders().empty());

  auto empty = blankRequest();
  AccessToken("").AttachToRequest(empty);
  EXPECT_EQ(empty.Headers.Get("X-Qvo-AccessToken"), "Bearer ");
}

TEST(Credentials, SessionIDCookie) {
  struct Case {
    const char *existing, *sid, *want;
  } cases[] = {
      {"", "abc", "velo_sid=abc"},         {"", "", "velo_sid="},
      {"a=1", "abc", "a=1; velo_sid=abc"}, {"", "x;y\r\nSet:z\"", "velo_sid=xySet:z"},
      {"", "p q", "velo_sid=\"p q\""},
  };
  for (const auto& c : cases) {
    auto req = blankRequest();
    if (*c.existing) req.Headers.Set("Cookie", c.existing);
    VeloSid(c.sid).AttachToRequest(req);
    EXPECT_EQ(req.Headers.Values("Cookie"), std::vector<std::string>{c.want}) << c.sid;
  }
}

TEST(Credentials, OptionsAreReadBackThroughTheGetters) {
  auto cred = NewCredential(
      std::make_shared<VeloSid>("s"), "en",
      {.QueryParams = {{"lang", {"en", "zh"}}}, .XForwardedFor = "1.2.3.4, 5.6.7.8", .XUserIP = "1.2.3.4"});
  EXPECT_EQ(cred->GetLanguage(), "en");
  EXPECT_EQ(cred->GetQueryParams(), (QueryValues{{"lang", {"en", "zh"}}}));
  EXPECT_EQ(cred->GetXForwardedFor(), "1.2.3.4, 5.6.7.8");
  EXPECT_EQ(cred->GetXUserIP(), "1.2.3.4");
  EXPECT_TRUE(cred->GetXHeaders().empty());

  auto req = blankRequest();
  cred->AttachToRequest(req);
  EXPECT_EQ(req.Headers.Get("Cookie"), "velo_sid=s");
  EXPECT_EQ(req.URL.raw_query, "") << "the client, not the credential, sends the query values";

  auto noToken = blankRequest();
  NewCredential(nullptr, "zh")->AttachToRequest(noToken);
  EXPECT_TRUE(noToken.Headers.empty());
}

}  // namespace
}  // namespace rer_over::qvoclients::credentials
