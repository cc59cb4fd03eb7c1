#include "quillo/core/agent/context_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "adk/sandbox/policy/policy.h"
#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fs.h"
#include "quillo/core/agent/local_runtime.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/sandbox/lifecycle.h"
#include "quillo/core/telemetry/recording_recorder.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "quillo/protocol/message.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::agent {
namespace {

namespace backendapi = ::quillo::internal::backendapi;
using rer_over::pkg::httpclient::testing::LocalServer;

// runtimeAPIFake answers every agent-runtime request with the queued answers in turn (the last
// one repeats) and keeps what it saw.
struct runtimeAPIFake {
  struct Answer {
    int status = 200;
    std::string body;
  };
  struct Seen {
    std::string method, target, body, clientType, language, requestID, cookie;
  };
  std::mutex mu;
  std::vector<Answer> answers;
  std::vector<Seen> seen;
  std::function<void(size_t)> onRequest;  // called with the request's number, before it is answered
  LocalServer server;

  void Start() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      seen.push_back({req.method, req.target, req.body, req.get_header_value("X-Client-Type"),
                      req.get_header_value("X-Client-Language"), req.get_header_value("X-Request-Id"),
                      req.get_header_value("Cookie")});
      Answer a = answers.empty() ? Answer{} : answers[std::min(seen.size(), answers.size()) - 1];
      if (onRequest) onRequest(seen.size());
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    server.srv().Get(".*", h);
    server.srv().Post(".*", h);
    server.Start();
  }
  void Answers(std::vector<Answer> a) {
    std::lock_guard g(mu);
    answers = std::move(a);
    seen.clear();
  }
  std::vector<Seen> Requests() {
    std::lock_guard g(mu);
    return seen;
  }
};

constexpr const char* okEmpty = R"({"v7code":0,"result":"ok","data":{}})";
constexpr std::string_view webPath = "/api/public/v1/agent-runtime/search/web";

class ContextManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Start();
    session = LocalSessionContext::New("s1", life.first);
    mgr = &session->Services();
    mgr->API().SetRuntimeAPIBaseURL(fake.server.URL(""));
    mgr->API().SetTelemetryRecorder(recorder);
  }
  base::Error call(std::string_view path = webPath, bool retry = false, std::string* data = nullptr,
                   const base::Context& ctx = base::Context::Background()) {
    return mgr->API().Call(ctx, "POST", path, std::string("{}"), data, retry);
  }

  runtimeAPIFake fake;
  std::pair<base::Context, base::CancelFunc> life = base::WithCancel(base::Context::Background());
  std::shared_ptr<LocalSessionContext> session;
  SessionServices* mgr = nullptr;
  std::shared_ptr<telemetry::RecordingRecorder> recorder = std::make_shared<telemetry::RecordingRecorder>();
};

TEST_F(ContextManagerTest, BaseURLIsTrimmedAndAMissingOneIsCountedWithStatusZero) {
  mgr->API().SetRuntimeAPIBaseURL("  http://x.test/p//  ");
  EXPECT_EQ(mgr->API().RuntimeAPIBaseURL(), "http://x.test/p");
  mgr->API().SetRuntimeAPIBaseURL("");
  auto err = call();
  EXPECT_TRUE(base::Is(err, ErrRuntimeAPIBaseURLNotConfigured));
  EXPECT_EQ(err.Text(), "runtime API base URL is not configured");
  auto lines = recorder->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "counter app_server_outbound_requests_total runtime_api search_web POST failure 0 0 other");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ContextManagerTest, AnswerEnvelopes) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // empty: success
    int wantStatus = 0;   // of the backend API error, when one is wanted
  } cases[] = {
      {200, R"({"v7code":0,"result":"ok","data":null})", "invalid runtime API response"},
      {200, R"({"v7code":0,"result":"ok"})", "invalid runtime API response"},
      {200, okEmpty, ""},
      {200, R"({"v7code":1001,"result":"QuotaExceeded","msg":"m","hint":"h"})", "h", 200},
      {200, R"({"v7code":1001,"result":"QuotaExceeded","msg":"","hint":"h"})",
       "invalid runtime API response"},
      {200, R"({"v7code":0,"result":"fine","data":{}})", "invalid runtime API response"},
      {200, "not json", "invalid runtime API response"},
      {502, "", "backend API HTTP error 502"},
      {404, R"({"v7code":404001,"result":"NotFound","msg":"no such thing"})", "no such thing", 404},
      {201, okEmpty, "invalid runtime API response"},
  };
  for (const auto& c : cases) {
    fake.Answers({{c.status, c.body}});
    auto err = call();
    if (c.wantErr.empty()) {
      EXPECT_OK(err) << c.body;
      continue;
    }
    EXPECT_EQ(err.Text(), c.wantErr) << c.body;
    const auto* be = base::As<backendapi::Error>(err);
    if (c.wantStatus) {
      ASSERT_NE(be, nullptr) << c.body;
      EXPECT_EQ(be->HTTPStatus(), c.wantStatus);
    } else {
      EXPECT_EQ(be, nullptr) << c.body;
    }
  }
  EXPECT_TRUE(base::As<backendapi::HTTPStatusError>([&] {
    fake.Answers({{502, "  "}});
    return call();
  }()));
}

TEST_F(ContextManagerTest, DataReachesTheTarget) {
  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"a":[1,2]}})"}});
  std::string data;
  ASSERT_OK(call(webPath, false, &data));
  EXPECT_EQ(data, R"({"a":[1,2]})");
}

TEST_F(ContextManagerTest, ResponseLimitIsSixtyFourMebibytes) {
  const std::string prefix = R"({"v7code":0,"result":"ok","data":")";
  const std::string suffix = R"("})";
  std::string exact = prefix + std::string(67108864 - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(exact.size(), 67108864u);
  fake.Answers({{200, exact}});
  EXPECT_OK(call());
  exact.insert(prefix.size(), "x");
  fake.Answers({{200, exact}});
  auto err = call();
  EXPECT_EQ(err, backendapi::ErrResponseTooLarge);  // the very sentinel
}

TEST_F(ContextManagerTest, IdentityHeadersRegionAndRouteLabel) {
  mgr->API().SetRuntimeAPIXCCRegion(" eu ");
  session->SetLanguage("en");
  session->SetClientType("nobody_knows_me");
  fake.Answers({{200, okEmpty}});
  std::string log = testsupport::CaptureLog([&] {
    EXPECT_OK(mgr->API().Call(base::Context::Background(), "GET",
                                  "/api/public/v1/agent-runtime/ppt/templates?exclude_fields=pages%2Chtml",
                                  std::nullopt, nullptr));
  });
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/api/public/v1/agent-runtime/ppt/templates?exclude_fields=pages%2Chtml&x_cc_region=eu");
  EXPECT_EQ(reqs[0].clientType, "quillo_perch");
  EXPECT_EQ(reqs[0].language, "en");
  EXPECT_NE(
      log.find(
          R"(runtime API request GET /api/public/v1/agent-runtime/ppt/templates?exclude_fields=pages%2Chtml, client type=\"nobody_knows_me\", language=\"en\"; using default \"quillo_perch\")"),
      std::string::npos)
      << log;
  auto lines = recorder->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "counter app_server_outbound_requests_total runtime_api ppt_templates GET success 200 2xx none");
}

TEST(RuntimeAPIURITest, RouteLabels) {
  struct Case {
    const char* path;
    const char* label;
  } cases[] = {
      {"/api/public/v1/agent-runtime/search/web", "search_web"},
      {"/api/public/v1/agent-runtime/search/academic", "search_academic"},
      {"/api/public/v1/agent-runtime/search/macro", "search_macro"},
      {"/api/public/v1/agent-runtime/search/data-sources", "data_sources"},
      {"/api/public/v1/agent-runtime/search/image", "search_image"},
      {"/api/public/v1/agent-runtime/vision/query", "vision_query"},
      {"/api/public/v1/agent-runtime/asr/transcribe", "asr_transcribe"},
      {"/api/public/v1/agent-runtime/image/upload", "image_upload"},
      {"/api/public/v1/agent-runtime/image/generate", "image_generate"},
      {"/api/public/v1/agent-runtime/image/edit/tasks/t1", "image_edit_task"},
      {"/api/public/v1/agent-runtime/image/edit/tasks/", "other"},
      {"/api/public/v1/agent-runtime/fetch/urls", "fetch_urls"},
      {"/api/public/v1/agent-runtime/ppt/templates?exclude_fields=a", "ppt_templates"},
      {"/api/public/v1/agent-runtime/ppt/templates/recommended", "ppt_templates_recommended"},
      {"/api/public/v1/agent-runtime/ppt/templates/", "other"},
      {"/api/public/v1/agent-runtime/ppt/templates/t9", "ppt_template"},
      {"/api/public/v1/agent-runtime/ppt/pptx_templates/src/th/assets", "pptx_template_assets"},
      {"/api/public/v1/other", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::runtimeAPIURI(c.path), c.label) << c.path;
}

class RuntimeAuthRetryTest : public ContextManagerTest {
 protected:
  void SetUp() override {
    ContextManagerTest::SetUp();
    auth = auth::AuthManager::New("", "runtime");
    ASSERT_OK(auth->SetVeloSid("old"));
    session->SetAuthManager(auth);
  }
  base::Context runCtx() {
    return adk::sandbox::runmeta::WithMetadata(base::Context::Background(),
                                               {.SessionID = "s1", .RunID = "r1"});
  }
  std::shared_ptr<auth::AuthManager> auth;
  std::atomic<int> refreshes{0};
};

TEST_F(RuntimeAuthRetryTest, RefreshThatInstallsANewCredentialResendsOnce) {
  mgr->API().SetRuntimeAuthRefreshFunc([&](const base::Context&, const std::string& sid, uint64_t) {
    EXPECT_EQ(sid, "s1");
    ++refreshes;
    return base::Result<std::string>("new");
  });
  fake.Answers({{401, R"({"v7code":401,"result":"Unauthorized","msg":"login"})"}, {200, okEmpty}});
  EXPECT_OK(call(webPath, true, nullptr, runCtx()));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_FALSE(reqs[0].requestID.empty());
  EXPECT_NE(reqs[0].requestID, reqs[1].requestID);
  EXPECT_NE(reqs[1].cookie.find("new"), std::string::npos);
  int retries = 0;
  for (const auto& l : recorder->Lines())
    if (l.starts_with("counter app_server_outbound_retries_total runtime_api search_web POST")) ++retries;
  EXPECT_EQ(retries, 1);
}

TEST_F(RuntimeAuthRetryTest, CredentialRenewedMeanwhileIsUsedWithoutRefresh) {
  mgr->API().SetRuntimeAuthRefreshFunc([&](const base::Context&, const std::string&, uint64_t) {
    ++refreshes;
    return base::Result<std::string>("never");
  });
  // Another request renews the credential while this one waits for its 401.
  fake.onRequest = [&](size_t n) {
    if (n == 1) {
      EXPECT_OK(auth->SetVeloSid("renewed-elsewhere"));
    }
  };
  fake.Answers({{401, R"({"v7code":401,"result":"Unauthorized","msg":"login"})"}, {200, okEmpty}});
  EXPECT_OK(call(webPath, true));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].cookie.find("renewed-elsewhere"), std::string::npos);
  EXPECT_EQ(refreshes.load(), 0);
}

TEST_F(RuntimeAuthRetryTest, RefreshThroughTheProcessorAsksTheClient) {
  processor::testing::Harness h;
  std::weak_ptr<processor::MessageProcessor> weak = h.Shared();
  mgr->API().SetRuntimeAuthRefreshFunc(
      [weak, &h](const base::Context& ctx, const std::string& sid, uint64_t gen) -> base::Result<std::string> {
        auto p = weak.lock();
        if (!p) return std::unexpected(base::New("processor gone"));
        return h.Requests().RequestRuntimeAuthRefresh(ctx, sid, gen);
      });
  // The client: answers "auth/refresh" with a new credential.
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::string> methods;
  std::thread client([&, cctx = cctx] {
    while (auto m = h.P().Outgoing().Recv(cctx)) {
      methods.push_back(m->Method);
      auto acq = h.Requests().Acquire(m->ID);
      if (!acq.Lease) continue;
      h.Requests().BindOrigin(m->ID, "conn-A");
      acq.Lease->Release();
      auto answer = protocol::NewResponseRaw(m->ID, R"({"velo_sid":"from-client"})");
      ASSERT_TRUE(answer.has_value());
      h.Requests().Complete("conn-A", *answer);
    }
  });
  fake.Answers({{401, R"({"v7code":401,"result":"Unauthorized","msg":"login"})"}, {200, okEmpty}});
  EXPECT_OK(call(webPath, true));
  cancel();
  client.join();
  EXPECT_EQ(methods, std::vector<std::string>{"auth/refresh"});
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].cookie.find("from-client"), std::string::npos);
  EXPECT_EQ(auth->Token(), "from-client");
}

TEST_F(RuntimeAuthRetryTest, CallsWithoutTheRetryFlagAreNotResent) {
  mgr->API().SetRuntimeAuthRefreshFunc([&](const base::Context&, const std::string&, uint64_t) {
    ++refreshes;
    return base::Result<std::string>("new");
  });
  fake.Answers({{401, R"({"v7code":401,"result":"Unauthorized","msg":"login"})"}});
  auto err = call(webPath, false);
  EXPECT_EQ(err.Text(), "login");
  EXPECT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(refreshes.load(), 0);
}

TEST_F(RuntimeAuthRetryTest, RefreshWithoutANewerCredential) {
  mgr->API().SetRuntimeAuthRefreshFunc([&](const base::Context&, const std::string&, uint64_t) {
    ++refreshes;
    return base::Result<std::string>("old");
  });
  fake.Answers({{401, R"({"v7code":401,"result":"Unauthorized","msg":"login"})"}});
  EXPECT_EQ(call(webPath, true).Text(), "runtime authentication refresh did not provide a newer credential");
  fake.Answers({{401, ""}});
  auto err = call(webPath, true);
  const auto* se = base::As<backendapi::HTTPStatusError>(err);
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_EQ(se->HTTPStatus(), 401);
  mgr->API().SetRuntimeAuthRefreshFunc(
      [](const base::Context&, const std::string&, uint64_t) -> base::Result<std::string> {
        return std::unexpected(base::New("desktop said no"));
      });
  fake.Answers({{401, R"({"v7code":401,"result":"Unauthorized","msg":"login"})"}});
  EXPECT_EQ(call(webPath, true).Text(), "refresh runtime authentication: desktop said no");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

class fakeLifecycle final : public core::sandbox::SandboxLifecycle {
 public:
  explicit fakeLifecycle(std::string state = "ready", std::string reason = {})
      : state_(std::move(state)), reason_(std::move(reason)) {}
  // The state, to an asker still waiting.
  base::Result<std::string> SandboxAccountStatus(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return std::unexpected(err);
    return state_;
  }
  std::string SandboxUnavailableReason() override { return reason_; }
  base::Error SandboxAccountInstall(const base::Context&) override { return {}; }
  void SandboxAccountUninstall(const base::Context&) override {}
  bool SandboxEnabled() const override { return state_ != "disabled"; }
  base::Error Close() override { return {}; }

 private:
  std::string state_, reason_;
};

class directConfiger final : public ModelConfigSource {
 public:
  std::string Mode() const override { return "direct"; }
  base::Result<ModelConfigAnswer> GetModelConfig(const base::Context&, const std::string&,
                                                 const std::string&) override {
    return ModelConfigAnswer{.Thinking = "enabled", .ModelName = "m"};
  }
  llm::GatewayParameters GetGatewayParams(const base::Context&, const std::string&, const std::string&,
                                          const std::string&) override {
    llm::GatewayParameters p;
    p.ProductName = "from-configer";
    return p;
  }
};

TEST_F(ContextManagerTest, TheSandboxReportSaysWhatHappensToTheSessionsCommands) {
  using adk::extagent::common::SandboxState;
  const base::Context bg = base::Context::Background();
  auto [gone, cancel] = base::WithCancel(bg);
  cancel();
  struct tc {
    std::string name;
    std::shared_ptr<core::sandbox::SandboxLifecycle> lifecycle;
    std::string profileError;  // the session's profile could not be built
    const base::Context* ctx;
    SandboxState want;
    std::string reason;
  };
  const std::vector<tc> cases = {
      {"no lifecycle", nullptr, "", &bg, SandboxState::Disabled, ""},
      {"ready", std::make_shared<fakeLifecycle>(), "", &bg, SandboxState::Confined, ""},
      {"turned off", std::make_shared<fakeLifecycle>("disabled"), "no profile", &bg, SandboxState::Disabled,
       ""},
      {"cannot be set up", std::make_shared<fakeLifecycle>("unavailable", "bwrap: no namespaces"), "", &bg,
       SandboxState::Unavailable, "bwrap: no namespaces"},
      {"no profile", std::make_shared<fakeLifecycle>(), "build session sandbox profile: bad root", &bg,
       SandboxState::Unavailable, "build session sandbox profile: bad root"},
      {"asker gone", std::make_shared<fakeLifecycle>(), "", &gone, SandboxState::Unavailable,
       "sandbox status: context canceled"},
  };
  for (const auto& c : cases) {
    auto own = LocalSessionContext::New("s1", bg);
    SessionSandboxStatus* m = &own->Services().Sandbox();
    m->SetSandboxLifecycle(c.lifecycle);
    if (!c.profileError.empty()) m->MarkSandboxProfileUnavailable(c.profileError);
    auto policy = std::make_shared<adk::sandbox::policy::Policy>();
    policy->Profile = adk::sandbox::domain::SharedProfile(nullptr, {}, {"/ws"});
    m->SetSandboxPolicy(policy);
    const auto got = m->SandboxStatusReport(*c.ctx);
    EXPECT_EQ(got.State, c.want) << c.name;
    EXPECT_EQ(got.Reason, c.reason) << c.name;
    // What confined commands may have written counts while they are confined, and once a sandbox
    // that confined them stops working; never where none was made.
    EXPECT_EQ(got.Writes.Roots.empty(), !(c.want == SandboxState::Confined ||
                                          (c.want == SandboxState::Unavailable && c.profileError.empty())))
        << c.name;
    EXPECT_EQ(m->SandboxStatus(*c.ctx), c.want == SandboxState::Confined) << c.name;
  }
}

// A report gives the session's policy's writable roots and its view of the host's paths (the
// shared mounts and the session's own in the policy's order, each seen path with its host folder),
// with the time and repositories the session was given; a report leaves them as they are, and a
// session without a policy reports neither roots nor view.
TEST_F(ContextManagerTest, TheSandboxReportGivesThePolicysRootsAndViewWithTheWritesSet) {
  using adk::extagent::common::SeenFolder;
  namespace domain = adk::sandbox::domain;
  SessionSandboxStatus& m = mgr->Sandbox();
  m.SetSandboxLifecycle(std::make_shared<fakeLifecycle>());
  const base::Context bg = base::Context::Background();
  EXPECT_TRUE(m.SandboxStatusReport(bg).View.empty());
  EXPECT_EQ(m.SandboxStatusReport(bg).Writes, adk::extagent::common::ConfinedWrites{});

  const std::string sessionTmp = "/home/u/.local/share/quillo/sandbox/sessions/0123456789abcdef/tmp";
  auto shared = std::make_shared<const std::vector<domain::Mount>>(
      std::vector<domain::Mount>{{.Path = "/tmp/ws", .Source = "/tmp/ws", .ReadOnly = false},
                                 {.Path = std::string(300, 'p'), .Source = "", .ReadOnly = true}});
  auto policy = std::make_shared<adk::sandbox::policy::Policy>();
  policy->Profile = domain::SharedProfile(
      nullptr, {}, {"/home/u/projects/a-workspace-folder-of-some-length", "/w"},
      {{.Path = "/tmp", .Source = sessionTmp}, {.Path = "/tmp/own", .Source = "/tmp/own", .ReadOnly = true}},
      shared, {false, true, false, true});
  m.SetSandboxPolicy(policy);
  const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const std::vector<adk::extagent::common::KeptGitMetadata> kept = {
      {.GitDir = "/w/.git", .Device = 1, .Inode = 2, .Parts = {"config", "hooks"}}};
  m.SetConfinedWrites(since, kept);

  const std::vector<SeenFolder> view = {
      {.Path = "/tmp", .Host = sessionTmp},
      {.Path = "/tmp/ws", .Host = "/tmp/ws"},
      {.Path = "/tmp/own", .Host = "/tmp/own"},
      {.Path = std::string(300, 'p'), .Host = ""},
  };
  const adk::extagent::common::ConfinedWrites writes = {
      .Roots = {"/home/u/projects/a-workspace-folder-of-some-length", "/w"}, .Since = since, .Kept = kept};
  const auto first = m.SandboxStatusReport(bg);
  EXPECT_EQ(first.View, view);
  EXPECT_EQ(first.Writes, writes);
  const auto again = m.SandboxStatusReport(bg);
  EXPECT_EQ(again.View, view) << "a report leaves the view as it is";
  EXPECT_EQ(again.Writes, writes) << "a report leaves the writes as they are";

  m.SetSandboxPolicy(nullptr);
  EXPECT_TRUE(m.SandboxStatusReport(bg).View.empty());
  EXPECT_TRUE(m.SandboxStatusReport(bg).Writes.Roots.empty());
}

// The sessions' first-party clients of one exit and time-out are one instance; another exit or
// time-out has its own, and a change of the first-party base (the process-default transport when no
// base is registered) makes the next one over the new base.
TEST(SharedCloudClientTest, OneClientForEachExitAndTimeOutOverTheBaseOfTheMoment) {
  namespace cloudhttp = quillo::internal::cloudhttp;
  const auto one = internal::SharedCloudClient("test_exit", std::chrono::seconds(7));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Timeout, std::chrono::seconds(7));
  EXPECT_EQ(internal::SharedCloudClient("test_exit", std::chrono::seconds(7)), one);
  EXPECT_NE(internal::SharedCloudClient("test_exit", std::chrono::seconds(8)), one);
  EXPECT_NE(internal::SharedCloudClient("test_other_exit", std::chrono::seconds(7)), one);

  const auto baseBefore = cloudhttp::BaseTransport();
  const auto defaultBefore = cloudhttp::ProcessDefaultTransport();
  cloudhttp::SetProcessDefaultTransport(rer_over::pkg::httpclient::NewPlatformTransport({}));
  const bool baseChanged = cloudhttp::BaseTransport() != baseBefore;
  const auto after = internal::SharedCloudClient("test_exit", std::chrono::seconds(7));
  cloudhttp::SetProcessDefaultTransport(defaultBefore);
  EXPECT_EQ(after != one, baseChanged);
  EXPECT_EQ(internal::SharedCloudClient("test_exit", std::chrono::seconds(7)) != after, baseChanged)
      << "the base restored, the next is made over it again";
}

TEST_F(ContextManagerTest, SandboxStatusAndGatewayParameters) {
  const base::Context bg = base::Context::Background();
  EXPECT_FALSE(mgr->Sandbox().SandboxStatus(bg));
  mgr->Sandbox().SetSandboxLifecycle(std::make_shared<fakeLifecycle>());
  EXPECT_TRUE(mgr->Sandbox().SandboxStatus(bg));
  auto [gone, cancel] = base::WithCancel(bg);
  cancel();
  EXPECT_FALSE(mgr->Sandbox().SandboxStatus(gone)) << "the question ends with its asker";
  mgr->Sandbox().MarkSandboxProfileUnavailable();
  EXPECT_FALSE(mgr->Sandbox().SandboxStatus(bg));

  auto none = mgr->Models().GetModelConfig(base::Context::Background(), "agent", "scene");
  ASSERT_OK(none);
  EXPECT_EQ(none->Thinking, "disabled");
  EXPECT_EQ(none->ModelName, "");
  mgr->Models().SetModelConfiger(std::make_shared<directConfiger>());
  EXPECT_EQ(mgr->Models().GetModelConfig(base::Context::Background(), "agent", "scene")->ModelName, "m");
  auto p = mgr->Models().GetGatewayParams(base::Context::Background(), "scene", "text", "pos");
  EXPECT_EQ(p.ProductName, "quillo-local");
  EXPECT_EQ(p.From, "local");
  EXPECT_EQ(p.UserID, "local_user");
  EXPECT_EQ(p.Language, "zh");
  EXPECT_EQ(p.SessionID, "s1");
  session->SetMode("expert");
  auto q = mgr->Models().GetGatewayParams(base::Context::Background(), "scene", "text", "pos");
  EXPECT_EQ(q.ProductName, "from-configer");
  EXPECT_EQ(q.CompanyID, "0");
  EXPECT_EQ(q.SessionID, "s1");
}

// ---- the services

TEST_F(ContextManagerTest, WebSearchFlattensTheResultGroups) {
  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"results":[],"data":{"results":[{"query":"a",)"
                      R"("references":[{"title":"t"},null]}]}}})"}});
  auto refs = mgr->Web().WebSearch(base::Context::Background(), {.Query = "a"});
  ASSERT_OK(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Title, "t");
  EXPECT_EQ((*refs)[0].Query, "a");
  EXPECT_EQ((*refs)[0].QueryIndex, 0);
  EXPECT_EQ(fake.Requests()[0].body, R"({"queries":["a"],"time_range":"","max_results":0})");

  fake.Answers(
      {{200, R"({"v7code":0,"result":"ok","data":{"results":[{"query":"x","references":[{"title":"1"},)"
             R"({"title":"2"}]},{"query":"y","references":[{"title":"3"}]}]}})"}});
  refs = mgr->Web().WebSearch(base::Context::Background(), {.Queries = {"x", "y"}});
  ASSERT_OK(refs);
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[2].QueryIndex, 1);
  EXPECT_EQ((*refs)[2].Query, "y");

  fake.Answers({{500, ""}});
  EXPECT_EQ(mgr->Web().WebSearch(base::Context::Background(), {.Query = "a"}).error().Text(),
            "web search: backend API HTTP error 500");
  mgr->API().SetRuntimeAPIBaseURL("");
  refs = mgr->Web().WebSearch(base::Context::Background(), {.Query = "a"});
  ASSERT_OK(refs);
  EXPECT_TRUE(refs->empty());
}

TEST_F(ContextManagerTest, ImageUploadChecksWhatCameBack) {
  const std::map<std::string, std::string> three{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"urls":{"a":"u1","b":"u2"}}})"}});
  EXPECT_EQ(mgr->ImageUploads().UploadImages(base::Context::Background(), three).error().Text(),
            "image upload: short link returned 2 of 3 images");
  EXPECT_EQ(fake.Requests()[0].body, R"({"images":{"a":"1","b":"2","c":"3"},"short_link":true})");
  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"keys":{"a":"k1","b":" "}}})"}});
  EXPECT_EQ(mgr->ImageUploads().UploadImageKeys(base::Context::Background(), three).error().Text(),
            R"(image upload: empty key for image "b")");
  fake.Answers({});
  EXPECT_EQ(mgr->ImageUploads().UploadImageKeys(base::Context::Background(), {}).error().Text(), "image upload: no images");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ContextManagerTest, URLFetchReportsEachURLAsNotFetchedOnFailure) {
  fake.Answers({{500, R"({"v7code":500,"result":"Internal","msg":"boom"})"}});
  auto got = mgr->Pages().Fetch(base::Context::Background(), "b", {"http://a", "http://b"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].URL, "http://a");
  EXPECT_EQ(got[1].URL, "http://b");
  EXPECT_FALSE(got[0].Success || got[1].Success);
  fake.Answers(
      {{200, R"({"v7code":0,"result":"ok","data":{"results":[{"url":"http://a","title":"T","content":"C",)"
             R"("content_length":1,"success":true}]}})"}});
  got = mgr->Pages().URLFetch(base::Context::Background(), {"http://a", "http://b"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Success);
  EXPECT_EQ(got[0].Title, "T");
}

TEST_F(ContextManagerTest, ImageEditTaskStatuses) {
  fake.Answers(
      {{200, R"({"v7code":0,"result":"ok","data":{"task_id":"t1","status":"succeeded","operation":"op",)"
             R"("images":[{"url":"u","width":2,"height":3,"format":"png","has_alpha":true}]}})"}});
  auto d = mgr->ImageEdits().ResolveImageEditTask(base::Context::Background(), "  t1 ");
  ASSERT_OK(d);
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ(fake.Requests()[0].target, "/api/public/v1/agent-runtime/image/edit/tasks/t1");
  ASSERT_EQ((*d)->Images.size(), 1u);
  EXPECT_TRUE((*d)->Images[0].HasAlpha);
  EXPECT_EQ((*d)->Operation, "op");
  fake.Answers(
      {{200, R"({"v7code":0,"result":"ok","data":{"task_id":"t1","status":"succeeded","images":[]}})"}});
  auto err = mgr->ImageEdits().ResolveImageEditTask(base::Context::Background(), "t1").error();
  EXPECT_EQ(err, adk::extagent::common::ErrImageEditTaskNoImages);
  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"task_id":"t1","status":"failed"}})"}});
  err = mgr->ImageEdits().ResolveImageEditTask(base::Context::Background(), "t1").error();
  EXPECT_TRUE(base::Is(err, adk::extagent::common::ErrImageEditTaskNotDeliverable));
  EXPECT_EQ(err.Text(), R"(image edit task is not deliverable: status "failed")");
  EXPECT_EQ(mgr->ImageEdits().ResolveImageEditTask(base::Context::Background(), " ").error().Text(),
            "resolve image edit task: task id is required");
}

TEST_F(ContextManagerTest, DataSourceFlagsAskAgainOnlyAfterAFailure) {
  fake.Answers({{500, ""}});
  EXPECT_FALSE(mgr->SourcedSearch().HasMacroSources());
  EXPECT_FALSE(mgr->SourcedSearch().HasAcademicSources());
  EXPECT_EQ(fake.Requests().size(), 2u);
  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"academic":true,"macro":false}})"}});
  std::vector<std::thread> askers;
  std::atomic<int> academic{0};
  for (int i = 0; i < 4; ++i) askers.emplace_back([&] { academic += mgr->SourcedSearch().HasAcademicSources() ? 1 : 0; });
  for (auto& t : askers) t.join();
  EXPECT_EQ(academic.load(), 4);
  EXPECT_FALSE(mgr->SourcedSearch().HasMacroSources());
  EXPECT_EQ(fake.Requests().size(), 1u);  // concurrent first questions: one request, none after
}

// The account's flags, asked once for all its sessions, serve each session's manager: it asks the
// runtime API nothing itself, and a failed account answer leaves the next question to ask again.
TEST_F(ContextManagerTest, TheAccountsDataSourceFlagsServeEverySession) {
  struct account final : runs::AccountDataSources {
    base::Result<runs::DataSourceFlags> Get(const base::Context&) override {
      ++asked;
      if (failing) return std::unexpected(base::New("backend down"));
      known = true;
      return runs::DataSourceFlags{.Academic = false, .Macro = true};
    }
    bool Known() const override { return known; }
    std::atomic<int> asked{0};
    std::atomic<bool> failing{true}, known{false};
  };
  auto flags = std::make_shared<account>();
  mgr->SourcedSearch().SetAccountDataSources(flags);
  auto secondSession = LocalSessionContext::New("s2", life.first);
  SessionServices* second = &secondSession->Services();
  second->API().SetRuntimeAPIBaseURL(fake.server.URL(""));
  second->SourcedSearch().SetAccountDataSources(flags);
  EXPECT_FALSE(mgr->SourcedSearch().DataSourcesKnown());
  EXPECT_FALSE(mgr->SourcedSearch().HasMacroSources());
  EXPECT_EQ(flags->asked, 1);
  flags->failing = false;
  EXPECT_TRUE(mgr->SourcedSearch().HasMacroSources()) << "a failure is asked again";
  EXPECT_FALSE(mgr->SourcedSearch().HasAcademicSources());
  EXPECT_EQ(flags->asked, 2) << "an answer is kept by the manager";
  EXPECT_TRUE(second->SourcedSearch().DataSourcesKnown()) << "a session of the account knows them before it asks";
  EXPECT_TRUE(second->SourcedSearch().HasMacroSources());
  EXPECT_TRUE(fake.Requests().empty()) << "no session asks the runtime API itself";
}

// A tool's signature reads the flags with no context of its own: the manager's lifetime bounds the
// question, so a manager whose lifetime has ended asks nothing.
TEST_F(ContextManagerTest, DataSourceFlagsAreNotAskedOnceTheManagersLifetimeEnded) {
  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"academic":true,"macro":true}})"}});
  life.second();
  EXPECT_FALSE(mgr->SourcedSearch().HasAcademicSources());
  EXPECT_FALSE(mgr->SourcedSearch().HasMacroSources());
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ContextManagerTest, UploadObjectStaysInsideTheStorageDirectory) {
  testsupport::TempDir tmp;
  const std::string storage = base::fs::Join({tmp.path(), "store"});
  EXPECT_EQ(mgr->Storage().UploadObject(base::Context::Background(), "k", "x").Text(),
            "storage directory not configured");
  mgr->Storage().SetStorageDir(storage);
  for (const std::string& key :
       std::vector<std::string>{"../x", "a/../../x", base::fs::Join({tmp.path(), "abs"}), ".", ""}) {
    EXPECT_TRUE(mgr->Storage().UploadObject(base::Context::Background(), key, "x")) << key;
    EXPECT_FALSE(mgr->Storage().GetDownloadUrl(base::Context::Background(), key)) << key;
  }
  EXPECT_FALSE(base::fs::Exists(base::fs::Join({tmp.path(), "x"})));
  EXPECT_FALSE(base::fs::Exists(base::fs::Join({tmp.path(), "abs"})));
  auto key = mgr->Storage().GetObjectKey("dir/file.png");
  EXPECT_TRUE(key.starts_with("local_")) << key;
  EXPECT_TRUE(key.ends_with("_dir_file.png")) << key;
  ASSERT_OK(mgr->Storage().UploadObject(base::Context::Background(), key, "bytes"));
  auto url = mgr->Storage().GetDownloadUrl(base::Context::Background(), key);
  ASSERT_OK(url);
  EXPECT_EQ(*url, "file://" + base::fs::Join({storage, key}));
  EXPECT_EQ(LocalAgentHost(session).GetArtifact(base::Context::Background(), "a", "b").error().Text(),
            "artifact storage is not supported by app-server");
}

TEST_F(ContextManagerTest, StoresWithoutAStore) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(mgr->Wiki().AddPage(ctx, "p", "d").Text(), "wiki store not configured");
  EXPECT_EQ(mgr->Wiki().ReadPage(ctx, "p").error().Text(), "wiki store not configured");
  auto found = mgr->Wiki().SearchPages(ctx, "q", 3);
  ASSERT_OK(found);
  EXPECT_TRUE(found->empty());
  auto list = mgr->Wiki().ListPages(ctx);
  ASSERT_OK(list);
  EXPECT_TRUE(list->Pages.empty());
  EXPECT_FALSE(list->More);
  EXPECT_EQ(mgr->Parent().GetParentID(), "");
  EXPECT_EQ(mgr->Insights().ReadProjectInsight(ctx, "p").error(), ErrProjectInsightStoreUnavailable);
  EXPECT_EQ(mgr->Insights().UpdateProjectInsight(ctx, "p", "c").error(), ErrProjectInsightStoreUnavailable);
}

TEST_F(ContextManagerTest, SearchesTemplatesAndAssets) {
  auto ctx = base::Context::Background();
  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"source":"arxiv","papers":[{"t":1}]}})"}});
  const AcademicSearchArgs academic{.MaxResults = 3, .YearEnd = 2020};
  auto papers = mgr->SourcedSearch().SearchAcademic(ctx, "q", &academic);
  ASSERT_OK(papers);
  EXPECT_EQ(papers->Source, "arxiv");
  EXPECT_EQ(papers->Items, std::vector<std::string>{R"({"t":1})"});
  EXPECT_EQ(fake.Requests()[0].body, R"({"query":"q","academic_args":{"max_results":3,"year_end":2020}})");

  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"results":[{"images":[{"image_url":"i1",)"
                      R"("blur_desc":"b","width":4}]},{"images":[{"image_url":"i2"}]}]}})"}});
  auto images =
      mgr->Web().ImageSearch(ctx, {.Query = "cat", .Filter = {.Count = 2, .Ratio = "1:1", .MinWidth = 9}});
  ASSERT_OK(images);
  ASSERT_EQ(images->Images.size(), 1u);  // the first group only
  EXPECT_EQ(images->Images[0].BlurDes, "b");
  EXPECT_EQ(images->Images[0].Width, 4);
  EXPECT_EQ(fake.Requests()[0].body, R"({"queries":["cat"],"filter":{"count":2,"ratio":"1:1"}})");

  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"templates":[{"template_id":"t1"}]}})"}});
  auto summary = mgr->Templates().GetTemplatesSummaryJSON(ctx, {"pages", "html"});
  ASSERT_OK(summary);
  EXPECT_EQ(fake.Requests()[0].target,
            "/api/public/v1/agent-runtime/ppt/templates?exclude_fields=pages%2Chtml");
  EXPECT_EQ(*summary, R"({"templates":[{"template_id":"t1","tag":"","description":"","pages":[]}]})");

  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{}})"}});
  EXPECT_EQ(mgr->Templates().GetTemplateById(ctx, "t 1").error().Text(), "get PPT template: empty template");
  EXPECT_EQ(fake.Requests()[0].target, "/api/public/v1/agent-runtime/ppt/templates/t%201");

  fake.Answers({{200, R"({"v7code":0,"result":"ok","data":{"theme_id":"th","page_types":[{"type":"cover",)"
                      R"("pages":[1,2]}]}})"}});
  auto assets = mgr->Templates().GetPptxTemplateAssets(ctx, "src", "th");
  ASSERT_OK(assets);
  ASSERT_TRUE(assets->has_value());
  EXPECT_EQ(fake.Requests()[0].target, "/api/public/v1/agent-runtime/ppt/pptx_templates/src/th/assets");
  ASSERT_EQ((*assets)->PageTypes.size(), 1u);
  EXPECT_EQ((*assets)->PageTypes[0].Pages, (std::vector<int64_t>{1, 2}));

  mgr->API().SetRuntimeAPIBaseURL("");
  EXPECT_EQ(mgr->SourcedSearch().SearchMacro(ctx, "q", nullptr).error().Text(),
            "runtime API base URL is not configured");
  auto none = mgr->Web().ImageSearch(ctx, {.Query = "cat"});
  ASSERT_OK(none);
  EXPECT_TRUE(none->Images.empty());
}

TEST(NewRetrierTest, ModelCallRetryConfiguration) {
  auto session = LocalSessionContext::New("s1");
  auto a = NewSessionRetrier(session);
  auto b = NewSessionRetrier(session);
  EXPECT_NE(a.get(), b.get());
  const auto& cfg = a->Config();
  EXPECT_EQ(cfg.MaxRetries, 5);
  EXPECT_EQ(cfg.RetryDelay, std::chrono::seconds(1));
  EXPECT_EQ(cfg.MaxRetryDelay, std::chrono::seconds(120));
  EXPECT_EQ(cfg.RetryableCodes, (std::vector<std::string>{"*"}));
  ASSERT_TRUE(cfg.NonRetryableCodes);
  EXPECT_EQ(cfg.NonRetryableCodes->size(), 13u);
  EXPECT_EQ(cfg.NonRetryableCodes->back(), "OutputInvalid");
  EXPECT_TRUE(cfg.RespectServerDelay);
  EXPECT_EQ(cfg.JitterFactor, 0);
  // Notices are named by the session's message ids; its own code lists classify.
  EXPECT_TRUE(a->Notifies());
  rer_over::ollmagent::llm::Error busy;
  busy.Code = "ServerBusy";
  EXPECT_TRUE(a->IsRetryable(rer_over::ollmagent::llm::NewError(busy)));
  rer_over::ollmagent::llm::Error invalid;
  invalid.Code = "AuditError.Text";
  EXPECT_FALSE(a->IsRetryable(rer_over::ollmagent::llm::NewError(invalid)));
}

}  // namespace
}  // namespace quillo::core::agent
