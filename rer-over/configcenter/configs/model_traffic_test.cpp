#include "rer-over/configcenter/configs/model_traffic.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace rer_over::configcenter::configs {
namespace {

std::vector<std::pair<std::string, int64_t>> rules(const std::vector<ModelTraffic>& list) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& r : list) out.emplace_back(r.Model, r.Ratio);
  return out;
}
using Rules = std::vector<std::pair<std::string, int64_t>>;

TEST(ModelTrafficDefaults, StateTheBuiltInStrategies) {
  const auto c = ModelTrafficConfig::Defaults();
  EXPECT_OK(c.Validate());
  for (const auto* list : {&c.Planner.NoThink, &c.Planner.Think, &c.Planner.Multimodal, &c.Planner.Image}) {
    EXPECT_EQ(rules(*list), (Rules{{"Doubao-Seed-2.0-pro", 100}}));
  }
  EXPECT_EQ(rules(c.DefaultConfig.Image), (Rules{{"Doubao-image-seedream-v4.5", 100}}));
  EXPECT_EQ(rules(c.DataAnalysis.Think), (Rules{{"deepseek-reasoner-analysis", 100}}));
  EXPECT_TRUE(c.DataAnalysis.Multimodal.empty());
  EXPECT_TRUE(c.QueryOptimization.Think.empty());
  const auto& ent = c.Scenes.at("Ent").at("Ent");
  EXPECT_TRUE(ent.NoThink.empty());
  EXPECT_EQ(rules(ent.Multimodal), (Rules{{"Doubao-Seed-1.8", 100}}));
  EXPECT_EQ(c.Scenes.at("VELOCreator").size(), 4u);
  EXPECT_EQ(rules(c.Scenes.at("PPTCreator").at("Text2Image").NoThink),
            (Rules{{"Doubao-image-seedream-v5.0-lite", 100}}));
  EXPECT_EQ(rules(c.Scenes.at("QuilloPerch").at("GenerateVideo").Think),
            (Rules{{"doubao-seedance-2-0-mini-260615", 100}}));
  EXPECT_EQ(c.Scenes.size(), 11u);
}

TEST(ModelTrafficTOML, StrategyAndListForms) {
  ModelTrafficConfig c;
  ASSERT_FALSE(c.DecodeTOML(R"(
Planner = "solo"
DataAnalysis = [{Model = "A", Ratio = 70}, {model = "B", ratio = 30, userIDs = ["u"], user_ids = ["ignored"]}]
[Default]
NoThink = "n"
Think = [{Model = "A", Ratio = 70}, "B", {Model = "C", Ratio = 20, Unknown = 1}]
)"));
  EXPECT_EQ(rules(c.Planner.Image), (Rules{{"solo", 100}}));
  EXPECT_EQ(rules(c.DataAnalysis.Think), (Rules{{"B", 30}, {"A", 70}})) << "sorted by ratio";
  EXPECT_EQ(c.DataAnalysis.Think[0].UserIDs, (std::vector<std::string>{"u"}));
  EXPECT_TRUE(c.DataAnalysis.NoThink.empty()) << "an array of tables sets only Think";
  EXPECT_EQ(rules(c.DefaultConfig.NoThink), (Rules{{"n", 100}}));
  EXPECT_EQ(rules(c.DefaultConfig.Think), (Rules{{"C", 20}, {"A", 70}, {"B", 100}}));
  EXPECT_TRUE(c.DefaultConfig.Image.empty());
}

TEST(ModelTrafficTOML, OverDefaultsKeepsUnnamedStrategiesAndMergesScenesByName) {
  auto c = ModelTrafficConfig::Defaults();
  ASSERT_FALSE(c.DecodeTOML(R"(
DataAnalysis = [{Model = "X", Ratio = 100}]
[Default]
Think = "t"
[Scenes.Ent.Other]
Think = "o"
[Scenes.New.S]
NoThink = "n"
)"));
  EXPECT_EQ(rules(c.DataAnalysis.Think), (Rules{{"X", 100}}));
  EXPECT_EQ(rules(c.DataAnalysis.NoThink), (Rules{{"deepseek-chat-analysis", 100}}))
      << "the array form keeps the other lists it held";
  EXPECT_TRUE(c.DefaultConfig.Image.empty()) << "a table replaces the strategy whole";
  EXPECT_EQ(rules(c.Planner.Think), (Rules{{"Doubao-Seed-2.0-pro", 100}}));
  EXPECT_EQ(c.Scenes.at("Ent").size(), 1u) << "a named scene is replaced whole";
  EXPECT_TRUE(c.Scenes.contains("WebV2"));
  EXPECT_TRUE(c.Scenes.contains("New"));
}

TEST(ModelTrafficTOML, UnexpectedTypes) {
  struct Case {
    const char* doc;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {"Planner = 3", "unexpected type for ModelStrategy: int64"},
           {"Planner = true", "unexpected type for ModelStrategy: bool"},
           {"[Default]\nThink = 3", "unexpected type for ModelTraffic: int64"},
           {"[Default]\nThink = {Model = \"a\"}",
            "unexpected type for ModelTraffic: map[string]interface {}"},
           {"[Default]\nThink = [1]", "unexpected type for ModelTraffic: int64"},
       }) {
    ModelTrafficConfig m;
    base::Error err = m.DecodeTOML(c.doc);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.Text(), c.message);
  }
  ModelTrafficConfig m;
  EXPECT_TRUE(m.DecodeTOML("[Default]\nThink = [{Model = 1}]")) << "a wrongly typed rule field fails";
}

TEST(ModelTrafficJSON, ListsKeepTheirOrder) {
  ModelTrafficConfig c;
  ASSERT_FALSE(
      c.DecodeJSON(R"({"DefaultConfig":{"Think":[{"Model":"A","Ratio":70},{"Model":"B","Ratio":30}]}})"));
  EXPECT_EQ(rules(c.DefaultConfig.Think), (Rules{{"A", 70}, {"B", 30}}));
}

ModelTraffic tail(std::string model, std::vector<std::string> tails) {
  ModelTraffic t;
  t.Model = std::move(model);
  t.UIDTails = std::move(tails);
  return t;
}

TEST(ModelTrafficValidation, Messages) {
  auto ratio = [](std::string model, int64_t r) {
    ModelTraffic t;
    t.Model = std::move(model);
    t.Ratio = r;
    return t;
  };
  const std::vector<std::string> low = {"0", "1", "2", "3", "4"};
  const std::vector<std::string> high = {"5", "6", "7", "8", "9"};
  auto withUser = tail("b", high);
  withUser.UserIDs = {"u"};
  auto withRatio = tail("b", high);
  withRatio.Ratio = 10;
  auto pinned = ratio("a", 90);
  pinned.UserIDs = {"u"};
  struct Case {
    std::vector<ModelTraffic> list;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{ratio("a", 60), ratio("b", 30)}, "model traffic [DefaultConfig.Think] ratio sum must be 100, got 90"},
      {{pinned}, "model traffic [DefaultConfig.Think] ratio sum must be 100, got 90"},
      {{tail("", low), tail("b", high)},
       "model traffic [DefaultConfig.Think] uid tail rule model must not be empty"},
      {{tail("a", low), ratio("b", 0)},
       "model traffic [DefaultConfig.Think] all rules must have uid_tails when uid tail routing is enabled; "
       "rule with "
       "model=\"b\" has no uid_tails"},
      {{tail("a", low), withUser},
       "model traffic [DefaultConfig.Think] uid tail rule with model=\"b\" cannot set user_ids or corp_ids"},
      {{tail("a", low), withRatio},
       "model traffic [DefaultConfig.Think] uid tail rule with model=\"b\" cannot set ratio"},
      {{tail("a", {"10"})},
       "model traffic [DefaultConfig.Think] uid tail \"10\" must be a single decimal digit"},
      {{tail("a", {"x"})},
       "model traffic [DefaultConfig.Think] uid tail \"x\" must be a single decimal digit"},
      {{tail("a", low), tail("b", {"4"})},
       "model traffic [DefaultConfig.Think] uid tail \"4\" is configured more than once"},
      {{tail("a", low), tail("b", {"5", "6", "7", "8"})},
       "model traffic [DefaultConfig.Think] uid tail rules must cover every digit 0-9, got 9 digits"},
  };
  for (const auto& c : cases) {
    ModelTrafficConfig m;
    m.DefaultConfig.Think = c.list;
    base::Error err = m.Validate();
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Text(), c.message);
  }
  ModelTrafficConfig ok;
  ok.DefaultConfig.Think = {tail("a", low), tail("b", high)};
  EXPECT_OK(ok.Validate());
}

TEST(ModelTrafficValidation, NamesStrategiesListsAndScenes) {
  ModelTraffic half;
  half.Model = "m";
  half.Ratio = 50;
  ModelTrafficConfig a;
  a.QueryOptimization.Image = {half};
  EXPECT_EQ(a.Validate().Text(), "model traffic [QueryOptimization.Image] ratio sum must be 100, got 50");
  ModelTrafficConfig b;
  b.Scenes["Ent"]["EntPlanner"].Multimodal = {half};
  EXPECT_EQ(b.Validate().Text(), "model traffic [Ent.EntPlanner.Multimodal] ratio sum must be 100, got 50");
}

}  // namespace
}  // namespace rer_over::configcenter::configs
