#include "papyra-cli/token/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>

#include "base/fs.h"
#include "papyra-cli/sys/system_testing.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/ok.h"

namespace papyra_cli::token {
namespace {

using testing::Fake;
using testing::Gateway;
using testsupport::HTTPRequest;
using testsupport::HTTPResponse;

constexpr const char* kCreate = "/office/v5/ai/skill_depot/token/create";
constexpr const char* kReset = "/office/v5/ai/skill_depot/token/reset";
constexpr const char* kTool = "/skill_depot/api/v1/tool";

// A token service and gateway whose answers the test queues, path by path.
struct TokensFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(gw.ca && gw.cert);
    for (const char* path : {kCreate, kReset, kTool}) {
      gw.server->Handle("POST", path, [this, p = std::string(path)](const HTTPRequest&, HTTPResponse& w) {
        std::lock_guard lock(mu);
        auto& q = answers[p];
        if (q.empty()) {
          w.Status = 599;
          w.Body = "no answer queued";
          return;
        }
        w = q.front();
        q.pop_front();
      });
    }
    ASSERT_TRUE(gw.Start());
    f.Trust(gw.ca->CertFile());
    f.env.Set("PAPYRA_SKILLDEPOT_API_BASE", gw.URL("/"));
    f.env.Set("PAPYRA_ENDPOINT", gw.URL(""));
    f.env.Set("TMP_QU_UUID", "s");
  }
  void answer(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu);
    answers[path].push_back(HTTPResponse{.Status = status, .Body = std::move(body)});
  }
  std::vector<HTTPRequest> sent(const std::string& path) {
    std::vector<HTTPRequest> out;
    for (auto& r : gw.server->Requests()) {
      if (r.Path == path) out.push_back(r);
    }
    return out;
  }
  std::string fingerprint() {
    return base::fs::ReadFile(f.home.Join(".papyra-cli/sid.fp")).value_or("<none>");
  }

  Fake f;
  Gateway gw;
  std::mutex mu;
  std::map<std::string, std::deque<HTTPResponse>> answers;
};

TEST_F(TokensFixture, ASessionWithoutFingerprintCreatesAndStoresAToken) {
  f.keys.items["papyra-cli/token"] = "stale-token";
  answer(kCreate, R"({"code":0,"data":{"token":" fresh-token\n"}})");
  client::Client c(f.s);
  Store store(f.s);
  Tokens t(c, store);
  EXPECT_EQ(t.EnsureCallToken({}), "fresh-token");
  auto reqs = sent(kCreate);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Cookie"), "velo_sid=s");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[0].Header("X-Request-Source"), "quillo");
  EXPECT_TRUE(reqs[0].Header("X-Request-Source-Enc").starts_with("test-key-0001_"));
  EXPECT_EQ(reqs[0].Header("User-Agent"), "papyra-cli/2.7.1 (linux/amd64)");
  EXPECT_EQ(f.keys.items["papyra-cli/token"], "fresh-token");
  const std::string fp = rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256("s"));
  EXPECT_EQ(fingerprint(), fp + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.home.Join(".papyra-cli/sid.fp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same session later: the stored token, nothing asked.
  client::Client c2(f.s);
  Store store2(f.s);
  Tokens t2(c2, store2);
  EXPECT_EQ(t2.EnsureCallToken({}), "fresh-token");
  EXPECT_EQ(sent(kCreate).size(), 1u);

  // Another session: the stored token is dropped and a new one created.
  f.env.Set("TMP_QU_UUID", "s2");
  answer(kCreate, R"({"code":200,"token":"second"})");
  client::Client c3(f.s);
  Store store3(f.s);
  Tokens t3(c3, store3);
  EXPECT_EQ(t3.EnsureCallToken({}), "second");
  EXPECT_EQ(sent(kCreate).back().Header("Cookie"), "velo_sid=s2");
  EXPECT_EQ(fingerprint(), rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256("s2")) + "\n");
  EXPECT_EQ(f.err.str(), "");
}

TEST_F(TokensFixture, AFailedExchangeWarnsAndLeavesNoToken) {
  struct Case {
    int status;
    std::string body, warning;
  } cases[] = {
      {200, R"({"code":401,"message":"denied"})", "token/create failed code=401 message=denied"},
      {403, "nope", "token/create HTTP 403: nope"},
      {200, R"({"code":0,"data":{}})", "token/create response missing token"},
  };
  for (const auto& c : cases) {
    answer(kCreate, c.body, c.status);
    base::StringWriter err;
    f.s.Err = &err;
    client::Client cl(f.s);
    Store store(f.s);
    Tokens t(cl, store);
    EXPECT_EQ(t.EnsureCallToken({}), "");
    EXPECT_EQ(err.str(), "Warning: 使用 TMP_QU_UUID 获取 Token 失败: " + c.warning + "\n");
  }
  EXPECT_EQ(fingerprint(), "<none>");
}

TEST_F(TokensFixture, ASessionIdACookieCannotCarryIsNeverSent) {
  for (const char* bad : {"a;b",
                          "a\x01"
                          "b"}) {
    f.env.Set("TMP_QU_UUID", bad);
    client::Client c(f.s);
    Store store(f.s);
    Tokens t(c, store);
    EXPECT_EQ(t.EnsureCallToken({}), "");
  }
  EXPECT_TRUE(sent(kCreate).empty());
  EXPECT_NE(f.err.str().find("session id holds \";\" or a control character: not sent"), std::string::npos)
      << f.err.str();
}

TEST_F(TokensFixture, AnAuthenticationFailureRenewsOncePerRun) {
  f.keys.items["papyra-cli/token"] = "old";
  ASSERT_OK(base::fs::MkdirAll(f.home.Join(".papyra-cli")));
  ASSERT_OK(base::fs::WriteFile(f.home.Join(".papyra-cli/sid.fp"), ComputeSidFingerprint("s", "") + "\n"));
  answer(kReset, R"({"code":0,"data":{"token":"renewed"}})");
  answer(kTool, R"({"code":400006})");
  client::Client c(f.s);
  Store store(f.s);
  Tokens t(c, store);
  std::string token = t.EnsureCallToken({});
  EXPECT_EQ(token, "old");
  const RetryCall call{.Endpoint = gw.URL(""), .Tool = "x", .Args = "{}", .Trace = f.home.Join("t.jsonl")};
  std::string result = t.RetryWithSidRefresh(R"({"code":400006})", token, call, {});
  EXPECT_EQ(result, R"({"code":400006})") << "the retried call's answer";
  EXPECT_EQ(token, "renewed");
  ASSERT_EQ(sent(kReset).size(), 1u);
  ASSERT_EQ(sent(kTool).size(), 1u);
  EXPECT_EQ(sent(kTool)[0].Header("Authorization"), "Bearer renewed");
  EXPECT_EQ(f.keys.items["papyra-cli/token"], "renewed");
  EXPECT_NE(base::fs::ReadFile(call.Trace).value_or("").find("\"tool\":\"x\""), std::string::npos);
  // A second failure in the same run renews nothing.
  EXPECT_EQ(t.RetryWithSidRefresh(R"({"code":400006})", token, call, {}), R"({"code":400006})");
  EXPECT_EQ(sent(kReset).size(), 1u);
  EXPECT_EQ(sent(kTool).size(), 1u);
  // A result that is no authentication failure is left alone.
  EXPECT_EQ(t.RetryWithSidRefresh(R"({"code":0})", token, call, {}), R"({"code":0})");
}

TEST_F(TokensFixture, TheSessionSourceDecidesTheVariable) {
  client::Client c(f.s);
  Store store(f.s);
  f.settings.SidSource = "env";
  f.env.Set("velo_sid", " lower ");
  Tokens t(c, store);
  EXPECT_EQ(t.ResolveVeloSid().value_or("?"), "lower");
  EXPECT_EQ(t.SidVariableName(), "VELO_SID");
  f.env.Set("qvo_sid", "m");
  EXPECT_EQ(t.ResolveQvoSid(), "m");
  EXPECT_EQ(ComputeSidFingerprint(" lower ", "m"),
            rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256(std::string("lower\0m", 7))));
  f.settings.SidSource = "other";
  EXPECT_EQ(t.ResolveVeloSid().error().Text(), "unknown sidSource \"other\" (supported: env, quillo)");
  EXPECT_EQ(t.EnsureCallToken({}), "");
  EXPECT_EQ(f.err.str(), "Error: unknown sidSource \"other\" (supported: env, quillo)");
  EXPECT_TRUE(sent(kCreate).empty());
}

TEST_F(TokensFixture, TwoDifferentTokensAreSettledByAProbe) {
  f.settings.IgnoreEnvToken = "";
  f.settings.SidSilentRenew = "";
  f.keys.items["papyra-cli/token"] = "stored";
  f.env.Set("ORVANE_DOCS_TOKEN", "\"env-token\"");
  client::Client c(f.s);
  Store store(f.s);
  Tokens t(c, store);
  answer(kTool, R"({"code":400006})");
  EXPECT_EQ(t.Resolve({}), "env-token");
  answer(kTool, R"({"code":0})");
  EXPECT_EQ(t.Source({}), "system keychain");
  answer(kTool, "oops", 500);
  EXPECT_EQ(t.Resolve({}), "stored") << "a failed probe keeps the stored token";
  auto probes = sent(kTool);
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0].Body,
            R"({"args":{"keyword":"__token_probe__","type":"all","page_size":1},"tool":"search_files"})");
  EXPECT_EQ(probes[0].Header("Authorization"), "Bearer stored");
  EXPECT_EQ(t.Resolve({.Token = " flag "}), "flag");
  EXPECT_EQ(t.Alternative("stored"), "env-token");
  EXPECT_EQ(t.Alternative("x"), "stored");
  f.settings.IgnoreEnvToken = "1";
  EXPECT_EQ(t.Alternative("stored"), "");
  EXPECT_EQ(t.Primary({}), "stored");
}

}  // namespace
}  // namespace papyra_cli::token
