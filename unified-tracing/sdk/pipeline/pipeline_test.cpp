#include "unified-tracing/sdk/pipeline/pipeline.h"

#include <gtest/gtest.h>

namespace unified_tracing::sdk::pipeline {
namespace {

namespace pcv = ::unified_tracing::sdk::conventions;

TEST(PipelineEstimateTest, InputMessageBytesWithoutWritingJSON) {
  EXPECT_EQ(EstimateInputMsgsBytes({}), 0);
  EXPECT_EQ(EstimateInputMsgsBytes({{.Role = "user", .Parts = std::vector<pcv::Part>{pcv::TextPart{.Content = "0123456789"}}, .Name = "ann"}}),
            4 + 3 + 64 + 10);
  struct Case {
    std::string name;
    pcv::Part part;
    int64_t want;
  } cases[] = {
      {"reasoning", pcv::ReasoningPart{.Content = "abc"}, 3},
      {"call with text arguments", pcv::ToolCallRequestPart{.ID = "c1", .Name = "f", .Arguments = std::string("{}")}, 9 + 2 + 1 + 2},
      {"call with structured arguments", pcv::ToolCallRequestPart{.Name = "f", .Arguments = pcv::RawJSON{"{}"}}, 9 + 1 + 256},
      {"response without value", pcv::ToolCallResponsePart{.ID = "c1"}, 18 + 2 + 256},
      {"server call", pcv::ServerToolCallPart{.Name = "w", .ServerToolCall = pcv::RawJSON{"[1]"}}, 16 + 1 + 3},
      {"blob", pcv::BlobPart{.MimeType = "image/png", .Modality = "image", .Content = "AAAA"}, 4 + 9 + 5 + 4},
      {"generic", pcv::GenericPart{"{\"a\":1}"}, 7},
      {"empty part", std::monostate{}, 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EstimateInputMsgsBytes({{.Role = "", .Parts = std::vector<pcv::Part>{c.part}}}), 64 + c.want) << c.name;
  }
  // The id is not counted; a message without parts counts its role, name and 64.
  EXPECT_EQ(EstimateInputMsgsBytes({{.ID = "long-id", .Role = "tool"}}), 68);
}

TEST(PipelineQueueConfigTest, DefaultsAndPlaceholders) {
  AsyncSanitizeConfig cfg = DefaultAsyncSanitizeConfig();
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_EQ(cfg.FastLane.Workers, 4);
  EXPECT_EQ(cfg.FastLane.ByteBudget, 16777216);
  EXPECT_EQ(cfg.FastLane.MaxTaskBytes, 262144);
  EXPECT_EQ(cfg.FastLane.QueueDepth, 2048);
  EXPECT_EQ(cfg.SlowLane.Workers, 2);
  EXPECT_EQ(cfg.SlowLane.ByteBudget, 67108864);
  EXPECT_EQ(cfg.SlowLane.MaxTaskBytes, 4194304);
  EXPECT_EQ(cfg.SlowLane.QueueDepth, 512);
  EXPECT_EQ(cfg.Placeholder("gen_ai.tool.output"),
            otel::StringAttribute("gen_ai.tool.output", "[redacted: sanitizer overloaded]"));
  EXPECT_EQ(PlaceholderValue.size(), 32u);
  cfg.PlaceholderFactory = [](const std::string& key) { return otel::BoolAttribute(key + ".dropped", true); };
  EXPECT_EQ(cfg.Placeholder("k"), otel::BoolAttribute("k.dropped", true));
  EXPECT_EQ(ErrQueueStopped.Text(), "async queue: stopped");
  EXPECT_EQ(ErrLaneAtCapacity.Text(), "async queue: lane at capacity");
}

}  // namespace
}  // namespace unified_tracing::sdk::pipeline
