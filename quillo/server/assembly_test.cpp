#include "quillo/server/assembly.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "adk/sandbox/pyruntime/own_runtime.h"
#include "base/fs.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config.h"
#include "quillo/core/connectors/result.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/telemetry/reporter.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/server/host_fakes_test.h"
#include "quillo/transport/stdio.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/qvoclients/public_api.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/wait.h"

namespace quillo::server {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::ScopedEnv;

// profileOf answers every profile request with one account.
class profileOf final : public core::account::identity::AccountIdentityFetcher {
 public:
  base::Result<std::optional<core::account::identity::AccountProfile>> GetAccountProfile(
      const base::Context&, std::shared_ptr<const core::serverapi::Credential>) override {
    return core::account::identity::AccountProfile{.ID = "u1", .Name = "Ann", .CorpID = ""};
  }
};

class AssemblyTest : public ::testing::Test {
 protected:
  AssemblyTest() : savedFetcher_(identityFetcherFactory()) {
    // A server started with a credential resolves its account: the backend's answer is the fake's.
    identityFetcherFactory() =
        [](const std::string&) -> base::Result<std::shared_ptr<core::account::identity::AccountIdentityFetcher>> {
      return std::make_shared<profileOf>();
    };
  }
  ~AssemblyTest() override { identityFetcherFactory() = savedFetcher_; }
  IdentityFetcherFactory savedFetcher_;

  void SetUp() override {
    auto dir = base::fs::MakeTempDir("assembly");
    ASSERT_TRUE(dir.has_value());
    home_ = *dir;
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home_.c_str()));
    for (const char* k : {"QUILLO_AUTH_FILE", "QUILLO_AUTH_STORAGE", "QUILLO_VELO_SID",
                          "QUILLO_EMBED_NATIVE_HOST", "ETCD_ENDPOINTS"}) {
      env_.emplace_back(std::make_unique<ScopedEnv>(k, nullptr));
    }
  }
  void TearDown() override {
    env_.clear();
    (void)base::fs::RemoveAll(home_);
  }
  void Set(const char* k, const char* v) { env_.emplace_back(std::make_unique<ScopedEnv>(k, v)); }

  std::string home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(AssemblyTest, DirectoriesResolveAgainstTheWorkingDirectoryAndTheDefaults) {
  auto cwd = base::fs::Getwd();
  ASSERT_TRUE(cwd.has_value());
  EXPECT_EQ(resolveDataDir("  ").value(), home_ + "/.quillo");
  EXPECT_EQ(resolveDataDir("state/../data/").value(), *cwd + "/data");
  EXPECT_EQ(resolveDataDir("/abs/x").value(), "/abs/x");
  EXPECT_EQ(resolveMemoryDataDir("cfg/app.json").value(), *cwd + "/cfg");
  EXPECT_EQ(resolveMemoryDataDir(" ").value(), home_ + "/.quillo");
}

TEST_F(AssemblyTest, OnlyAConfigurationNamingNoPythonRuntimeGetsTheServersOwn) {
  core::Config none;
  auto own = useOwnPythonRuntime(none, "/data");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(none.Sandbox.PythonExecutablePath, "/data/python/runtime/bin/python");
  EXPECT_EQ(none.Sandbox.PythonRuntimeRoot, "/data/python/runtime");
  // Configured paths (or only one of them, which leaves Python unavailable) are left as they are.
  for (auto [exe, root] : {std::pair{"/opt/py/bin/python3", "/opt/py"}, std::pair{"/opt/py/bin/python3", ""},
                           std::pair{"", "/opt/py"}}) {
    core::Config cfg;
    cfg.Sandbox.PythonExecutablePath = exe;
    cfg.Sandbox.PythonRuntimeRoot = root;
    EXPECT_EQ(useOwnPythonRuntime(cfg, "/data"), nullptr) << exe << " " << root;
    EXPECT_EQ(cfg.Sandbox.PythonExecutablePath, exe);
    EXPECT_EQ(cfg.Sandbox.PythonRuntimeRoot, root);
  }
}

TEST_F(AssemblyTest, CredentialFileAndStorageComeFromTheEnvironmentFirst) {
  core::Config cfg = core::DefaultConfig();
  cfg.Auth.AuthFilePath = "/cfg/auth.json";
  EXPECT_EQ(resolveAuthFilePath(&cfg), "/cfg/auth.json");
  EXPECT_EQ(resolveAuthFilePath(nullptr), "");
  Set("QUILLO_AUTH_FILE", "");
  EXPECT_EQ(resolveAuthFilePath(&cfg), "");  // set but empty still wins

  struct Case {
    const char* value;
    std::string want;
  };
  for (const Case& k :
       {Case{nullptr, "file"}, Case{"", "file"}, Case{"file", "file"}, Case{"runtime", "runtime"},
        Case{"Runtime", "invalid QUILLO_AUTH_STORAGE: must be file or runtime"}}) {
    ScopedEnv e("QUILLO_AUTH_STORAGE", k.value);
    auto got = resolveAuthStorageMode();
    EXPECT_EQ(got ? *got : got.error().Text(), k.want) << (k.value ? k.value : "<unset>");
  }
}

TEST_F(AssemblyTest, TheProtectedFilesAreTheConfigurationTheCredentialsTheKeysAndTheSandboxSecrets) {
  core::Config cfg = core::DefaultConfig();
  cfg.Auth.AuthFilePath = "/cfg/auth.json";
  ScopedEnv access("KMS_ACCESSKEY", "/kms/access.conf"), secret("KMS_SECRETKEY", "/kms/secret");
  {
    ScopedEnv auth("QUILLO_AUTH_FILE", "/env/auth.json"), etcd("ETCD_KEYFILE", "/etcd/client.key");
    ScopedEnv kms("KMS_TYPE", "zim");  // the two are texts here, not files
    auto p = protectedFilesFor(&cfg, " /etc/quillo/config.json ", "/data");
    EXPECT_EQ(p->Files(), (std::vector<std::string>{"/etc/quillo/config.json", home_ + "/.quillo/config.json",
                                                    "/env/auth.json", "/cfg/auth.json", home_ + "/.quillo/auth.json",
                                                    "/etcd/client.key"}));
    EXPECT_EQ(p->Folders(), std::vector<std::string>{"/data/sandbox-runtime/.sandbox-secrets"});
  }
  // The local key management's root key is made of the two files; the default paths are listed once.
  ScopedEnv kms("KMS_TYPE", "zim_kms_local");
  auto p = protectedFilesFor(&cfg, "", "/data");
  EXPECT_EQ(p->Files(), (std::vector<std::string>{home_ + "/.quillo/config.json", "/cfg/auth.json",
                                                  home_ + "/.quillo/auth.json", "/kms/access.conf", "/kms/secret"}));
}

TEST_F(AssemblyTest, EmbeddedNativeHostSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& k :
       {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"OFF", false}, Case{" no ", false},
        Case{"false", false}, Case{"1", true}, Case{" Yes ", true}, Case{"true", true}, Case{"00", true}}) {
    ScopedEnv e("QUILLO_EMBED_NATIVE_HOST", k.value);
    EXPECT_EQ(resolveEmbedNativeHost(), k.on) << (k.value ? k.value : "<unset>");
  }
}

TEST_F(AssemblyTest, ConnectorCheckProcessesGetNoCredentialsOfTheServer) {
  Set("QUILLO_VELO_SID", "sid-secret");
  Set("ETCD_PASSWORD", "etcd-secret");
  Set("KMS_SECRETKEY", "kms-secret");
  Set("OPENAI_API_KEY", "key-secret");
  Set("QUILLO_TEST_PLAIN", "kept");
  core::Config cfg = core::DefaultConfig();
  cfg.Sandbox.BashExecutablePath = "  /bin/zsh ";
  cfg.Sandbox.PapyraCliPath = "/opt/papyra";
  auto [shellPath, env] = connectorCheckStdioBashConfig(&cfg);
  EXPECT_EQ(shellPath, "/bin/zsh");
  for (const auto& e : env) EXPECT_THAT(e, Not(HasSubstr("secret"))) << e;
  EXPECT_THAT(env, Contains("QUILLO_TEST_PLAIN=kept"));
  EXPECT_THAT(env, Contains("PAPYRA_CLI_PATH=/opt/papyra"));
  EXPECT_THAT(env, Contains("ENABLE_AUDIT=1"));

  auto none = connectorCheckStdioBashConfig(nullptr);
  EXPECT_EQ(none.first, "bash");
  EXPECT_TRUE(none.second.empty());
}

// checkRouter answers connector checks: "broken" fails to route, "garbled" answers an image that
// cannot be saved, anything else the router's check text.
class checkRouter final : public core::connectors::ConnectorRouter {
 public:
  std::vector<core::connectors::RouteInput> seen;
  std::vector<bool> withDeadline;
  base::Result<core::connectors::CallToolResult> Route(const base::Context& ctx,
                                                       const core::connectors::RouteInput& in) override {
    seen.push_back(in);
    withDeadline.push_back(ctx.Deadline().has_value());
    if (in.Name == "broken") return std::unexpected(base::New("boom"));
    if (in.Name == "garbled") {
      return core::connectors::CallToolResult{.Content = {{.Type = "image", .Blob = "!!"}}};
    }
    return core::connectors::TextResult(R"({"connector_id":")" + in.ID + R"(","status":"ok"})");
  }
  base::Result<std::string> ProcessResult(const std::string& dir, const core::connectors::CallToolResult& r,
                                          const std::string& action) override {
    return core::connectors::ProcessResult(dir, &r, action);
  }
  std::string MetricCategory(const std::string&) override { return ""; }
};

TEST_F(AssemblyTest, ConnectorChecksRouteUnderAFreshIDWhenNoneIsGiven) {
  Set("QUILLO_VELO_SID", "sid-secret");
  auto router = std::make_shared<checkRouter>();
  auto provider = newConnectorCheckProvider(std::make_shared<core::Config>(core::DefaultConfig()), router);
  core::processor::ConnectorCheckRequest req;
  req.Connector.Name = "mail";
  auto first = provider(base::Context::Background(), req);
  auto second = provider(base::Context::Background(), req);
  ASSERT_EQ(router->seen.size(), 2u);
  EXPECT_THAT(router->seen[0].ID,
              MatchesRegex("check-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(router->seen[0].ID, router->seen[1].ID);
  EXPECT_EQ(first.Output, R"({"connector_id":")" + router->seen[0].ID + R"(","status":"ok"})");
  EXPECT_EQ(first.Err, "");
  EXPECT_EQ(router->seen[0].Action, "check");
  EXPECT_EQ(router->seen[0].SessionID, "");
  EXPECT_EQ(router->withDeadline, (std::vector<bool>{true, true})) << "checks are bounded";
  for (const auto& e : router->seen[0].StdioBashConfig.BashEnv) EXPECT_THAT(e, Not(HasSubstr("sid-secret")));

  req.Connector.ID = "  mcp-1 ";
  req.Connector.Name = "broken";
  auto failed = provider(base::Context::Background(), req);
  EXPECT_EQ(router->seen.back().ID, "mcp-1");
  EXPECT_EQ(failed.Err, "连接器调用失败: boom");
  EXPECT_EQ(failed.Output, "");
  req.Connector.Name = "garbled";
  EXPECT_EQ(
      provider(base::Context::Background(), req).Err,
      "处理连接器结果时出错: save image content: decode base64 image: failed to decode base64 blob with any "
      "known encoding");

  auto none = newConnectorCheckProvider(std::make_shared<core::Config>(core::DefaultConfig()), nullptr);
  EXPECT_EQ(none(base::Context::Background(), req).Err, "连接器调用失败: connector router is not configured");
}

TEST(SkillInstaller, TheServersInstallerNeedsTheBackendClient) {
  EXPECT_EQ(
      newConnectorSkillInstaller(nullptr)(base::Context::Background(), {.ConnectorID = "feishu"}).Text(),
      "CLI Skill 安装器未配置");
}

TEST_F(AssemblyTest, AccountCredentialNeedsAStoredSessionID) {
  EXPECT_EQ(accountCredentialFromAuth(nullptr).error().Text(),
            "app-server: cloud storage requires a logged-in account");
  auto mgr = core::auth::AuthManager::New("", "runtime");
  EXPECT_EQ(accountCredentialFromAuth(mgr).error().Text(),
            "app-server: cloud storage requires a logged-in account");
  ASSERT_FALSE(mgr->SetVeloSid("sid-1"));
  auto cred = accountCredentialFromAuth(mgr);
  ASSERT_TRUE(cred.has_value()) << cred.error().Text();
  EXPECT_EQ(cred->SID, "sid-1");
  EXPECT_EQ(cred->Mode, "velo_sid");
  EXPECT_EQ(cred->Region, "");
}

TEST_F(AssemblyTest, AssemblyRefusesWhatItCannotServe) {
  auto cfg = std::make_shared<core::Config>(core::DefaultConfig());
  auto stdio = transport::NewStdioTransport();
  auto got = NewWithConfigPathAndDataDir(cfg, stdio, "", home_ + "/data", {.BusinessType = "2B"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "unsupported business_type \"2B\"");

  // Without a local transport there is no credential source, so no account can be bound.
  got = NewWithConfigPathAndDataDir(cfg, std::make_shared<testing::FakeTransport>(), "", home_ + "/data", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "app-server: cloud storage requires a logged-in account");

  Set("QUILLO_AUTH_STORAGE", "Runtime");
  got = NewWithConfigPathAndDataDir(cfg, stdio, "", home_ + "/data", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "invalid QUILLO_AUTH_STORAGE: must be file or runtime");
}

TEST_F(AssemblyTest, TheAccountIsBoundByLoginOnlyWhenNoneIsStored) {
  auto cfg = std::make_shared<core::Config>(core::DefaultConfig());
  auto stdio = transport::NewStdioTransport();
  auto dynamic = NewWithConfigPathAndDataDir(cfg, stdio, "", home_ + "/data", {.BusinessType = "2b"});
  ASSERT_TRUE(dynamic.has_value()) << dynamic.error().Text();
  EXPECT_TRUE((*dynamic)->LifecyclePolicy().AllowDynamic);
  EXPECT_EQ((*dynamic)->BusinessType(), "2b");
  EXPECT_EQ((*dynamic)->DataDir(), home_ + "/data");
  EXPECT_EQ((*dynamic)->ConfigPath(), home_ + "/.quillo/config.json");
  EXPECT_EQ((*dynamic)->MemoryDataDir(), home_ + "/.quillo");
  EXPECT_TRUE(core::processor::testing::Internals::PersistenceBindingRequired(*(*dynamic)->Processor()));
  EXPECT_FALSE((*dynamic)->Shutdown(base::Context::Background()));

  Set("QUILLO_VELO_SID", "sid-from-env");
  auto bound = NewWithConfigPathAndDataDir(cfg, transport::NewStdioTransport(), "", home_ + "/data", {});
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();
  EXPECT_FALSE((*bound)->LifecyclePolicy().AllowDynamic);
  // The account's stores are installed by the bind begun at construction: persistence runs on
  // that binding.
  ASSERT_OK((*bound)->WaitStartupBind(base::Context::Background()));
  EXPECT_TRUE(core::processor::testing::Internals::PersistenceBindingRequired(*(*bound)->Processor()));
  EXPECT_TRUE(base::fs::Exists(home_ + "/data")) << "the account's private data directory";
  // Bound at start-up: login is refused as a conflict.
  base::Error err = (*bound)->Login(base::Context::Background(), "velo_sid", "x");
  auto refused = base::As<AccountLifecycleFailure>(err);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Kind(), 2);
  EXPECT_FALSE((*bound)->Shutdown(base::Context::Background()));
}

// policyFactory replaces the etcd policy factory for one test.
class policyFactory {
 public:
  explicit policyFactory(CompactPolicyFactory f) : saved_(etcdCompactPolicyFactory()) {
    etcdCompactPolicyFactory() = std::move(f);
  }
  ~policyFactory() { etcdCompactPolicyFactory() = saved_; }

 private:
  CompactPolicyFactory saved_;
};

TEST_F(AssemblyTest, AnUnavailableEtcdPolicyFallsBackToTheBuiltInIMCompaction) {
  policyFactory f([](const core::Config&, auto) -> base::Result<std::optional<CompactPolicySource>> {
    return std::unexpected(base::New("etcd: no endpoints reachable"));
  });
  auto cfg = std::make_shared<core::Config>(core::DefaultConfig());
  cfg->IMMemoryCompact.reset();
  auto got = NewWithConfigPathAndDataDir(cfg, transport::NewStdioTransport(), "", home_ + "/data", {});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto im = (*got)->IMCompactSettings()->Current();
  EXPECT_EQ(im.TokenThreshold, 350000);
  EXPECT_EQ(im.Provider, "quillo");
  EXPECT_EQ(im.Model, "deepseek-v4-flash-0731");
  EXPECT_FALSE((*got)->Shutdown(base::Context::Background()));
}

TEST_F(AssemblyTest, TheEtcdPolicyIsAppliedAndClosedOnFailureOrShutdown) {
  int closes = 0, builds = 0;
  policyFactory f([&](const core::Config&, auto) -> base::Result<std::optional<CompactPolicySource>> {
    builds++;
    CompactPolicySource src;
    src.Current = {120000, "gateway", "m-1"};
    src.Close = [&closes] { closes++; };
    return std::optional<CompactPolicySource>(std::move(src));
  });
  auto cfg = std::make_shared<core::Config>(core::DefaultConfig());
  auto got = NewWithConfigPathAndDataDir(cfg, transport::NewStdioTransport(), "", home_ + "/data", {});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto im = (*got)->IMCompactSettings()->Current();
  EXPECT_EQ(im.TokenThreshold, 120000);
  EXPECT_EQ(im.Model, "m-1");
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE((*got)->Shutdown(base::Context::Background()));
  EXPECT_EQ(closes, 1);

  Set("QUILLO_AUTH_STORAGE", "bogus");  // a later assembly step fails
  EXPECT_FALSE(
      NewWithConfigPathAndDataDir(cfg, transport::NewStdioTransport(), "", home_ + "/data", {}).has_value());
  EXPECT_EQ(closes, 2);

  // With a backend region the etcd source is not consulted at all.
  cfg->BackendAPI.XCCRegion = "cn";
  env_.pop_back();
  ASSERT_TRUE(
      NewWithConfigPathAndDataDir(cfg, transport::NewStdioTransport(), "", home_ + "/data", {}).has_value());
  EXPECT_EQ(builds, 2);
}

// Whichever later step fails, the assembly answers that step's error and closes the policy source
// an earlier step opened, once.
TEST_F(AssemblyTest, AFailureAtAnyLaterStepClosesThePolicySourceOnce) {
  int closes = 0;
  policyFactory f([&](const core::Config&, auto) -> base::Result<std::optional<CompactPolicySource>> {
    CompactPolicySource src;
    src.Close = [&closes] { closes++; };
    return std::optional<CompactPolicySource>(std::move(src));
  });
  struct failure {
    std::string step;
    const char* storage;  // QUILLO_AUTH_STORAGE
    bool localTransport;
    bool amendFails;
    std::string want;
  };
  const std::vector<failure> cases = {
      {"credentials", "bogus", true, false, "invalid QUILLO_AUTH_STORAGE: must be file or runtime"},
      {"processor", nullptr, true, true, "amend: refused"},
      {"start-up bind", nullptr, false, false, "app-server: cloud storage requires a logged-in account"},
  };
  for (const failure& c : cases) {
    SCOPED_TRACE(c.step);
    closes = 0;
    ScopedEnv storage("QUILLO_AUTH_STORAGE", c.storage);
    std::shared_ptr<transport::Transport> t = transport::NewStdioTransport();
    if (!c.localTransport) t = std::make_shared<testing::FakeTransport>();
    ServerOptions opts;
    if (c.amendFails) {
      opts.AmendProcessor = [](core::processor::ProcessorOptions&, auto) { return base::New("amend: refused"); };
    }
    auto got = NewWithConfigPathAndDataDir(std::make_shared<core::Config>(core::DefaultConfig()), t, "",
                                           home_ + "/data", opts);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(closes, 1);
  }
}

TEST_F(AssemblyTest, WithABackendRegionTheBackendPolicyPollFeedsTheProcessor) {
  rer_over::pkg::httpclient::testing::LocalServer backend;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> regions, cookies;
  backend.srv().Get("/api/smartdesk/v1/immemory/compact/policy",
                    [&](const httplib::Request& req, httplib::Response& res) {
                      {
                        std::lock_guard g(mu);
                        regions.push_back(req.get_param_value("x_cc_region"));
                        cookies.push_back(req.get_header_value("Cookie"));
                      }
                      cv.notify_all();
                      res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":)"
                                      R"({"threshold":280000,"model_name":" m-remote "}})",
                                      "application/json");
                    });
  backend.Start();

  // The etcd policy is never asked when a region is set.
  policyFactory f([](const core::Config&, auto) -> base::Result<std::optional<CompactPolicySource>> {
    ADD_FAILURE() << "etcd policy consulted";
    return std::optional<CompactPolicySource>();
  });
  auto cfg = std::make_shared<core::Config>(core::DefaultConfig());
  cfg->RuntimeAPI.BaseURL = backend.URL("");
  cfg->BackendAPI.XCCRegion = " cn ";
  Set("QUILLO_VELO_SID", "sid-1");
  // The poll asks again soon, so that its second question shows the first answer was handled.
  struct restorePollInterval {
    base::Duration saved = remoteCompactPolicyInterval();
    ~restorePollInterval() { remoteCompactPolicyInterval() = saved; }
  } restorePoll;
  remoteCompactPolicyInterval() = std::chrono::milliseconds(10);
  // The server speaks over standard input and output: give it a pipe that stays open for the test
  // and a sink for its output, and give the test its own streams back afterwards.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  const int savedStdin = ::dup(0), savedStdout = ::dup(1);
  ASSERT_GE(savedStdin, 0);
  ASSERT_GE(savedStdout, 0);
  const int sink = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(sink, 0);
  ASSERT_EQ(::dup2(fds[0], 0), 0);
  ASSERT_EQ(::dup2(sink, 1), 1);
  ::close(fds[0]);
  ::close(sink);
  struct restoreStreams {
    int savedIn, savedOut, writeEnd;
    ~restoreStreams() {
      ::close(writeEnd);
      ::dup2(savedIn, 0);
      ::dup2(savedOut, 1);
      ::close(savedIn);
      ::close(savedOut);
    }
  } restore{savedStdin, savedStdout, fds[1]};
  auto got = NewWithConfigPathAndDataDir(cfg, transport::NewStdioTransport(), "", home_ + "/data", {});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto server = *got;
  std::thread starter([&] { (void)server->Start(base::Context::Background()); });
  {
    // The poll hands an answer to the processor before it asks again.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return regions.size() >= 2; }));
    EXPECT_EQ(regions.front(), "cn");
    EXPECT_EQ(cookies.front(), "velo_sid=sid-1");
  }
  auto im = server->IMCompactSettings()->Current();
  EXPECT_EQ(im.TokenThreshold, 280000);
  EXPECT_EQ(im.Provider, "quillo");
  EXPECT_EQ(im.Model, "m-remote");
  EXPECT_FALSE(server->Shutdown(base::Context::Background()));
  starter.join();
}

// loopEnds records what the server's LoopEnded hook is told, for the test to wait on.
struct loopEnds {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<std::string, base::Error> ends;  // each loop's or task's end, with its error
  void add(std::string_view loop, const base::Error& err) {
    std::lock_guard g(mu);
    ends.emplace(std::string(loop), err);
    cv.notify_all();
  }
  bool waitFor(const std::string& loop) {
    std::unique_lock l(mu);
    return cv.wait_for(l, testsupport::kWaitBound, [&] { return ends.contains(loop); });
  }
};

// Ending the server's root stops the loops that hang from it (the runner's runtime collection,
// the syncer's workers) and ends the store's flushes at once, without any owner's Close: the
// shutdown, which ends the root last, leaves nothing of the server behind.
TEST_F(AssemblyTest, EndingTheServersRootStopsItsBackgroundLoops) {
  // The backend grants the run and has no history for the session; everything else it answers 404.
  rer_over::pkg::httpclient::testing::LocalServer backend;
  backend.srv().Get(R"(/api/public/v1/sessions/[^/]+/messages/groups)", [](const httplib::Request&,
                                                                           httplib::Response& res) {
    res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"groups":[],"has_more":false}})",
                    "application/json");
  });
  backend.srv().Post("/api/public/v1/credits/runs", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":)"
                    R"({"run_id":"22222222-2222-4222-8222-222222222222","status":"running","balance":100}})",
                    "application/json");
  });
  backend.Start();
  auto cfg = std::make_shared<core::Config>(core::DefaultConfig());
  cfg->RuntimeAPI.BaseURL = backend.URL("");
  Set("QUILLO_VELO_SID", "sid-1");  // bound at start: the account's store and syncer run

  loopEnds ended;

  auto [parent, endParent] = base::WithCancel(base::Context::Background());
  std::shared_ptr<core::runapi::RunEngine> engine;
  std::shared_ptr<core::sessions::RuntimeSessionRegistry> sessions;
  std::shared_ptr<core::sessions::AccountRegistry> accounts;
  auto got = NewWithConfigPathAndDataDir(
      cfg, transport::NewStdioTransport(), "", home_ + "/data",
      {.Parent = parent,
       .AmendProcessor =
           [&](core::processor::ProcessorOptions& po, auto) {
             engine = po.Runs;
             sessions = po.Sessions;
             accounts = po.Accounts;
             return base::Error();
           },
       .LoopEnded = [&](std::string_view loop, const base::Error& err) { ended.add(loop, err); }});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto server = *got;
  ASSERT_OK(server->WaitStartupBind(base::Context::Background()));

  // A run gives the runner a session runtime, and so its collection loop; the run itself fails
  // at its model call.
  auto session = sessions->Create({.SessionID = "11111111-1111-4111-8111-111111111111"});
  ASSERT_OK(session);
  auto started = engine->StartWithModelRegistrationAsync(parent, *session, nullptr,
                                                         {.Provider = "quillo", .ModelName = "pro"}, {});
  ASSERT_OK(started.Err);
  EXPECT_OK(core::runapi::ConsumeRun(started.Handle,
                                     [](const base::Context&, core::runapi::RunEventSource& events) {
                                       while (events.Next()) {
                                       }
                                       return base::Error();
                                     }));
  {
    std::lock_guard g(ended.mu);
    ASSERT_TRUE(ended.ends.empty()) << "a loop ended before the root: " << ended.ends.begin()->first;
  }

  endParent();
  EXPECT_TRUE(ended.waitFor("runtime collection"));
  EXPECT_TRUE(ended.waitFor("sync workers"));
  // A terminal group's flush now ends at once, with the root's cancellation.
  auto store = accounts->ConversationStore();
  auto* reporter = dynamic_cast<core::store::SyncExecutionReporter*>(store.get());
  ASSERT_NE(reporter, nullptr);
  (void)reporter->ReportExecutionFinishedSync(base::Context::Background(), (*session)->SessionID, "1", {});
  ASSERT_TRUE(ended.waitFor("terminal group flush"));
  {
    std::lock_guard g(ended.mu);
    auto [flush, end] = ended.ends.equal_range("terminal group flush");
    ASSERT_EQ(std::distance(flush, end), 1);
    EXPECT_TRUE(base::Is(flush->second, base::Canceled)) << flush->second.Text();
  }
  EXPECT_FALSE(server->Shutdown(base::Context::Background()));
}

TEST_F(AssemblyTest, ABadBackendAddressFailsAssembly) {
  auto cfg = std::make_shared<core::Config>(core::DefaultConfig());
  cfg->RuntimeAPI.BaseURL = "ftp://backend.invalid/x";
  auto got = NewWithConfigPathAndDataDir(cfg, transport::NewStdioTransport(), "", home_ + "/data", {});
  ASSERT_FALSE(got.has_value());
  // The metrics reporter, made first, posts to the same address by default.
  EXPECT_EQ(got.error().Text(), "app-server: create metrics reporter: invalid metrics endpoint");
  cfg->Metrics.Disabled = true;
  got = NewWithConfigPathAndDataDir(cfg, transport::NewStdioTransport(), "", home_ + "/data", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("app-server: create server API client: "));
}

}  // namespace
}  // namespace quillo::server

namespace quillo::server {
namespace {

// The factory's facade signs agent-runtime calls with the build's runtime key pair, read at each
// bind; without keys it signs nothing.
TEST(PublicAPIClientFactoryTest, SignsWithTheBuildKeys) {
  namespace buildinfo = ::quillo::internal::buildinfo;
  namespace qvo = ::rer_over::qvoclients;
  rer_over::pkg::httpclient::testing::LocalServer server;
  std::mutex mu;
  std::vector<httplib::Request> seen;
  server.srv().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    seen.push_back(req);
    res.set_content(R"({"result":"ok","data":{"results":[]}})", "application/json");
  });
  server.Start();
  const auto savedAK = buildinfo::AgentRuntimeAccessKey;
  const auto savedSK = buildinfo::AgentRuntimeSecretKey;
  auto cred = qvo::credentials::NewCredential(std::make_shared<qvo::credentials::VeloSid>("sid"), "zh");
  for (const bool keys : {true, false}) {
    SCOPED_TRACE(keys ? "with keys" : "without keys");
    buildinfo::AgentRuntimeAccessKey = [keys] { return keys ? std::string("test-ak") : std::string(); };
    buildinfo::AgentRuntimeSecretKey = [keys] { return keys ? std::string("test-sk") : std::string(); };
    auto api = std::dynamic_pointer_cast<qvo::BackendAPIClient>(publicAPIClientFactory()(server.URL("/")));
    ASSERT_NE(api, nullptr);
    auto got = api->SearchWeb(base::Context::Background(), cred, {.Queries = {"q"}});
    EXPECT_TRUE(got) << got.error().Text();
    std::lock_guard g(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, "/api/public/v1/agent-runtime/search/web");
    EXPECT_EQ(seen.back().get_header_value("Cookie"), "velo_sid=sid");
    EXPECT_EQ(seen.back().get_header_value("Access-Id"), keys ? "test-ak" : "");
    EXPECT_EQ(seen.back().get_header_value("Authorization").starts_with("VELO-2:test-ak:"), keys);
  }
  buildinfo::AgentRuntimeAccessKey = savedAK;
  buildinfo::AgentRuntimeSecretKey = savedSK;
}

// swapFactory replaces a package factory for one test.
template <class F>
struct swapFactory {
  F& slot;
  F saved;
  swapFactory(F& s, F f) : slot(s), saved(s) { slot = std::move(f); }
  ~swapFactory() { slot = std::move(saved); }
};

TEST(AccountBindingAdapterTest, TheResolverAsksTheProfileUnderTheBindingCredential) {
  rer_over::pkg::httpclient::testing::LocalServer backend;
  std::mutex mu;
  std::vector<std::string> asked;
  std::string answer = R"({"id":"u1","name":"Ann","corp_id":"c9"})";
  backend.srv().Get("/api/public/v1/account/profile", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    asked.push_back(req.get_header_value("Cookie") + " " + req.get_param_value("x_cc_region"));
    res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":)" + answer + "}", "application/json");
  });
  backend.Start();

  lazyAccountResolver resolver({.XCCRegion = "cn", .Lang = "zh"}, backend.URL(""));
  const auto ctx = base::Context::Background();
  auto id = resolver.Resolve(ctx, {.Mode = "velo_sid", .SID = "sid-7", .Region = "", .Lang = ""});
  ASSERT_OK(id);
  EXPECT_EQ(id->UserID, "u1");
  EXPECT_EQ(id->Name, "Ann");
  EXPECT_EQ(id->CorpID, "") << "the corporation is not carried over";
  {
    std::lock_guard g(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_THAT(asked[0], HasSubstr("velo_sid=sid-7"));
    EXPECT_THAT(asked[0], ::testing::EndsWith(" cn"));
    answer = R"({"id":"  ","name":"","corp_id":""})";
  }
  auto blank = resolver.Resolve(ctx, {.Mode = "velo_sid", .SID = "sid-8", .Region = "", .Lang = ""});
  EXPECT_FALSE(blank) << "a blank profile id names no account";
}

TEST(AccountBindingAdapterTest, AFailedFetcherBuildFailsEveryResolveWithoutRetry) {
  int builds = 0;
  const base::Error bad = base::New("invalid server API base URL");
  swapFactory<IdentityFetcherFactory> f(
      identityFetcherFactory(),
      [&](const std::string& url) -> base::Result<std::shared_ptr<core::account::identity::AccountIdentityFetcher>> {
        ++builds;
        EXPECT_EQ(url, "ftp://nowhere");
        return std::unexpected(bad);
      });
  lazyAccountResolver resolver({.XCCRegion = "", .Lang = "zh"}, "ftp://nowhere");
  for (int i = 0; i < 3; ++i) {
    auto got = resolver.Resolve(base::Context::Background(), {.Mode = "velo_sid", .SID = "s", .Region = "", .Lang = ""});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), bad);
  }
  EXPECT_EQ(builds, 1);
}

// recordingBinder records the dependencies each bind was built with.
class recordingBinder final : public core::store::binding::AccountStoreBinder {
 public:
  explicit recordingBinder(core::store::binding::CloudPrimaryStoreDeps deps) : deps(std::move(deps)) {}
  base::Error Preflight(const base::Context&) override { return base::New("preflight " + deps.DataDir); }
  core::store::binding::StageResult Stage(const base::Context&, const core::store::binding::Identity& identity,
                                          std::shared_ptr<core::store::binding::CredentialSource>) override {
    return {.Err = base::New("stage " + identity.UserID + " in " + deps.DataDir)};
  }
  core::store::binding::CloudPrimaryStoreDeps deps;
};

TEST(AccountBindingAdapterTest, TheStoreBinderTakesItsDependenciesAtEachBind) {
  std::vector<core::store::binding::CloudPrimaryStoreDeps> built;
  swapFactory<StoreBinderFactory> f(storeBinderFactory(), [&](core::store::binding::CloudPrimaryStoreDeps deps) {
    built.push_back(deps);
    return std::make_shared<recordingBinder>(std::move(deps));
  });
  int depsCalls = 0;
  perBindStoreBinder binder("/data", [&] {
    ++depsCalls;
    return core::store::binding::CloudPrimaryStoreDeps{.DataDir = "/data/" + std::to_string(depsCalls)};
  });
  const auto ctx = base::Context::Background();
  EXPECT_EQ(binder.Preflight(ctx).Text(), "preflight /data");
  EXPECT_EQ(depsCalls, 0) << "the preflight needs no clients";
  EXPECT_EQ(binder.Stage(ctx, {.UserID = "u1"}, nullptr).Err.Text(), "stage u1 in /data/1");
  EXPECT_EQ(binder.Stage(ctx, {.UserID = "u2"}, nullptr).Err.Text(), "stage u2 in /data/2");
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0].PublicAPIClient, nullptr);
}

TEST(AccountBindingAdapterTest, TheRealBinderPreflightMakesThePrivateDataDirectory) {
  auto dir = base::fs::MakeTempDir("binder");
  ASSERT_OK(dir);
  perBindStoreBinder binder(*dir + "/state", [] { return core::store::binding::CloudPrimaryStoreDeps{}; });
  EXPECT_OK(binder.Preflight(base::Context::Background()));
  struct stat st {};
  ASSERT_EQ(::stat((*dir + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  perBindStoreBinder blank(" ", [] { return core::store::binding::CloudPrimaryStoreDeps{}; });
  EXPECT_EQ(blank.Preflight(base::Context::Background()).Text(), "cloud primary stores: data directory is required");
  (void)base::fs::RemoveAll(*dir);
}

}  // namespace
}  // namespace quillo::server

namespace quillo::server {
namespace {

TEST(MetricsReporterOfTheConfiguration, EndpointIntervalAndSwitch) {
  struct Case {
    const char* what;
    core::MetricsConfig metrics;
    std::string runtimeBaseURL;
    std::string endpoint;  // "" with no reporter
    std::string err;
  };
  const Case cases[] = {
      {"the runtime API by default", {}, "http://127.0.0.1:9/base", "http://127.0.0.1:9/base/api/logs/v1/metrics", ""},
      {"an own endpoint wins", {.Endpoint = " https://metrics.test/x/ "}, "http://127.0.0.1:9",
       "https://metrics.test/x/api/logs/v1/metrics", ""},
      {"disabled", {.Disabled = true, .Endpoint = "ftp://bad"}, "http://127.0.0.1:9", "", ""},
      {"an invalid endpoint", {.Endpoint = "ftp://metrics.test"}, "http://127.0.0.1:9", "",
       "app-server: create metrics reporter: invalid metrics endpoint"},
  };
  for (const auto& c : cases) {
    core::Config cfg;
    cfg.Metrics = c.metrics;
    cfg.RuntimeAPI.BaseURL = c.runtimeBaseURL;
    auto got = newMetricsReporter(&cfg);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().Text(), c.err) << c.what;
      continue;
    }
    ASSERT_OK(got);
    if (c.endpoint.empty()) {
      EXPECT_EQ(*got, nullptr) << c.what;
    } else {
      ASSERT_NE(*got, nullptr) << c.what;
      EXPECT_EQ((*got)->Endpoint(), c.endpoint) << c.what;
    }
  }
  EXPECT_EQ(newMetricsReporter(nullptr).value_or(nullptr), nullptr);
}

}  // namespace
}  // namespace quillo::server
