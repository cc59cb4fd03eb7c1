#include "rer-over/pkg/httpclient/dumper/dumper.h"

#include <gtest/gtest.h>

#include "rer-over/pkg/httpclient/core/testing.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::pkg::httpclient::dumper {
namespace {

using core::testing::CaptureLog;

// Upstream answers every request with a fixed status and body and keeps what it was sent.
struct Upstream {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body = R"({"ok":true})";
  bool fail = false;
  core::Header sentHeaders;
  std::string sentBody;
  core::TransportPtr transport() {
    return std::make_shared<core::TransportFunc>([this](core::Request& req) -> base::Result<core::Response> {
      sentHeaders = req.Headers;
      sentBody = req.Body ? *base::ReadAll(*req.Body) : "";
      if (fail) return std::unexpected(base::New("dial tcp: connection refused"));
      core::Response r;
      r.StatusCode = status;
      r.Headers.Set("Content-Type", contentType);
      r.Body = core::StringBody(body);
      r.RemoteAddr = "10.0.0.7:443";
      return r;
    });
  }
};

std::shared_ptr<DumpRoundTripper> make(Upstream& up, bool always, Limits limits = LimitsFor("")) {
  return std::make_shared<DumpRoundTripper>(up.transport(), std::vector<std::string>{}, always, limits);
}

core::Request get(const std::string& url) { return *core::NewRequest(base::Context::Background(), "GET", url); }

TEST(Dumper, AtInfoOnlyNon200IsLoggedWithoutRequestBody) {
  CaptureLog cap("INFO");
  Upstream up;
  auto d = make(up, false);
  auto ok = get("http://api.local/v1/a");
  ASSERT_OK(d->RoundTrip(ok));
  EXPECT_TRUE(cap.log().Records().empty());

  up.status = 500;
  up.body = R"({"error":"boom","token":"leak"})";
  auto req = *core::NewRequest(base::Context::Background(), "POST", "http://api.local/v1/b?sig=1&api_key=K",
                               R"({"password":"p"})");
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("Authorization", "Bearer abcdefghijklmnop");
  auto resp = d->RoundTrip(req);
  ASSERT_OK(resp);
  EXPECT_EQ(up.sentBody, R"({"password":"p"})");
  EXPECT_EQ(*base::ReadAll(*resp->Body), up.body);  // the caller still reads the whole answer
  auto recs = cap.log().Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["dump_pair"], "request");
  EXPECT_EQ(recs[0]["status_code"], 500);
  EXPECT_EQ(recs[0]["upstream"], "10.0.0.7:443");
  EXPECT_EQ(recs[0]["server_url"], "/v1/b");
  EXPECT_EQ(recs[0]["msg"],
            "POST /v1/b?api_key=%5BREDACTED%5D&sig=1 HTTP/1.1\r\nHost: api.*****\r\n"
            "Authorization: Bear" + std::string(15, '*') + "mnop\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"
            "[body omitted]");
  EXPECT_EQ(recs[1]["dump_pair"], "response");
  EXPECT_EQ(recs[1]["msg"],
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json; charset=utf-8\r\n\r\n"
            R"({"error":"boom","token":"[REDACTED]"})");
}

TEST(Dumper, CredentialHeadersAreMaskedAndTheSentRequestKeepsThem) {
  CaptureLog cap("DEBUG");
  Upstream up;
  auto d = make(up, true);
  auto req = get("http://h/x");
  const std::vector<std::string> secret = {"Authorization", "X-Api-Key", "Proxy-Authorization", "Cookie",
                                           "X-Qvo-Token",   "X-Signature", "X-Ca-Sign"};
  for (const auto& h : secret) req.Headers.Set(h, "supersecretvalue1");
  req.Headers.Set("X-Request-Id", "rid-1");
  ASSERT_OK(d->RoundTrip(req));
  for (const auto& h : secret) EXPECT_EQ(up.sentHeaders.Get(h), "supersecretvalue1") << h;
  const std::string text = cap.log().Records().at(0)["msg"];
  EXPECT_EQ(text.find("supersecretvalue1"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Api-Key: supe*********lue1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Request-Id: rid-1\r\n"), std::string::npos) << text;
  EXPECT_TRUE(IsMaskedHeader("set-cookie"));
}

TEST(Dumper, SkipRuleSuppressesOnlyItsExchange) {
  CaptureLog cap("DEBUG");
  Upstream up;
  auto d = make(up, true);
  WithSkipRules({{"get", "/v7/users/current", {200}}})(*d);
  auto skipped = get("http://h/v7/users/current");
  ASSERT_OK(d->RoundTrip(skipped));
  EXPECT_TRUE(cap.log().Records().empty());
  auto other = get("http://h/v7/users/other");
  ASSERT_OK(d->RoundTrip(other));
  EXPECT_EQ(cap.log().Records().size(), 2u);
  up.status = 404;
  auto notFound = get("http://h/v7/users/current");
  ASSERT_OK(d->RoundTrip(notFound));
  EXPECT_EQ(cap.log().Records().size(), 4u);
}

TEST(Dumper, BodiesAtDebugByContentTypeAndCutToLimits) {
  CaptureLog cap("DEBUG");
  Upstream up;
  up.contentType = "image/png";
  up.body = "\x89PNG....";
  auto d = make(up, true, LimitsFor("2000"));
  EXPECT_EQ(d->limits.response, 1024u);
  auto req = *core::NewRequest(base::Context::Background(), "POST", "http://h/up", std::string(5000, 'a'));
  req.Headers.Set("Content-Type", "text/plain");
  ASSERT_OK(d->RoundTrip(req));
  EXPECT_TRUE(up.sentBody == std::string(5000, 'a'));
  auto recs = cap.log().Records();
  ASSERT_EQ(recs.size(), 2u);
  const std::string reqText = recs[0]["msg"];
  EXPECT_EQ(reqText.size(), 2000u);
  EXPECT_TRUE(reqText.ends_with("aa...")) << reqText.substr(reqText.size() - 10);
  EXPECT_EQ(recs[1]["msg"], "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n");
}

TEST(Dumper, FailedSendLoggedOnlyWhenDumpingAlways) {
  CaptureLog cap("INFO");
  Upstream up;
  up.fail = true;
  auto quiet = make(up, false);
  auto r1 = get("http://h/x");
  EXPECT_FALSE(quiet->RoundTrip(r1));
  EXPECT_TRUE(cap.log().Records().empty());
  auto loud = make(up, true);
  auto r2 = get("http://h/x");
  auto resp = loud->RoundTrip(r2);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "dial tcp: connection refused");
  auto recs = cap.log().Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_FALSE(recs[0].contains("status_code"));
  EXPECT_EQ(recs[1]["msg"], "");
}

TEST(Dumper, ConstructionReadsLevelAndEnvironment) {
  CaptureLog cap("INFO");
  Upstream up;
  {
    testsupport::ScopedEnv env("DUMP_HTTP_REQUESTS", std::nullopt);
    auto t = NewDumpRoundTripper(up.transport(), {"Application/JSON"});
    auto* d = static_cast<DumpRoundTripper*>(t.get());
    EXPECT_FALSE(d->dumpAlways);
    EXPECT_EQ(d->contentTypes, std::vector<std::string>{"application/json"});
  }
  {
    testsupport::ScopedEnv env("DUMP_HTTP_REQUESTS", "1");
    auto t = NewDumpRoundTripWithOptions(up.transport());
    EXPECT_TRUE(static_cast<DumpRoundTripper*>(t.get())->dumpAlways);
  }
  logs::SetLevel("DEBUG");
  auto t = NewDumpRoundTripWithOptions(up.transport());
  EXPECT_TRUE(static_cast<DumpRoundTripper*>(t.get())->dumpAlways);
  EXPECT_EQ(LimitsFor("2000").response, 1024u);
  EXPECT_EQ(LimitsFor("").request, 81920u);
  EXPECT_EQ(LimitsFor("").response, 20480u);
  EXPECT_EQ(MustTruncateBytes("abcdef", 5), "ab...");
}

}  // namespace
}  // namespace rer_over::pkg::httpclient::dumper
