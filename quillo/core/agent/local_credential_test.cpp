#include "quillo/core/agent/local_credential.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "quillo/core/auth/auth_manager.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::agent {
namespace {

// cookieOf attaches cred to a request that already carries the cookie "a=1" and returns the
// request's Cookie and X-Qvo-AccessToken headers.
std::pair<std::string, std::string> cookieOf(const LocalCredential& cred) {
  auto req = http::NewRequest(base::Context::Background(), "GET", "http://127.0.0.1/", "");
  EXPECT_OK(req);
  req->Headers.Set("Cookie", "a=1");
  cred.AttachToRequest(*req);
  return {req->Headers.Get("Cookie"), req->Headers.Get("X-Qvo-AccessToken")};
}

TEST(LocalCredential, IdentityPriorityOverARealAuthManager) {
  testsupport::TempDir dir;
  const std::string authFile = dir.Join("auth.json");
  ASSERT_OK(auth::AuthManager::New(authFile, "file")->SetVeloSid("from-file"));
  struct Case {
    const char* name;
    const char* storage;
    bool runtime;     // the manager holds its own session "own"
    const char* env;  // QUILLO_VELO_SID
    bool withMgr;
    bool withFallback;  // an access token "tok"
    std::string sid;
    std::string wantCookie;
    std::string wantAccess;
  };
  const Case cases[] = {
      {"runtime session first", "runtime", true, "from-env", true, true, "own-sid", "a=1; velo_sid=own", ""},
      {"then the environment", "runtime", false, "from-env", true, true, "own-sid", "a=1; velo_sid=from-env", ""},
      {"then the file", "file", false, nullptr, true, true, "own-sid", "a=1; velo_sid=from-file", ""},
      {"manager without session: fallback", "runtime", false, nullptr, true, true, "own-sid", "a=1", "Bearer tok"},
      {"no fallback: SID", "runtime", false, nullptr, true, false, "own-sid", "a=1; velo_sid=own-sid", ""},
      {"no manager: SID", "runtime", false, "from-env", false, false, "s;1", "a=1; velo_sid=s1", ""},
      {"nothing at all", "runtime", false, nullptr, true, false, "", "a=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env("QUILLO_VELO_SID", c.env);
    auto mgr = auth::AuthManager::New(authFile, c.storage);
    (void)mgr->LoadPriority();  // the start-up read of the file, as the host makes it
    if (c.runtime) {
      ASSERT_OK(mgr->SetVeloSid("own"));
    }
    LocalCredential cred({.SID = c.sid,
                          .Mgr = c.withMgr ? mgr : nullptr,
                          .Fallback = c.withFallback ? std::make_shared<credentials::AccessToken>("tok") : nullptr});
    EXPECT_EQ(cookieOf(cred), (std::pair<std::string, std::string>{c.wantCookie, c.wantAccess}));
  }
}

TEST(LocalCredential, AChangedSessionIsSeenByTheNextRequest) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  auto mgr = auth::AuthManager::New("", "runtime");
  ASSERT_OK(mgr->SetVeloSid("first"));
  LocalCredential cred({.SID = "stale", .Mgr = mgr});
  EXPECT_EQ(cookieOf(cred).first, "a=1; velo_sid=first");
  ASSERT_OK(mgr->SetVeloSid("second"));
  EXPECT_EQ(cookieOf(cred).first, "a=1; velo_sid=second");
  ASSERT_OK(mgr->Clear());
  EXPECT_EQ(cookieOf(cred).first, "a=1; velo_sid=stale") << "signed out: the stored id";
}

TEST(LocalCredential, GettersAndCopies) {
  http::Header headers;
  headers.Add("X-Tenant", "t1");
  headers.Add("X-Tenant", "t2");
  LocalCredential cred({.Language = "", .UserIP = "10.0.0.1", .ForwardIP = "1.1.1.1, 10.0.0.1", .Headers = headers,
                        .Query = {{"x_cc_region", {"cn"}}, {"k", {"1", "2"}}}});
  EXPECT_EQ(cred.GetLanguage(), "zh");
  EXPECT_EQ(LocalCredential({.Language = "en"}).GetLanguage(), "en");
  EXPECT_EQ(cred.GetXUserIP(), "10.0.0.1");
  EXPECT_EQ(cred.GetXForwardedFor(), "1.1.1.1, 10.0.0.1");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(cred.GetXHeaders(), (Pairs{{"X-Tenant", "t1"}, {"X-Tenant", "t2"}}));
  EXPECT_EQ(cred.GetQueryParams(), (Pairs{{"k", "1"}, {"k", "2"}, {"x_cc_region", "cn"}}));

  auto q = cred.QueryValues();
  q["x_cc_region"][0] = "changed";
  q["k"].push_back("3");
  q["new"] = {"x"};
  EXPECT_EQ(cred.QueryValues(), (credentials::QueryValues{{"x_cc_region", {"cn"}}, {"k", {"1", "2"}}}))
      << "the copy is deep";

  LocalCredential empty({});
  EXPECT_TRUE(empty.GetQueryParams().empty());
  auto none = empty.QueryValues();
  none["a"] = {"b"};  // usable
  EXPECT_TRUE(empty.QueryValues().empty());
  EXPECT_TRUE(empty.GetXHeaders().empty());
  EXPECT_EQ(empty.GetXUserIP(), "");
}

// Every session holds a credential of its language until it is given its own: those are one value
// per language, and a credential with anything more is its own.
TEST(LocalCredential, CredentialsOfALanguageAloneAreShared) {
  auto zh = NewLocalCredential({.Language = "zh"});
  EXPECT_EQ(NewLocalCredential({.Language = "zh"}), zh);
  EXPECT_EQ(NewLocalCredential({}), zh) << "no language is zh";
  auto en = NewLocalCredential({.Language = "en"});
  EXPECT_NE(en, zh);
  EXPECT_EQ(en->GetLanguage(), "en");
  EXPECT_EQ(zh->GetLanguage(), "zh");
  auto withSID = NewLocalCredential({.SID = "sid-1", .Language = "zh"});
  EXPECT_NE(withSID, zh);
  EXPECT_EQ(cookieOf(*withSID).first, "a=1; velo_sid=sid-1");
  EXPECT_EQ(cookieOf(*zh).first, "a=1");
  EXPECT_NE(NewLocalCredential({.Language = "zh", .Query = {{"x_cc_region", {"cn"}}}}), zh);
}

}  // namespace
TEST(AccountCredentialProvider, TheCurrentTokenAsCookieWithTheRegion) {
  EXPECT_EQ(AccountCredentialProvider(nullptr, "eu")(), nullptr);
  auto auth = auth::AuthManager::New("", "runtime");
  auto provider = AccountCredentialProvider(auth, " eu ");
  EXPECT_EQ(provider(), nullptr) << "signed out";
  ASSERT_OK(auth->SetVeloSid("sid;1"));
  auto cred = provider();
  ASSERT_NE(cred, nullptr);
  auto req =
      rer_over::pkg::httpclient::NewRequest(base::Context::Background(), "GET", "http://127.0.0.1/", "");
  ASSERT_OK(req);
  cred->AttachToRequest(*req);
  EXPECT_EQ(req->Headers.Get("Cookie"), "velo_sid=sid1") << "a byte that would end the cookie is dropped";
  EXPECT_EQ(cred->GetQueryParams(),
            (std::vector<std::pair<std::string, std::string>>{{"x_cc_region", "eu"}}));
  EXPECT_TRUE(AccountCredentialProvider(auth, " ")()->GetQueryParams().empty());
  ASSERT_OK(auth->SetVeloSid("sid-2"));
  auto again =
      rer_over::pkg::httpclient::NewRequest(base::Context::Background(), "GET", "http://127.0.0.1/", "");
  ASSERT_OK(again);
  provider()->AttachToRequest(*again);
  EXPECT_EQ(again->Headers.Get("Cookie"), "velo_sid=sid-2") << "the token is read at every call";
}

}  // namespace quillo::core::agent
