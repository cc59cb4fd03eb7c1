#include "quillo/core/runs/lifecycle.h"

#include <gtest/gtest.h>

#include "quillo/core/store/memory_store.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "testsupport/ok.h"

namespace quillo::core::runs {
namespace {

// failingStore is the in-memory store whose append number failAppend (from 1) fails.
class failingStore : public store::InMemoryConversationStore {
 public:
  base::Error AppendEvent(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                          const store::EventRecord& rec) override {
    if (++appends == failAppend) return base::New("disk full");
    return InMemoryConversationStore::AppendEvent(ctx, sessionID, groupID, rec);
  }
  int appends = 0;
  int failAppend = 0;
};

// scriptedCredits answers the create-run call as told and records the request.
class scriptedCredits : public CreditsClient {
 public:
  base::Result<CreateRunResponse> CreateRun(const base::Context& ctx, const CreateRunRequest& req) override {
    seen.push_back(req);
    hadDeadline = ctx.Deadline().has_value();
    if (err) return std::unexpected(err);
    return CreateRunResponse{runID};
  }
  std::vector<CreateRunRequest> seen;
  bool hadDeadline = false;
  base::Error err;
  std::string runID = "900";
};

protocol::ModelRef modelOf(std::string provider, std::string name) {
  protocol::ModelRef m;
  m.Provider = std::move(provider);
  m.ModelName = std::move(name);
  return m;
}

base::Error creditError(std::string_view result, std::string_view detail) {
  return quillo::internal::backendapi::NewError(402, 40201, result, "no credits", "", detail).value();
}

class RunLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry->Create(sessions::SessionStartRequest{.SessionID = "s1", .ClientType = "pc_velo"}));
    lifecycle.SetBillingRunFactory(std::make_shared<CreditsBillingRunFactory>(credits));
  }
  std::vector<store::EventRecord> history() {
    return st->ReadContinuation(base::Context::Background(), "s1").value_or(std::vector<store::EventRecord>{});
  }

  std::shared_ptr<sessions::RuntimeSessionRegistry> registry = std::make_shared<sessions::RuntimeSessionRegistry>();
  std::shared_ptr<failingStore> st = std::make_shared<failingStore>();
  std::shared_ptr<scriptedCredits> credits = std::make_shared<scriptedCredits>();
  std::shared_ptr<RunRecorder> recorder = std::make_shared<RunRecorder>(
      registry, [this] { return std::static_pointer_cast<store::ConversationStore>(st); });
  RunLifecycle lifecycle{recorder};
};

TEST_F(RunLifecycleTest, AFailedAppendAbortsTheWholeGroup) {
  st->failAppend = 2;
  sessions::RunUIEvent end("run.end", R"({"id":"77"})");
  base::Error err = recorder->PersistRunGroup(
      base::Context::Background(), "s1", "77", &end,
      {sessions::RunUIEvent("user.input", R"({"AgentInput":null})"), sessions::RunUIEvent("turn.start", "{}")});
  EXPECT_EQ(err.Text(), "persist run event: disk full");
  EXPECT_TRUE(history().empty());
  // The group is closed: it can be begun again.
  EXPECT_OK(recorder->BeginRunGroup(base::Context::Background(), "s1", "77"));
  EXPECT_EQ(recorder->PersistRunGroup(base::Context::Background(), "s1", "78", nullptr, {}).Text(),
            "run group terminal event is required");
}

TEST_F(RunLifecycleTest, WithoutAStoreGroupsSucceedAndEventsAreStillNormalised) {
  RunRecorder bare(registry, nullptr);
  EXPECT_OK(bare.BeginRunGroup(base::Context::Background(), "s1", "5"));
  EXPECT_OK(bare.AbortRunGroup(base::Context::Background(), "s1", "5"));
  sessions::RunUIEvent end("run.end", "{}");
  EXPECT_OK(bare.PersistRunGroup(base::Context::Background(), "s1", "5", &end, {}));
  auto saved = bare.SaveRunEvent(base::Context::Background(), "s1", "5", sessions::RunUIEvent("turn.start", "{}"));
  ASSERT_OK(saved);
  EXPECT_EQ(saved->Body, R"({"group_id":"5","run_id":"5"})");

  RunRecorder none(nullptr, nullptr);
  EXPECT_EQ(none.BeginRunGroup(base::Context::Background(), "s1", "5").Text(), "session persistence is unavailable");
  EXPECT_EQ(none.SaveRunEvent(base::Context::Background(), "s1", "5", end).error().Text(), "session persistence is unavailable");
  EXPECT_EQ(none.CommitRunGroup(base::Context::Background(), "s1", "5", end).error().Text(), "session persistence is unavailable");
}

TEST_F(RunLifecycleTest, ACreditRefusalNamingAGroupStoresTheRefusedTurn) {
  credits->err = creditError("CreditInsufficient", R"({"group_id":"4242"})");
  auto got = lifecycle.ResolveRunID(base::Context::Background(), "s1", "101", modelOf("quillo", "pro"),
                                    DecodeTurn(R"({"text":"hi"})").value());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), credits->err));
  EXPECT_TRUE(got.error().Text().starts_with("create billing run: "));
  auto records = history();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].EventType, "user.input");
  EXPECT_EQ(records[0].Data,
            R"({"AgentInput":{"text":"hi"},"request_id":"","client_type":"pc_velo","open_position":"app_server","agent":"quilloperch"})");
  EXPECT_EQ(records[1].EventType, "force.stop");
  EXPECT_EQ(records[1].Data,
            R"({"error_code":"CreditInsufficient","group_id":"4242","id":"4242","reason":"credit_insufficient","run_id":"4242"})");
  EXPECT_EQ(records[0].CreatedAt, records[1].CreatedAt);
  EXPECT_GT(records[0].CreatedAt, 0);
  EXPECT_EQ(records[0].GroupID, "4242");
}

TEST_F(RunLifecycleTest, CreditRefusalsWithoutAUsableGroupStoreNothing) {
  struct row {
    std::string result, detail, skip;
  };
  for (const row& r : std::vector<row>{{"CreditInsufficient", "", "missing_detail"},
                                       {"TeamCreditInsufficient", "null", "missing_detail"},
                                       {"CreditInsufficient", "[1]", "invalid_detail"},
                                       {"CreditInsufficient", R"({"group_id":7})", "invalid_detail"},
                                       {"CreditInsufficient", R"({"group_id":""})", "missing_group_id"},
                                       {"CreditInsufficient", R"({"other":1})", "missing_group_id"},
                                       {"CreditInsufficient", R"({"group_id":"0"})", "invalid_group_id"}}) {
    base::Error err = creditError(r.result, r.detail);
    EXPECT_EQ(creditGroupIDFromError(err).SkipReason, r.skip) << r.detail;
    credits->err = err;
    EXPECT_FALSE(lifecycle.ResolveRunID(base::Context::Background(), "s1", "101", modelOf("quillo", "pro"), DecodeTurn("{}").value()));
  }
  credits->err = creditError("RateLimiter", R"({"group_id":"55"})");
  EXPECT_FALSE(lifecycle.ResolveRunID(base::Context::Background(), "s1", "101", modelOf("quillo", "pro"), DecodeTurn("{}").value()));
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(creditGroupIDFromError(creditError("CreditInsufficient", R"({"group_id":"55"})")).GroupID, "55");
}

TEST_F(RunLifecycleTest, BillingSendsTheNormalisedModelAndTheKnownClientType) {
  auto got = lifecycle.ResolveRunID(base::Context::Background(), "s1", "101", modelOf(" DeepSeek ", " v3 "),
                                    DecodeTurn(R"({"text":"hi"})").value());
  ASSERT_OK(got);
  EXPECT_EQ(*got, "900");
  ASSERT_EQ(credits->seen.size(), 1u);
  const CreateRunRequest& req = credits->seen[0];
  EXPECT_EQ(req.ModelProvider, "deepseek");
  EXPECT_EQ(req.ModelID, "v3");
  EXPECT_EQ(req.ClientRequestID, "101");
  EXPECT_EQ(req.SessionID, "s1");
  EXPECT_EQ(req.ClientType, "pc_velo");
  EXPECT_EQ(req.AgentInput, R"({"text":"hi"})");
  EXPECT_TRUE(credits->hadDeadline);

  CreditsBillingRunFactory factory(credits);
  EXPECT_EQ(factory.Create(base::Context::Background(), "s1", "1", "", modelOf("quillo", "pro"), "")
                .value_or(""),
            "900");
  EXPECT_EQ(credits->seen.back().ClientType, "quillo_perch");
  ASSERT_OK(factory.Create(base::Context::Background(), "s1", "1", "local_tui", modelOf("quillo", "pro"), ""));
  EXPECT_EQ(credits->seen.back().ClientType, "quillo_perch");
  EXPECT_EQ(factory.Create(base::Context::Background(), "s1", "1", "", modelOf("quillo", " "), "").error().Text(),
            "billing model provider and model ID are required");
  credits->runID = "  ";
  EXPECT_EQ(factory.Create(base::Context::Background(), "s1", "1", "", modelOf("quillo", "pro"), "").error().Text(),
            "create billing run returned an empty run ID");
  EXPECT_EQ(CreditsBillingRunFactory(nullptr).Create(base::Context::Background(), "s1", "1", "", {}, "").error().Text(),
            "credit run coordinator is required");
}

}  // namespace
}  // namespace quillo::core::runs
