#include "adk/extagent/unifiedtracing/unifiedtracing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "adk/extagent/unifiedtracing/unifiedtracing_testing.h"
#include "testsupport/ok.h"

namespace adk::extagent::unifiedtracing {
namespace {

using testing::RecordingTracer;

TEST(TracingRuntime, SettingsDecideWhatTheAgentGets) {
  auto none = BuildTracingRuntime(nullptr);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  UnifiedTracingConfig both{.Tracer = std::make_shared<RecordingTracer>(),
                            .ClientTracer = std::make_shared<RecordingTracer>()};
  EXPECT_EQ(BuildTracingRuntime(&both).error().Text(),
            "unifiedtracing: Tracer and ClientTracer are mutually exclusive");
  UnifiedTracingConfig neither;
  EXPECT_EQ(BuildTracingRuntime(&neither).error().Text(),
            "unifiedtracing: Tracer or ClientTracer is required");
  UnifiedTracingConfig badSandbox{.Tracer = std::make_shared<RecordingTracer>(),
                                  .Opts = {.SandboxType = "remote"}};
  EXPECT_EQ(BuildTracingRuntime(&badSandbox).error().Text(),
            "unifiedtracing: sandbox type must be cloud or local");
  UnifiedTracingConfig noEncryptor{.Tracer = std::make_shared<RecordingTracer>()};
  noEncryptor.Opts.Capture = std::make_shared<SpanCaptureOptions>(SpanCaptureOptions{.EncryptEnabled = true});
  EXPECT_EQ(BuildTracingRuntime(&noEncryptor).error().Text(),
            "unifiedtracing: capture: contentcapture: EncryptEnabled requires an Encryptor");

  for (const std::string name : {"", "writer"}) {
    auto client = std::make_shared<RecordingTracer>();
    UnifiedTracingConfig cfg{.ClientTracer = client, .Opts = {.AgentName = name}};
    auto rt = BuildTracingRuntime(&cfg);
    ASSERT_OK(rt);
    const std::string want = name.empty() ? "react-agent" : name;
    auto out = (*rt)->SummaryHook(base::Context::Background(), nullptr, {},
                                  [](const base::Context&, const std::vector<llm::Message>&,
                                     const llm::Parameters&) -> base::Result<SummaryOutput> {
                                    return SummaryOutput{"sum", {}};
                                  },
                                  {});
    ASSERT_OK(out);
    EXPECT_EQ(out->Summary, "sum");
    EXPECT_EQ(client->Notes(), (std::vector<std::string>{"interceptor " + want, "active turn",
                                                         "summary " + want + "/compact "}));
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
