#include "rer-over/modeltraffic/modeltraffic.h"

#include <gtest/gtest.h>

#include "rer-over/configcenter/configs/configs_testing.h"

namespace rer_over::modeltraffic {
namespace {

namespace configs = configcenter::configs;
using configs::ModelTraffic;
using configs::testing::LogCapture;

ModelTraffic rule(std::string model, int64_t ratio) {
  ModelTraffic t;
  t.Model = std::move(model);
  t.Ratio = ratio;
  return t;
}

TEST(UserBuckets, AreStableFNV1aBuckets) {
  EXPECT_EQ(UserHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(UserBucket(""), 37);
  EXPECT_EQ(UserHash("abc"), 0xe71fa2190541574bULL);
  EXPECT_EQ(UserBucket("abc"), 31);
}

TEST(GetModelsDefaults, ResolveNamedScenesAndStrategies) {
  const auto cfg = configs::ModelTrafficConfig::Defaults();
  struct Case {
    std::string scene, strategy;
    Models want;
  };
  const std::vector<Case> cases = {
      {"",
       "Planner",
       {"Doubao-Seed-2.0-pro", "Doubao-Seed-2.0-pro", "Doubao-Seed-2.0-pro", "Doubao-Seed-2.0-pro"}},
      {"",
       "planner",
       {"Doubao-Seed-2.0-pro", "Doubao-Seed-2.0-pro", "Doubao-Seed-2.0-pro", "Doubao-image-seedream-v4.5"}},
      {"", "DataAnalysis", {"deepseek-chat-analysis", "deepseek-reasoner-analysis", "", ""}},
      {"", "QueryOptimization", {"", "", "", ""}},
      {"Ent", "Ent", {"", "glm-4.6", "Doubao-Seed-1.8", ""}},
      {"Ent",
       "Planner",
       {"Doubao-Seed-2.0-pro", "Doubao-Seed-2.0-pro", "Doubao-Seed-2.0-pro", "Doubao-Seed-2.0-pro"}},
      {"WebV2", "Text2Image", {"", "Doubao-image-seedream-v4.5", "", ""}},
      {"Unknown",
       "General",
       {"Doubao-Seed-2.0-pro", "Doubao-Seed-2.0-pro", "Doubao-Seed-2.0-pro", "Doubao-image-seedream-v4.5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetModels(cfg, "user", "corp", c.scene, c.strategy), c.want) << c.scene << "/" << c.strategy;
  }
}

TEST(Dispatch, RatiosFromTOMLSplitBucketsInSortedOrder) {
  configs::ModelTrafficConfig cfg;
  ASSERT_FALSE(
      cfg.DecodeTOML("[Default]\nThink = [{Model = \"A\", Ratio = 70}, {Model = \"B\", Ratio = 30}]"));
  // Buckets: "u3" 29 and "b" 29 fall below 30 (B); "a" 96 and "x7" 60 go to A.
  for (const auto& [user, want] : std::vector<std::pair<std::string, std::string>>{
           {"u3", "B"}, {"b", "B"}, {"u1", "B"}, {"x7", "A"}, {"a", "A"}, {"", "A"}}) {
    EXPECT_EQ(GetModels(cfg, user, "", "", "General").Think, want) << user << " bucket " << UserBucket(user);
  }
}

TEST(Dispatch, PinsComeBeforeBucketsAndUsersBeforeCorporations) {
  auto first = rule("first", 50);
  first.CorpIDs = {"corp"};
  auto second = rule("second", 50);
  second.UserIDs = {"pinned"};
  EXPECT_EQ(Dispatch({first, second}, "pinned", "corp"), "second");
  EXPECT_EQ(Dispatch({first, second}, "someone", "corp"), "first");
}

TEST(Dispatch, RatiosShortOfTheBucketFallBackToTheLastRule) {
  LogCapture log;
  // "a" falls in bucket 96, beyond the 90 the rules cover.
  EXPECT_EQ(Dispatch({rule("x", 60), rule("y", 30)}, "a", "c1"), "y");
  EXPECT_EQ(
      log.Logged(),
      (configs::testing::Records{
          {"warning", "modelDispatcher: hash=96 missed all buckets, fallback to last, uid=a corpID=c1"}}));
  EXPECT_EQ(Dispatch({}, "a", ""), "");
}

TEST(Dispatch, UIDTailRouting) {
  ModelTraffic low;
  low.Model = "low";
  low.UIDTails = {"0", "1", "2", "3", "4", "5", "6"};
  ModelTraffic high;
  high.Model = "high";
  high.UIDTails = {"7", "8"};
  const std::vector<ModelTraffic> rules = {low, high};
  struct Case {
    std::string uid, want, warning;
  };
  for (const auto& c :
       std::vector<Case>{{"user7", "high", ""},
                         {"user3", "low", ""},
                         {"user9", "", "modelDispatcher: uid tail \"9\" did not match any configured model"},
                         {"userX", "", "modelDispatcher: cannot route uid tail for empty or non-decimal uid"},
                         {"", "", "modelDispatcher: cannot route uid tail for empty or non-decimal uid"}}) {
    LogCapture log;
    EXPECT_EQ(Dispatch(rules, c.uid, ""), c.want) << c.uid;
    EXPECT_EQ(log.Messages("warning"),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

}  // namespace
}  // namespace rer_over::modeltraffic
