// The credit calls of the user's client and the developer-credit client against a fake.
#include <gtest/gtest.h>

#include <mutex>

#include "rer-over/qvoclients/errors/errors.h"
#include "rer-over/qvoclients/publicapi/client.h"
#include "rer-over/qvoclients/publicapi/fake_service_testing.h"
#include "testsupport/ok.h"

namespace rer_over::qvoclients::publicapi {
namespace {

// recordingSigner notes each request it signs and marks it.
class recordingSigner final : public httputil::RequestSigner {
 public:
  void Sign(httputil::HTTPRequest& req) const override {
    std::lock_guard g(mu);
    signedURLs.push_back(req.URL());
    req.Header().Set("X-Test-Signed", "yes");
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> signedURLs;
};

// sentHeaders keeps the headers of the last request handed to the transport.
class sentHeaders final : public pkg::httpclient::Transport {
 public:
  explicit sentHeaders(pkg::httpclient::TransportPtr inner) : inner_(std::move(inner)) {}
  base::Result<pkg::httpclient::Response> RoundTrip(pkg::httpclient::Request& req) override {
    {
      std::lock_guard g(mu);
      last = req.Headers;
    }
    return inner_->RoundTrip(req);
  }
  std::mutex mu;
  pkg::httpclient::Header last;

 private:
  pkg::httpclient::TransportPtr inner_;
};

class CreditCallsTest : public ::testing::Test {
 protected:
  std::shared_ptr<sentHeaders> sent;
  pkg::httpclient::HTTPClientPtr recordingClient() {
    return pkg::httpclient::NewClient({.TransportWrapper = [this](pkg::httpclient::TransportPtr t) {
      sent = std::make_shared<sentHeaders>(std::move(t));
      return sent;
    }});
  }

  testing::FakeService svc;
  base::Context ctx = base::Context::Background();
  credentials::CredentialPtr cred = credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid"), "zh");
  std::shared_ptr<const recordingSigner> signer = std::make_shared<recordingSigner>();
  std::shared_ptr<Client> api = NewClient({.Host = svc.URL(""),
                                           .HTTPClient = recordingClient(),
                                           .DefaultQueryParams = {{"app", {"quillo"}}},
                                           .RuntimeAccessKey = "ak",
                                           .RuntimeSecretKey = "sk"});
  DMCClient dmc{{.Host = svc.URL("/"), .Signer = signer, .HTTPClient = pkg::httpclient::NewClient()}};
};

TEST_F(CreditCallsTest, ConsumptionSendsTheGatewayHeadersAndOnlyWhatIsSet) {
  svc.ReplyData(R"({"action":"deduct","task_consumed":12,"balance":88,"is_overuse":false})");
  auto got = api->ConsumeCredits(ctx, cred, {.GroupID = "g", .SessionID = "s", .EntryPoint = "chat"});
  ASSERT_OK(got);
  EXPECT_EQ(got->TaskConsumed, 12);
  EXPECT_EQ(got->Balance, 88);
  auto r = svc.Last();
  EXPECT_EQ(r.Target(), "/api/public/v1/credits/consume?app=quillo");
  EXPECT_EQ(r.Body, R"({"group_id":"g","session_id":"s","entry_point":"chat","only_calc":false,"model_usages":null})");
  {
    std::lock_guard g(sent->mu);
    EXPECT_EQ(sent->last.Values("AI-Gateway-Intention-Code"), std::vector<std::string>{""}) << "sent even when empty";
    EXPECT_EQ(sent->last.Values("AI-Gateway-Product-Name"), std::vector<std::string>{""});
  }

  CreditConsumeReq full{.GroupID = "g",
                        .SessionID = "s",
                        .EntryPoint = "chat",
                        .Mode = "agent",
                        .OnlyCalc = true,
                        .ModelUsages = {{.Model = "m", .InputTokens = 1, .OutputTokens = 2}},
                        .SearchCount = 3,
                        .ImageUsages = {{"img", 1}},
                        .IntentionCode = "ic",
                        .ProductName = "pn",
                        .VideoUsages = {{"v", {.Model = "vm", .Count = 1, .TotalTokens = 9}}},
                        .TTSUsages = {{"t", {.Model = "tm", .Count = 2, .TotalText = 30}}}};
  ASSERT_OK(api->ConsumeCredits(ctx, cred, full));
  r = svc.Last();
  EXPECT_EQ(r.Body,
            R"({"group_id":"g","session_id":"s","entry_point":"chat","mode":"agent","only_calc":true,)"
            R"("model_usages":[{"model":"m","input_tokens":1,"output_tokens":2}],"search_count":3,)"
            R"("image_usages":{"img":1},"video_usages":{"v":{"model":"vm","count":1,"total_tokens":9}},)"
            R"("tts_usages":{"t":{"model":"tm","count":2,"total_text":30}}})");
  EXPECT_EQ(r.Header("AI-Gateway-Intention-Code"), "ic");
  EXPECT_EQ(r.Header("AI-Gateway-Product-Name"), "pn");
  EXPECT_EQ(r.Header("Authorization"), "") << "credit paths are not signed";
}

TEST_F(CreditCallsTest, BalanceAndTransactions) {
  svc.ReplyData(R"({"enabled":true,"bonus_credits":[{"balance":5,"expire_time":"2025-01-01"}],"total_balance":5})");
  auto balance = api->GetCreditBalance(ctx, cred);
  ASSERT_OK(balance);
  EXPECT_EQ(svc.Last().Path, "/api/public/v1/credits/balance");
  ASSERT_EQ(balance->BonusCredits.size(), 1u);
  EXPECT_EQ(balance->BonusCredits[0].ExpireTime, "2025-01-01");

  ASSERT_OK(api->ListCreditTransactions(ctx, cred, {.IncomeCursor = 0, .ExpenseCursor = 0, .Limit = 0}));
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/credits/transaction_summary?app=quillo");
  ASSERT_OK(api->ListCreditTransactions(ctx, cred, {.Type = "expense", .IncomeCursor = 7, .ExpenseCursor = 8, .Limit = 20}));
  EXPECT_EQ(svc.Last().Target(),
            "/api/public/v1/credits/transaction_summary?app=quillo&expense_cursor=8&income_cursor=7&limit=20&type=expense");
}

// The developer client signs with its own signer, sends no default query and no runtime
// signature, and names the user (and team) itself.
TEST_F(CreditCallsTest, DeveloperRequests) {
  auto withExtras = credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid"), "zh",
                                               {.QueryParams = {{"x_cc_region", {"cn"}}}});
  ASSERT_OK(dmc.GetCreditBalance(ctx, withExtras, "", ""));
  auto r = svc.Last();
  EXPECT_EQ(r.Target(), "/api/public/v1/dev/credits/balance?user_id=&x_cc_region=cn") << "user_id always";
  EXPECT_EQ(r.Header("X-Test-Signed"), "yes");
  EXPECT_EQ(r.Header("Access-Id"), "");
  ASSERT_OK(dmc.GetCreditBalance(ctx, cred, "u1", "c1"));
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/dev/credits/balance?corp_id=c1&user_id=u1");

  ASSERT_OK(dmc.ConsumeTeamCredits(ctx, cred, {.UserID = "u1", .TeamID = "t1", .Req = {.GroupID = "g", .IntentionCode = "ic"}}));
  r = svc.Last();
  EXPECT_EQ(r.Target(), "/api/public/v1/dev/credits/team_consume");
  EXPECT_EQ(r.Body, R"({"user_id":"u1","team_id":"t1","group_id":"g","session_id":"","entry_point":"",)"
                    R"("only_calc":false,"model_usages":null})")
      << "one flat object";
  EXPECT_EQ(r.Header("AI-Gateway-Intention-Code"), "ic");

  ASSERT_OK(dmc.FinalizeSkillCharges(ctx, cred, {.UserID = "u1", .GroupID = "g", .Waive = false}));
  EXPECT_EQ(svc.Last().Body, R"({"user_id":"u1","group_id":"g","waive":false})");
  ASSERT_OK(dmc.GetTeamCreditBalance(ctx, cred, "t1"));
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/dev/credits/team_balance?team_id=t1");

  svc.Take();
  auto noTeam = dmc.GetTeamCreditBalance(ctx, cred, "");
  ASSERT_FALSE(noTeam);
  const auto* coded = base::As<errors::Error>(noTeam.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->ErrNo, "InternalError");
  EXPECT_EQ(coded->HTTPStatus + coded->BizStatus, "");
  EXPECT_EQ(coded->Detail, (errors::DetailMap{{"field", "team_id"}, {"reason", "team_id is required"}}));
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(CreditCallsTest, DeveloperFailuresCarryTheirPrefixOrNone) {
  svc.Reply(200, R"({"v7code":1,"result":"InsufficientCredits","msg":"low"})");
  auto consume = dmc.ConsumeCredits(ctx, cred, {.UserID = "u1"});
  ASSERT_FALSE(consume);
  EXPECT_TRUE(consume.error().Text().starts_with("dmc credit consume: HTTPStatus: 200, BizStatus: InsufficientCredits"))
      << consume.error().Text();
  ASSERT_NE(base::As<errors::Error>(consume.error()), nullptr) << "the coded error stays reachable";
  auto team = dmc.ConsumeTeamCredits(ctx, cred, {.UserID = "u1", .TeamID = "t1"});
  ASSERT_FALSE(team);
  EXPECT_TRUE(team.error().Text().starts_with("HTTPStatus: 200")) << "team consumption is not wrapped";
  EXPECT_TRUE(dmc.GetCreditBalance(ctx, cred, "u", "").error().Text().starts_with("dmc credit balance: "));
  EXPECT_TRUE(dmc.FinalizeSkillCharges(ctx, cred, {}).error().Text().starts_with("dmc skill charge finalize: "));
}

TEST_F(CreditCallsTest, BatchGetAgentsInChunksOfTwenty) {
  std::vector<BatchAgentKey> keys;
  for (int i = 0; i < 45; ++i) keys.push_back({.AgentID = "a" + std::to_string(i), .CreatorID = "c"});
  // Each chunk answers the first agent it was asked for.
  auto answerFirst = [](const testing::SeenRequest& req, size_t) {
    const auto at = req.Body.find("\"agent_id\":\"");
    const auto end = req.Body.find('"', at + 12);
    return std::pair{200, R"({"result":"ok","data":{"agents":[{"agent_id":")" + req.Body.substr(at + 12, end - at - 12) +
                              R"("}]}})"};
  };
  svc.ReplyWith(answerFirst);
  auto got = dmc.BatchGetAgents(ctx, cred, keys);
  ASSERT_OK(got);
  auto reqs = svc.Take();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : reqs) {
    size_t n = 0;
    for (size_t at = r.Body.find("agent_id"); at != std::string::npos; at = r.Body.find("agent_id", at + 1)) ++n;
    sizes.push_back(n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  EXPECT_TRUE(reqs[0].Body.starts_with(R"({"agents":[{"agent_id":"a0","creator_id":"c"},)"));
  ASSERT_EQ(got->Agents.size(), 3u);
  EXPECT_EQ(got->Agents[0].AgentID + got->Agents[1].AgentID + got->Agents[2].AgentID, "a0a20a40");

  svc.ReplyWith([answerFirst](const testing::SeenRequest& req, size_t n) {
    if (n == 1) return std::pair<int, std::string>{500, R"({"result":"Busy"})"};
    return answerFirst(req, n);
  });
  auto failed = dmc.BatchGetAgents(ctx, cred, keys);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("dmc batch get agents: HTTPStatus: 500, BizStatus: Busy"));
  EXPECT_EQ(svc.Take().size(), 2u) << "no chunk after the failing one";

  auto none = dmc.BatchGetAgents(ctx, cred, {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->Agents.empty());
  EXPECT_TRUE(svc.Requests().empty());
}

}  // namespace
}  // namespace rer_over::qvoclients::publicapi
