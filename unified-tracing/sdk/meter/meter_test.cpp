#include "unified-tracing/sdk/meter/meter.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"
#include "unified-tracing/sdk/log/log_testing.h"

namespace unified_tracing::sdk::meter {
namespace {

namespace nm = ::nex::fulllink::internal::metrics;

// meterFixture is a recorder over a registry of its own; metrics are read back from the registry's
// text, the form a scraper sees.
struct meterFixture {
  explicit meterFixture(RecorderOptions opts = {}) {
    auto r = NewRecorder(registry, std::move(opts));
    EXPECT_TRUE(r.has_value());
    if (r) rec = *r;
  }
  bool has(const std::string& line) const { return registry.WriteText().find(line + "\n") != std::string::npos; }
  bool mentions(const std::string& metric) const {
    return registry.WriteText().find("\n" + metric + "{") != std::string::npos;
  }
  nm::Registry registry;
  RecorderPtr rec;
  base::Context ctx = base::Context::Background();
};

TEST(MeterRecordTest, ClosedSetsConditionsAndQuotients) {
  meterFixture f;
  const Labels l{.Model = " GPT-4o ", .Agent = " Writer ", .Service = "svc"};
  // Labels print in declared order: the base labels, then the metric's own.
  auto line = [&](const std::string& metric, const std::string& own, const std::string& value) {
    return metric + "{model=\"gpt-4o\",agent=\" Writer \",service=\"svc\",environment=\"\"" + own + "} " + value;
  };
  f.rec->RecordTokenUsage(f.ctx, l, "reasoning", 3);
  f.rec->RecordTokenUsage(f.ctx, l, "input", 0);
  EXPECT_TRUE(f.has(line("gen_ai_client_token_usage_total", ",token_type=\"other\"", "3")));
  EXPECT_FALSE(f.has(line("gen_ai_client_token_usage_total", ",token_type=\"input\"", "0")));

  f.rec->RecordCost(f.ctx, l, 0);
  f.rec->RecordCost(f.ctx, l, -1);
  f.rec->RecordCost(f.ctx, l, 0.25);
  EXPECT_TRUE(f.has(line("gen_ai_client_cost_total", "", "0.25")));

  f.rec->RecordTPOT(f.ctx, l, 1.5, 4);
  f.rec->RecordTPOT(f.ctx, l, 1.5, 1);
  f.rec->RecordTPOT(f.ctx, l, 0, 4);
  EXPECT_TRUE(f.has(line("gen_ai_agent_tpot_seconds_sum", "", "0.5")));
  EXPECT_TRUE(f.has(line("gen_ai_agent_tpot_seconds_count", "", "1")));

  f.rec->RecordOperation(f.ctx, l, "chat", "lookup", 2, {});
  f.rec->RecordOperation(f.ctx, l, "embeddings", "lookup", 1, base::New("x"));
  f.rec->RecordOperation(f.ctx, l, "execute_tool", " lookup ", 1, {});
  EXPECT_TRUE(f.has(line("gen_ai_client_operation_duration_seconds_count", ",operation=\"chat\",status=\"success\",tool_name=\"\"", "1")));
  EXPECT_TRUE(f.has(line("gen_ai_client_operation_duration_seconds_count", ",operation=\"other\",status=\"error\",tool_name=\"\"", "1")));
  EXPECT_TRUE(f.has(line("gen_ai_client_operation_duration_seconds_count",
                         ",operation=\"execute_tool\",status=\"success\",tool_name=\"lookup\"", "1")));

  f.rec->RecordFinishReason(f.ctx, l, "sensitive");
  f.rec->RecordFinishReason(f.ctx, l, "");
  f.rec->RecordStreamingCompletion(f.ctx, l, "done", 1);
  EXPECT_TRUE(f.has(line("gen_ai_client_finish_reason_total", ",finish_reason=\"other\"", "1")));
  EXPECT_TRUE(f.has(line("gen_ai_client_streaming_completion_total", ",status=\"error\"", "1")));

  f.rec->RecordContextCompactWithRounds(f.ctx, l, 0, {});
  f.rec->RecordContextCompactWithRounds(f.ctx, l, 4, {});
  EXPECT_TRUE(f.has(line("gen_ai_agent_context_compact_total", ",status=\"success\"", "2")));
  EXPECT_TRUE(f.has(line("gen_ai_agent_chat_rounds_before_compact_count", ",status=\"success\"", "1")));

  f.rec->RecordRateLimited(f.ctx, l, "");
  f.rec->RecordRateLimited(f.ctx, l, "   ");
  EXPECT_TRUE(f.has(line("gen_ai_agent_rate_limited_total", ",provider=\"\"", "1")));
}

TEST(MeterRecordTest, ToolNamesAreCutWholeCharacters) {
  meterFixture f;
  const std::string name = std::string(127, 'a') + "中" + std::string(70, 'b');  // byte 128 inside 中
  f.rec->RecordToolResult(f.ctx, {}, name, {});
  const std::string want = "tool_name=\"" + std::string(127, 'a') + "\"";
  EXPECT_TRUE(f.registry.WriteText().find(want + ",status=\"success\"} 1") != std::string::npos);
}

TEST(MeterRecordTest, ServerRequestsByStatusAndResult) {
  meterFixture f;
  struct Case {
    std::string status, result, wantStatus, wantResult, want;
  } cases[] = {
      {" 404 ", "", "404", "ok", "client_error"},       {"abc", "", "unknown", "ok", "unexpected_error"},
      {"200", "denied", "200", "denied", "result_not_ok"}, {"503", "ok", "503", "ok", "server_error"},
      {"99", "", "unknown", "ok", "unexpected_error"},  {"", "", "", "ok", "unexpected_error"},
      {"0404", " ok ", "404", "ok", "client_error"},
  };
  for (const auto& c : cases) {
    f.rec->RecordServerDuration(f.ctx, {}, {.Method = " get ", .Route = "/x", .HTTPStatus = c.status, .Result = c.result}, 1);
    const std::string want = "gen_ai_server_request_duration_seconds_count{model=\"\",agent=\"\",service=\"\",environment=\"\","
                             "method=\"GET\",route=\"/x\",http_status=\"" +
                             c.wantStatus + "\",result=\"" + c.wantResult + "\",status=\"" + c.want + "\"}";
    EXPECT_NE(f.registry.WriteText().find(want), std::string::npos) << c.status << "/" << c.result;
  }
}

TEST(MeterRecordTest, OnlyDeclaredExtraLabelsBecomeLabels) {
  auto sink = std::make_shared<log::testing::RecordingHandler>();
  log::SetFramework(log::NewSlogLogger({log::WithHandler(sink), log::WithLevel(log::DEBUG)}));
  {
    meterFixture f({.ExtraBaseLabels = {"tenant"}});
    EXPECT_EQ(f.rec->BaseLabelNames(), (std::vector<std::string>{"model", "agent", "service", "environment", "tenant"}));
    f.rec->RecordAgentRequest(f.ctx, {.Model = "M", .Agent = "a", .Extra = {{"tenant", " ACME "}, {"zone", "z1"}}}, {});
    EXPECT_TRUE(f.has(R"(gen_ai_agent_requests_total{model="m",agent="a",service="",environment="",tenant="acme",status="success"} 1)"));
    EXPECT_EQ(f.registry.WriteText().find("zone"), std::string::npos);
  }
  meterFixture none;
  none.rec->RecordAgentRequest(none.ctx, {.Extra = {{"zone", "z1"}}}, {});
  EXPECT_EQ(none.registry.WriteText().find("zone"), std::string::npos);
  log::SetFramework(nullptr);
  const auto msgs = sink->Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "meter: Labels.Extra contains undeclared keys [zone] (ignored); declared extra base labels: [tenant]"),
            msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "meter: Labels.Extra contains keys [zone] but no extra base labels were declared via WithExtraBaseLabels (ignored)"),
            msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "meter: metric recorded metric=gen_ai_agent_requests_total agent=a model=M service= extra=map[tenant: ACME  zone:z1] status=success"),
            msgs.end());
}

TEST(MeterRecorderTest, RegistrationAndLabels) {
  nm::Registry reg;
  ASSERT_OK(NewRecorder(reg));
  EXPECT_EQ(NewRecorder(reg).error().Text(), R"(meter: metric "gen_ai_client_token_usage_total" is already registered)");
  nm::Registry other;
  EXPECT_EQ(NewRecorder(other, {.ExtraBaseLabels = {"user_id"}}).error().Text(), R"(meter: extra base label "user_id" is reserved)");
  EXPECT_EQ(NewRecorder(other, {.ExtraBaseLabels = {"9x"}}).error().Text(), R"(meter: extra base label "9x" is not a label name)");
  // Without the optional metrics their operations record nothing.
  nm::Registry small;
  auto core = NewRecorder(small, {.Optional = false});
  ASSERT_OK(core);
  (*core)->IncActiveRequests(base::Context::Background(), {});
  (*core)->RecordRetry(base::Context::Background(), {}, {});
  EXPECT_EQ(small.WriteText().find("gen_ai_agent_retry_total"), std::string::npos);

  const Labels a{.Model = "m", .Agent = "a", .Extra = {{"k", "1"}}};
  EXPECT_EQ(a.Merge({.Agent = "b"}), (Labels{.Model = "m", .Agent = "b", .Extra = {{"k", "1"}}}));
  EXPECT_EQ(a.Merge({.Extra = {{"k", "2"}, {"j", "3"}}}).Extra, (std::map<std::string, std::string>{{"j", "3"}, {"k", "2"}}));
  EXPECT_EQ(a.WithExtra("", "x"), a);
  EXPECT_EQ(a.WithModel("").Model, "");
  const base::Context ctx = ContextWithExtraLabels(base::Context::Background(), {{"k", "ctx"}});
  EXPECT_EQ(MergeContextExtra(ctx, a).ExtraValue("k"), "ctx");
  EXPECT_EQ(ExtraLabelsFromContext(ContextWithExtraLabels(base::Context::Background(), {})), std::nullopt);

  ChatRoundTracker t;
  t.AddChatRound();
  t.AddChatRound();
  EXPECT_EQ(t.RoundsSinceLastCompact(), 2);
  t.ResetAfterCompact();
  EXPECT_EQ(t.RoundsSinceLastCompact(), 0);
}

}  // namespace
}  // namespace unified_tracing::sdk::meter
