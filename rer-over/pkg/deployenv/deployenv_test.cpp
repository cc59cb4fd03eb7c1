#include "rer-over/pkg/deployenv/deployenv.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testsupport/scoped_env.h"

namespace rer_over::pkg::deployenv {
namespace {

TEST(DeployEnvTest, KindFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;  // nullopt: unset
    const char* want;
    std::optional<std::string> warned;  // the value named in the warning, if any
  };
  const std::vector<Case> cases = {
      {std::nullopt, "public", std::nullopt}, {"", "public", std::nullopt},
      {"  \t", "public", std::nullopt},       {"public", "public", std::nullopt},
      {"private", "private", std::nullopt},   {"  private\n", "private", std::nullopt},
      {"Private", "public", "Private"},       {" staging ", "public", " staging "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    testsupport::ScopedEnv env("DEPLOY_ENV", c.env);
    testing::internal::CaptureStderr();
    const std::string got = Local();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    if (c.warned) {
      EXPECT_NE(logged.find("invalid deploy env: " + *c.warned + ", using default public"), std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

}  // namespace
}  // namespace rer_over::pkg::deployenv
