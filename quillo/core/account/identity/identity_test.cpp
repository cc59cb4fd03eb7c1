#include "quillo/core/account/identity/identity.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "quillo/core/agent/local_credential.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::account::identity {
namespace {

namespace httpclient = ::rer_over::pkg::httpclient;
namespace credentials = ::rer_over::qvoclients::credentials;

// cookieOf is the Cookie header a credential puts on a request.
template <class C>
std::string cookieOf(const C& cred) {
  auto req = httpclient::NewRequest(base::Context::Background(), "GET", "http://127.0.0.1/", "");
  cred.AttachToRequest(*req);
  return req->Headers.Get("Cookie");
}

TEST(CredentialFromAccountTest, LanguageRegionAndSessionID) {
  struct Case {
    std::string name;
    CredentialConfig cfg;
    Credential cred;
    std::string lang;
    credentials::QueryValues query;
    std::string cookie;
  };
  const Case cases[] = {
      {"defaults", {}, {.SID = "s1"}, "zh", {}, "velo_sid=s1"},
      {"configured",
       {.XCCRegion = " eu ", .Lang = "ja"},
       {.SID = "s1"},
       "ja",
       {{"x_cc_region", {"eu"}}},
       "velo_sid=s1"},
      {"credential wins",
       {.XCCRegion = "eu", .Lang = "ja"},
       {.SID = "s1", .Region = " us ", .Lang = "en"},
       "en",
       {{"x_cc_region", {"us"}}},
       "velo_sid=s1"},
      {"blank region falls back",
       {.XCCRegion = "eu"},
       {.SID = "s1", .Region = "  "},
       "zh",
       {{"x_cc_region", {"eu"}}},
       "velo_sid=s1"},
      {"both regions blank", {.XCCRegion = " "}, {.SID = "s1", .Region = " "}, "zh", {}, "velo_sid=s1"},
      {"session id passed untrimmed", {}, {.SID = " s1 "}, "zh", {}, "velo_sid=\" s1 \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = credentialFromAccount(c.cfg, c.cred);
    ASSERT_OK(got);
    EXPECT_EQ((*got)->GetLanguage(), c.lang);
    EXPECT_EQ((*got)->QueryValues(), c.query);
    EXPECT_TRUE((*got)->Headers().empty());
    EXPECT_EQ(cookieOf(**got), c.cookie);
  }
}

// fakeFetcher answers a profile (none when absent) or an error, and keeps the credential it got.
class fakeFetcher : public AccountIdentityFetcher {
 public:
  base::Result<std::optional<AccountProfile>> GetAccountProfile(
      const base::Context&, std::shared_ptr<const serverapi::Credential> cred) override {
    seen = cred;
    if (err) return std::unexpected(err);
    return profile;
  }
  std::optional<AccountProfile> profile;
  base::Error err;
  std::shared_ptr<const serverapi::Credential> seen;
};

TEST(AccountClientResolverTest, Resolve) {
  const base::Error down = base::New("backend down");
  struct Case {
    std::string name;
    bool client;
    std::optional<AccountProfile> profile;
    base::Error err;
    Credential cred;
    std::string want;  // the user id, or the error text
  };
  const Case cases[] = {
      {"profile", true, AccountProfile{" u1 ", "Ann", "corp"}, {}, {.SID = "s"}, " u1 "},
      {"blank id",
       true,
       AccountProfile{"  ", "Ann", ""},
       {},
       {.SID = "s"},
       "cloud account returned an empty stable user ID"},
      {"no profile", true, std::nullopt, {}, {.SID = "s"}, "cloud account returned an empty stable user ID"},
      {"backend error",
       true,
       std::nullopt,
       down,
       {.SID = "s"},
       "resolve cloud account identity: backend down"},
      {"blank session",
       true,
       AccountProfile{"u1"},
       {},
       {.SID = " "},
       "account credential: session id is unavailable"},
      {"no client", false, std::nullopt, {}, {.SID = "s"}, "account resolver: account client is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetcher = std::make_shared<fakeFetcher>();
    fetcher->profile = c.profile;
    fetcher->err = c.err;
    AccountClientResolver r(c.client ? fetcher : nullptr, {.XCCRegion = "eu", .Lang = "zh"});
    auto got = r.Resolve(base::Context::Background(), c.cred);
    if (got) {
      EXPECT_EQ(got->UserID, c.want);
      EXPECT_EQ(got->Name, "Ann");
      EXPECT_EQ(got->CorpID, "") << "the corporation is not carried over";
      EXPECT_EQ(cookieOf(*fetcher->seen), "velo_sid=s");
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
      if (c.err) {
        EXPECT_TRUE(base::Is(got.error(), down));
      }
    }
  }
}

class AuthCredentialStoreTest : public ::testing::Test {
 protected:
  testsupport::ScopedEnv noEnvSid{"QUILLO_VELO_SID", nullptr};
  testsupport::TempDir dir;
  std::string authFile() const { return dir.Join("auth.json"); }
  const base::Context bg = base::Context::Background();
};

TEST_F(AuthCredentialStoreTest, BlankSessionIDIsRefusedEverywhere) {
  auto mgr = auth::AuthManager::New("", "runtime");
  auto store = NewAuthCredentialStore(mgr, {});
  EXPECT_EQ(store->Commit(bg, {.SID = "  "}).Text(), "account credential store: credential is unavailable");
  EXPECT_FALSE(mgr->Token());
  EXPECT_EQ(credentialFromAccount({}, {.SID = "\t"}).error().Text(),
            "account credential: session id is unavailable");
  // A blank session id already in force is adopted, but the source will not serve it.
  ASSERT_OK(mgr->SetVeloSid("   "));
  ASSERT_OK(store->Adopt(bg, {}));
  EXPECT_EQ(store->Source()->Credential("zh").error().Text(), "credential source: credential is unavailable");
}

TEST_F(AuthCredentialStoreTest, AdoptedCredentialSurvivesRollback) {
  ASSERT_OK(base::fs::WriteFile(authFile(), R"({"auth_mode":"velo_sid","velo_sid":"stored","updated_at":1})",
                                0600));
  auto mgr = auth::AuthManager::New(authFile(), "file");
  (void)mgr->LoadPriority();  // as the host does at start: the file is read here
  auto store = NewAuthCredentialStore(mgr, {.XCCRegion = "eu"});
  ASSERT_OK(store->Adopt(bg, {.SID = "ignored"}));
  ASSERT_OK(store->Rollback());
  EXPECT_TRUE(base::fs::Exists(authFile()));
  auto cred = store->Source()->Credential("en");
  ASSERT_OK(cred);
  EXPECT_EQ(cookieOf(**cred), "velo_sid=stored");
  EXPECT_EQ((*cred)->GetLanguage(), "en");
  EXPECT_EQ((*cred)->GetQueryParams(), (credentials::QueryValues{{"x_cc_region", {"eu"}}}));
}

TEST_F(AuthCredentialStoreTest, CommitThenRollbackForgetsTheBaseline) {
  auto mgr = auth::AuthManager::New(authFile(), "file");
  (void)mgr->LoadPriority();  // as the host does at start: the file is read here
  auto store = NewAuthCredentialStore(mgr, {});
  ASSERT_OK(store->Commit(bg, {.Mode = "velo_sid", .SID = "s1"}));
  EXPECT_TRUE(base::fs::Exists(authFile()));
  ASSERT_OK(store->Source()->Credential("zh"));
  ASSERT_OK(store->Rollback());
  EXPECT_FALSE(base::fs::Exists(authFile()));
  EXPECT_EQ(store->Source()->Credential("zh").error().Text(), "credential source: no binding baseline");
  // Rolled back already: a second rollback removes nothing.
  ASSERT_OK(mgr->SetVeloSid("other"));
  ASSERT_OK(store->Rollback());
  EXPECT_EQ(mgr->Token(), "other");
}

TEST_F(AuthCredentialStoreTest, SourceRefusesAnotherAccount) {
  auto mgr = auth::AuthManager::New("", "runtime");
  auto store = NewAuthCredentialStore(mgr, {});
  ASSERT_OK(store->Commit(bg, {.SID = "s1"}));
  auto source = store->Source();
  ASSERT_OK(mgr->SetVeloSid("s2"));
  EXPECT_EQ(source->Credential("zh").error().Text(),
            "credential source: authenticated account changed; restart required");
  ASSERT_OK(mgr->SetVeloSid("s1"));
  auto cred = source->Credential("zh");
  ASSERT_OK(cred);
  EXPECT_EQ(cookieOf(**cred), "velo_sid=s1");
  ASSERT_OK(mgr->Clear());
  EXPECT_EQ(source->Credential("zh").error().Text(),
            "credential source: authenticated account changed; restart required");
}

TEST_F(AuthCredentialStoreTest, FailedStepsLeaveTheStateAsItWas) {
  auto store = NewAuthCredentialStore(nullptr, {});
  EXPECT_EQ(store->Adopt(bg, {}).Text(), "account credential store: auth manager is unavailable");
  EXPECT_EQ(store->Commit(bg, {.SID = "s"}).Text(), "account credential store: auth manager is unavailable");
  EXPECT_EQ(store->Source()->Credential("zh").error().Text(),
            "credential source: auth manager is unavailable");

  auto mgr = auth::AuthManager::New("", "runtime");
  bool failClear = true;
  auto withClear = NewAuthCredentialStore(mgr, {}, [&]() -> base::Error {
    if (failClear) return base::New("disk full");
    return mgr->Clear();
  });
  ASSERT_OK(withClear->Commit(bg, {.SID = "s1"}));
  base::Error err = withClear->Rollback();
  EXPECT_EQ(err.Text(), "rollback account credential: disk full");
  ASSERT_OK(withClear->Source()->Credential("zh")) << "still committed";
  failClear = false;
  ASSERT_OK(withClear->Rollback());
  EXPECT_FALSE(mgr->Token());
}

}  // namespace
}  // namespace quillo::core::account::identity
