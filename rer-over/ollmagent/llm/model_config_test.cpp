#include "rer-over/ollmagent/llm/model_config.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm {
namespace model_config_test {

ModelConfigFields videoFields() {
  ModelConfigFields f;
  f.kind = "video";
  f.name = "v";
  f.provider = "doubao";
  f.supportOutputVideoSizes = {"480p", "720p"};
  f.supportOutputVideoRatios = {"16:9"};
  f.minVideoSeconds = 4;
  f.maxVideoSeconds = 15;
  return f;
}

TEST(ModelConfigAccessors, ReasoningModeIsDerivedFromTheHistoryFlag) {
  struct Case {
    std::string mode;
    bool inHistory;
    std::string wantMode;
    bool wantInHistory;
  };
  for (const auto& c : std::vector<Case>{{"", false, "discard_all", false},
                                         {"", true, "discard_previous_turns", true},
                                         {"keep_all", false, "keep_all", true},
                                         {"discard_all", true, "discard_all", false}}) {
    ModelConfigFields f;
    f.reasoningContentMode = c.mode;
    f.supportReasoningInHistory = c.inHistory;
    const ModelConfig cfg(f);
    EXPECT_EQ(cfg.ReasoningContentMode(), c.wantMode) << c.mode << " " << c.inHistory;
    EXPECT_EQ(cfg.SupportReasoningInHistory(), c.wantInHistory) << c.mode << " " << c.inHistory;
  }
}

TEST(ModelConfigAccessors, DefaultsOfFrameSizeGatewayModelAndAbsentConfig) {
  ModelConfigFields f;
  f.name = "baidu-web-search-image";
  EXPECT_EQ(ModelConfig(f).MaxFrameSize(), 8192);
  EXPECT_EQ(ModelConfig(f).GatewayModel(), "baidu-web-search-image");
  f.maxFrameSize = 3200;
  f.gatewayModel = "baidu-web-search";
  EXPECT_EQ(ModelConfig(f).MaxFrameSize(), 3200);
  EXPECT_EQ(ModelConfig(f).GatewayModel(), "baidu-web-search");
  EXPECT_FALSE(AlwaysSendReasoningContent(nullptr));
}

TEST(ModelConfigCopies, ClonesAndVendorCopiesAreIndependent) {
  ModelConfigFields f = videoFields();
  f.vendor = "old";
  f.pricing = Pricing{.Tiers = {{.MinKTokens = 0, .MaxKTokens = 32}}};
  const ModelConfig base(f);

  ModelConfig same = base.WithVendor("");
  EXPECT_EQ(same.Vendor(), "old");
  EXPECT_EQ(base.WithVendor("new").Vendor(), "new");
  EXPECT_EQ(base.Vendor(), "old");
  EXPECT_EQ(base.WithAPIVersion("").APIVersion(), "");

  ModelConfigFields changed = same.Fields();
  changed.pricing->Tiers[0].MaxKTokens = 64;
  changed.supportOutputVideoSizes.push_back("1080p");
  const ModelConfig other(changed);
  EXPECT_EQ(base.Pricing()->Tiers[0].MaxKTokens, 32);
  EXPECT_EQ(base.SupportOutputVideoSizes().size(), 2u);
  EXPECT_EQ(other.Pricing()->Tiers[0].MaxKTokens, 64);
}

TEST(ModelConfigValidate, ReportsTheFirstProblem) {
  struct Case {
    std::string label;
    std::function<void(ModelConfigFields&)> edit;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases{
      {"valid video", [](ModelConfigFields&) {}, ""},
      {"no name", [](ModelConfigFields& f) { f.name.clear(); }, "field 'name' is required"},
      {"no provider", [](ModelConfigFields& f) { f.provider.clear(); }, "field 'provider' is required"},
      {"unknown kind", [](ModelConfigFields& f) { f.kind = "voice"; }, "unknown kind: voice"},
      {"search", [](ModelConfigFields& f) { f.kind = "search"; }, ""},
      {"chat without context", [](ModelConfigFields& f) { f.kind = "chat"; },
       "kind chat requires 'maxContextTokens' > 0"},
      {"chat without output",
       [](ModelConfigFields& f) {
         f.kind = "chat";
         f.maxContextTokens = 1;
       },
       "kind chat requires 'maxNewTokens' > 0"},
      {"image without capability", [](ModelConfigFields& f) { f.kind = "image"; },
       "kind image must support at least one capability"},
      {"negative audios", [](ModelConfigFields& f) { f.maxVideoInputAudios = -1; },
       "field 'maxVideoInputAudios' must not be negative"},
      {"capital P", [](ModelConfigFields& f) { f.supportOutputVideoSizes = {"720p", "720P"}; },
       R"(field 'supportOutputVideoSizes' contains non-canonical value "720P")"},
      {"leading space", [](ModelConfigFields& f) { f.supportOutputVideoSizes = {"720p", " 720p"}; },
       R"(field 'supportOutputVideoSizes' contains non-canonical value " 720p")"},
      {"twice", [](ModelConfigFields& f) { f.supportOutputVideoSizes = {"720p", "720p"}; },
       R"(field 'supportOutputVideoSizes' contains duplicate value "720p")"},
      {"blank size", [](ModelConfigFields& f) { f.supportOutputVideoSizes = {" "}; },
       "field 'supportOutputVideoSizes' must not contain empty values"},
      {"no ratios", [](ModelConfigFields& f) { f.supportOutputVideoRatios.clear(); },
       "kind video requires 'supportOutputVideoRatios'"},
      {"ratio twice", [](ModelConfigFields& f) { f.supportOutputVideoRatios = {"1:1", "1:1"}; },
       R"(field 'supportOutputVideoRatios' contains duplicate value "1:1")"},
      {"no shortest", [](ModelConfigFields& f) { f.minVideoSeconds = 0; }, "kind video requires 'minVideoSeconds' > 0"},
      {"longest below shortest", [](ModelConfigFields& f) { f.maxVideoSeconds = 3; },
       "field 'maxVideoSeconds' must be >= minVideoSeconds"},
      {"priced size missing",
       [](ModelConfigFields& f) { f.pricing = Pricing{.VideoPrices = {{.Size = "480p"}, {.Size = "4k"}}}; },
       R"(video pricing size "4k" is not supported)"},
  };
  for (const auto& c : cases) {
    ModelConfigFields f = videoFields();
    c.edit(f);
    base::Error err = ModelConfig(f).Validate();
    if (c.want.empty()) {
      EXPECT_OK(err) << c.label;
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.label;
    }
  }
}

TEST(NewChatModelConfigFromOptions, DefaultsLimitsAndDerivesTheMode) {
  const ModelConfig d = NewChatModelConfigFromOptions({.Provider = "myco", .Name = "m1"});
  EXPECT_EQ(d.Kind(), "chat");
  EXPECT_EQ(d.MaxContextTokens(), 262144);
  EXPECT_EQ(d.MaxInputTokens(), 262144);
  EXPECT_EQ(d.MaxNewTokens(), 32768);
  EXPECT_EQ(d.ReasoningContentMode(), "discard_all");
  EXPECT_EQ(d.Vendor(), "");
  EXPECT_FALSE(d.BuildParamsFunc());
  EXPECT_FALSE(d.Pricing().has_value());
  EXPECT_OK(d.Validate());

  const ModelConfig r = NewChatModelConfigFromOptions(
      {.Provider = "p", .Name = "n", .SupportReasoningInHistory = true, .MaxNewTokens = 10,
       .AlwaysSendReasoningContent = true});
  EXPECT_EQ(r.Fields().reasoningContentMode, "discard_previous_turns");
  EXPECT_EQ(r.MaxNewTokens(), 10);
  EXPECT_TRUE(AlwaysSendReasoningContent(&r));
}

TEST(ModelPricing, CachedPriceAloneIsNoPricing) {
  EXPECT_FALSE(HasPricing(std::nullopt));
  EXPECT_FALSE(HasPricing(Pricing{.CachedPriceCents = 5}));
  EXPECT_TRUE(HasPricing(Pricing{.ASRFilePriceCentsPerHour = 80}));
  EXPECT_TRUE(HasPricing(Pricing{.VideoPrices = {{.Size = "480p"}}}));
}

TEST(NormalizeAPIFormat, TrimsLowersAndRefuses) {
  EXPECT_EQ(NormalizeAPIFormat("").value(), "chat_completions");
  EXPECT_EQ(NormalizeAPIFormat(" Anthropic ").value(), "anthropic");
  auto bad = NormalizeAPIFormat("openai");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(invalid api_format "openai" (want chat_completions or anthropic))");
}

}  // namespace model_config_test
}  // namespace rer_over::ollmagent::llm
