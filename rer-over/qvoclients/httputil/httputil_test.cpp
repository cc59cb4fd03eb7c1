#include "rer-over/qvoclients/httputil/httputil.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "base/json.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/metrics/api/recording.h"
#include "testsupport/ok.h"

namespace rer_over::qvoclients::httputil {
namespace {

namespace pmetrics = ::rer_over::pkg::metrics::api;

// orbBackend is the process's shared recording backend; null when another suite of this process
// installed a backend of its own first (the metric checks are then left out).
pmetrics::RecordingFactory* orbBackend() { return pmetrics::SharedRecordingFactory(); }

// takeObservations takes what the backend recorded, or (with a foreign backend) want itself.
std::vector<std::string> takeObservations(const std::vector<std::string>& want) {
  auto* b = orbBackend();
  return b ? b->Take() : want;
}

// envelope is a service reply record: "ok" is success, any other result its coded error.
struct envelope final : JSONReply {
  std::string result;
  base::Error DecodeJSON(std::string_view raw) override {
    auto members = base::json::Members(raw);
    if (!members) return members.error();
    for (const auto& m : *members) {
      if (m.key != "result") continue;
      auto text = base::json::Unquote(m.value);
      if (!text) return text.error();
      result = *text;
    }
    return {};
  }
  std::optional<errors::Error> Status() const override {
    if (result == "ok") return std::nullopt;
    return errors::Error(base::Error{}, "", result, result);
  }
};

class DoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    takeObservations({});
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      seen.push_back(req);
      res.status = status;
      if (chunked) {
        std::string body = answer;
        res.set_chunked_content_provider("application/json", [body](size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size());
          sink.done();
          return true;
        });
      } else {
        // A type the test server does not compress: the length it announces is the body's.
        res.set_content(answer, "application/json; charset=utf-8");
      }
    };
    server.srv().Get(".*", handle);
    server.srv().Post(".*", handle);
    server.Start();
    client.Client = pkg::httpclient::NewClient();
    client.Clock = &clock;
  }
  void reply(int st, std::string body, bool chunk = false) {
    std::lock_guard g(mu);
    status = st;
    answer = std::move(body);
    chunked = chunk;
  }
  size_t sent() {
    std::lock_guard g(mu);
    return seen.size();
  }
  HTTPRequest get(std::string path = "/things") {
    return HTTPRequest("GET", "%s" + path, {server.URL("")});
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

  base::Context ctx = base::Context::Background();
  base::FakeClock clock;
  credentials::CredentialPtr cred = credentials::NewCredential(std::make_shared<credentials::VeloSid>("s1"), "zh");
  pkg::httpclient::testing::LocalServer server;
  HTTPClient client;
  std::mutex mu;
  std::vector<httplib::Request> seen;
  int status = 200;
  std::string answer = R"({"result":"ok"})";
  bool chunked = false;
};

TEST_F(DoTest, RequestBuildingFillsTheTemplateAndEncodesTheQuery) {
  HTTPRequest req("GET", "%s/api/v5/files/%s/metadata", {"https://h.test", "42"});
  req.Query({{"with_link", {"true"}}}).Query({{"a b", {"x&y"}}, {"with_link", {"2"}}});
  EXPECT_EQ(req.URL(), "https://h.test/api/v5/files/42/metadata?a+b=x%26y&with_link=true&with_link=2");
  EXPECT_EQ(req.MetricURL(), "GET_%s/api/v5/files/%s/metadata");
  HTTPRequest q("GET", "%s/x?fixed=1", {"https://h.test"});
  EXPECT_EQ(q.Query({{"k", {"v"}}}).URL(), "https://h.test/x?fixed=1&k=v");
  HTTPRequest h("GET", "%s", {"u"});
  h.AddHeader("x-trace-tag", "a").AddHeader("X-Trace-Tag", "b").WithMetricURL("GET_/x");
  EXPECT_EQ(h.Header().Values("X-Trace-Tag"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.MetricURL(), "GET_/x");
}

// One observation per sent request, labelled by host, metric URL, status and result.
TEST_F(DoTest, EachOutcomeIsObservedOnceWithItsLabels) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool useEnvelope;
    std::string wantErr;  // empty: success
    std::string wantLabels;
  };
  const std::vector<Case> cases = {
      {"default parser, 200", 200, "", false, "", "200,ok"},
      {"default parser, 404", 404, "", false,
       "HTTPStatus: 404, BizStatus: Not Found, ErrNo: InternalError, Error: <nil>, Detail: map[]", "404,InternalError"},
      {"default parser, 401", 401, "", false, "UserUnauthorized", "401,UserUnauthorized"},
      {"envelope ok, 500", 500, R"({"result":"ok"})", true,
       "HTTPStatus: 500, BizStatus: unknown, ErrNo: InternalError, Error: <nil>, Detail: map[]", "500,unknown"},
      {"envelope error, 200", 200, R"({"result":"NoSuchThing"})", true, "BizStatus: NoSuchThing",
       "200,NoSuchThing"},
      {"not JSON", 502, "<html>", true, "invalid character", "502,JSONSyntaxError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(c.status, c.body);
    envelope env;
    auto req = get();
    std::vector<RequestOption> opts;
    if (c.useEnvelope) opts.push_back(WithJSONDecodeParser(env));
    auto err = client.Do(ctx, *cred, req, opts);
    if (c.wantErr.empty()) {
      EXPECT_OK(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.wantErr), std::string::npos) << err.Text();
    }
    const std::vector<std::string> want = {"latency webdesk_dochelper_orb_request_duration_seconds_new 0 {" +
                                           host() + ",GET_%s/things," + c.wantLabels + "}"};
    EXPECT_EQ(takeObservations(want), want);
  }
  reply(404, "");
  auto req = get();
  const base::Error err = client.Do(ctx, *cred, req);
  const auto* coded = base::As<errors::Error>(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->HTTPStatus, "404");
  EXPECT_EQ(coded->BizStatus, "Not Found");
  takeObservations({});
}

TEST_F(DoTest, AFailedBuildSendsNothingAndRecordsNothing) {
  auto req = HTTPRequest("POST", "%s/x", {server.URL("")}).SetJSON(std::unexpected(base::New("json: unsupported value")));
  EXPECT_EQ(client.Do(ctx, *cred, req).Text(), "json: unsupported value");
  EXPECT_EQ(sent(), 0u);
  EXPECT_TRUE(takeObservations({}).empty());
}

TEST_F(DoTest, ACancelledCallIsLabelledCanceled) {
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  auto req = get();
  auto err = client.Do(cctx, *cred, req);
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Text();
  const std::vector<std::string> want = {"latency webdesk_dochelper_orb_request_duration_seconds_new 0 {" + host() +
                                         ",GET_%s/things,canceled,ContextCanceled}"};
  EXPECT_EQ(takeObservations(want), want);
}

TEST_F(DoTest, TheBoundedParserHoldsNoMoreThanItsLimit) {
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
    int64_t limit;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"announced over the limit", R"({"a":"bcd"})", false, 10,
       "HTTP response body exceeds limit: content_length=11 limit=10"},
      {"unannounced over the limit", R"({"a":"bcd"})", true, 10, "HTTP response body exceeds limit: limit=10"},
      {"exactly the limit", R"({"result":"ok"})", true, 15, ""},
      {"no limit", R"({"result":"ok"})", false, 0, "httputil: max response body bytes must be positive"},
      {"trailing bytes", R"({"result":"ok"} x)", false, 100, "invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(200, c.body, c.chunked);
    envelope env;
    auto req = get();
    auto err = client.Do(ctx, *cred, req, {WithBoundedJSONDecodeParser(env, c.limit)});
    if (c.wantErr.empty()) {
      EXPECT_OK(err);
      EXPECT_EQ(env.result, "ok");
    } else {
      EXPECT_NE(err.Text().find(c.wantErr), std::string::npos) << err.Text();
      if (c.wantErr.starts_with("HTTP")) {
        EXPECT_TRUE(base::Is(err, ErrResponseBodyTooLarge));
      }
    }
  }
  takeObservations({});
}

TEST_F(DoTest, CredentialTraceIdBranchAndCookiesTravelWithTheRequest) {
  auto req = get();
  req.AddCookie("k", "1").AddCookie("k", "2").AddHeader("X-Extra", "e");
  ASSERT_OK(client.Do(ctx, *cred, req));
  auto traced = pkg::logs::InjectContext(ctx, "op", "0123456789abcdef0123456789abcdef");
  auto branched = base::WithTextValue(traced, "webdesk_branch", std::string("b7"));
  auto req2 = get();
  ASSERT_OK(client.Do(branched, *cred, req2));
  auto notText = base::WithTextValue(ctx, "webdesk_branch", 7);
  auto req3 = get();
  ASSERT_OK(client.Do(notText, *cred, req3));
  std::lock_guard g(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].get_header_value("Cookie"), "velo_sid=s1; k=2");
  EXPECT_EQ(seen[0].get_header_value("X-Extra"), "e");
  EXPECT_FALSE(seen[0].has_header("X-Request-Id"));
  EXPECT_EQ(seen[1].get_header_value("X-Request-Id"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(seen[1].get_header_value("Cookie"), "velo_sid=s1; webdesk_branch=b7");
  EXPECT_EQ(seen[2].get_header_value("Cookie"), "velo_sid=s1");
  takeObservations({});
}

}  // namespace
}  // namespace rer_over::qvoclients::httputil
