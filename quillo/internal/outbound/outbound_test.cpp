#include "quillo/internal/outbound/outbound.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "adk/sandbox/runmeta/runmeta.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"

namespace quillo::internal::outbound {
namespace {

namespace runmeta = ::adk::sandbox::runmeta;

TEST(OutboundRequestID, FreshV4IdOnlyWhenTheContextCarriesRunMetadata) {
  auto plain = EnsureRequestID(base::Context::Background());
  ASSERT_OK(plain);
  EXPECT_FALSE(runmeta::FromContext(*plain));

  const auto ctx = runmeta::WithMetadata(base::Context::Background(), {.SessionID = "s1", .RunID = "r1", .RequestID = "old"});
  auto a = EnsureRequestID(ctx);
  auto b = EnsureRequestID(ctx);
  ASSERT_OK(a);
  ASSERT_OK(b);
  const auto ma = runmeta::FromContext(*a), mb = runmeta::FromContext(*b);
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma->SessionID, "s1");
  EXPECT_EQ(ma->RunID, "r1");
  EXPECT_TRUE(testsupport::Matches(ma->RequestID, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << ma->RequestID;
  EXPECT_NE(ma->RequestID, mb->RequestID);
  EXPECT_EQ(runmeta::FromContext(ctx)->RequestID, "old") << "the caller's context is not changed";

  auto failed = EnsureRequestID(ctx, [](std::span<uint8_t>) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "generate request id: random source failed");
}

TEST(OutboundHeaders, RunHeadersOnlyWhenNotEmpty) {
  http::Header none;
  ApplyHeaders(base::Context::Background(), none);
  EXPECT_TRUE(none.empty());

  http::Header h;
  h.Set("X-Request-Id", "kept");
  ApplyHeaders(runmeta::WithMetadata(base::Context::Background(), {.SessionID = "s1", .RunID = "", .RequestID = ""}), h);
  EXPECT_EQ(h.String(), "map[X-Cc-Session-Id:[s1] X-Request-Id:[kept]]");
  ApplyHeaders(runmeta::WithMetadata(base::Context::Background(), {.SessionID = "s1", .RunID = "r1", .RequestID = "q1"}), h);
  EXPECT_EQ(h.String(), "map[X-Cc-Run-Id:[r1] X-Cc-Session-Id:[s1] X-Request-Id:[q1]]");
}

class OutboundSign : public ::testing::Test {
 protected:
  void SetUp() override {
    savedAK_ = buildinfo::AgentRuntimeAccessKey;
    savedSK_ = buildinfo::AgentRuntimeSecretKey;
  }
  void TearDown() override {
    SetSigner(nullptr);
    buildinfo::AgentRuntimeAccessKey = savedAK_;
    buildinfo::AgentRuntimeSecretKey = savedSK_;
  }
  void keys(std::string ak, std::string sk) {
    buildinfo::AgentRuntimeAccessKey = [ak] { return ak; };
    buildinfo::AgentRuntimeSecretKey = [sk] { return sk; };
  }
  std::function<std::string()> savedAK_, savedSK_;
  std::string signedAs(std::string_view url) {
    auto req = http::NewRequest(base::Context::Background(), "POST", url, "{}");
    EXPECT_OK(req);
    EXPECT_OK(Sign(*req, "{}"));
    return req->Headers.Get("Authorization");
  }
};

TEST_F(OutboundSign, OnlyBackendPathsAndOnlyWithBothKeys) {
  int calls = 0;
  keys("ak", " ");
  SetSigner([&](http::Request& req, Body body, const SigningKeys& k) {
    ++calls;
    req.Headers.Set("Authorization", k.AccessKey + ":" + std::string(body.value_or("<none>")));
    return base::Error{};
  });
  EXPECT_EQ(signedAs("https://b.test/api/public/v1/agent-runtime/chat/completions"), "") << "a blank key: off";
  EXPECT_EQ(calls, 0);

  keys("ak", "sk");
  SetSigner([&](http::Request& req, Body body, const SigningKeys& k) {
    ++calls;
    req.Headers.Set("Authorization", k.AccessKey + ":" + std::string(body.value_or("<none>")));
    return base::Error{};
  });
  struct Case {
    std::string url;
    bool sign;
  };
  for (const auto& c : std::vector<Case>{
           {"https://b.test/api/public/v1/agent-runtime", true},
           {"https://b.test/api/public/v1/agent-runtime/chat/completions?x=1", true},
           {"https://b.test/api/public/v1/agent-runtimes", false},
           {"https://b.test/api/logs/v1/app-server/dw/batch", true},
           {"https://b.test/api/logs/v1/app-server/logs", true},
           {"https://b.test/api/logs/v1/app-server/logs/x", false},
           {"https://b.test/api/public/v1/agents/a/memory/pages", false},
       }) {
    EXPECT_EQ(signedAs(c.url), c.sign ? "ak:{}" : "") << c.url;
  }
}

// A signer that fails fails the request: sent unsigned it would only be refused.
TEST_F(OutboundSign, AFailedSignatureFailsTheRequest) {
  keys("ak", "sk");
  SetSigner([](http::Request&, Body, const SigningKeys&) { return base::New("no clock"); });
  auto req = http::NewRequest(base::Context::Background(), "POST",
                              "https://b.test/api/public/v1/agent-runtime/chat/completions", "{}");
  ASSERT_OK(req);
  base::Error err = Sign(*req, "{}");
  EXPECT_EQ(err.Text(), "sign request: no clock");
  EXPECT_EQ(req->Headers.Get("Authorization"), "");
}

// The installed signer covers the body when there is one (an empty one too), else the request URI,
// and replaces what the request held under the same headers.
TEST_F(OutboundSign, VELO2SignsTheBodyOrTheRequestURI) {
  namespace encrypt = ::rer_over::pkg::encrypt;
  auto hex = [](std::string_view s) { return encrypt::HexEncode(encrypt::MD5(s)); };
  base::FakeClock clock(base::FromUnixMilli(784111777000));
  keys("ak", "sk");
  SetSigner(VELO2Signer(&clock));
  struct Case {
    const char* name;
    Body body;
    std::string wantDigest;
  };
  for (const auto& c : std::vector<Case>{
           {"no body", std::nullopt, hex("/api/public/v1/agent-runtime/search/web?a=1")},
           {"empty body", std::string_view(), "d41d8cd98f00b204e9800998ecf8427e"},
           {"JSON body", std::string_view(R"({"q":1})"), hex(R"({"q":1})")},
       }) {
    SCOPED_TRACE(c.name);
    auto req = http::NewRequest(base::Context::Background(), "POST",
                                "https://b.test:8443/api/public/v1/agent-runtime/search/web?a=1", "");
    ASSERT_OK(req);
    req->Headers.Set("Content-Type", "application/json");
    req->Headers.Set("Date", "stale");
    ASSERT_OK(Sign(*req, c.body));
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    EXPECT_EQ(req->Headers.Values("Date"), std::vector<std::string>{date});
    EXPECT_EQ(req->Headers.Get("Content-Md5"), c.wantDigest);
    EXPECT_EQ(req->Headers.Get("Authorization"),
              "VELO-2:ak:" + encrypt::HexEncode(encrypt::SHA1("sk" + c.wantDigest + "application/json" + date)));
    EXPECT_EQ(req->Headers.Get("Access-Id"), "ak");
  }
}

// Keys set by the build with no signer installed: one warning at start that requests go unsigned.
TEST_F(OutboundSign, KeysWithoutASignerAreReportedAtStart) {
  struct Case {
    const char* name;
    std::string ak, sk;
    bool signer;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"keys, no signer", "ak", "sk", false, true},
      {"keys and a signer", "ak", "sk", true, false},
      {"no keys", "", "", false, false},
      {"one key blank", "ak", " ", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys(c.ak, c.sk);
    SetSigner(c.signer
                  ? Signer([](http::Request&, Body, const SigningKeys&) { return base::Error{}; })
                  : Signer());
    std::string log = testsupport::CaptureLog([] { ReportUnsigned(); });
    const std::string warning =
        "request signing keys are set but no signer is installed; signed paths go out unsigned";
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.warned ? 1 : 0) << log;
  }
}

}  // namespace
}  // namespace quillo::internal::outbound
