#include "adk/sandbox/shell/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace adk::sandbox::shell {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

TEST(MergeEnvironment, KeysKeepTheirFirstPlaceAndTheirLastValue) {
  EXPECT_THAT(mergeEnvironment({"A=1", "B=2", "A=3"}, {"C=4", "B=5"}), ElementsAre("A=3", "B=5", "C=4"));
  EXPECT_THAT(withoutEnvironmentKey({"Path=/x", "PATH=/y", "HOME=/h"}, "path"), ElementsAre("HOME=/h"));
}

TEST(BuildSandboxBashEnvironment, AddsFixedEntriesOverTheBaseAndConditionalOnesOnlyWhenSet) {
  SandboxBashEnvironmentOptions o;
  o.PapyraCliPath = "/opt/papyra";
  o.WorkspaceDir = "/";
  o.NativeHostPort = 4567;
  Environment env = BuildSandboxBashEnvironment({"LANG=en_US.UTF-8", "HOME=/home/u"}, {"SHELL=/bin/zsh"}, o);
  EXPECT_THAT(env, ElementsAre("LANG=C.UTF-8", "HOME=/home/u", "SHELL=/bin/zsh",
                               "TMP_QU_UUID=", "CC_REGION=", "SESSION_ID=", "GROUP_ID=", "ENABLE_AUDIT=1",
                               "QUILLO_SANDBOX_POLICY_MODE=static",
                               "SKILL_PATH=", "SKILL_PATH_BASH=", "LC_ALL=C.UTF-8", "PYTHONIOENCODING=utf-8",
                               "PYTHONUTF8=1", "ELECTRON_RUN_AS_NODE=1", "PAPYRA_CLI_PATH=/opt/papyra",
                               "NATIVE_HOST_PORT=4567"));
}

TEST(WithoutCredentials, DropsSecretsAndKeepsOrdinaryVariables) {
  const Environment env = {"PATH=/usr/bin",     "QUILLO_VELO_SID=s3cret",  "QUILLO_VELO_BROKER_TOKEN=t",
                           "ETCD_PASSWORD=p",   "KMS_KEY_config=k",        "GITHUB_TOKEN=g",
                           "my_api_key=x",      "AWS_SECRET_ACCESS_KEY=a", "HOME=/home/u",
                           "ETCD_ENDPOINTS=e:1"};
  EXPECT_THAT(WithoutCredentials(env), ElementsAre("PATH=/usr/bin", "HOME=/home/u", "ETCD_ENDPOINTS=e:1"));
}

}  // namespace
}  // namespace adk::sandbox::shell
