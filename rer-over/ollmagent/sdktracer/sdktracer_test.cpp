#include "rer-over/ollmagent/sdktracer/sdktracer.h"

#include <gtest/gtest.h>

#include <thread>

#include "rer-over/ollmagent/sdktracer/sdktracer_testing.h"

namespace rer_over::ollmagent::sdktracer {
namespace {

// The slot is process-wide: every test leaves the default installed.
class SdkTracerSlotTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTracer({}); }
};

void expectNotRecording(const sdk::Tracer& t) {
  auto ctx = base::Context::Background();
  auto [c1, plain] = t.Start(ctx, "x", {WithAttributes({StringAttribute("k", "v")})});
  auto [c2, invoke] = t.StartInvokeAgent(ctx, {.Name = "a"});
  auto [c3, create] = t.StartCreateAgent(ctx, {.Name = "a"});
  auto [c4, chat] = t.StartChat(ctx, {.Model = "m"});
  auto [c5, tool] = t.StartExecuteTool(ctx, {.Name = "t"});
  ASSERT_TRUE(plain && invoke && create && chat && tool);
  for (const SpanPtr& s : std::vector<SpanPtr>{plain, invoke, create, chat, tool}) {
    EXPECT_FALSE(s->IsRecording());
    EXPECT_FALSE(s->SpanContext().IsValid());
  }
  // Every operation is safe on a span that does not record.
  chat->SetTTFT(1);
  chat->SetStreamComplete("done");
  chat->Complete({.InputTokens = 3}, {WithError(base::New("boom"))});
  tool->Complete({.OutputJSON = "{}"});
  invoke->Complete({WithError(base::New("boom"), {"failed"})});
  create->Complete();
  plain->RecordError(base::New("boom"));
  plain->End();
}

TEST_F(SdkTracerSlotTest, DefaultRecordsNothingAndHasNoPipeline) {
  expectNotRecording(Tracer());
  EXPECT_EQ(Tracer().Pipeline(), nullptr);
  EXPECT_EQ(Tracer().PipelineStage(), 0);
  EXPECT_EQ(Tracer().AsyncQueue(), nullptr);
}

TEST_F(SdkTracerSlotTest, SetTracerInstallsAndTheMissingOneRestoresTheDefault) {
  auto pipeline = ::unified_tracing::sdk::pipeline::NewProcessor();
  {
    testing::RecordingSlot slot({sdk::WithPipeline(pipeline, 5), sdk::WithoutAsyncSanitize()});
    EXPECT_EQ(Tracer(), slot.tracer());
    EXPECT_EQ(Tracer().Pipeline(), pipeline);
    EXPECT_EQ(Tracer().PipelineStage(), 5);
    auto [ctx, span] = Tracer().StartInvokeAgent(base::Context::Background(), {.Name = "writer"});
    EXPECT_TRUE(span->IsRecording());
    span->Complete();
    ASSERT_EQ(slot.Ended().size(), 1u);
    EXPECT_EQ(slot.Ended()[0].Name, "invoke_agent writer");
  }
  EXPECT_EQ(Tracer().Pipeline(), nullptr);
  expectNotRecording(Tracer());
}

// Readers racing a writer see one of the stored tracers, whole (the sanitizer build checks the race).
TEST_F(SdkTracerSlotTest, ConcurrentSetAndRead) {
  testing::RecordingSlot a;
  testing::RecordingSlot b;
  constexpr int kRounds = 200;
  {
    std::vector<std::jthread> readers;
    readers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) SetTracer(i % 2 ? a.tracer() : b.tracer());
    });
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto [ctx, span] = Tracer().StartChat(base::Context::Background(), {.Model = "m"});
          span->Complete({});
        }
      });
    }
  }
  std::vector<std::string> names;
  for (const auto& s : a.Ended()) names.push_back(s.Name);
  for (const auto& s : b.Ended()) names.push_back(s.Name);
  for (const auto& n : names) EXPECT_EQ(n, "chat m");
}

}  // namespace
}  // namespace rer_over::ollmagent::sdktracer
