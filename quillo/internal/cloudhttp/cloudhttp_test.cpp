#include "quillo/internal/cloudhttp/cloudhttp.h"

#include <gtest/gtest.h>

#include <deque>

#include "nex/fulllink/internal/traceapi/traceapi.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/qvoclients/errors/errors.h"
#include "testsupport/ok.h"

namespace quillo::internal::cloudhttp {
namespace {

// pieces is a body read in the given pieces, one per Read.
class pieces final : public base::ReadCloser {
 public:
  explicit pieces(std::deque<std::string> p) : p_(std::move(p)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (p_.empty()) return std::unexpected(base::ErrEOF);
    std::string s = std::move(p_.front());
    p_.pop_front();
    std::copy(s.begin(), s.end(), buf.begin());
    return s.size();
  }
  base::Error Close() override { return {}; }

 private:
  std::deque<std::string> p_;
};

http::TransportPtr answering(int status, std::deque<std::string> body, bool noBody = false) {
  return std::make_shared<http::TransportFunc>([=](http::Request&) -> base::Result<http::Response> {
    http::Response r;
    r.StatusCode = status;
    if (!noBody) r.Body = std::make_unique<pieces>(body);
    return r;
  });
}

// readEnd reads a response's body through the mapping to its end: the text read and how it ended.
std::pair<std::string, base::Error> readEnd(int status, std::deque<std::string> body, bool noBody = false) {
  EmptyResponseRoundTripper rt(answering(status, std::move(body), noBody));
  http::Request req;
  auto resp = rt.RoundTrip(req);
  EXPECT_OK(resp);
  std::string got;
  char buf[64];
  for (;;) {
    auto n = resp->Body->Read(buf);
    if (!n) return {got, base::Is(n.error(), base::ErrEOF) ? base::Error() : n.error()};
    got.append(buf, *n);
  }
}

TEST(EmptyResponseRoundTripper, AnEmptyErrorBodyEndsInATypedError) {
  struct Case {
    int status;
    std::deque<std::string> body;
    std::string word;  // "" for a body that reads as it is
  } cases[] = {
      {404, {}, "Unavailable"},       {503, {"   \n"}, "InternalError"}, {429, {}, "RateLimiter"},
      {401, {""}, "UserUnauthorized"}, {403, {}, "PermissionDenied"},   {304, {}, "Unavailable"},
      {599, {"\t"}, "InternalError"},  {404, {"{}"}, ""},                {500, {"  ", " x"}, ""},
      {200, {}, ""},                   {204, {}, ""},                     {600, {}, ""},
      {299, {" "}, ""},
  };
  for (const auto& c : cases) {
    auto [text, err] = readEnd(c.status, c.body);
    if (c.word.empty()) {
      EXPECT_OK(err) << c.status;
      continue;
    }
    ASSERT_TRUE(err) << c.status;
    const auto* st = base::As<backendapi::HTTPStatusError>(err);
    ASSERT_NE(st, nullptr) << err.Text();
    EXPECT_EQ(st->HTTPStatus(), c.status);
    const auto* be = base::As<rer_over::qvoclients::errors::Error>(err);
    ASSERT_NE(be, nullptr) << err.Text();
    EXPECT_EQ(be->HTTPStatus, std::to_string(c.status));
    EXPECT_EQ(be->BizStatus, c.word);
    EXPECT_EQ(be->ErrNo, c.word);
  }
  // A response without a body gets an empty one, which ends the same way.
  auto [text, err] = readEnd(502, {}, true);
  EXPECT_NE(base::As<backendapi::HTTPStatusError>(err), nullptr);
  EXPECT_EQ(readEnd(404, {"{}"}).first, "{}");
}

// The first-party base may be registered once per process: the story runs in a child of its own.
void registerOnce() {
  auto fail = [](const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::exit(1);
  };
  auto before = BaseTransport();
  if (!before || before != ProcessDefaultTransport()) fail("the base is not the process default before registering");
  if (SetBaseTransport(nullptr).Text() != "cloudhttp: base transport must not be nil") fail("nil accepted");
  auto t = answering(200, {"ok"});
  if (SetBaseTransport(t)) fail("the first registration failed");
  if (SetBaseTransport(t).Text() != "cloudhttp: first-party base transport is already registered") {
    fail("the same transport was registered twice");
  }
  if (BaseTransport() != t) fail("the registered base is not in use");
  auto got = NewClient("server_api", base::Duration::zero())->Get(base::Context::Background(), "http://x.test/");
  if (!got || got->StatusCode != 200) fail("a new client does not sit on the registered base");
  std::fprintf(stderr, "registered once\n");
  std::exit(0);
}

TEST(BaseTransport, RegisteredOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(registerOnce(), ::testing::ExitedWithCode(0), "registered once");
}

TEST(NewClient, SendsTheVersionOnEveryRequest) {
  rer_over::pkg::httpclient::testing::LocalServer s;
  std::string version;
  s.srv().Get("/v", [&](const httplib::Request& req, httplib::Response& res) {
    version = req.get_header_value("X-Quillo-AppServer-Version");
    res.set_content("ok", "text/plain");
  });
  s.Start();
  auto client = NewClient("server_api", base::Duration::zero(), {nullptr, [](http::TransportPtr) { return http::TransportPtr(); }});
  EXPECT_EQ(client->Timeout, base::Duration::zero());
  auto req = http::NewRequest(base::Context::Background(), "GET", s.URL("/v"));
  ASSERT_OK(req);
  auto got = client->Do(std::move(*req));
  ASSERT_OK(got);
  EXPECT_EQ(version, buildinfo::Version());
  EXPECT_FALSE(buildinfo::Version().empty());
}

TEST(NewBackendChatClient, SendsTheTraceInTheB3Header) {
  namespace traceapi = nex::fulllink::internal::traceapi;
  std::vector<std::string> seen;
  auto recording = std::make_shared<http::TransportFunc>([&](http::Request& req) -> base::Result<http::Response> {
    seen.push_back(req.Headers.Get("b3"));
    http::Response r;
    r.StatusCode = 200;
    return r;
  });
  auto client = NewBackendChatClient(recording);
  traceapi::SpanContext sc;
  for (uint8_t i = 0; i < 16; ++i) sc.traceID.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  for (uint8_t i = 0; i < 8; ++i) sc.spanID.bytes[i] = static_cast<uint8_t>(0x10 + i);
  sc.traceFlags = traceapi::FlagsSampled;
  const auto inSpan = traceapi::ContextWithSpanContext(base::Context::Background(), sc);
  ASSERT_OK(client->Get(inSpan, "http://chat.test/"));
  ASSERT_OK(client->Get(base::Context::Background(), "http://chat.test/"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-1011121314151617-1");
  EXPECT_EQ(seen[1], "0");
}

}  // namespace
}  // namespace quillo::internal::cloudhttp
