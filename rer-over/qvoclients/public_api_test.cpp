#include "rer-over/qvoclients/public_api.h"

#include <gtest/gtest.h>

#include "rer-over/qvoclients/publicapi/fake_service_testing.h"
#include "testsupport/ok.h"

namespace rer_over::qvoclients {
namespace {

namespace fake = publicapi::testing;

template <class T>
base::Error facadeErr(const base::Result<T>& r) {
  return r ? base::Error{} : r.error();
}

class PublicAPIFacadeTest : public ::testing::Test {
 protected:
  fake::FakeService svc;
  base::Context ctx = base::Context::Background();
  credentials::CredentialPtr cred = credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid"), "zh");
};

TEST_F(PublicAPIFacadeTest, BuiltFromAHostAndTheRuntimeKeys) {
  auto api = NewPublicAPIClientWithHostAndKeys(svc.URL("//"), "ak", "sk");
  ASSERT_OK(api->GetSessionMessages(ctx, cred, "s1", {.Mode = "all"}));
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s1/messages?mode=all") << "one slash after the host";
  EXPECT_EQ(svc.Last().Header("Cookie"), "velo_sid=sid");
  EXPECT_EQ(svc.Last().Header("Authorization"), "");
  ASSERT_OK(api->SearchWeb(ctx, cred, {.Queries = {"q"}}));
  EXPECT_EQ(svc.Last().Path, "/api/public/v1/agent-runtime/search/web");
  EXPECT_TRUE(svc.Last().Header("Authorization").starts_with("VELO-2:ak:")) << "the runtime keys sign";

  auto unsigned_ = NewPublicAPIClientWithHostAndKeys(svc.URL(""), "ak", "");
  ASSERT_OK(unsigned_->SearchWeb(ctx, cred, {}));
  EXPECT_EQ(svc.Last().Header("Authorization"), "");
}

// Held as the narrower interface, the facade still offers the chunk uploads, message-group pages
// and execution reports to a capability query.
TEST_F(PublicAPIFacadeTest, AnswersCapabilityQueries) {
  std::shared_ptr<PublicAPIClient> api = NewPublicAPIClientWithHostAndKeys(svc.URL(""), "", "");
  auto chunks = std::dynamic_pointer_cast<publicapi::ChunkAPI>(api);
  ASSERT_NE(chunks, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<publicapi::PublicAPIMessageGroupClient>(api), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<publicapi::PublicAPIExecutionWriter>(api), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<publicapi::PublicAPIClient>(api), nullptr);
  svc.ReplyData(R"({"chunk_id":3,"already_exists":true})");
  auto up = chunks->UploadGroupToChunk(ctx, cred, "s1", "42", {{.Event = "e", .GroupID = "42", .Data = "{}"}});
  ASSERT_OK(up);
  EXPECT_TRUE(up->AlreadyExists);
  EXPECT_EQ(svc.Last().Target(), "/api/public/v1/sessions/s1/chunks");
}

TEST_F(PublicAPIFacadeTest, DeveloperCreditsNeedTheirClient) {
  auto api = NewPublicAPIClientWithHostAndKeys(svc.URL(""), "ak", "sk");
  const std::vector<std::pair<const char*, base::Error>> calls = {
      {"consume", facadeErr(api->DevConsumeCredits(ctx, cred, "u1", {}, false))},
      {"team consume", facadeErr(api->DevConsumeTeamCredits(ctx, cred, "u1", "t1", {}, false))},
      {"finalize", facadeErr(api->DevFinalizeSkillCharges(ctx, cred, {}))},
      {"balance", facadeErr(api->DevGetCreditBalance(ctx, cred, "u1", ""))},
      {"team balance", facadeErr(api->DevGetTeamCreditBalance(ctx, cred, "t1"))},
      {"one agent", facadeErr(api->BatchGetAgents(ctx, cred, {{.AgentID = "a"}}))},
  };
  for (const auto& [name, err] : calls) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(base::Is(err, publicapi::ErrDMCUnavailable)) << err.Text();
  }
  EXPECT_EQ(publicapi::ErrDMCUnavailable.Text(),
            "publicapi: DMC credit client is unavailable without configcenter credentials");
  auto none = api->BatchGetAgents(ctx, cred, {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->Agents.empty());
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(PublicAPIFacadeTest, DeveloperConsumptionThroughItsClient) {
  auto dmc = std::make_shared<publicapi::DMCClient>(
      publicapi::DMCClientOptions{.Host = svc.URL(""), .HTTPClient = pkg::httpclient::NewClient()});
  auto c = publicapi::NewClient({.Host = svc.URL(""), .HTTPClient = pkg::httpclient::NewClient()});
  auto api = internal::NewPublicAPIClientWrapper(c, dmc);
  credit::ConsumeReq req{.GroupID = "g", .IntentionCode = "ic", .InputTokens = 100};
  ASSERT_OK(api->DevConsumeTeamCredits(ctx, cred, "user", "team", req, true));
  auto r = svc.Last();
  EXPECT_EQ(r.Path, "/api/public/v1/dev/credits/team_consume");
  EXPECT_EQ(r.Body, R"({"user_id":"user","team_id":"team","group_id":"g","session_id":"","entry_point":"",)"
                    R"("only_calc":true,"model_usages":[]})")
      << "no token totals of the task, an empty usage list";
  EXPECT_EQ(r.Header("AI-Gateway-Intention-Code"), "ic");
  ASSERT_OK(api->DevConsumeCredits(ctx, cred, "user", req, false));
  EXPECT_EQ(svc.Last().Path, "/api/public/v1/dev/credits/consume");
  EXPECT_TRUE(svc.Last().Body.starts_with(R"({"user_id":"user","group_id":"g",)"));
}

TEST(PublicAPICreditRequest, ConvertedByName) {
  credit::ConsumeReq in{.SessionID = "s",
                        .GroupID = "g",
                        .TaskName = "t",
                        .EntryPoint = "e",
                        .SourceTag = "st",
                        .Mode = "m",
                        .ExecEnv = "x",
                        .PrivilegeType = "p",
                        .IntentionCode = "ic",
                        .ProductName = "pn",
                        .InputTokens = 100,
                        .OutputTokens = 50,
                        .CachedTokens = 10,
                        .SearchCount = 1,
                        .ImageCount = 2,
                        .VideoCount = 3,
                        .VideoTokens = 4,
                        .TTSCount = 5,
                        .TTSTotalText = 6,
                        .ModelUsages = {{.Model = "m1", .InputTokens = 7, .OutputTokens = 8, .CachedTokens = 9}},
                        .ImageUsages = {{"i", 1}},
                        .ImageSearchCount = 11,
                        .ImageSearchUsages = {{"is", 2}},
                        .VideoUsages = {{"v", {.Model = "vm", .Size = "720p", .InputHasVideo = true, .Count = 1,
                                               .PromptTokens = 2, .CompletionTokens = 3, .TotalTokens = 5}}},
                        .TTSUsages = {{"t", {.Model = "tm", .Count = 1, .TotalText = 9}}}};
  auto body = base::record::Marshal(internal::CreditReqToPublicAPI(in, false));
  ASSERT_OK(body);
  EXPECT_EQ(*body,
            R"({"group_id":"g","session_id":"s","entry_point":"e","source_tag":"st","mode":"m","exec_env":"x",)"
            R"("privilege_type":"p","only_calc":false,"task_name":"t",)"
            R"("model_usages":[{"model":"m1","input_tokens":7,"output_tokens":8,"cached_tokens":9}],)"
            R"("search_count":1,"image_count":2,"image_usages":{"i":1},"image_search_count":11,)"
            R"("image_search_usages":{"is":2},"video_count":3,"video_tokens":4,)"
            R"("video_usages":{"v":{"model":"vm","size":"720p","input_has_video":true,"count":1,"prompt_tokens":2,)"
            R"("completion_tokens":3,"total_tokens":5}},"tts_count":5,"tts_total_text":6,)"
            R"("tts_usages":{"t":{"model":"tm","count":1,"total_text":9}}})");
  auto empty = base::record::Marshal(internal::CreditReqToPublicAPI({}, true));
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, R"({"group_id":"","session_id":"","entry_point":"","only_calc":true,"model_usages":[]})");
}

}  // namespace
}  // namespace rer_over::qvoclients
