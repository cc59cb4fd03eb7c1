#include "quillo/business/tob/tob.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>

#include "quillo/business/tob/client.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/runs/runner.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace quillo::business::tob {
namespace {

// cookieCredential attaches a session cookie; tokenCredential only an access token.
struct cookieCredential final : core::serverapi::Credential {
  void AttachToRequest(http::Request& req) const override { req.Headers.Set("Cookie", "velo_sid=sid-1"); }
};
struct tokenCredential final : core::serverapi::Credential {
  void AttachToRequest(http::Request& req) const override { req.Headers.Set("Authorization", "Bearer t"); }
};

// fakeParley answers the web search with the next scripted status and body.
class ParleyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.srv().Post(std::string(WebSearchPath), [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      bodies_.push_back(req.body);
      cookies_.push_back(req.get_header_value("Cookie"));
      sessions_.push_back(req.get_header_value("X-Session-Id"));
      res.status = status_;
      if (status_ == 302) res.set_header("Location", "/elsewhere");
      res.set_content(answer_, "application/json");
    });
    server_.srv().Post("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      ++redirected_;
      res.set_content(R"({"code":0,"data":{}})", "application/json");
    });
    server_.Start();
  }
  void reply(int status, std::string body) {
    std::lock_guard g(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  size_t requests() {
    std::lock_guard g(mu_);
    return bodies_.size();
  }
  client parley(CredentialFunc cred = [] { return std::make_shared<cookieCredential>(); }) {
    return newClient(server_.URL(""), "s1", std::move(cred));
  }

  rer_over::pkg::httpclient::testing::LocalServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_ = R"({"code":0,"data":{"references":[]}})";
  std::vector<std::string> bodies_, cookies_, sessions_;
  std::atomic<int> redirected_{0};
};

TEST_F(ParleyTest, ASearchSendsTheQueryWithTheSessionAndKeepsItemsWithAURL) {
  reply(200, R"({"code":0,"data":{"references":[)"
             R"({"title":"T1","url":"https://a.example/1","date":"today","content":"S1","site_name":"A","logo_url":"https://a.example/f.ico"},)"
             R"({"title":"no url","url":""},{"Title":"T3","URL":"https://c.example/3"}]}})");
  auto got = parley().search(base::Context::Background(), " a");
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  const Reference& r = (*got)[0];
  EXPECT_EQ(r.Title, "T1");
  EXPECT_EQ(r.Url, "https://a.example/1");
  EXPECT_EQ(r.TimeDesc, "today");
  EXPECT_EQ(r.Summary, "S1");
  EXPECT_EQ(r.SiteName, "A");
  EXPECT_EQ(r.Favicon, "https://a.example/f.ico");
  EXPECT_EQ(r.ReferenceType, "search");
  EXPECT_EQ((*got)[1].Title, "T3") << "members match without regard to case";
  std::lock_guard g(mu_);
  EXPECT_EQ(bodies_[0], R"({"max_results":3,"query":" a"})");
  EXPECT_EQ(cookies_[0], "velo_sid=sid-1");
  EXPECT_EQ(sessions_[0], "s1");
}

TEST_F(ParleyTest, FailuresOfTheAnswerAreToldInTheirOwnWords) {
  struct tc {
    int status;
    std::string body;
    std::string want;  // empty: an empty result
  } cases[] = {
      {302, "", "parley /api/waymark/v1/ai/web-search: HTTP 302"},
      {500, "{}", "parley /api/waymark/v1/ai/web-search: HTTP 500"},
      {200, R"({"data":{}})", "invalid Parley response envelope"},
      {200, R"({"code":null,"data":{}})", "invalid Parley response envelope"},
      {200, "not json", "invalid Parley response envelope"},
      {200, R"({"code":7,"data":{}})", "parley business error 7"},
      {200, R"({"code":0})", "missing Parley response data"},
      {200, R"({"code":0,"data":null})", ""},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    auto got = parley().search(base::Context::Background(), "a");
    if (c.want.empty()) {
      ASSERT_OK(got) << c.body;
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_EQ(redirected_.load(), 0) << "a redirect is never followed";
}

TEST_F(ParleyTest, AnEnvelopeIsReadUpToItsBound) {
  // Padding inside the envelope brings the body to exactly the bound.
  std::string body = R"({"code":0,"data":null})";
  body.insert(1, std::string(MaxEnvelopeBytes - body.size(), ' '));
  ASSERT_EQ(body.size(), MaxEnvelopeBytes);
  reply(200, body);
  EXPECT_OK(parley().search(base::Context::Background(), "a"));
  body.insert(1, " ");
  reply(200, body);
  auto got = parley().search(base::Context::Background(), "a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "parley response exceeds size limit");
}

TEST_F(ParleyTest, WithoutASessionCookieNothingIsSent) {
  for (CredentialFunc cred : std::vector<CredentialFunc>{
           [] { return std::make_shared<tokenCredential>(); },
           []() -> std::shared_ptr<const core::serverapi::Credential> { return nullptr; }}) {
    auto got = parley(cred).search(base::Context::Background(), "a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "parley tools require a logged-in VELO user");
  }
  EXPECT_EQ(requests(), 0u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = parley().search(ctx, "a");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), ctx.Err().Text()) << "the cancellation itself, not a request failure";
}

TEST(ParleyAssetURLTest, OnlyHTTPSOrLoopbackBetweenLiterals) {
  const client loopback("http://127.0.0.1:9", "s", nullptr, nullptr);
  const client named("http://localhost:9", "s", nullptr, nullptr);
  struct tc {
    const char* url;
    bool viaLoopback, viaNamed;
  } cases[] = {
      {"https://cdn.example:8443/a.png", true, true},
      {"ftp://cdn.example/a.png", false, false},
      {"https://user@cdn.example/a.png", false, false},
      {"https://cdn.example/a.png#x", false, false},
      {"https:///a.png", false, false},
      {"http://127.0.0.1:8080/a.png", true, false},
      {"http://[::1]:8080/a.png", true, false},
      {"http://localhost:8080/a.png", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopback.validAssetURL(c.url), c.viaLoopback) << c.url;
    EXPECT_EQ(named.validAssetURL(c.url), c.viaNamed) << c.url;
  }
}

TEST(EnterpriseIdentityTest, EveryOwnProfileStartsWithTheIdentityOnce) {
  using Profile = adk::quillo_harness::agents::quilloperch::AgentProfileInfo;
  EXPECT_EQ(EnterpriseIdentity.size(), 174u);
  struct tc {
    std::optional<Profile> profile;
    std::string want;
  } cases[] = {
      {std::nullopt, EnterpriseIdentity},
      {Profile{.Instructions = "  be brief \n"}, EnterpriseIdentity + "\nbe brief"},
      {Profile{.Instructions = EnterpriseIdentity + "\n  keep this  "}, EnterpriseIdentity + "\n  keep this  "},
      {Profile{.Instructions = "own", .BuiltinAgentID = "writer"}, "own"},
  };
  for (const auto& c : cases) {
    PerchAgentParams p;
    p.AgentProfile = c.profile;
    auto once = withEnterpriseIdentity(p);
    ASSERT_TRUE(once.AgentProfile);
    EXPECT_EQ(once.AgentProfile->Instructions, c.want);
    EXPECT_EQ(withEnterpriseIdentity(once).AgentProfile->Instructions, c.want) << "applied twice";
    EXPECT_EQ(p.AgentProfile.has_value(), c.profile.has_value()) << "the caller's record is unchanged";
  }
}

std::shared_ptr<core::agent::LocalSessionRuntime> localRuntime(std::shared_ptr<core::runs::SessionContextManager>& keep) {
  auto parts = core::agent::NewLocalRuntimeParts();
  core::runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = core::auth::AuthManager::New("", "runtime")};
  keep = parts->NewSessionRuntime(setup);
  return std::dynamic_pointer_cast<core::agent::LocalSessionRuntime>(keep);
}

TEST_F(ParleyTest, TheManagerSearchesEveryQueryAndFailsOnABlankOne) {
  std::shared_ptr<core::runs::SessionContextManager> keep;
  auto local = localRuntime(keep);
  ASSERT_NE(local, nullptr);
  auto m = NewHost(local, parley());
  reply(200, R"({"code":0,"data":{"references":[{"title":"T","url":"https://a.example"}]}})");

  std::string log;
  base::Result<std::vector<Reference>> got;
  log = testsupport::CaptureLog([&] { got = m->WebSearch(base::Context::Background(), {.Query = "a"}); });
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Query, "a");
  EXPECT_EQ((*got)[0].QueryIndex, 0);
  EXPECT_NE(log.find(R"("msg":"ToB operation completed")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("component":"tob")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("reference_count":1)"), std::string::npos) << log;

  got = m->WebSearch(base::Context::Background(), {.Queries = {"a", " "}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "waymark search requires a query");
  EXPECT_EQ(requests(), 2u) << "the first query was searched";

  auto* academic = m->Capabilities().AcademicMacro;
  ASSERT_NE(academic, nullptr);
  EXPECT_FALSE(academic->HasAcademicSources());
  EXPECT_FALSE(academic->HasMacroSources());
  for (auto r : {academic->SearchAcademic(base::Context::Background(), "q", nullptr),
                 academic->SearchMacro(base::Context::Background(), "q", nullptr)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "enterprise search only supports ordinary web search");
  }
  EXPECT_EQ(requests(), 2u);
  // The rest is the session's own.
  EXPECT_EQ(m->SessionID(), local->SessionID());
  EXPECT_EQ(m->ContextManagerOf(), static_cast<ec::ContextManager*>(m.get()));
  EXPECT_NE(m->Capabilities().ProjectInsights, nullptr);
  EXPECT_NE(m->Capabilities().ImageKeys, nullptr);
  EXPECT_TRUE(m->Capabilities().Vision->VisionUsesDataURL());
  EXPECT_FALSE(local->Capabilities().Vision->VisionUsesDataURL());
}

TEST(EnterpriseConstructorTest, BuildsTheAgentOverTheManagerWithTheIdentity) {
  std::shared_ptr<ec::LocalExecutionContextManager> seenHost;
  PerchAgentParams seen;
  auto construct = NewConstructor("", [&](const base::Context&, std::shared_ptr<ec::LocalExecutionContextManager> host,
                                          PerchAgentParams p, const std::string&,
                                          const std::vector<desktop::AgentOption>&)
                                             -> base::Result<adk::quillo_harness::agents::quilloperch::AgentPtr> {
    seenHost = host;
    seen = std::move(p);
    return nullptr;
  });
  std::shared_ptr<core::runs::SessionContextManager> keep;
  auto local = localRuntime(keep);
  PerchAgentParams builtin;
  builtin.AgentProfile = adk::quillo_harness::agents::quilloperch::AgentProfileInfo{.Instructions = "x",
                                                                                    .BuiltinAgentID = "writer"};
  std::string log = testsupport::CaptureLog([&] { ASSERT_OK(construct(base::Context::Background(), local, builtin, "{}", {})); });
  ASSERT_NE(seenHost, nullptr);
  ASSERT_NE(seenHost->ContextManagerOf(), nullptr);
  EXPECT_TRUE(seenHost->ContextManagerOf()->Capabilities().Vision->VisionUsesDataURL()) << "the enterprise vision";
  EXPECT_EQ(seen.AgentProfile->Instructions, "x");
  EXPECT_NE(log.find(R"("enterprise_identity":false)"), std::string::npos) << log;

  ASSERT_OK(construct(base::Context::Background(), local, PerchAgentParams{}, "{}", {}));
  EXPECT_EQ(seen.AgentProfile->Instructions, EnterpriseIdentity);

  auto other = construct(base::Context::Background(), std::dynamic_pointer_cast<ec::LocalExecutionContextManager>(seenHost),
                         PerchAgentParams{}, "{}", {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "enterprise agent requires a local context manager and perch parameters");
}

}  // namespace
}  // namespace quillo::business::tob
