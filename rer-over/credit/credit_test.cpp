#include "rer-over/credit/credit.h"

#include <gtest/gtest.h>

#include <map>

#include "rer-over/configcenter/configs/configs_testing.h"

namespace rer_over::credit {
namespace {

using configs::testing::LogCapture;
using configs::testing::Records;

// fakeCatalog holds entries by name; GetAnyModelConfig finds them by the part after "/".
class fakeCatalog : public ModelCatalog {
 public:
  std::map<std::string, CatalogEntry> byName;
  std::map<std::string, CatalogEntry> anyVendor;
  std::optional<CatalogEntry> GetModelConfig(std::string_view name) const override {
    auto it = byName.find(std::string(name));
    if (it == byName.end()) return std::nullopt;
    return it->second;
  }
  std::optional<CatalogEntry> GetAnyModelConfig(std::string_view model) const override {
    auto it = anyVendor.find(std::string(model));
    if (it == anyVendor.end()) return std::nullopt;
    return it->second;
  }
};

class Pricing : public ::testing::Test {
 protected:
  void SetUp() override { SetModelCatalog(catalog_); }
  void TearDown() override { SetModelCatalog(nullptr); }
  void add(const std::string& name, std::string kind, configs::ModelPricingConfig p = {},
           bool anyVendor = false) {
    CatalogEntry e{std::move(kind), p};
    (anyVendor ? catalog_->anyVendor : catalog_->byName)[name] = e;
  }
  std::shared_ptr<fakeCatalog> catalog_ = std::make_shared<fakeCatalog>();
};

configs::ModelPricing flat(int64_t in, int64_t out, int64_t cached) {
  configs::ModelPricing p;
  p.InputPriceCents = in;
  p.OutputPriceCents = out;
  p.CachedPriceCents = cached;
  return p;
}

TEST(ResolveTier, PicksTheTierHoldingTheTokens) {
  configs::ModelPricing p;
  p.Tiers = {{0, 32, true, true, 1, 2, 3}, {32, 0, false, false, 4, 5, 6}};
  struct Case {
    int64_t tokens;
    int64_t input;
  };
  for (const auto& c : std::vector<Case>{{0, 1}, {32000, 1}, {32001, 4}, {10'000'000, 4}}) {
    EXPECT_EQ(ResolveTier(p, c.tokens).InputPriceCents, c.input) << c.tokens;
  }
  configs::ModelPricing bounded;
  bounded.Tiers = {{0, 32, true, true, 7, 0, 0}};
  EXPECT_EQ(ResolveTier(bounded, 50000).InputPriceCents, 7) << "beyond every tier: the last one";
  EXPECT_EQ(ResolveTier(flat(9, 8, 7), 123), (configs::PriceTier{0, 0, false, false, 9, 8, 7}));
}

TEST(HasPricing, CountsOnlyTiersAndTokenOrImagePrices) {
  EXPECT_FALSE(HasPricing(flat(0, 0, 5)));
  configs::ModelPricing video;
  video.VideoPriceCentsPerMillionTokens = 9;
  video.TTSPriceCentsPer10KChars = 9;
  EXPECT_FALSE(HasPricing(video));
  configs::ModelPricing image;
  image.ImageSearchPriceCents = 1;
  EXPECT_TRUE(HasPricing(image));
  EXPECT_TRUE(HasPricing(flat(0, 1, 0)));
}

TEST_F(Pricing, TextPricingLookupOrder) {
  LogCapture log;
  auto cfg = configs::DefaultCreditConfig();
  cfg.ModelPricing["configured"] = flat(10, 20, 1);
  cfg.ModelPricing["cached-only"] = flat(0, 0, 5);
  cfg.ModelPricing["painter"] = flat(10, 20, 1);
  cfg.ModelPricing["both"] = flat(11, 0, 0);
  configs::ModelPricingConfig cat;
  cat.InputPriceCents = 30;
  cat.OutputPriceCents = 40;
  add("catalogued", "text", cat);
  add("both", "text", cat);
  add("painter", "image");
  add("vendor-only", "text", cat, /*anyVendor=*/true);

  EXPECT_EQ(GetTextModelPricing(&cfg, "configured"), flat(10, 20, 1));
  EXPECT_EQ(GetTextModelPricing(&cfg, "both"), flat(11, 0, 0)) << "configuration wins over the catalogue";
  EXPECT_EQ(GetTextModelPricing(&cfg, "catalogued"), flat(30, 40, 0));
  EXPECT_EQ(GetTextModelPricing(&cfg, "x/vendor-only"), flat(30, 40, 0)) << "found in any vendor";
  EXPECT_EQ(GetTextModelPricing(&cfg, "cached-only"), flat(320, 1600, 64))
      << "a cached price alone is skipped";
  EXPECT_EQ(GetTextModelPricing(&cfg, "painter"), flat(320, 1600, 64))
      << "an image model is not priced as text";
  cfg.TextFallbackPricing = flat(1, 2, 3);
  EXPECT_EQ(GetTextModelPricing(&cfg, "unknown"), flat(1, 2, 3));
  EXPECT_EQ(GetTextModelPricing(nullptr, "unknown"), flat(320, 1600, 64));
}

TEST_F(Pricing, TTSAndVideoModelsAreNotPricedAsText) {
  LogCapture log;
  configs::CreditConfig cfg;
  cfg.ModelPricing["speaker"] = flat(5, 5, 0);
  cfg.ModelPricing["film"] = flat(5, 5, 0);
  add("speaker", "tts");
  add("film", "video");
  EXPECT_EQ(GetTextModelPricing(&cfg, "speaker"), flat(320, 1600, 64));
  EXPECT_EQ(GetTextModelPricing(&cfg, "film"), flat(320, 1600, 64));
  EXPECT_TRUE(IsTTSModel("speaker"));
  EXPECT_TRUE(IsVideoModel("film"));
  EXPECT_FALSE(IsVideoModel("speaker"));
  EXPECT_TRUE(log.Logged("warning").empty());
  EXPECT_FALSE(IsTTSModel("ghost"));
  EXPECT_FALSE(IsVideoModel("ghost"));
  EXPECT_EQ(log.Logged("warning"),
            (Records{{"warning", "model \"ghost\" not found in registry, treating as non-tts"},
                     {"warning", "model \"ghost\" not found in registry, treating as non-video"}}));
}

TEST_F(Pricing, UnitPricesFallBackInOrder) {
  configs::ModelPricingConfig cat;
  cat.ImagePriceCents = 20;
  cat.ASRFilePriceCentsPerHour = 50;
  add("cat", "image", cat);
  configs::CreditConfig cfg;
  configs::ModelPricing own;
  own.ImagePriceCents = 30;
  cfg.ModelPricing["own"] = own;
  EXPECT_EQ(GetImagePriceCents(&cfg, "own"), 30);
  EXPECT_EQ(GetImagePriceCents(&cfg, "cat"), 20);
  EXPECT_EQ(GetImagePriceCents(&cfg, "none"), 8);
  cfg.ImageFallbackPriceCents = 9;
  EXPECT_EQ(GetImagePriceCents(&cfg, "none"), 9);
  EXPECT_EQ(GetImageSearchPriceCents(nullptr, "none"), 1);
  EXPECT_EQ(GetASRFilePriceCentsPerHour(&cfg, "cat"), 50);
  EXPECT_EQ(GetASRFilePriceCentsPerHour(&cfg, "none"), 80);

  LogCapture log;
  EXPECT_EQ(GetTTSPriceCentsPer10KChars(&cfg, "none"), 300);
  cfg.TTSFallbackPriceCentsPer10KChars = 250;
  EXPECT_EQ(GetTTSPriceCentsPer10KChars(&cfg, "none"), 250);
  EXPECT_EQ(
      log.Logged(),
      (Records{
          {"warning", "tts price not found, using fallback: model=none price_cents_per_10k_chars=300"},
          {"warning", "tts price not found, using fallback: model=none price_cents_per_10k_chars=250"}}));
}

TEST_F(Pricing, VideoPricesByUsageKeyThenCatalogueThenFallback) {
  EXPECT_EQ(VideoUsageKey("m", " 1080P ", true), "m+1080p+true");
  EXPECT_EQ(VideoUsageKey("m", "", false), "m+720p+false");

  configs::ModelPricingConfig cat;
  cat.VideoPrices = {{"1080P", true, 0}, {"1080p", false, 700}, {"720p", false, 500}};
  add("v", "video", cat);
  configs::CreditConfig cfg;
  cfg.VideoPricing["v+720p+false"] = 900;
  EXPECT_EQ(GetVideoPriceCentsPerMillionTokens(&cfg, "v", "", false), 900);
  EXPECT_EQ(GetVideoPriceCentsPerMillionTokens(&cfg, "v", "1080p", false), 700);

  LogCapture log;
  EXPECT_EQ(GetVideoPriceCentsPerMillionTokens(&cfg, "v", " 1080p", true), 1400)
      << "the first matching catalogue price is 0: fallback";
  cfg.VideoFallbackPriceCentsPerMillionTokens = 1000;
  EXPECT_EQ(GetVideoPriceCentsPerMillionTokens(&cfg, "ghost", "4K", false), 1000);
  EXPECT_EQ(
      log.Logged(),
      (Records{
          {"warning",
           "video price not found, using fallback: key=v+1080p+true model=v size= 1080p input_has_video=true "
           "price_cents_per_million_tokens=1400"},
          {"warning",
           "video price not found, using fallback: key=ghost+4k+false model=ghost size=4K "
           "input_has_video=false price_cents_per_million_tokens=1000"}}));
}

TEST(SimpleSettings, FallBackWhenUnsetOrAbsent) {
  configs::CreditConfig c;
  c.CreditsPerYuan = -5;
  EXPECT_EQ(GetCreditsPerYuan(&c), 80);
  EXPECT_EQ(GetGrantSource(&c), "zfb_qrcode");
  EXPECT_EQ(GetSubscribeGrantSource(&c), "ai_credits_grant");
  EXPECT_EQ(GetExtraGrantTradeNoPrefix(&c), "GRANT_E");
  EXPECT_EQ(GetGrantAmount(&c), 0) << "amounts have no fallback";
  c.Disabled = true;
  EXPECT_FALSE(IsEnabled(&c));

  EXPECT_TRUE(IsEnabled(nullptr));
  EXPECT_EQ(GetSearchPriceCents(nullptr), 3);
  EXPECT_EQ(GetVASBusinessType(nullptr), "partner");
  EXPECT_EQ(GetSubscribeGrantTradeNoPrefix(nullptr), "GRANT_S");
  EXPECT_TRUE(GetExtraGrantRounds(nullptr).empty());
  EXPECT_EQ(GetVideoFallbackPriceCentsPerMillionTokens(nullptr), 1400);

  const auto d = configs::DefaultCreditConfig();
  EXPECT_EQ(GetExtraGrantRounds(&d).size(), 4u);
  EXPECT_EQ(GetGrantAmount(&d), 8000);
}

TEST(SkillBilling, EffectiveLimits) {
  configs::SkillBillingConfig b;
  b.DefaultMaxPerCall = 10;
  b.DefaultMaxPerRound = 100;
  b.Entries = {{"s", "a", 0, 50}, {"s", "a", 1, 1}, {"t", "b", 3, 0}};
  EXPECT_EQ(EffectiveLimits(&b, "s", "a"), (Limits{10, 50, true}));
  EXPECT_EQ(EffectiveLimits(&b, "t", "b"), (Limits{3, 100, true}));
  EXPECT_EQ(EffectiveLimits(&b, "s", "b"), (Limits{0, 0, false}));
  EXPECT_EQ(EffectiveLimits(nullptr, "s", "a"), (Limits{0, 0, false}));
}

}  // namespace
}  // namespace rer_over::credit
