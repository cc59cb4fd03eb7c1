#include "quillo/core/tracing/tracer_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "quillo/core/tracing/clock_sync.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::tracing {
namespace {

using rer_over::qvoclients::credentials::TokenPtr;
using rer_over::qvoclients::credentials::VeloSid;

// cachingTracer stands for the export client: a span cache that its final flushes empty, unless a
// flush of its own keeps running (then FlushFinal returns at once, as the client's does).
class cachingTracer final : public ClientTracer {
 public:
  explicit cachingTracer(ClientConfig cfg) : cfg(std::move(cfg)) {}
  bool HasProvider() const override { return true; }
  size_t CacheLen() const override { return cached.load(); }
  base::Error FlushFinal(const base::Context&) override {
    ++flushes;
    if (busy) return {};
    // The client drops its cache when export is not allowed.
    if (!cfg.CanExport || !cfg.CanExport()) {
      cached = 0;
      return {};
    }
    cached = 0;
    return {};
  }
  base::Error FlushFinalBlocking(const base::Context& ctx) override { return FlushFinal(ctx); }
  base::Error Shutdown(const base::Context& ctx) override {
    ++shutdowns;
    shutdownHadTime = !ctx.Err();
    return shutdownErr;
  }
  ClientConfig cfg;
  std::atomic<size_t> cached{0};
  std::atomic<int> flushes{0}, shutdowns{0};
  std::atomic<bool> busy{false};
  std::atomic<bool> shutdownHadTime{false};
  base::Error shutdownErr;
};

class TracerSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetExportClockForTesting(&clock_);
    previousFactory_ = SetClientTracerFactory(
        [this](const ClientConfig& cfg,
               std::function<int64_t()> offset) -> base::Result<std::shared_ptr<ClientTracer>> {
          if (factoryErr_) return std::unexpected(factoryErr_);
          offsetFn_ = std::move(offset);
          made_.push_back(std::make_shared<cachingTracer>(cfg));
          return made_.back();
        });
    cfg_.Endpoint = "https://trace.example.test/v1/traces";
    cfg_.SpillDir = dir_.Join("spill");
  }
  void TearDown() override {
    (void)Shutdown(base::Context::Background());
    SetTokenProvider(nullptr);
    internal::clearLastExportTokenForTesting();
    SetClientTracerFactory(previousFactory_);
    internal::SetExportClockForTesting(nullptr);
  }
  void logIn(std::string sid) {
    SetTokenProvider([sid]() -> TokenPtr { return std::make_shared<VeloSid>(sid); });
  }

  testsupport::TempDir dir_{"tracer-setup-"};
  base::FakeClock clock_;
  ClientConfig cfg_;
  ClientTracerFactory previousFactory_;
  std::vector<std::shared_ptr<cachingTracer>> made_;
  std::function<int64_t()> offsetFn_;
  base::Error factoryErr_;
};

TEST_F(TracerSetupTest, InitInstallsTheClientWithItsPermissionCredentialAndClockOffset) {
  ASSERT_OK(Init("", base::Duration::zero(), cfg_));
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(Tracer(), made_[0]);
  EXPECT_EQ(made_[0]->cfg, cfg_) << "the settings pass through";
  ASSERT_TRUE(made_[0]->cfg.CanExport);
  ASSERT_TRUE(made_[0]->cfg.RequestModifier);
  ASSERT_TRUE(offsetFn_);
  EXPECT_EQ(offsetFn_(), CurrentOffsetMs());

  // A second Init replaces the tracer and shuts the first down.
  const std::string log = testsupport::CaptureLog([&] { ASSERT_OK(Init("", base::Duration::zero(), cfg_)); });
  EXPECT_NE(log.find("tracing: reinit, shutting down previous tracer"), std::string::npos) << log;
  ASSERT_EQ(made_.size(), 2u);
  EXPECT_EQ(made_[0]->shutdowns, 1);
  EXPECT_TRUE(made_[0]->shutdownHadTime);
  EXPECT_EQ(Tracer(), made_[1]);
}

TEST_F(TracerSetupTest, AFailedInitKeepsTheTracerInPlace) {
  ASSERT_OK(Init("", base::Duration::zero(), cfg_));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("file"), "x"));
  ClientConfig bad = cfg_;
  bad.SpillDir = dir_.Join("file/spill");
  base::Error err = Init("", base::Duration::zero(), bad);
  EXPECT_TRUE(err.Text().starts_with("create spill dir " + bad.SpillDir + ": ")) << err.Text();
  factoryErr_ = base::New("bad key");
  EXPECT_EQ(Init("", base::Duration::zero(), cfg_).Text(), "NewClientTracer: bad key");
  EXPECT_EQ(Tracer(), made_[0]);
  EXPECT_EQ(made_[0]->shutdowns, 0);
}

TEST_F(TracerSetupTest, ExportIsAllowedWithACredentialAndTheUploadCarriesTheCheckedOne) {
  auto cookie = [] {
    auto req = rer_over::pkg::httpclient::NewRequest(base::Context::Background(), "POST", "https://t.example.test/");
    internal::attachAuth(*req);
    return req->Headers.Get("Cookie");
  };
  EXPECT_FALSE(internal::canExport());
  EXPECT_EQ(cookie(), "") << "nobody logged in, nothing checked";
  logIn("first");
  EXPECT_TRUE(internal::canExport());
  logIn("second");
  EXPECT_EQ(cookie(), "velo_sid=first") << "the token the check found";
  SetTokenProvider([]() -> TokenPtr { return nullptr; });
  EXPECT_FALSE(internal::canExport());
  EXPECT_EQ(cookie(), "velo_sid=first") << "a failed check keeps the last token";
}

TEST_F(TracerSetupTest, LogoutExportsWhileLoggedInAndOnlySpillFilesGo) {
  logIn("sid");
  ASSERT_OK(Init("", base::Duration::zero(), cfg_));
  made_[0]->cached = 3;
  ASSERT_OK(base::fs::WriteFile(base::fs::Join({cfg_.SpillDir, "1_a.env"}), "x"));
  ASSERT_OK(base::fs::WriteFile(base::fs::Join({cfg_.SpillDir, "notes.txt"}), "x"));
  ASSERT_OK(base::fs::MkdirAll(base::fs::Join({cfg_.SpillDir, "dir.env"}), 0700));
  const std::string log = testsupport::CaptureLog([] { FlushBeforeLogout(); });
  EXPECT_NE(log.find("tracing: flush_before_logout export ok"), std::string::npos) << log;
  EXPECT_NE(log.find("\"cache_before\":3"), std::string::npos) << log;
  EXPECT_EQ(made_[0]->cached, 0u);
  auto left = base::fs::ReadDir(cfg_.SpillDir);
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dir.env", "notes.txt"}));
}

TEST_F(TracerSetupTest, LogoutWhileLoggedOutDropsTheCache) {
  ASSERT_OK(Init("", base::Duration::zero(), cfg_));
  made_[0]->cached = 2;
  const std::string log = testsupport::CaptureLog([] { FlushBeforeLogout(); });
  EXPECT_NE(log.find("tracing: flush_before_logout dropped (not logged in)"), std::string::npos) << log;
  EXPECT_EQ(made_[0]->cached, 0u);
}

TEST_F(TracerSetupTest, AnEndlessFlushEndsTheLogoutAtFiveSeconds) {
  logIn("sid");
  ASSERT_OK(Init("", base::Duration::zero(), cfg_));
  made_[0]->cached = 2;
  made_[0]->busy = true;
  std::atomic<bool> done{false};
  std::string log;
  std::thread logout([&] {
    log = testsupport::CaptureLog([] { FlushBeforeLogout(); });
    done = true;
  });
  // The logout's deadline and its 100 ms poll wait on the fake clock.
  int polls = 0;
  while (!done && polls < 100) {
    if (!clock_.BlockUntilWaiters(2, std::chrono::milliseconds(200))) continue;
    clock_.Advance(std::chrono::milliseconds(100));
    ++polls;
  }
  logout.join();
  EXPECT_EQ(polls, 50);
  EXPECT_NE(log.find("tracing: flush_before_logout export failed"), std::string::npos) << log;
  EXPECT_NE(log.find("deadline"), std::string::npos) << log;
}

TEST_F(TracerSetupTest, ShutdownExportsWithTimeLeftAndASecondShutdownOnlyClears) {
  logIn("sid");
  ASSERT_OK(Init("", base::Duration::zero(), cfg_));
  made_[0]->cached = 1;
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  std::string log = testsupport::CaptureLog([&] { EXPECT_OK(Shutdown(cancelled)); });
  EXPECT_NE(log.find("tracing: shutdown flushing"), std::string::npos) << log;
  EXPECT_NE(log.find("tracing: shutdown export ok"), std::string::npos) << log;
  EXPECT_TRUE(made_[0]->shutdownHadTime) << "a cancelled context gets 30 s of its own";
  EXPECT_FALSE(Tracer());
  EXPECT_FALSE(HasTokenProvider());
  logIn("sid");
  EXPECT_OK(Shutdown(base::Context::Background()));
  EXPECT_FALSE(HasTokenProvider());
  EXPECT_EQ(made_[0]->shutdowns, 1);
}

// idleChatModel is a chat model that is never called; one made with ownSpan opens its own span.
class idleChatModel final : public rer_over::ollmagent::llm::ChatModel {
 public:
  explicit idleChatModel(bool ownSpan = false) : ownSpan_(ownSpan) {}
  bool SkipClientChatSpan() const override { return ownSpan_; }
  rer_over::ollmagent::llm::ChatStreamPtr Generate(const base::Context&, const std::vector<rer_over::ollmagent::llm::Message>&,
                                                   const rer_over::ollmagent::llm::Parameters&) override {
    return nullptr;
  }
  rer_over::ollmagent::llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return 0; }
  int64_t MaxNewTokens() const override { return 0; }
  std::string Name() const override { return "idle"; }
  rer_over::ollmagent::llm::ReasoningContentMode ReasoningContentMode() const override { return {}; }
  bool SupportMultimodal() const override { return false; }
  bool SupportReasoningInHistory() const override { return false; }
  std::string Vender() const override { return "v"; }

 private:
  bool ownSpan_;
};

TEST_F(TracerSetupTest, AChatModelIsTracedWhenItIsMadeWhileTracingIsOn) {
  namespace modelkit = rer_over::ollmagent::modelkit;
  RegisterModelMiddleware();
  auto before = std::make_shared<idleChatModel>();
  EXPECT_EQ(modelkit::WrapChatModel(before), before) << "made while tracing is off";
  ASSERT_OK(Init("", base::Duration::zero(), cfg_));
  auto during = std::make_shared<idleChatModel>();
  auto wrapped = modelkit::WrapChatModel(during);
  EXPECT_NE(wrapped, during);
  EXPECT_EQ(wrapped->Name(), "idle") << "the wrapper forwards";
  auto own = std::make_shared<idleChatModel>(true);
  EXPECT_EQ(modelkit::WrapChatModel(own), own) << "a model with its own span is never wrapped";
  modelkit::SetChatModelMiddleware(nullptr);
  modelkit::SetImageModelMiddleware(nullptr);
}

TEST(TracingExportTest, OnlyPostsToTheReportPathOrFromTheClientSourceAreExports) {
  struct Case {
    std::string method, url;
    bool want;
  };
  const std::vector<Case> cases = {
      {"POST", "https://t.example.test/api/trace/report", true},
      {"POST", "https://t.example.test/v1?tracing_source=client", true},
      {"POST", "https://t.example.test/v1?tracing_source=clientv2", false},
      {"POST", "https://t.example.test/v1?tracing_source=client&tracing_source=x", true},
      {"GET", "https://t.example.test/api/trace/report", false},
      {"POST", "https://t.example.test/v1/traces", false},
  };
  for (const auto& c : cases) {
    auto u = base::ParseURL(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(internal::isTracingExport(c.method, *u), c.want) << c.method << " " << c.url;
  }
}

// The tracing transport sends export posts through its own transport and logs them; other requests
// go through the wrapped transport untouched.
TEST(TracingTransportTest, ExportPostsAreLoggedAndOthersPassThrough) {
  namespace http = rer_over::pkg::httpclient;
  rer_over::pkg::httpclient::testing::LocalServer collector;
  collector.srv().Post("/api/trace/report", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_param("accepted") ? 202 : 200;
    res.set_header("X-Request-Id", "req-77");
    res.set_content("{}", "application/json");
  });
  collector.Start();
  std::atomic<int> viaBase{0};
  auto base = std::make_shared<http::TransportFunc>([&](http::Request&) -> base::Result<http::Response> {
    ++viaBase;
    http::Response r;
    r.StatusCode = 204;
    return r;
  });
  auto t = internal::newTracingTransport(base);
  auto send = [&](const std::string& method, const std::string& url) {
    auto req = http::NewRequest(base::Context::Background(), method, url, method == "POST" ? "spans" : "");
    EXPECT_OK(req);
    return t->RoundTrip(*req);
  };
  struct Case {
    std::string method, url, level, line;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", collector.URL("/api/trace/report"), "debug", "tracing: export post ok", 200},
      {"POST", collector.URL("/api/trace/report?accepted=1"), "warn", "tracing: export post status", 202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    int status = 0;
    const std::string log = testsupport::CaptureLog([&] {
      namespace logs = rer_over::pkg::logs;
      logs::StandardLogger().SetLevel(logs::EntryLevel::Debug);
      auto resp = send(c.method, c.url);
      logs::StandardLogger().SetLevel(logs::EntryLevel::Info);
      ASSERT_OK(resp);
      status = resp->StatusCode;
    });
    EXPECT_EQ(status, c.status) << "the response is returned unchanged";
    EXPECT_NE(log.find("tracing: export post"), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("req-77"), std::string::npos) << log;
    EXPECT_NE(log.find("\"transport\":\"plain\""), std::string::npos) << log;
  }
  EXPECT_EQ(viaBase.load(), 0);
  // A GET to the report path and an ordinary POST are no exports.
  for (const auto& [method, url] : std::vector<std::pair<std::string, std::string>>{
           {"GET", collector.URL("/api/trace/report")}, {"POST", collector.URL("/v1/other")}}) {
    const std::string log = testsupport::CaptureLog([&] {
      auto resp = send(method, url);
      ASSERT_OK(resp);
      EXPECT_EQ(resp->StatusCode, 204);
    });
    EXPECT_EQ(log.find("tracing: export post"), std::string::npos) << log;
  }
  EXPECT_EQ(viaBase.load(), 2);
  collector.Stop();
  const std::string log = testsupport::CaptureLog([&] { EXPECT_FALSE(send("POST", collector.URL("/api/trace/report"))); });
  EXPECT_NE(log.find("tracing: export post failed"), std::string::npos) << log;
}

TEST(TracingTransportTest, HTTPLoggingIsInstalledOncePerProcess) {
  namespace cloudhttp = ::quillo::internal::cloudhttp;
  InstallHTTPLogging();
  const auto installed = cloudhttp::ProcessDefaultTransport();
  InstallHTTPLogging();
  EXPECT_EQ(cloudhttp::ProcessDefaultTransport(), installed);
}

}  // namespace
}  // namespace quillo::core::tracing
