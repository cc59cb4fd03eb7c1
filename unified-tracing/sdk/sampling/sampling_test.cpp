#include "unified-tracing/sdk/sampling/sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/fmt.h"
#include "testsupport/scoped_env.h"

namespace unified_tracing::sdk::sampling {
namespace {

// samplingTraceID is a trace id whose high half is 1 and whose low 64 bits are low.
std::string samplingTraceID(uint64_t low) { return base::Sprintf("%016x%016x", uint64_t{1}, low); }

TEST(SamplingTraceIDRatioTest, KeepsBelowRateTimesTwoToThe64) {
  constexpr uint64_t twoTo63 = uint64_t{1} << 63;
  struct Case {
    std::string name;
    std::string id;
    double rate;
    bool keep;
  } cases[] = {
      {"just below half", samplingTraceID(twoTo63 - 1024), 0.5, true},
      // 2^63 - 1 rounds up to 2^63 as a double, which is not below 0.5 x 2^64.
      {"2^63 - 1", samplingTraceID(twoTo63 - 1), 0.5, false},
      {"2^63", samplingTraceID(twoTo63), 0.5, false},
      {"low half zero", samplingTraceID(0), 0.01, true},
      {"31 characters", samplingTraceID(5).substr(1), 0.5, false},
      {"not hexadecimal", "zz" + samplingTraceID(5).substr(2), 0.5, false},
      {"invalid at rate 1", "nope", 1, true},
      {"all zero", std::string(32, '0'), 0.9, false},
      {"rate 0", samplingTraceID(1), 0, false},
      {"upper-case hex", base::Sprintf("%016X%016X", uint64_t{1}, uint64_t{2}), 0.5, true},
      {"-0.1 counts as 1", samplingTraceID(twoTo63), -0.1, true},
      {"1.5 counts as 1", samplingTraceID(twoTo63), 1.5, true},
      {"NaN counts as 1", samplingTraceID(twoTo63), std::numeric_limits<double>::quiet_NaN(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(TraceIDRatio(c.id, c.rate), c.keep) << c.name;
}

TEST(SamplingConfigTest, RatesAllowlistsAndTheHotDecision) {
  Config cfg{.DefaultSampleRate = 0,
             .Services = {{"a", 0.1}, {"b", 0.7}, {"a", std::nullopt}},
             .UserIDAllowlist = {"u1"},
             .CorpIDAllowlist = {"c1", ""}};
  EXPECT_EQ(cfg.RateFor("a"), 0);  // the second policy of a inherits the default
  EXPECT_EQ(cfg.RateFor("b"), 0.7);
  EXPECT_EQ(cfg.RateFor("nobody"), 0);
  EXPECT_EQ(cfg.RateFor(""), 0);
  EXPECT_TRUE(cfg.UserExempt("u1"));
  EXPECT_FALSE(cfg.UserExempt("U1"));
  EXPECT_FALSE(cfg.CorpExempt(""));  // even though the list holds an empty string

  const std::string id = samplingTraceID(uint64_t{1} << 63);
  EXPECT_TRUE(KeepFullForHot(id, "a", "", "c1", &cfg));
  EXPECT_TRUE(KeepFullForHot(id, "a", "u1", "", &cfg));
  EXPECT_FALSE(KeepFullForHot(id, "a", "u2", "", &cfg));
  EXPECT_TRUE(KeepFullForHot(id, "a", "", "", nullptr));
  EXPECT_EQ(RateFor(nullptr, "a"), 1.0);
  EXPECT_FALSE(UserExempt(nullptr, "u1"));
  EXPECT_FALSE(CorpExempt(nullptr, "c1"));
  EXPECT_EQ(ServicesFingerprint(nullptr), "");
}

TEST(SamplingConfigTest, ServicesFingerprint) {
  EXPECT_EQ((Config{.Services = {{"b", 0.5}, {"a", std::nullopt}, {"", 0.1}}}).ServicesFingerprint(),
            R"("a"=inherit;"b"=0.5)");
  EXPECT_EQ((Config{.Services = {{"z", 1}, {"q\"\\", 1e-05}, {"服务", 1e6}, {"z", 0.25}}}).ServicesFingerprint(),
            R"("q\"\\"=1e-05;"z"=0.25;"服务"=1e+06)");
  EXPECT_EQ((Config{.Services = {{"", 0.1}}}).ServicesFingerprint(), "");
  EXPECT_EQ(Config{}.ServicesFingerprint(), "");
}

TEST(SamplingExemptionTest, AttributesThatKeepThePayload) {
  struct Case {
    std::string key;
    otel::AttributeValue value;
    bool exempt;
  } cases[] = {
      {"OTEL.STATUS_CODE", std::string("error"), true},
      {"otel.status_code", std::string("2"), true},
      {"otel.status_code", int64_t{1}, false},
      {"otel.status_code", std::string("OK"), false},
      {"otel.status_code", 2.9, true},
      {"otel.status_code", int64_t{2}, true},
      {"error", std::string("TRUE"), true},
      {"error", true, true},
      {"error", std::string("yes"), false},
      {"error", int64_t{1}, false},
      {"otel.status_description", std::string("upstream: Context Canceled while reading"), true},
      {"otel.status_description", std::string("user canceled"), false},
      {"otel.status_description", std::string("UserCanceled"), true},
      {"otel.status_description", true, false},
      {"gen_ai.stream.status", std::string("Cancelled"), true},
      {"gen_ai.stream.status", std::string("canceled"), true},
      {"gen_ai.stream.status", std::string("canceling"), false},
      {"other", std::string("error"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributeExemptsPayload(c.key, c.value), c.exempt) << c.key << " " << base::Sprintf("%v", c.exempt);
  }
}

TEST(SamplingGrayNamespaceTest, ReadsPodNamespaceEachCall) {
  {
    testsupport::ScopedEnv env("POD_NAMESPACE", "team-GRAY-blue");
    EXPECT_TRUE(GrayNamespaceExempt());
  }
  {
    testsupport::ScopedEnv env("POD_NAMESPACE", "prod");
    EXPECT_FALSE(GrayNamespaceExempt());
  }
  testsupport::ScopedEnv env("POD_NAMESPACE", nullptr);
  EXPECT_FALSE(GrayNamespaceExempt());
}

TEST(SamplingWhitelistTest, VersionOneHoldsItsKeysInOrder) {
  const FieldWhitelist& w = WhitelistV1();
  EXPECT_EQ(&w, &WhitelistV1());
  EXPECT_EQ(w.Version(), "v1");
  ASSERT_EQ(w.Keys().size(), 46u);
  EXPECT_EQ(w.Keys().front(), "service.name");
  EXPECT_EQ(w.Keys().back(), "otel.span.sampling_result");
  EXPECT_TRUE(w.Contains("gen_ai.usage.input_tokens"));
  EXPECT_FALSE(w.Contains("Service.Name"));
  FieldWhitelist dup("v2", {"a", "b", "a"});
  EXPECT_EQ(dup.Keys(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace unified_tracing::sdk::sampling
