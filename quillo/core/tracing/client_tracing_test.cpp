#include "quillo/core/tracing/client_tracing.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/config.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"
#include "unified-tracing/sdk/client/client.h"
#include "unified-tracing/sdk/client/envelope/envelope_testing.h"
#include "unified-tracing/sdk/client/httpx/collector_testing.h"
#include "unified-tracing/sdk/client/otlp/otlp_testing.h"

namespace quillo::core::tracing {
namespace {

// tracingTestPublicKeyPEM writes the public half of a freshly made key of the given kind as PEM.
std::string tracingTestPublicKeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && key && PEM_write_bio_PUBKEY(bio, key) == 1) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

const std::string& tracingTestRSAKey() {
  static const std::string pem =
      tracingTestPublicKeyPEM(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  return pem;
}

const std::string& tracingTestECKey() {
  static const std::string pem = tracingTestPublicKeyPEM(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return pem;
}

constexpr const char* kTracingTestIV = "0123456789abcdef";  // 16 bytes

// tracingLogRecords reads the JSON records of a captured log, without the fields every record has.
std::vector<nlohmann::json> tracingLogRecords(const std::string& logged) {
  std::vector<nlohmann::json> out;
  std::istringstream in(logged);
  for (std::string line; std::getline(in, line);) {
    auto j = base::json::Parse(line).value_or(nlohmann::json());
    if (!j.is_object()) continue;
    for (auto k : {"file", "func", "timestamp"}) j.erase(k);
    out.push_back(std::move(j));
  }
  return out;
}

// fakeTracingSetup records what client tracing asks of the tracer set-up.
class fakeTracingSetup : public TracingSetup {
 public:
  struct initCall {
    std::string clockEndpoint;
    base::Duration interval;
    ClientConfig cfg;
  };

  base::Error Init(const std::string& clockEndpoint, base::Duration interval,
                   const ClientConfig& cfg) override {
    std::lock_guard g(mu);
    inits.push_back({clockEndpoint, interval, cfg});
    steps.push_back("init");
    return initErr;
  }
  void InjectTypedTracer(std::shared_ptr<ClientTracer>) override { step("inject"); }
  void RegisterModelMiddleware() override { step("middleware"); }
  void InstallHTTPLogging() override { step("http_logging"); }
  void FlushBeforeLogout() override { step("flush_before_logout"); }
  base::Error Shutdown(const base::Context&) override {
    step("shutdown");
    return shutdownErr;
  }

  std::mutex mu;
  std::vector<initCall> inits;
  std::vector<std::string> steps;
  base::Error initErr;
  base::Error shutdownErr;

 private:
  void step(std::string name) {
    std::lock_guard g(mu);
    steps.push_back(std::move(name));
  }
};

// ClientTracingStartTest installs the fake set-up and leaves no start-up waiting behind.
class ClientTracingStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetPendingClientTracingForTesting();
    previous_ = ReplaceTracingSetup(setup_);
  }
  void TearDown() override {
    internal::ResetPendingClientTracingForTesting();
    ReplaceTracingSetup(previous_);
  }

  static core::Config configWith(core::TracingConfig section) {
    core::Config cfg;
    cfg.Tracing = std::move(section);
    cfg.LLM.Backend.Endpoint = "https://api.example.test/api/public/v1/agent-runtime/chat/completions";
    cfg.BackendAPI.XCCRegion = "eu";
    return cfg;
  }

  static TracingServerConfig usableServerConfig() {
    return TracingServerConfig{.ServiceName = "backend-svc",
                               .Envelope = {.PublicKeyPEM = tracingTestRSAKey(), .IV = kTracingTestIV},
                               .FlushInterval = "30s",
                               .ClockSyncInterval = "10m",
                               .MaxRetries = 4,
                               .SizeTriggerBytes = 2048,
                               .SpillMaxBytes = 4096};
  }

  std::shared_ptr<fakeTracingSetup> setup_ = std::make_shared<fakeTracingSetup>();
  std::shared_ptr<TracingSetup> previous_;
};

constexpr const char* kTracingTestClock =
    "https://api.example.test/api/public/v1/agent-runtime/time?x_cc_region=eu";

TEST_F(ClientTracingStartTest, ACompleteLocalEnvelopeStartsAtAssembly) {
  auto cfg = configWith({.Endpoint = "https://trace.example.test/v1",
                         .EnvelopePublicKeyPEM = "\n" + tracingTestRSAKey(),
                         .EnvelopeIV = kTracingTestIV});
  std::string logged = testsupport::CaptureLog([&] { InitClientTracing(&cfg, "/data"); });

  ASSERT_EQ(setup_->inits.size(), 1u);
  EXPECT_EQ(setup_->inits[0].clockEndpoint, kTracingTestClock);
  EXPECT_EQ(setup_->inits[0].interval, base::Duration::zero());
  ClientConfig want;
  want.Endpoint = "https://trace.example.test/v1";
  want.EnvelopePublicKeyPEM = std::string(base::TrimSpace(tracingTestRSAKey()));
  want.EnvelopeIV = kTracingTestIV;
  want.SpillDir = "/data/tracing-spill";
  EXPECT_EQ(setup_->inits[0].cfg, want);
  EXPECT_EQ(setup_->steps, (std::vector<std::string>{"init", "inject", "middleware", "http_logging"}));
  EXPECT_FALSE(ClientTracingConfigPending());

  auto records = tracingLogRecords(logged);
  ASSERT_EQ(records.size(), 1u) << logged;
  EXPECT_EQ(records[0], (nlohmann::json{{"level", "info"},
                                        {"msg", "tracing: client tracing enabled"},
                                        {"endpoint", "https://trace.example.test/v1"},
                                        {"spill_dir", "/data/tracing-spill"},
                                        {"flush_interval", "1m0s"}}));
  EXPECT_EQ(logged.find(kTracingTestIV), std::string::npos) << "the envelope must never be logged";
  EXPECT_EQ(logged.find("PUBLIC KEY"), std::string::npos) << "the envelope must never be logged";
}

TEST_F(ClientTracingStartTest, WithoutAnEndpointTracingStaysOff) {
  auto cfg = configWith({.Endpoint = "  "});
  std::string logged = testsupport::CaptureLog([&] {
    InitClientTracing(nullptr, "/data");
    InitClientTracing(&cfg, "/data");
  });
  EXPECT_TRUE(setup_->steps.empty());
  EXPECT_FALSE(ClientTracingConfigPending());
  auto records = tracingLogRecords(logged);
  ASSERT_EQ(records.size(), 1u) << logged;
  EXPECT_EQ(records[0]["msg"], "tracing: endpoint unset; client tracing disabled");
}

TEST_F(ClientTracingStartTest, AMissingEnvelopeWaitsForTheBackendsAndStartsOnce) {
  auto cfg = configWith({.ServiceName = "local-svc",
                         .Endpoint = "https://trace.example.test/v1",
                         .SizeTriggerBytes = 0,
                         .MaxRetries = 0});
  std::string logged = testsupport::CaptureLog([&] { InitClientTracing(&cfg, "/data"); });
  EXPECT_TRUE(setup_->steps.empty());
  EXPECT_TRUE(ClientTracingConfigPending());
  auto records = tracingLogRecords(logged);
  ASSERT_EQ(records.size(), 1u) << logged;
  EXPECT_EQ(
      records[0],
      (nlohmann::json{
          {"level", "info"},
          {"msg", "tracing: envelope not configured locally; will fetch it from the server after login"},
          {"endpoint", "https://trace.example.test/v1"}}));

  EXPECT_TRUE(ApplyClientTracingConfig(usableServerConfig()));
  EXPECT_FALSE(ClientTracingConfigPending());
  ASSERT_EQ(setup_->inits.size(), 1u);
  const auto& init = setup_->inits[0];
  EXPECT_EQ(init.clockEndpoint, kTracingTestClock);
  EXPECT_EQ(init.interval, std::chrono::minutes(10));
  EXPECT_EQ(init.cfg.ServiceName, "local-svc");
  EXPECT_EQ(init.cfg.EnvelopePublicKeyPEM, std::string(base::TrimSpace(tracingTestRSAKey())));
  EXPECT_EQ(init.cfg.EnvelopeIV, kTracingTestIV);
  EXPECT_EQ(init.cfg.FlushInterval, std::chrono::seconds(30));
  EXPECT_EQ(init.cfg.SizeTriggerBytes, 2048) << "a local size trigger of 0 takes the backend's";
  EXPECT_EQ(init.cfg.MaxRetries, 0) << "a local max_retries of 0 is a value";
  EXPECT_EQ(init.cfg.SpillMaxBytes, 4096);
  EXPECT_EQ(init.cfg.SpillDir, "/data/tracing-spill");

  // The waiting start-up is gone: a second call starts nothing and logs nothing.
  logged = testsupport::CaptureLog([&] { EXPECT_FALSE(ApplyClientTracingConfig(usableServerConfig())); });
  EXPECT_EQ(logged, "");
  EXPECT_EQ(setup_->inits.size(), 1u);
}

TEST_F(ClientTracingStartTest, AnUnusableBackendEnvelopeLeavesTracingOffForGood) {
  auto cfg = configWith({.Endpoint = "https://trace.example.test/v1"});
  InitClientTracing(&cfg, "/data");
  TracingServerConfig server = usableServerConfig();
  server.Envelope.IV = "0123456789ab";
  std::string logged = testsupport::CaptureLog([&] { EXPECT_FALSE(ApplyClientTracingConfig(server)); });
  auto records = tracingLogRecords(logged);
  ASSERT_EQ(records.size(), 2u) << logged;
  EXPECT_EQ(records[0],
            (nlohmann::json{
                {"level", "warning"},
                {"msg", "tracing: server tracing config has unusable fields; those keep the SDK default"},
                {"fields", "envelope:IV must be 16 bytes, got 12"}}));
  EXPECT_EQ(
      records[1],
      (nlohmann::json{{"level", "warning"},
                      {"msg", "tracing: server serves no usable envelope; client tracing stays disabled"}}));
  EXPECT_FALSE(ClientTracingConfigPending());
  EXPECT_FALSE(ApplyClientTracingConfig(usableServerConfig()));
  EXPECT_TRUE(setup_->inits.empty());
}

TEST_F(ClientTracingStartTest, FailuresToStartAreLoggedAndLeaveTracingOff) {
  // Settings that do not convert never reach Init.
  auto badInterval = configWith({.Endpoint = "https://trace.example.test/v1",
                                 .EnvelopePublicKeyPEM = tracingTestRSAKey(),
                                 .EnvelopeIV = kTracingTestIV,
                                 .FlushInterval = "soon"});
  std::string logged = testsupport::CaptureLog([&] { InitClientTracing(&badInterval, "/data"); });
  EXPECT_TRUE(setup_->inits.empty());
  auto records = tracingLogRecords(logged);
  ASSERT_EQ(records.size(), 1u) << logged;
  EXPECT_EQ(records[0]["msg"], "tracing: config incomplete; client tracing disabled");
  EXPECT_EQ(records[0]["err"], "tracing: flush_interval: time: invalid duration \"soon\"");

  // A failing Init installs no hooks.
  setup_->initErr = base::New("NewClientTracer: refused");
  auto cfg = configWith({.Endpoint = "https://trace.example.test/v1"});
  InitClientTracing(&cfg, "/data");
  logged = testsupport::CaptureLog([&] { EXPECT_FALSE(ApplyClientTracingConfig(usableServerConfig())); });
  EXPECT_EQ(setup_->steps, std::vector<std::string>{"init"});
  records = tracingLogRecords(logged);
  ASSERT_EQ(records.size(), 1u) << logged;
  EXPECT_EQ(records[0]["level"], "warning");
  EXPECT_EQ(records[0]["msg"], "tracing: client tracer disabled");
  EXPECT_EQ(records[0]["err"], "NewClientTracer: refused");
}

TEST_F(ClientTracingStartTest, ALaterStartUpReplacesTheWaitingOne) {
  auto first = configWith({.Endpoint = "https://first.example.test"});
  auto second = configWith({.Endpoint = "https://second.example.test"});
  InitClientTracing(&first, "/one");
  InitClientTracing(&second, "/two");
  ASSERT_TRUE(ApplyClientTracingConfig(usableServerConfig()));
  ASSERT_EQ(setup_->inits.size(), 1u);
  EXPECT_EQ(setup_->inits[0].cfg.Endpoint, "https://second.example.test");
  EXPECT_EQ(setup_->inits[0].cfg.SpillDir, "/two/tracing-spill");
}

TEST_F(ClientTracingStartTest, OfTwoConcurrentAppliesOnlyOneStarts) {
  auto cfg = configWith({.Endpoint = "https://trace.example.test/v1"});
  InitClientTracing(&cfg, "/data");
  std::atomic<int> started{0};
  {
    std::vector<std::jthread> appliers;
    for (int i = 0; i < 4; ++i) {
      appliers.emplace_back([&] {
        if (ApplyClientTracingConfig(usableServerConfig())) started.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(setup_->inits.size(), 1u);
}

TEST_F(ClientTracingStartTest, ShutdownFailureIsLoggedAndTheWaitingStartUpStays) {
  auto cfg = configWith({.Endpoint = "https://trace.example.test/v1"});
  InitClientTracing(&cfg, "/data");
  setup_->shutdownErr = base::New("flush failed");
  std::string logged = testsupport::CaptureLog([&] { ShutdownClientTracing(base::Context::Background()); });
  EXPECT_EQ(setup_->steps, std::vector<std::string>{"shutdown"});
  auto records = tracingLogRecords(logged);
  ASSERT_EQ(records.size(), 1u) << logged;
  EXPECT_EQ(
      records[0],
      (nlohmann::json{{"level", "warning"}, {"msg", "tracing: shutdown failed"}, {"err", "flush failed"}}));
  EXPECT_TRUE(ClientTracingConfigPending());
}

TEST(TracingEnvelopeTest, TheBackendsEnvelopeMustBeAnRSAKeyAndA16ByteIV) {
  const std::string garbageBlock = "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n";
  struct tc {
    std::string name, key, iv, want;  // want "" means accepted; a want ending in ": " is a prefix
  };
  const tc cases[] = {
      {"rsa key", tracingTestRSAKey(), kTracingTestIV, ""},
      {"text around the block", "  comment\n" + tracingTestRSAKey() + "trailer\n", kTracingTestIV, ""},
      {"no block", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A", kTracingTestIV, "no PEM block"},
      {"not a public key", garbageBlock, kTracingTestIV, "parse public key: "},
      {"elliptic curve key", tracingTestECKey(), kTracingTestIV, "not an RSA public key"},
      {"short iv", tracingTestRSAKey(), "0123456789ab", "IV must be 16 bytes, got 12"},
      {"long iv", tracingTestRSAKey(), "0123456789abcdef0", "IV must be 16 bytes, got 17"},
  };
  ASSERT_FALSE(tracingTestRSAKey().empty());
  ASSERT_FALSE(tracingTestECKey().empty());
  for (const auto& c : cases) {
    base::Error err = internal::validateServerEnvelope(c.key, c.iv);
    if (c.want.empty()) {
      EXPECT_OK(err) << c.name;
    } else if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err && err.Text().starts_with(c.want)) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(err && err.Text() == c.want) << c.name << ": " << err.Text();
    }
  }
}

TEST(TracingServerConfigTest, UnusableFieldsAreNamedAndLeftOut) {
  TracingServerConfig server{.ServiceName = " svc ",
                             .Envelope = {.PublicKeyPEM = tracingTestRSAKey(), .IV = "0123456789ab"},
                             .FlushInterval = " 30s ",
                             .FlushJitter = "2s",
                             .HTTPTimeout = "",
                             .ClockSyncInterval = "10m",
                             .MaxRetries = 0,
                             .SizeTriggerBytes = 1000,
                             .SpillMaxBytes = 0};
  auto got = internal::sanitizeTracingServerConfig(server);
  EXPECT_EQ(got.Unusable, std::vector<std::string>{"envelope:IV must be 16 bytes, got 12"});
  TracingServerConfig clean{.ServiceName = "svc",
                            .FlushInterval = "30s",
                            .FlushJitter = "2s",
                            .ClockSyncInterval = "10m",
                            .MaxRetries = 0,
                            .SizeTriggerBytes = 1000};
  EXPECT_EQ(got.Clean, clean) << "the clean fields still apply";

  TracingServerConfig bad{.Envelope = {.PublicKeyPEM = "  ", .IV = kTracingTestIV},
                          .FlushInterval = "-1s",
                          .FlushJitter = "later",
                          .HTTPTimeout = "5",
                          .ClockSyncInterval = "0s",
                          .MaxRetries = -1,
                          .SizeTriggerBytes = -1,
                          .SpillMaxBytes = -1};
  got = internal::sanitizeTracingServerConfig(bad);
  EXPECT_EQ(got.Unusable,
            (std::vector<std::string>{"envelope: public key and IV must be configured together",
                                      "flush_interval", "flush_jitter", "http_timeout", "clock_sync_interval",
                                      "max_retries", "size_trigger_bytes", "spill_max_bytes"}));
  EXPECT_EQ(got.Clean, TracingServerConfig{});

  // A usable envelope keeps the key trimmed and the IV exactly as given.
  const std::string spacedIV = " 0123456789abcd ";
  got = internal::sanitizeTracingServerConfig(
      {.Envelope = {.PublicKeyPEM = "\n" + tracingTestRSAKey() + "\n", .IV = spacedIV}});
  EXPECT_TRUE(got.Unusable.empty());
  EXPECT_EQ(
      got.Clean.Envelope,
      (TracingEnvelope{.PublicKeyPEM = std::string(base::TrimSpace(tracingTestRSAKey())), .IV = spacedIV}));
}

TEST(TracingServerConfigTest, LocalValuesWinTheMerge) {
  const TracingServerConfig server{.ServiceName = "backend",
                                   .Envelope = {.PublicKeyPEM = "SERVER-KEY", .IV = "server-iv"},
                                   .FlushInterval = "30s",
                                   .FlushJitter = "3s",
                                   .HTTPTimeout = "7s",
                                   .MaxRetries = 5,
                                   .SizeTriggerBytes = 2048,
                                   .SpillMaxBytes = 4096};
  const core::TracingConfig local{.ServiceName = "local",
                                  .Endpoint = "https://trace.example.test",
                                  .EnvelopePublicKeyPEM = "LOCAL-KEY",
                                  .EnvelopeIV = "local-iv",
                                  .FlushInterval = "1s",
                                  .FlushJitter = "",
                                  .SizeTriggerBytes = 0,
                                  .SpillMaxBytes = 100,
                                  .SpillDir = "/spill",
                                  .HTTPTimeout = "",
                                  .MaxRetries = 0};
  core::TracingConfig want = local;
  want.FlushJitter = "3s";
  want.HTTPTimeout = "7s";
  want.SizeTriggerBytes = 2048;
  EXPECT_EQ(internal::withServerConfig(local, server), want);

  // Blank local texts, no local retries and a half local envelope take the backend's.
  core::TracingConfig sparse{.ServiceName = " ",
                             .Endpoint = "https://trace.example.test",
                             .EnvelopePublicKeyPEM = "LOCAL-KEY",
                             .SpillMaxBytes = -1};
  auto merged = internal::withServerConfig(sparse, server);
  EXPECT_EQ(merged.ServiceName, "backend");
  EXPECT_EQ(merged.EnvelopePublicKeyPEM, "SERVER-KEY");
  EXPECT_EQ(merged.EnvelopeIV, "server-iv");
  EXPECT_EQ(merged.MaxRetries, 5);
  EXPECT_EQ(merged.SpillMaxBytes, 4096);
  EXPECT_EQ(merged.Endpoint, "https://trace.example.test");
  EXPECT_EQ(merged.SpillDir, "");

  sparse.EnvelopePublicKeyPEM = "  ";
  sparse.EnvelopeIV = "local-iv";
  merged = internal::withServerConfig(sparse, server);
  EXPECT_EQ(merged.EnvelopePublicKeyPEM, "SERVER-KEY");
  EXPECT_EQ(merged.EnvelopeIV, "server-iv");
}

TEST(TracingClientConfigTest, TheSectionFillsTheExportClientsSettings) {
  core::TracingConfig section{.ServiceName = " svc ",
                              .Endpoint = " https://trace.example.test ",
                              .EnvelopePublicKeyPEM = " KEY ",
                              .EnvelopeIV = " iv ",
                              .FlushInterval = "1h30m",
                              .FlushJitter = "250ms",
                              .SizeTriggerBytes = 1,
                              .SpillMaxBytes = 2,
                              .SpillDir = " /spill ",
                              .HTTPTimeout = "0",
                              .MaxRetries = 0};
  auto got = ToClientConfig(section, "/data");
  ASSERT_OK(got);
  ClientConfig want;
  want.Endpoint = "https://trace.example.test";
  want.ServiceName = "svc";
  want.EnvelopePublicKeyPEM = "KEY";
  want.EnvelopeIV = " iv ";
  want.FlushInterval = std::chrono::minutes(90);
  want.FlushJitter = std::chrono::milliseconds(250);
  want.SizeTriggerBytes = 1;
  want.SpillMaxBytes = 2;
  want.SpillDir = "/spill";
  want.HTTPTimeout = base::Duration::zero();
  want.MaxRetries = 0;
  EXPECT_EQ(*got, want);

  // Unset values keep the base ones; the spill directory falls back to the data directory, or to
  // the default one when none is given.
  core::TracingConfig bare{
      .Endpoint = "https://trace.example.test", .EnvelopePublicKeyPEM = "KEY", .EnvelopeIV = "iv"};
  got = ToClientConfig(bare, "  ");
  ASSERT_OK(got);
  want = ClientConfig{};
  want.Endpoint = "https://trace.example.test";
  want.EnvelopePublicKeyPEM = "KEY";
  want.EnvelopeIV = "iv";
  want.SpillDir = base::fs::Join({core::DefaultDataDir(), "tracing-spill"});
  EXPECT_EQ(*got, want);
}

TEST(TracingClientConfigTest, IncompleteSettingsAreRefused) {
  const core::TracingConfig complete{
      .Endpoint = "https://t.example.test", .EnvelopePublicKeyPEM = "KEY", .EnvelopeIV = "iv"};
  struct tc {
    std::string name;
    core::TracingConfig section;
    std::string want;
  };
  auto with = [&](auto change) {
    core::TracingConfig c = complete;
    change(c);
    return c;
  };
  const tc cases[] = {
      {"blank endpoint", with([](auto& c) { c.Endpoint = " "; }), "tracing: endpoint is required"},
      {"blank key", with([](auto& c) { c.EnvelopePublicKeyPEM = "\n"; }),
       "tracing: envelope_public_key_pem is required"},
      {"empty iv", with([](auto& c) { c.EnvelopeIV = ""; }), "tracing: envelope_iv is required"},
      {"flush interval", with([](auto& c) { c.FlushInterval = "5"; }),
       "tracing: flush_interval: time: missing unit in duration \"5\""},
      {"flush jitter", with([](auto& c) { c.FlushJitter = "x"; }),
       "tracing: flush_jitter: time: invalid duration \"x\""},
      {"http timeout", with([](auto& c) { c.HTTPTimeout = " 5s"; }),
       "tracing: http_timeout: time: invalid duration \" 5s\""},
  };
  for (const auto& c : cases) {
    auto got = ToClientConfig(c.section, "/data");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(TracingClockEndpointTest, TheTimeServiceSitsBesideTheChatEndpoint) {
  struct tc {
    std::string endpoint, region, want;
  };
  const tc cases[] = {
      {"https://h.example.test/p/api/public/v1/agent-runtime/chat/completions/", "",
       "https://h.example.test/p/api/public/v1/agent-runtime/time"},
      {" http://127.0.0.1:8080/api/public/v1/agent-runtime/chat/completions ", "",
       "http://127.0.0.1:8080/api/public/v1/agent-runtime/time"},
      {"https://h.example.test/a%2Fb/api/public/v1/agent-runtime/chat/completions", "",
       "https://h.example.test/a%2Fb/api/public/v1/agent-runtime/time"},
      {"https://h.example.test/api/public/v1/agent-runtime/chat/completions?b=2&a=1&x_cc_region=old#frag",
       " eu ", "https://h.example.test/api/public/v1/agent-runtime/time?a=1&b=2&x_cc_region=eu"},
      {"https://h.example.test/api/public/v1/agent-runtime/chat/completions?k=v#frag", "",
       "https://h.example.test/api/public/v1/agent-runtime/time?k=v"},
      {"", "", quillo::internal::buildinfo::PublicAPIOrigin() + "/api/public/v1/agent-runtime/time"},
      {"https://h.example.test/api/public/v1/agent-runtime/chat", "", ""},
      {"https://h.example.test/api/public/v1/agent-runtime/chat/completions/x", "", ""},
      {"ftp://h.example.test/api/public/v1/agent-runtime/chat/completions", "", ""},
      {"/api/public/v1/agent-runtime/chat/completions", "", ""},
      {"https://h.example.test/%zz/api/public/v1/agent-runtime/chat/completions", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::backendClockEndpoint(c.endpoint, c.region), c.want) << c.endpoint;
  }
}

// setupCollector is the built-in set-up's export over a fake collector with the test's RSA key.
struct setupCollector {
  static constexpr std::string_view kIV = "0123456789abcdef";
  unified_tracing::sdk::client::httpx::testing::FakeCollector collector;
  testsupport::TempDir dir{"tracing-setup-"};
  ClientConfig Config() {
    ClientConfig cfg;
    cfg.Endpoint = collector.Endpoint();
    cfg.EnvelopePublicKeyPEM = unified_tracing::sdk::client::envelope::testing::TestRSAKey().PublicPEM;
    cfg.EnvelopeIV = std::string(kIV);
    cfg.SpillDir = dir.Join("a/b");
    return cfg;
  }
  // SpanNames opens every upload and lists the names of its spans.
  std::vector<std::string> SpanNames(
      const unified_tracing::sdk::client::httpx::testing::CollectedRequest& req) {
    std::vector<std::string> names;
    auto plain = unified_tracing::sdk::client::envelope::testing::Open(
        unified_tracing::sdk::client::envelope::testing::TestRSAKey().PrivatePEM, kIV, req.Body);
    if (!plain) return {"<does not open>"};
    for (const auto& rs : unified_tracing::sdk::client::otlp::testing::Decode(*plain).value_or(
             std::vector<unified_tracing::sdk::client::otlp::testing::DecodedResourceSpans>{})) {
      for (const auto& sp : rs.Spans) names.push_back(sp.Name);
    }
    return names;
  }
};

TEST(DefaultTracingSetupTest, InitInstallsTheExportClientWhichUploadsAtShutdownWithTheCredential) {
  setupCollector c;
  auto setup = DefaultTracingSetup();
  SetTokenProvider([]() -> rer_over::qvoclients::credentials::TokenPtr {
    return std::make_shared<rer_over::qvoclients::credentials::VeloSid>("sid-1");
  });
  ClientConfig cfg = c.Config();
  ASSERT_OK(setup->Init("", base::Duration::zero(), cfg));
  auto installed = std::dynamic_pointer_cast<ExportClientTracer>(Tracer());
  ASSERT_TRUE(installed && installed->HasProvider());
  auto tracer = installed->Client();
  installed.reset();
  struct stat st {};
  ASSERT_EQ(::stat(cfg.SpillDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto [ctx, span] = tracer->Start(base::Context::Background(), "agent_turn 1");
  ASSERT_TRUE(span);
  span->End();
  tracer.reset();

  EXPECT_OK(setup->Shutdown(base::Context::Background()));
  EXPECT_FALSE(Tracer());
  auto reqs = c.collector.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].TracingSource, "client");
  EXPECT_EQ(reqs[0].Header("Cookie"), "velo_sid=sid-1");
  EXPECT_EQ(c.SpanNames(reqs[0]), (std::vector<std::string>{"agent_turn 1"}));

  // Without a credential (the stop removed the token provider) nothing leaves.
  ASSERT_OK(setup->Init("", base::Duration::zero(), cfg));
  auto [ctx2, unsent] = std::dynamic_pointer_cast<ExportClientTracer>(Tracer())->Client()->Start(
      base::Context::Background(), "unsent");
  unsent->End();
  EXPECT_OK(setup->Shutdown(base::Context::Background()));
  EXPECT_EQ(c.collector.Requests().size(), 1u);

  ASSERT_OK(base::fs::WriteFile(c.dir.Join("file"), "x"));
  cfg.SpillDir = c.dir.Join("file/spill");
  base::Error err = setup->Init("", base::Duration::zero(), cfg);
  EXPECT_TRUE(err && err.Text().starts_with("create spill dir " + cfg.SpillDir + ": ")) << err.Text();
  EXPECT_FALSE(Tracer());
}

TEST(DefaultTracingSetupTest, TheInjectedTracerIsTheAgentRuntimesUntilShutdown) {
  namespace sdktracer = rer_over::ollmagent::sdktracer;
  auto setup = DefaultTracingSetup();
  const sdktracer::sdk::Tracer before = sdktracer::Tracer();
  auto client = std::make_shared<ExportClientTracer>(
      std::make_shared<unified_tracing::sdk::client::ClientTracer>(sdktracer::sdk::NewTracer(nullptr)));
  setup->InjectTypedTracer(client);
  EXPECT_EQ(sdktracer::Tracer(), client->Tracer());
  setup->InjectTypedTracer(nullptr);
  EXPECT_EQ(sdktracer::Tracer(), before);
  setup->InjectTypedTracer(client);
  EXPECT_OK(setup->Shutdown(base::Context::Background()));
  EXPECT_EQ(sdktracer::Tracer(), before);
  // A client tracer without an SDK tracer leaves the default in place.
  setup->InjectTypedTracer(
      std::make_shared<ExportClientTracer>(std::make_shared<unified_tracing::sdk::client::ClientTracer>()));
  EXPECT_EQ(sdktracer::Tracer(), before);
}

}  // namespace
}  // namespace quillo::core::tracing
