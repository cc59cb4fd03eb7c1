#include "unified-tracing/sdk/client/httpx/httpx.h"

#include <gtest/gtest.h>

#include "testsupport/gate.h"
#include "testsupport/scoped_env.h"
#include "unified-tracing/sdk/client/httpx/collector_testing.h"
#include "unified-tracing/sdk/log/log_testing.h"

namespace unified_tracing::sdk::client::httpx {
namespace {

struct scriptedAnswer {
  int status;
  std::string statusLine;  // "" for the standard one
  std::string body;
};

// transportAnswering is a client whose every request is answered with the given status line and
// body, and which remembers the last request.
struct scriptedClient {
  std::shared_ptr<http::Request> last = std::make_shared<http::Request>();
  http::HTTPClientPtr client;
  explicit scriptedClient(scriptedAnswer a) {
    auto last_ = last;
    client = std::make_shared<http::HTTPClient>(
        std::make_shared<http::TransportFunc>([a, last_](http::Request& req) -> base::Result<http::Response> {
          *last_ = req;
          http::Response resp;
          resp.StatusCode = a.status;
          resp.Status = a.statusLine.empty()
                            ? std::to_string(a.status) + " " + std::string(http::StatusText(a.status))
                            : a.statusLine;
          resp.Headers.Set("x-request-id", "srv-1");
          resp.Body = http::core::StringBody(a.body);
          return resp;
        }),
        base::Duration::zero(), nullptr);
  }
};

TEST(ExportTransport, AnswersAreClassifiedAndLoggedAtTheirLevel) {
  const struct {
    scriptedAnswer answer;
    bool success, retryable, tooLarge, discard;
    std::string err;
    int level;
  } cases[] = {
      {{204, "", ""}, true, false, false, false, "", 0},
      {{413, "", "too big"}, false, false, true, false, "httpx: status 413: too big", 4},
      {{400, "400 Entity Too Large", ""}, false, false, true, false, "httpx: status 400", 4},
      {{429, "", ""}, false, true, false, false, "httpx: status 429", 4},
      {{503, "", "  "}, false, true, false, false, "httpx: status 503", 4},
      {{500, "", "oops"}, false, false, false, true, "httpx: status 500: oops", 8},
      {{404, "", ""}, false, false, false, true, "httpx: status 404", 8},
      {{302, "", ""}, false, false, false, true, "httpx: status 302", 8},
      {{408, "", ""}, false, false, false, false, "httpx: status 408", 4},
      {{504, "", ""}, false, false, false, false, "httpx: status 504", 4},
      {{503, "", std::string(600, 'b')},
       false,
       true,
       false,
       false,
       "httpx: status 503: " + std::string(512, 'b') + "…",
       4},
  };
  for (const auto& c : cases) {
    scriptedClient sc(c.answer);
    auto sink = std::make_shared<log::testing::RecordingHandler>();
    auto t = NewTransportForSource("http://collector.test/v1", "clientv2", sc.client, nullptr);
    t->SetLogger(log::NewSlogLogger({log::WithHandler(sink)}));
    Result r = t->Post(base::Context::Background(), "payload");
    SCOPED_TRACE(c.answer.status);
    EXPECT_EQ(r.StatusCode, c.answer.status);
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Retryable, c.retryable);
    EXPECT_EQ(r.PayloadTooLarge, c.tooLarge);
    EXPECT_EQ(r.Discard, c.discard);
    EXPECT_EQ(r.Err ? r.Err.Text() : "", c.err);
    auto recs = sink->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Level, c.level);
    EXPECT_TRUE(recs[0].Message.starts_with("[TRACELOG] report_sent request_id=")) << recs[0].Message;
    if (!c.err.empty()) {
      EXPECT_NE(recs[0].Message.find(" err=" + c.err), std::string::npos) << recs[0].Message;
    }
  }
}

TEST(ExportTransport, TheRequestCarriesItsIdentityTheSourceAndTheModifiersHeaders) {
  scriptedClient sc({200, "", ""});
  auto sink = std::make_shared<log::testing::RecordingHandler>();
  auto t = NewTransportForSource("http://collector.test/v1?b=2&a=1", "", sc.client,
                                 [](http::Request& req) { req.Headers.Set("Authorization", "Bearer tok"); });
  t->SetLogger(log::NewSlogLogger({log::WithHandler(sink)}));
  testsupport::ScopedEnv env("QUILLO_TRACING_CLIENT_ENV", "  staging ");
  const base::Context ctx = WithBatchInfo(base::Context::Background(), {"req-r", 2});
  EXPECT_TRUE(t->Post(ctx, "sealed").Success);
  EXPECT_EQ(sc.last->URL.String(), "http://collector.test/v1?a=1&b=2&tracing_source=client");
  EXPECT_EQ(sc.last->Method, "POST");
  EXPECT_EQ(sc.last->Headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sc.last->Headers.Get("x-request-id"), "req-r");
  EXPECT_EQ(sc.last->Headers.Get("x-client-env"), "staging");
  EXPECT_EQ(sc.last->Headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(sink->Messages(),
            (std::vector<std::string>{
                "[TRACELOG] report_sent request_id=req-r attempt=2 status=200 x-request-id=srv-1"}));

  testsupport::ScopedEnv blank("QUILLO_TRACING_CLIENT_ENV", "   ");
  EXPECT_TRUE(t->Post(base::Context::Background(), "sealed").Success);
  const std::string fresh = sc.last->Headers.Get("x-request-id");
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(sc.last->Headers.Has("x-client-env"));
  EXPECT_NE(sink->Messages().back().find("attempt=1"), std::string::npos);
  t->Post(base::Context::Background(), "sealed");
  EXPECT_NE(sc.last->Headers.Get("x-request-id"), fresh);
}

TEST(ExportTransport, TheTracingSourceIsAddedOnlyWhenMissingOrEmpty) {
  const struct {
    std::string endpoint, want;
  } cases[] = {
      {"http://c/v1", "http://c/v1?tracing_source=clientv2"},
      {"http://c/v1?tracing_source=", "http://c/v1?tracing_source=clientv2"},
      {"http://c/v1?z=%20&tracing_source=mine", "http://c/v1?z=%20&tracing_source=mine"},
      {"http://c/v1?z=1&a=x", "http://c/v1?a=x&tracing_source=clientv2&z=1"},
  };
  for (const auto& c : cases) {
    auto got = internal::ensureTracingSource(c.endpoint, "clientv2");
    ASSERT_TRUE(got) << c.endpoint;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_TRUE(
      internal::ensureTracingSource("http://c/%zz", "x").error().Text().starts_with("httpx: endpoint: "));
  scriptedClient sc({200, "", ""});
  EXPECT_EQ(
      NewTransportForSource("", "x", sc.client, nullptr)->Post(base::Context::Background(), "p").Err.Text(),
      "httpx: nil transport or empty endpoint");
}

TEST(ExportTransport, ATimeOutIsNotRetryableAndARefusedConnectionIs) {
  testing::FakeCollector collector;
  testsupport::Gate release;
  collector.SetAnswer([&](const testing::CollectedRequest&, size_t) {
    release.Wait();
    return testing::CollectorAnswer{};
  });
  auto sink = std::make_shared<log::testing::RecordingHandler>();
  auto t = NewTransportForSource(collector.Endpoint(), "client",
                                 http::NewClient({.Timeout = std::chrono::milliseconds(200)}), nullptr);
  t->SetLogger(log::NewSlogLogger({log::WithHandler(sink)}));
  Result r = t->Post(base::Context::Background(), "p");
  release.Open();
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_FALSE(r.Retryable);
  EXPECT_TRUE(r.Err);
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].Level, 4);
  EXPECT_TRUE(internal::isTimeoutErr(base::Errorf("post: %w", base::DeadlineExceeded)));

  std::string closedEndpoint;
  {
    testing::FakeCollector gone;
    closedEndpoint = gone.Endpoint();
  }
  Result refused = NewTransportForSource(closedEndpoint, "client", http::NewClient({}), nullptr)
                       ->Post(base::Context::Background(), "p");
  EXPECT_EQ(refused.StatusCode, 0);
  EXPECT_TRUE(refused.Retryable);
}

}  // namespace
}  // namespace unified_tracing::sdk::client::httpx
