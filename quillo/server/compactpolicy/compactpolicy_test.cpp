#include "quillo/server/compactpolicy/compactpolicy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "quillo/core/serverapi/serverapi.h"
#include "rer-over/configcenter/sources/source.h"
#include "rer-over/pkg/etcd/etcd.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/pkg/logs/adapter.h"
#include "rer-over/pkg/logs/formatter.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/structured.h"
#include "testsupport/etcd_server.h"
#include "testsupport/scoped_env.h"

namespace quillo::server::compactpolicy {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
namespace logs = ::rer_over::pkg::logs;

// logLines collects the log records of the process; each test counts the lines it cares about.
class logLines : public logs::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard g(mu_);
    text_.append(bytes);
    return {};
  }
  int Count(std::string_view needle) const {
    std::lock_guard g(mu_);
    int n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }
  void Reset() {
    std::lock_guard g(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// captureLogs points the process's logger at a capture until the test ends (its fixture puts the
// logger back, so that the next test of the shard finds it as it was).
std::shared_ptr<logLines> captureLogs() {
  logs::ResetForTesting();
  logs::Config cfg;
  cfg.Level = "INFO";
  cfg.Format = "text";
  cfg.BaseName = "compactpolicy-test";
  logs::MustSetup(cfg);
  auto lines = std::make_shared<logLines>();
  logs::StandardLogger().SetOutput(lines);
  logs::StandardLogger().SetFormatter(logs::TextFormatterInstance());
  logs::StandardLogger().SetLevel(logs::EntryLevel::Info);
  return lines;
}

class fakeProcessor : public IMMemoryCompactConfigSetter {
 public:
  void SetIMMemoryCompactConfig(int64_t threshold, std::string provider, std::string model) override {
    std::lock_guard g(mu_);
    ++calls_;
    cfg_ = {threshold, {std::move(provider), std::move(model)}};
    cv_.notify_all();
  }
  IMMemoryCompactConfig Get() const {
    std::lock_guard g(mu_);
    return cfg_;
  }
  int Calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  // WaitFor waits, with a generous bound, until the processor holds the threshold.
  bool WaitFor(int64_t threshold) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, 20s, [&] { return cfg_.TokenThreshold == threshold; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  IMMemoryCompactConfig cfg_;
};

TEST(EnvTest, EndpointsNamespaceAndGroup) {
  {
    ScopedEnv e("ETCD_ENDPOINTS", " , ");
    auto c = NewEtcdClient(base::Context::Background());
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "ETCD_ENDPOINTS contains no usable endpoints");
    auto p = NewEtcdCompactPolicy(base::Context::Background());
    ASSERT_FALSE(p.has_value()) << "blank parts are not endpoints, but the variable is not empty";
  }
  {
    ScopedEnv e("ETCD_ENDPOINTS", "  ");
    auto p = NewEtcdCompactPolicy(base::Context::Background());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, nullptr);
  }
  {
    ScopedEnv e("ETCD_ENDPOINTS", " http://a:1 ,, b:2 ");
    EXPECT_EQ(EtcdEndpointsFromEnv(), (std::vector<std::string>{"http://a:1", "b:2"}));
  }
  struct {
    const char* value;
    const char* want;
  } namespaces[] = {{"/prod/", "/prod"}, {"/prod//", "/prod/"}, {"/prod", "/prod"}, {"", ""}};
  for (const auto& c : namespaces) {
    ScopedEnv e("ETCD_NAMESPACE", c.value);
    EXPECT_EQ(EtcdNamespaceFromEnv(), c.want) << c.value;
  }
  struct {
    const char* group;
    const char* key;
    const char* want;
  } keys[] = {
      {" /team-a/ ", "morvikchat", "team-a/morvikchat"},
      {"/team-a/", "llm", "team-a/llm"},
      {"/team-a/", "redis", "redis"},
      {"", "morvikchat", "morvikchat"},
      {" / ", "llm", "llm"},
  };
  for (const auto& c : keys) {
    ScopedEnv e("CC_GROUP", c.group);
    EXPECT_EQ(ModifyKeyFunc(CCGroupFromEnv())(c.key), c.want) << c.group << " " << c.key;
  }
}

TEST(EnvTest, MissingTLSFilesFailTheClient) {
  ScopedEnv e1("ETCD_ENDPOINTS", "127.0.0.1:1");
  ScopedEnv e2("ETCD_CERTFILE", "/nonexistent/c.pem");
  ScopedEnv e3("ETCD_KEYFILE", "/nonexistent/k.pem");
  ScopedEnv e4("ETCD_TRUSTEDCACAFILE", "/nonexistent/ca.pem");
  auto c = NewEtcdClient(base::Context::Background());
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("/nonexistent/c.pem"), std::string::npos) << c.error().Text();
}

TEST(WatcherTest, NothingToWatchReturnsAtOnce) {
  auto ctx = base::Context::Background();  // never ends: a watcher that waited would hang the test
  RunEtcdCompactPolicyWatcher(ctx, nullptr, std::make_shared<fakeProcessor>());
  RunEtcdCompactPolicyWatcher(ctx, std::make_shared<EtcdCompactPolicy>(), nullptr);
  RunRemoteCompactPolicyWatcher(ctx, nullptr, std::make_shared<fakeProcessor>());
  EXPECT_EQ(EtcdCompactPolicy().Current(), IMMemoryCompactConfig{}) << "no source: the zero value";
}

class EtcdPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testsupport::EtcdServer::Start();
    if (!server) {
      if (!testsupport::EtcdServer::Available()) GTEST_SKIP() << testsupport::EtcdServer::SkipReason();
      FAIL() << "etcd did not start";
    }
    env.emplace_back(std::make_unique<ScopedEnv>("ETCD_ENDPOINTS", server->Endpoint().c_str()));
    env.emplace_back(std::make_unique<ScopedEnv>("ETCD_NAMESPACE", "/ns/"));
    env.emplace_back(std::make_unique<ScopedEnv>("CC_GROUP", "/team-a/"));
    for (const char* v :
         {"ETCD_USER", "ETCD_PASSWORD", "ETCD_CERTFILE", "ETCD_KEYFILE", "ETCD_TRUSTEDCACAFILE"})
      env.emplace_back(std::make_unique<ScopedEnv>(v, nullptr));
  }
  void TearDown() override {
    if (policy) policy->Close();
    logs::ResetForTesting();
  }
  void open() {
    auto p = NewEtcdCompactPolicy(base::Context::Background());
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    ASSERT_NE(*p, nullptr);
    policy = *p;
  }
  // waitCurrent waits until the source has applied the changes written so far (it follows etcd on
  // its own task, in order) and tells whether Current then gives the setting: it writes a marker
  // key after them and waits for the marker's record.
  bool waitCurrent(int64_t threshold, std::string_view model = DefaultModelName) {
    if (!marker) {
      auto m = policy->source->GetCustomerConfig("marker", EtcdMorvikChatConfig());
      EXPECT_TRUE(m.has_value());
      if (!m) return false;
      marker = *m;
    }
    ++markers;
    EXPECT_TRUE(server->Put("/ns/config/marker",
                            "[Compact]\nIMCompactThreshold = " + std::to_string(markers) + "\n"));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    bool seen = false;
    while (!seen) {
      auto rec = marker->Update().Recv(ctx);
      if (!rec) break;
      auto v = std::dynamic_pointer_cast<const EtcdMorvikChatConfig>(*rec);
      seen = v && v->Compact.IMCompactThreshold == markers;
    }
    cancel();
    EXPECT_TRUE(seen) << "the marker was not applied";
    auto c = policy->Current();
    return c.TokenThreshold == threshold && c.Model.ModelName == model;
  }

  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::unique_ptr<testsupport::EtcdServer> server;
  std::shared_ptr<EtcdCompactPolicy> policy;
  std::shared_ptr<rer_over::configcenter::sources::ConfigVar> marker;
  int64_t markers = 0;  // the marker's last value
};

TEST_F(EtcdPolicyTest, StartsFromTheDefaultsWhenNothingIsStored) {
  open();
  IMMemoryCompactConfig want{100000, {"quillo", "deepseek-v4-flash-0731"}};
  EXPECT_EQ(policy->Current(), want);
  EXPECT_EQ(policy->Last(), want);
}

TEST_F(EtcdPolicyTest, StoredValuesAtStartAreTheFirstValue) {
  ASSERT_TRUE(server->Put("/ns/config/team-a/morvikchat", "[Compact]\nIMCompactThreshold = 250000\n"));
  ASSERT_TRUE(server->Put("/ns/config/team-a/llm",
                          "[ModelTraffic.Scenes.QuilloPerch.IMContextCompact]\n"
                          "NoThink = [{Model = \"  \"}]\nThink = [{Model = \" think-model \"}]\n"));
  open();
  IMMemoryCompactConfig want{250000, {"quillo", "think-model"}};
  EXPECT_EQ(policy->Last(), want) << "a blank no-think model falls back to the think model, trimmed";
}

TEST_F(EtcdPolicyTest, APutReachesTheProcessorWithOneReloadedLine) {
  auto lines = captureLogs();
  open();
  auto processor = std::make_shared<fakeProcessor>();
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread watcher(
      [&, ctx = ctx] { RunEtcdCompactPolicyWatcher(ctx, policy, SetterOf(processor), 2s, clock); });
  // tick runs one round of the watcher: it is asleep before and after.
  auto tick = [&] {
    ASSERT_TRUE(clock.BlockUntilWaiters(1, 20s));
    clock.Advance(2s);
    ASSERT_TRUE(clock.BlockUntilWaiters(1, 20s));
  };
  const std::string_view reloaded = "app-server: IM compact etcd policy reloaded";

  tick();
  EXPECT_EQ(processor->Calls(), 0) << "an unchanged setting is not handed over";

  ASSERT_TRUE(server->Put("/ns/config/team-a/morvikchat", "[Compact]\nIMCompactThreshold = 250000\n"));
  ASSERT_TRUE(waitCurrent(250000));
  tick();
  ASSERT_TRUE(processor->WaitFor(250000));
  EXPECT_EQ(processor->Get(), (IMMemoryCompactConfig{250000, {"quillo", "deepseek-v4-flash-0731"}}));
  EXPECT_EQ(lines->Count("app-server: IM compact etcd policy reloaded (threshold=250000, "
                         "model=deepseek-v4-flash-0731)"),
            1);
  tick();
  tick();
  EXPECT_EQ(processor->Calls(), 1);
  EXPECT_EQ(lines->Count(reloaded), 1) << "logged once, not again while the value stays the same";

  // A threshold of 0 keeps the default; the model comes from the LLM record's scene.
  ASSERT_TRUE(server->Put("/ns/config/team-a/morvikchat", "[Compact]\nIMCompactThreshold = 0\n"));
  ASSERT_TRUE(server->Put("/ns/config/team-a/llm",
                          "[ModelTraffic.Scenes.QuilloPerch]\nIMContextCompact = \"m-fast\"\n"));
  ASSERT_TRUE(waitCurrent(100000, "m-fast"));
  tick();
  ASSERT_TRUE(processor->WaitFor(100000));
  EXPECT_EQ(processor->Get().Model.ModelName, "m-fast");
  EXPECT_EQ(lines->Count(reloaded), 2);

  cancel();
}

TEST_F(EtcdPolicyTest, CloseEndsTheSourceAndTheClient) {
  open();
  policy->Close();
  policy->Close();
  auto got = policy->client->Get(base::Context::Background(), "/x");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), rer_over::pkg::etcd::ErrClientClosed));
  EXPECT_EQ(policy->Current().TokenThreshold, 100000) << "the last values stay readable";
}

class RemotePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Get("/api/smartdesk/v1/immemory/compact/policy",
                     [this](const httplib::Request&, httplib::Response& res) {
                       std::lock_guard g(mu);
                       res.status = status;
                       res.set_content(answer, "application/json");
                     });
    server.Start();
    auto c = core::serverapi::New(server.URL(""), nullptr, nullptr);
    ASSERT_TRUE(c.has_value());
    policy = std::make_shared<RemoteCompactPolicy>(*c);
  }
  void TearDown() override { logs::ResetForTesting(); }
  void answerWith(int s, std::string body) {
    std::lock_guard g(mu);
    status = s;
    answer = std::move(body);
  }
  static std::string policyJSON(const std::string& data) {
    return R"({"v7code":0,"result":"ok","msg":"","data":)" + data + "}";
  }

  rer_over::pkg::httpclient::testing::LocalServer server;
  std::mutex mu;
  int status = 200;
  std::string answer;
  std::shared_ptr<RemoteCompactPolicy> policy;
};

TEST_F(RemotePolicyTest, ReloadKeepsOnlyUsableAnswers) {
  auto ctx = base::Context::Background();
  answerWith(200, policyJSON(R"({"threshold":300000,"model_name":"  m1  "})"));
  ASSERT_FALSE(policy->reload(ctx));
  IMMemoryCompactConfig want{300000, {"quillo", "m1"}};
  EXPECT_EQ(policy->Last(), want);

  struct {
    const char* name;
    int status;
    std::string body;
    bool fails;
  } cases[] = {
      {"threshold 0", 200, policyJSON(R"({"threshold":0,"model_name":"m2"})"), false},
      {"blank model", 200, policyJSON(R"({"threshold":5,"model_name":"  "})"), false},
      {"business error", 200, R"({"v7code":1001,"result":"Busy","msg":"busy"})", true},
      {"server error", 500, "", true},
  };
  for (const auto& c : cases) {
    answerWith(c.status, c.body);
    EXPECT_EQ(static_cast<bool>(policy->reload(ctx)), c.fails) << c.name;
    EXPECT_EQ(policy->Last(), want) << c.name << ": the setting in force stays";
  }
}

TEST_F(RemotePolicyTest, WatcherWarnsOnAFailedFirstPollThenReloads) {
  auto lines = captureLogs();
  answerWith(503, "");
  auto processor = std::make_shared<fakeProcessor>();
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread watcher([&, ctx = ctx] { RunRemoteCompactPolicyWatcher(ctx, policy, processor, 60s, clock); });
  auto tick = [&] {
    ASSERT_TRUE(clock.BlockUntilWaiters(1, 20s));
    clock.Advance(60s);
    ASSERT_TRUE(clock.BlockUntilWaiters(1, 20s));
  };
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 20s));
  EXPECT_EQ(lines->Count("app-server: IM compact remote policy initial reload failed: "), 1);
  EXPECT_EQ(processor->Calls(), 0);

  answerWith(200, policyJSON(R"({"threshold":0,"model_name":"m"})"));
  tick();
  EXPECT_EQ(processor->Calls(), 0) << "an unusable answer changes nothing and logs nothing";

  answerWith(200, policyJSON(R"({"threshold":300000,"model_name":" m1 "})"));
  tick();
  ASSERT_TRUE(processor->WaitFor(300000));
  EXPECT_EQ(processor->Get(), (IMMemoryCompactConfig{300000, {"quillo", "m1"}}));
  EXPECT_EQ(lines->Count("app-server: IM compact remote policy reloaded (threshold=300000, model=m1)"), 1);

  tick();
  EXPECT_EQ(processor->Calls(), 1);
  answerWith(500, "");
  tick();
  EXPECT_EQ(lines->Count("app-server: IM compact remote policy reload failed: "), 1);
  EXPECT_EQ(processor->Get().TokenThreshold, 300000);
  cancel();
}

TEST_F(RemotePolicyTest, AUsableFirstAnswerIsLoaded) {
  auto lines = captureLogs();
  answerWith(200, policyJSON(R"({"threshold":1234,"model_name":"m"})"));
  auto processor = std::make_shared<fakeProcessor>();
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread watcher([&, ctx = ctx] { RunRemoteCompactPolicyWatcher(ctx, policy, processor, 60s, clock); });
  ASSERT_TRUE(processor->WaitFor(1234));
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 20s));
  EXPECT_EQ(lines->Count("app-server: IM compact remote policy loaded (threshold=1234, model=m)"), 1);
  cancel();
}

}  // namespace
}  // namespace quillo::server::compactpolicy
