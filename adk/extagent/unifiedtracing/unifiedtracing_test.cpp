#include "adk/extagent/unifiedtracing/unifiedtracing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testsupport/ok.h"
#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"

namespace adk::extagent::unifiedtracing {
namespace {

namespace utr = ::unified_tracing::sdk::tracer;
namespace usdk = ::unified_tracing::sdk::otel::sdktrace;

TEST(TracingRuntime, SettingsDecideWhatTheAgentGets) {
  auto none = BuildTracingRuntime(nullptr);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  auto server = utr::NewTracer(nullptr);
  auto clientTracer = std::make_shared<::unified_tracing::sdk::client::ClientTracer>(server);
  UnifiedTracingConfig both{.Tracer = server, .ClientTracer = clientTracer};
  EXPECT_EQ(BuildTracingRuntime(&both).error().Text(),
            "unifiedtracing: Tracer and ClientTracer are mutually exclusive");
  UnifiedTracingConfig neither;
  EXPECT_EQ(BuildTracingRuntime(&neither).error().Text(),
            "unifiedtracing: Tracer or ClientTracer is required");
  UnifiedTracingConfig badSandbox{.Tracer = server, .Opts = {.SandboxType = "remote"}};
  EXPECT_EQ(BuildTracingRuntime(&badSandbox).error().Text(),
            "unifiedtracing: sandbox type must be cloud or local");
  UnifiedTracingConfig noEncryptor{.Tracer = server};
  noEncryptor.Opts.Capture = std::make_shared<SpanCaptureOptions>(SpanCaptureOptions{.EncryptEnabled = true});
  EXPECT_EQ(BuildTracingRuntime(&noEncryptor).error().Text(),
            "unifiedtracing: capture: contentcapture: EncryptEnabled requires an Encryptor");
}

// The compaction's summary span hangs below the running turn on the client, and is named for the
// compaction on both sides.
TEST(TracingRuntime, TheSummaryHookTracesBelowTheRunningTurn) {
  for (const std::string name : {"", "writer"}) {
    for (bool onClient : {true, false}) {
      auto rec = std::make_shared<usdk::SpanRecorder>();
      auto t = utr::NewTracer(usdk::NewTracerProvider({.Processors = {rec}}), {utr::WithoutAsyncSanitize()});
      UnifiedTracingConfig cfg{.Opts = {.AgentName = name}};
      if (onClient) {
        cfg.ClientTracer = std::make_shared<::unified_tracing::sdk::client::ClientTracer>(t);
      } else {
        cfg.Tracer = t;
      }
      auto rt = BuildTracingRuntime(&cfg);
      ASSERT_OK(rt);
      ASSERT_TRUE((*rt)->Interceptor && (*rt)->CompactInterceptor && (*rt)->Wrap);
      agents::RunningAgent view(nullptr, nullptr);
      const base::Context ctx = base::Context::Background();
      (*rt)->Interceptor->OnTurnStart(ctx, view, 1);
      auto out = (*rt)->SummaryHook(ctx, nullptr, {llm::UserMessage("long talk")},
                                    [](const base::Context&, const std::vector<llm::Message>& msgs,
                                       const llm::Parameters&) -> base::Result<SummaryOutput> {
                                      return SummaryOutput{"sum of " + std::to_string(msgs.size()), {}};
                                    },
                                    {});
      (*rt)->Interceptor->OnTurnEnd(ctx, view, 1, {});
      ASSERT_OK(out);
      EXPECT_EQ(out->Summary, "sum of 1");
      auto ended = rec->Ended();
      ASSERT_EQ(ended.size(), onClient ? 2u : 1u);
      const auto* agent = ended[0].Find("gen_ai.agent.name");
      ASSERT_TRUE(agent);
      EXPECT_EQ(std::get<std::string>(*agent), (name.empty() ? "react-agent" : name) + "/compact");
      if (onClient) {
        EXPECT_EQ(ended[1].Name, "agent_turn 1");
        EXPECT_EQ(ended[0].Parent.spanID, ended[1].SpanContext.spanID);
      } else {
        EXPECT_FALSE(ended[0].Parent.spanID.IsValid());
      }
    }
  }
}

TEST(UsageInterceptor, CountsModelsAndTools) {
  UsageInterceptor u;
  EXPECT_FALSE(u.Snapshot().has_value());
  struct row {
    CacheTokenValue v;
    int64_t want;
  };
  llm::CacheTokens rec{.CreateCacheTokens = 1, .CachedTokens = 5};
  for (const auto& c : std::vector<row>{{12.9, 12},
                                        {int64_t{7}, 7},
                                        {int64_t{3}, 3},
                                        {rec, 5},
                                        {&rec, 5},
                                        {static_cast<const llm::CacheTokens*>(nullptr), 0},
                                        {std::nan(""), 0},
                                        {std::monostate{}, 0}}) {
    EXPECT_EQ(CachedTokensOf(c.v), c.want);
  }
  u.Add("m", 100, 12, 3);
  u.Add("m", 50, 0, 1);
  agents::RunningAgent none(nullptr, nullptr);
  (void)u.AfterChatModel(base::Context::Background(), none, {}, {});  // no agent: nothing counted
  (void)u.AfterToolCall(base::Context::Background(), none, {.Function = {.Name = "t"}}, nullptr,
                        base::New("failed"));
  auto s = u.Snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Models.at("m").PromptTokens, 150);
  EXPECT_EQ(s->Models.at("m").CachedTokens, 12);
  EXPECT_EQ(s->Models.size(), 1u);
  EXPECT_EQ(s->Tools.at("t"), 1);
}

}  // namespace
}  // namespace adk::extagent::unifiedtracing
