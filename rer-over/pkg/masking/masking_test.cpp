#include "rer-over/pkg/masking/masking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rer-over/pkg/httpclient/core/testing.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::pkg::masking {
namespace {

using core::testing::CaptureLog;

TEST(Mask, KeepsFewBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"a", "*"},           {"ab", "a*"},
      {"abcd", "a***"},   {"abcde", "abcd*"},   {"abcdefghi", "abcd*****"},
      {"abcdefghij", "abcd**ghij"},  {"abcdefghijk", "abcd***hijk"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Mask(in), want) << in;
}

TEST(MaskHost, HidesHostAndPort) {
  EXPECT_EQ(MaskHost("https://cdn.example.com:8443/img/a.png?x=1"), "https://****/img/a.png?x=1");
  EXPECT_EQ(MaskHost("http://[::1"), "http://[::1");  // not a URL: unchanged
}

TEST(IsSensitiveKey, Table) {
  for (const char* k : {"Authorization", " proxy-authorization ", "error_detail", "X-Api-Key", "Cookie", "Set-Cookie",
                        "access_token", "client_secret", "Password", "x-credential-id", "api_key", "APIKEY"}) {
    EXPECT_TRUE(IsSensitiveKey(k)) << k;
  }
  for (const char* k : {"X-Request-Id", "page", "Content-Type", "author"}) EXPECT_FALSE(IsSensitiveKey(k)) << k;
}

TEST(LimitsFor, Table) {
  struct Case {
    std::string env;
    size_t req, resp;
  };
  for (const auto& c : std::vector<Case>{{"", 20480, 5120}, {"2000", 2000, 1024}, {"0", 20480, 5120},
                                         {"abc", 20480, 5120}, {"100000", 100000, 25000}}) {
    auto l = LimitsFor(c.env);
    EXPECT_EQ(l.request, c.req) << c.env;
    EXPECT_EQ(l.response, c.resp) << c.env;
  }
}

TEST(SafeRequestURI, RedactsSecretParametersInSortedOrder) {
  auto u = base::ParseURL("https://h/p?page=2&access_token=abc&a=x%20y");
  ASSERT_OK(u);
  EXPECT_EQ(SafeRequestURI(*u), "/p?a=x+y&access_token=%5BREDACTED%5D&page=2");
  auto bad = base::ParseURL("https://h/p?a=%zz");
  EXPECT_EQ(SafeRequestURI(*bad), "/p");
}

core::Prefix prefixOf(std::string s, bool cut = false) { return core::Prefix{.bytes = std::move(s), .cut = cut}; }

TEST(SafeBodyText, ByContentType) {
  EXPECT_EQ(SafeBodyText("application/json; charset=utf-8",
                         prefixOf(R"({"b":1,"a":{"password":"p","n":2},"list":[{"token":"t"},{"x":"<y>"}]})")),
            R"({"a":{"n":2,"password":"[REDACTED]"},"b":1,"list":[{"token":"[REDACTED]"},{"x":"\u003cy\u003e"}]})");
  EXPECT_EQ(SafeBodyText("application/vnd.api+json", prefixOf(R"({"api_key":"k"})")), R"({"api_key":"[REDACTED]"})");
  EXPECT_EQ(SafeBodyText("application/json", prefixOf("{\"a\":", true)), "[JSON body omitted]");
  EXPECT_EQ(SafeBodyText("application/json", prefixOf("not json")), "[JSON body omitted]");
  EXPECT_EQ(SafeBodyText("application/x-www-form-urlencoded", prefixOf("user=bob&password=hunter2")),
            "password=%5BREDACTED%5D&user=bob");
  EXPECT_EQ(SafeBodyText("application/x-www-form-urlencoded", prefixOf("a=1", true)), "[form body omitted]");
  EXPECT_EQ(SafeBodyText("text/plain", prefixOf("hello", true)), "hello...");
  EXPECT_EQ(SafeBodyText("image/png", prefixOf("\x89PNG")), "[body omitted]");
  EXPECT_EQ(SafeBodyText("text/plain", core::Prefix{.bytes = "x", .err = base::New("boom")}), "[body omitted]");
}

TEST(SafeTruncateDump, CutsWithDots) {
  EXPECT_EQ(SafeTruncateDump("abcdefgh", 6), "abc...");
  EXPECT_EQ(SafeTruncateDump("abcdefgh", 3), "abc");
  EXPECT_EQ(SafeTruncateDump("abc", 6), "abc");
}

// fakeTransport answers with a fixed response and keeps the body it was sent.
struct Fake {
  std::string sentBody;
  core::Header sentHeaders;
  bool fail = false;
  std::string respType = "text/plain";
  std::string respBody = "ok";
  core::TransportPtr transport() {
    return std::make_shared<core::TransportFunc>([this](core::Request& req) -> base::Result<core::Response> {
      sentHeaders = req.Headers;
      if (req.Body) sentBody = *base::ReadAll(*req.Body);
      if (fail) return std::unexpected(base::New("connection reset"));
      core::Response r;
      r.StatusCode = 200;
      r.Headers.Set("Content-Type", respType);
      r.Headers.Set("Set-Cookie", "sid=1");
      r.Body = core::StringBody(respBody);
      return r;
    });
  }
};

TEST(NewDumpID, IsAVersion4UUIDWithoutDashesAndNewEachTime) {
  const std::string a = NewDumpID(), b = NewDumpID();
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_THAT(b, ::testing::MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_NE(a, b);
}

TEST(SafeDumpRoundTrip, OffAtInfoLevelForwardsOnly) {
  testsupport::ScopedEnv dump("DUMP_HTTP_REQUESTS", std::nullopt);
  CaptureLog cap("INFO");
  Fake fake;
  auto t = NewSafeDumpRoundTripWithLimits(fake.transport(), LimitsFor(""));
  auto req = core::NewRequest(base::Context::Background(), "GET", "http://h/x");
  auto resp = t->RoundTrip(*req);
  ASSERT_OK(resp);
  EXPECT_TRUE(cap.log().Records().empty());
}

TEST(SafeDumpRoundTrip, RedactsRequestAndResponse) {
  CaptureLog cap("DEBUG");
  Fake fake;
  fake.respBody = std::string(2000, 'r');
  auto t = NewSafeDumpRoundTripWithLimits(fake.transport(), LimitsFor("2000"));
  const std::string body = R"({"user":"u","password":"p"})";
  auto req = core::NewRequest(base::Context::Background(), "POST", "http://api.local:81/v1/login?access_token=abc&page=1", body);
  req->Headers.Set("Content-Type", "application/json");
  req->Headers.Set("X-Api-Key", "k");
  req->Headers.Set("Cookie", "c");
  req->Headers.Set("X-Request-Id", "rid");
  auto resp = t->RoundTrip(*req);
  ASSERT_OK(resp);
  EXPECT_TRUE(fake.sentBody == body);  // the transport still sent the whole body
  EXPECT_TRUE(*base::ReadAll(*resp->Body) == std::string(2000, 'r'));  // and the caller reads the whole answer

  auto recs = cap.log().Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["dump_pair"], "request");
  EXPECT_EQ(recs[0]["msg"],
            "POST /v1/login?access_token=%5BREDACTED%5D&page=1\n"
            "Content-Type: application/json\nCookie: [REDACTED]\nX-Api-Key: [REDACTED]\nX-Request-Id: rid\n"
            "\n{\"password\":\"[REDACTED]\",\"user\":\"u\"}");
  EXPECT_EQ(recs[0]["host"], "api.local:81");
  EXPECT_EQ(recs[0]["server_url"], "/v1/login");
  EXPECT_EQ(recs[0]["server_method"], "POST");
  EXPECT_EQ(recs[0]["kind"], "call");
  EXPECT_EQ(recs[0]["upstream"], "");
  EXPECT_EQ(recs[0]["status_code"], 200);
  EXPECT_EQ(recs[0]["dump_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(recs[0]["dump_id"], recs[1]["dump_id"]);
  EXPECT_EQ(recs[1]["dump_pair"], "response");
  // The text body is cut to 1024 bytes plus "...", then the whole dump to 1024 with "..." at its end.
  const std::string head = "200 OK\nContent-Type: text/plain\nSet-Cookie: [REDACTED]\n\n";
  const std::string want = head + std::string(1024 - head.size() - 3, 'r') + "...";
  EXPECT_EQ(recs[1]["msg"], want);
}

TEST(SafeDumpRoundTrip, LongJSONBodyIsOmittedButSentWhole) {
  testsupport::ScopedEnv dump("DUMP_HTTP_REQUESTS", "1");
  CaptureLog cap("INFO");
  Fake fake;
  auto t = NewSafeDumpRoundTripWithLimits(fake.transport(), LimitsFor("2000"));
  const std::string body = "{\"a\":\"" + std::string(3000, 'x') + "\"}";
  auto req = core::NewRequest(base::Context::Background(), "POST", "http://h/x", body);
  req->Headers.Set("Content-Type", "application/json");
  ASSERT_OK(t->RoundTrip(*req));
  EXPECT_TRUE(fake.sentBody == body);
  auto recs = cap.log().Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["msg"], "POST /x\nContent-Type: application/json\n\n[JSON body omitted]");
}

TEST(SafeDumpRoundTrip, FailedSendHasNoResponseAndNoStatus) {
  CaptureLog cap("DEBUG");
  Fake fake;
  fake.fail = true;
  auto t = NewSafeDumpRoundTripWithLimits(fake.transport(), LimitsFor(""));
  auto req = core::NewRequest(base::Context::Background(), "GET", "http://h/x");
  auto resp = t->RoundTrip(*req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "connection reset");
  auto recs = cap.log().Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["msg"], "[no response]");
  EXPECT_FALSE(recs[1].contains("status_code"));
}

}  // namespace
}  // namespace rer_over::pkg::masking
