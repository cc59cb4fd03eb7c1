#include "velocli/suitecmd/suitecmd.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"

namespace velocli::suitecmd {
namespace {

TEST(SuiteCommand, PrefixesCliAuthOnlyWhenThePathHoldsVelooffice) {
  using Strings = std::vector<std::string>;
  struct argCase {
    std::string path;
    Strings want;
  };
  const argCase cases[] = {
      {"/Apps/velooffice", {"CLI", "--cli-auth", "--stdio"}},
      {"/opt/velooffice/bin/suite", {"CLI", "--cli-auth", "--stdio"}},
      {"/opt/x-velooffice-y", {"CLI", "--cli-auth", "--stdio"}},
      {"/opt/VeloOffice/suite", {"--stdio"}},
      {"/opt/VELOOFFICE", {"--stdio"}},
      {"/opt/velo/office", {"--stdio"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Args(c.path, {"--stdio"}), c.want) << c.path;
}

TEST(SuiteCommand, ABareFoundNameRunsFromTheWorkingDirectory) {
  EXPECT_EQ(Program("velocli"), "./velocli");
  EXPECT_EQ(Program("./velocli"), "./velocli");
  EXPECT_EQ(Program("/opt/s/velocli"), "/opt/s/velocli");
  EXPECT_EQ(Program("sub/velocli"), "sub/velocli");
}

TEST(SuiteCommand, EnvironmentIsTheProcessesOwnWithExtrasOnTop) {
  testsupport::ScopedEnv a("VELOCLI_SUITECMD_TEST", "a=b");
  testsupport::ScopedEnv b("_VELO_CLI_CLIENT_ID", "old");
  auto env = Environ({{"_VELO_CLI_CLIENT_ID", "com.orvane.velocli"}});
  EXPECT_EQ(env["VELOCLI_SUITECMD_TEST"], "a=b");
  EXPECT_EQ(env["_VELO_CLI_CLIENT_ID"], "com.orvane.velocli");
}

TEST(SuiteCommand, TheSuiteNeverRunsAsAScriptRuntime) {
  testsupport::ScopedEnv node("ELECTRON_RUN_AS_NODE", "1");
  EXPECT_FALSE(Environ({}).contains("ELECTRON_RUN_AS_NODE"));
  EXPECT_FALSE(Environ({{"ELECTRON_RUN_AS_NODE", "1"}}).contains("ELECTRON_RUN_AS_NODE"));
}

}  // namespace
}  // namespace velocli::suitecmd
