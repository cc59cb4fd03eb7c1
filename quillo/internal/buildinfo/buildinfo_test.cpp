#include "quillo/internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace quillo::internal::buildinfo {
namespace {

TEST(BuildInfo, VersionLineHasTheFixedShape) {
  Info info{"165", "abc1234", "2026-01-31T10:00:00+08:00"};
  EXPECT_EQ(info.String(), "quillo 165 (commit abc1234, built 2026-01-31T10:00:00+08:00)");
}

TEST(BuildInfo, CurrentCarriesTheBuildSettings) {
  Info info = Current();
  EXPECT_FALSE(info.Version.empty());
  EXPECT_FALSE(info.Commit.empty());
  EXPECT_FALSE(info.BuildTime.empty());
  EXPECT_EQ(info.String(), "quillo " + Version() + " (commit " + Commit() + ", built " + BuildTime() + ")");
}

TEST(BuildInfo, SecretKeyNeedsAllThreePieces) {
  struct Case {
    const char *a, *b, *c, *want;
  };
  const Case cases[] = {
      {"ab", "cd", "ef", "abcdef"}, {"", "cd", "ef", ""}, {"ab", "", "ef", ""},
      {"ab", "cd", "", ""},         {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveAgentRuntimeSecretKey(c.a, c.b, c.c), c.want) << c.a << "|" << c.b << "|" << c.c;
  }
}

TEST(BuildInfo, PublicAPIOriginIsAnHTTPSOriginWithoutPath) {
  const std::string& origin = PublicAPIOrigin();
  ASSERT_TRUE(origin.starts_with("https://")) << origin;
  EXPECT_EQ(origin.find('/', 8), std::string::npos) << origin;
}

}  // namespace
}  // namespace quillo::internal::buildinfo
