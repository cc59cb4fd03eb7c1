#include "adk/extagent/skillpack/env.h"

#include <gtest/gtest.h>

namespace adk::extagent::skillpack {
namespace {

TEST(SkillEnv, AnEmptyRecordDefaultsEveryKeyButTheTranscoderAddress) {
  const StringMap values = EnvConfig{}.Values();
  ASSERT_EQ(values.size(), 37u);
  int defaulted = 0;
  for (const auto& [key, value] : values) {
    if (key == "PPTX_TRANSCODER_BASE_URL") {
      EXPECT_EQ(value, "");
    } else {
      EXPECT_EQ(value, "AdkDefault") << key;
      ++defaulted;
    }
  }
  EXPECT_EQ(defaulted, 36);

  const auto resolved = internal::resolveDefaults(EnvConfig{});
  ASSERT_EQ(resolved.Blank.size(), 36u);
  EXPECT_EQ(resolved.Blank.front(), "TMP_QU_UUID");
  EXPECT_EQ(resolved.Blank.back(), "CLOUD_IDE");
  EXPECT_EQ(resolved.Config.Values(), values) << "defaults applied twice change nothing";
}

TEST(SkillEnv, OnlyBlankValuesAreReplaced) {
  const EnvConfig cfg{.VeloSID = "sid-1", .PptxTranscoderBaseURL = " ", .Output = "   ", .OutputDir = "  out  "};
  const StringMap values = cfg.Values();
  EXPECT_EQ(values.at("VELO_SID"), "sid-1");
  EXPECT_EQ(values.at("velo_sid"), "AdkDefault");
  EXPECT_EQ(values.at("OUTPUT"), "AdkDefault");
  EXPECT_EQ(values.at("OUTPUT_DIR"), "  out  ");
  EXPECT_EQ(values.at("PPTX_TRANSCODER_BASE_URL"), " ");
  EXPECT_EQ(cfg.Output, "   ") << "the record given is not changed";
}

TEST(SkillEnv, WithChangesACopyInOrder) {
  const EnvConfig base{.SessionID = "s"};
  EXPECT_EQ(base.With({}), base);
  const EnvConfig changed = base.With({[](EnvConfig& c) { c.SessionID = "a"; }, [](EnvConfig& c) { c.SessionID += "b"; }});
  EXPECT_EQ(changed.SessionID, "ab");
  EXPECT_EQ(base.SessionID, "s");
}

}  // namespace
}  // namespace adk::extagent::skillpack
