#include "adk/sandbox/shell/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adk/sandbox/shell/cabundle.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::shell {
namespace environment_test {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

TEST(MergeEnvironment, KeysKeepTheirFirstPlaceAndTheirLastValue) {
  EXPECT_THAT(mergeEnvironment({"A=1", "B=2", "A=3"}, {"C=4", "B=5"}), ElementsAre("A=3", "B=5", "C=4"));
  EXPECT_THAT(withoutEnvironmentKey({"Path=/x", "PATH=/y", "HOME=/h"}, "path"), ElementsAre("HOME=/h"));
}

// valueOf is the value of the last entry of key, or none.
std::optional<std::string> valueOf(const Environment& env, std::string_view key) {
  std::optional<std::string> out;
  for (const auto& e : env) {
    if (environmentKey(e) == key) out = e.substr(key.size() + 1);
  }
  return out;
}

TEST(MergeEnvironment, KeysCompareExactly) {
  EXPECT_THAT(mergeEnvironment({"X=1", "Y=2"}, {"X=3"}), ElementsAre("X=3", "Y=2"));
  EXPECT_THAT(mergeEnvironment({"X=1", "Y=2"}, {"x=4"}), ElementsAre("X=1", "Y=2", "x=4"));
  EXPECT_TRUE(environmentHasKey({"path=/bin"}, "PATH"));
  EXPECT_FALSE(environmentHasKey({"PATH"}, "PATH")) << "an entry without '=' names no variable";
}

// A fixed temporary folder and no combined CA bundle (no certificates anywhere), so that the
// whole environment is known.
class ShellEnvironment : public ::testing::Test {
 protected:
  ShellEnvironment() : tmp_("TMPDIR", "/tmp") {}
  testsupport::ScopedEnv tmp_;
  CombinedCABundle noCertificates_{{.SystemFiles = {"/nonexistent/ca.pem"}}};
};

TEST_F(ShellEnvironment, FixedEntriesOverTheBaseAndLoginThenTheSetOnesInOrder) {
  SandboxBashEnvironmentOptions o;
  o.PapyraCliPath = "/opt/papyra";
  o.WorkspaceDir = "/";  // no WORKSPACE_DIR
  o.NativeHostPort = 4567;
  o.TrashDir = " /w/.trash ";
  o.CABundle = &noCertificates_;
  Environment env = BuildSandboxBashEnvironment(
      {"LANG=en_US.UTF-8", "HOME=/home/u", "UV_PYTHON=/old", "BASH_FUNC_velocli%%=() {  x\n}"}, {"SHELL=/bin/zsh"}, o);
  EXPECT_THAT(env, ElementsAre("LANG=C.UTF-8", "HOME=/home/u", "SHELL=/bin/zsh", "TMP_QU_UUID=", "CC_REGION=",
                               "SESSION_ID=", "GROUP_ID=", "ENABLE_AUDIT=1", "QUILLO_SANDBOX_POLICY_MODE=static",
                               "SKILL_PATH=", "SKILL_PATH_BASH=", "LC_ALL=C.UTF-8", "PYTHONIOENCODING=utf-8",
                               "PYTHONUTF8=1", "ELECTRON_RUN_AS_NODE=1", "PAPYRA_CLI_PATH=/opt/papyra",
                               "QUILLO_TRASH_DIR=/w/.trash", "NATIVE_HOST_PORT=4567", "TEMP=/tmp", "TMP=/tmp",
                               "TMPDIR=/tmp", "QUILLO_VELOCLI_PROXY_PATH="));
}

TEST_F(ShellEnvironment, RuntimeFoldersComeFirstOnThePathWithTheirCaches) {
  testsupport::TempDir node;
  ASSERT_OK(base::fs::MkdirAll(node.Join("bin")));
  SandboxBashEnvironmentOptions o{.PythonExecutablePath = "/opt/py/bin/python3",
                                  .PythonRuntimeRoot = " /opt/py ",
                                  .NodePath = node.path(),
                                  .CABundle = &noCertificates_};
  Environment env = BuildSandboxBashEnvironment({"PATH=/usr/bin"}, {}, o);
  EXPECT_EQ(valueOf(env, "PATH"), node.Join("bin") + ":" + node.path() + ":/opt/py/bin:/usr/bin");
  EXPECT_EQ(valueOf(env, "UV_PYTHON"), "/opt/py/bin/python3");
  EXPECT_EQ(valueOf(env, "PIP_CACHE_DIR"), "/opt/py/.pip-cache");
  EXPECT_EQ(valueOf(env, "NPM_CONFIG_CACHE"), node.Join(".npm-cache"));
  EXPECT_EQ(valueOf(env, "npm_config_cache"), node.Join(".npm-cache"));
  EXPECT_EQ(valueOf(env, "SSL_CERT_FILE"), std::nullopt) << "no certificates: no bundle";

  // A Node folder that does not exist adds nothing.
  o.NodePath = node.Join("missing");
  o.PythonExecutablePath = "";
  env = BuildSandboxBashEnvironment({"PATH=/usr/bin", "uv_python=/old"}, {}, o);
  EXPECT_EQ(valueOf(env, "PATH"), "/usr/bin");
  EXPECT_EQ(valueOf(env, "NPM_CONFIG_CACHE"), std::nullopt);
  EXPECT_EQ(valueOf(env, "uv_python"), std::nullopt) << "an inherited interpreter is dropped";
}

TEST_F(ShellEnvironment, TheVeloCliPathIsTheProgramOrItsBrokerProxy) {
  struct Case {
    std::string path, proxy, pathVar;
  };
  for (const Case& c : std::vector<Case>{
           {"/apps/q/bin/quillo-velocli-proxy", "/apps/q/bin/quillo-velocli-proxy", "/usr/bin"},
           {"/apps/v/velocli", "", "/apps/v:/usr/bin"},
           {"apps/v/velocli", "", "/usr/bin"},
           {"apps/q/quillo-velocli-proxy", "", "/usr/bin"},
       }) {
    SCOPED_TRACE(c.path);
    Environment env = BuildSandboxBashEnvironment({"PATH=/usr/bin", "QUILLO_VELOCLI_PROXY_PATH=/inherited"}, {},
                                                  {.VeloCliPath = c.path, .CABundle = &noCertificates_});
    EXPECT_EQ(valueOf(env, "QUILLO_VELOCLI_PROXY_PATH"), c.proxy);
    EXPECT_EQ(valueOf(env, "PATH"), c.pathVar);
  }
}

TEST(LoginEnvironment, MultiLineValuesJoinTheEntryBeforeThemAndUnderscoreIsDropped) {
  const Environment want = {"A=1", "B=two\nlines\n", "C=3"};
  EXPECT_EQ(parseLoginEnvironment("A=1\nB=two\nlines\n\n_=/usr/bin/env\nC=3"), want);
  EXPECT_EQ(parseLoginEnvironment("A=1\r\nB=two\r\nlines\r\n\r\n_=/usr/bin/env\r\nC=3\n"), want)
      << "the final line feed adds nothing to C";
  EXPECT_THAT(parseLoginEnvironment("stray\nX-Y=1\nZ=2"), ElementsAre("Z=2"))
      << "a line before any entry is dropped; X-Y is no name";
  for (std::string_view no : {"=1", "A B=1", "no-equals", ""}) EXPECT_FALSE(isEnvironmentEntry(no)) << no;
}

TEST(LoginEnvironment, TheCaptureReadsTheLoginShellsEnvironment) {
  testsupport::TempDir dir;
  const std::string shell = dir.Join("login-shell");
  // A stand-in login shell: it checks its arguments, chatters on its error stream and prints an
  // environment with a multi-line value.
  ASSERT_OK(base::fs::WriteFile(shell,
                                "#!/bin/sh\n[ \"$1 $2 $3\" = '-l -c env' ] || exit 3\necho noise >&2\n"
                                "printf 'HOME=/h\\nML=a\\nb\\n_=/usr/bin/env\\n'\n",
                                0755));
  testsupport::ScopedEnv sh("SHELL", shell.c_str());
  EXPECT_EQ(detectLoginShell("bash"), shell);
  EXPECT_THAT(CaptureLoginEnvironment(base::Context::Background(), "bash"), ElementsAre("HOME=/h", "ML=a\nb"));

  ASSERT_OK(base::fs::WriteFile(shell, "#!/bin/sh\necho A=1\nexit 2\n", 0755));
  EXPECT_THAT(CaptureLoginEnvironment(base::Context::Background(), "bash"), ::testing::IsEmpty())
      << "a failed shell gives nothing";
}

TEST(WithoutCredentials, DropsSecretsAndKeepsOrdinaryVariables) {
  const Environment env = {"PATH=/usr/bin",     "QUILLO_VELO_SID=s3cret",  "QUILLO_VELO_BROKER_TOKEN=t",
                           "ETCD_PASSWORD=p",   "KMS_KEY_config=k",        "GITHUB_TOKEN=g",
                           "my_api_key=x",      "AWS_SECRET_ACCESS_KEY=a", "HOME=/home/u",
                           "ETCD_ENDPOINTS=e:1"};
  EXPECT_THAT(WithoutCredentials(env), ElementsAre("PATH=/usr/bin", "HOME=/home/u", "ETCD_ENDPOINTS=e:1"));
}

// What a confined command inherits is an allow-list, not the server's environment minus names
// that look secret: every name it lets through is named here, and names no filter of fragments
// would catch are dropped.
TEST(ConfinedEnvironment, PassesTheAllowListAndNothingElse) {
  struct tc {
    std::string entry;
    bool kept;
  };
  const std::vector<tc> cases = {
      // The allow-list, each name.
      {"PATH=/usr/bin", true},
      {"HOME=/home/u", true},
      {"USER=u", true},
      {"LOGNAME=u", true},
      {"SHELL=/bin/bash", true},
      {"LANG=de_DE.UTF-8", true},
      {"LC_ALL=C.UTF-8", true},
      {"LC_TIME=de_DE.UTF-8", true},
      {"TERM=xterm-256color", true},
      {"TZ=Europe/Berlin", true},
      {"TZ=:Europe/Berlin", true},
      {"TZ=CET-1CEST,M3.5.0,M10.5.0/3", true},
      {"TZ=UTC0", true},
      {"TMPDIR=/tmp/u", true},
      {"HTTP_PROXY=http://proxy.example:3128", true},
      {"https_proxy=proxy.example:3128", true},
      {"ALL_PROXY=socks5://127.0.0.1:1080", true},
      {"NO_PROXY=localhost,127.0.0.1", true},
      {"ftp_proxy=http://proxy.example:21", true},
      {"LANGUAGE=de:en", true},
      // What the server hands its commands itself.
      {"TMP_QU_UUID=sid-for-skills", true},
      {"QUILLO_VELO_BROKER_TOKEN=for-the-velocli-stand-in", true},
      {"QUILLO_VELO_BROKER_PIPE=/run/broker.sock", true},
      // What the configuration adds by name.
      {"GOPATH=/home/u/go", true},
      // A proxy or an added name whose value names a user: dropped whatever its name.
      {"HTTPS_PROXY=http://user:password@proxy.example:3128", false},
      {"http_proxy=user:password@proxy.example:3128", false},
      {"GOPATH=https://token@mirror.example/go", false},
      {"GOPATH=me:token@mirror.example", true},  // no URL, and no proxy
      // A proxy whose query carries a token, whatever its name: dropped.
      {"HTTPS_PROXY=http://proxy.example:3128/?access_token=t0ken", false},
      {"GOPATH=https://mirror.example/go?sig=abc&x=1", false},
      {"HTTP_PROXY=http://proxy.example:3128/?region=eu", true},
      // Names like the locale's, and a time zone that carries some other value.
      {"LC_API_TOKEN=t", false},
      {"LCOV_TOKEN=t", false},
      {"LC=t", false},
      {"TZ=ghp_0123456789", false},
      {"TZ=/home/u/.secret", false},
      {"TZ=../../etc/shadow", false},
      // Names no fragment of a credential filter catches.
      {"DATABASE_URL=postgres://app:pw@db.example/app", false},
      {"GITHUB_PAT=ghp_1", false},
      {"NPM_AUTH=n", false},
      {"MYSQL_PWD=m", false},
      {"SENTRY_DSN=https://k@sentry.example/1", false},
      {"DOCKER_AUTH_CONFIG={}", false},
      {"CI_JOB_JWT=j", false},
      {"PGPASS=p", false},
      {"SLACK_WEBHOOK_URL=https://hooks.example/T/B/x", false},
      {"REDIS_URL=redis://:pw@r.example:6379", false},
      {"HF_AUTH=h", false},
      {"BEARER=b", false},
      {"NETRC_PASS=n", false},
      {"QUILLO_VELO_SID=s3cret", false},
      {"OPENAI_API_KEY=sk-1", false},
      {"SESSION_ID=s1", false},
      {"gopath=/x", false},  // names compare exactly
      {"Path=/x", false},
      // The desktop session.
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", false},
      {"DISPLAY=:0", false},
      {"WAYLAND_DISPLAY=wayland-0", false},
      {"XAUTHORITY=/run/user/1000/.Xauthority", false},
      {"SSH_AUTH_SOCK=/run/user/1000/ssh", false},
      {"XDG_RUNTIME_DIR=/run/user/1000", false},
  };
  Environment env, want;
  for (const auto& c : cases) {
    env.push_back(c.entry);
    if (c.kept) want.push_back(c.entry);
  }
  EXPECT_EQ(ConfinedEnvironment(env, {"GOPATH"}), want);
}

TEST(HasURLCredential, FindsAUserOrACredentialInTheQueryOfAnyURLOfTheValue) {
  for (std::string_view v : {"http://u:p@h:1", "https://token@h/x", "a https://h/ b ftp://u@h", "redis://:pw@h:6379",
                             "http://h:3128/?token=t", "https://h/x?a=1&api_key=k", "https://h/?X-Amz-Signature=s",
                             "https://h/p;v?Password=p#top", "a https://h/ b https://h/?sessionid=s"})
    EXPECT_TRUE(HasURLCredential(v)) << v;
  for (std::string_view v : {"http://h:1/path@x", "https://h/?q=a@b", "someone@example.org", "/home/a@b/bin",
                             "/usr/bin:/opt/x@y/bin", "u:p@h:3128", "mail me: me@example.org", "",
                             "https://h/?token=", "https://h/#token=t", "https://h/token/x?page=2", "token=t"})
    EXPECT_FALSE(HasURLCredential(v)) << v;
}

TEST_F(ShellEnvironment, OnlyAConfinedCommandLosesTheServersSecretsAndTheDesktopSession) {
  const Environment server = {"PATH=/usr/bin", "OPENAI_API_KEY=sk-1", "QUILLO_VELO_SID=s3cret", "DISPLAY=:0",
                              "SSH_AUTH_SOCK=/run/user/1000/ssh", "DATABASE_URL=postgres://a:pw@db/app",
                              "QUILLO_VELO_BROKER_TOKEN=for-the-velocli-stand-in"};
  SandboxBashEnvironmentOptions o{.VeloSid = "sid-for-skills", .ConfinedDir = "/data/s1", .CABundle = &noCertificates_};
  const Environment full = BuildSandboxBashEnvironment(server, {}, o);
  EXPECT_EQ(valueOf(full, "OPENAI_API_KEY"), "sk-1") << "a full-access command keeps the user's environment";
  EXPECT_EQ(valueOf(full, "DISPLAY"), ":0");
  EXPECT_EQ(valueOf(full, "XDG_CACHE_HOME"), std::nullopt) << "nor is it pointed into the session's folder";
  o.Confined = true;
  const Environment confined = BuildSandboxBashEnvironment(server, {"GH_TOKEN=from-login"}, o);
  for (const char* gone :
       {"OPENAI_API_KEY", "QUILLO_VELO_SID", "DISPLAY", "SSH_AUTH_SOCK", "GH_TOKEN", "DATABASE_URL"})
    EXPECT_EQ(valueOf(confined, gone), std::nullopt) << gone;
  EXPECT_EQ(valueOf(confined, "TMP_QU_UUID"), "sid-for-skills");
  EXPECT_EQ(valueOf(confined, "QUILLO_VELO_BROKER_TOKEN"), "for-the-velocli-stand-in");
  EXPECT_EQ(valueOf(confined, "PATH"), "/usr/bin");
  // What the server sets for commands itself stays, whatever the allow-list says.
  for (const char* set : {"SESSION_ID", "ENABLE_AUDIT", "SKILL_PATH", "PYTHONUTF8", "TMPDIR", "TEMP"})
    EXPECT_NE(valueOf(confined, set), std::nullopt) << set;
  // What the package tools install goes into the session's folder, what programs cache and keep
  // into its own /tmp: none of it into the home, whose dot-entries may be read-only.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"PYTHONUSERBASE", "/data/s1/python"},
                                                        {"PIP_CACHE_DIR", "/data/s1/pip-cache"},
                                                        {"npm_config_cache", "/data/s1/npm-cache"},
                                                        {"XDG_CACHE_HOME", "/data/s1/tmp/.cache"},
                                                        {"XDG_STATE_HOME", "/data/s1/tmp/.local/state"},
                                                        {"XDG_DATA_HOME", "/data/s1/tmp/.local/share"},
                                                        {"CARGO_HOME", "/data/s1/tmp/.cargo"},
                                                        {"GRADLE_USER_HOME", "/data/s1/tmp/.gradle"},
                                                        {"MPLCONFIGDIR", "/data/s1/tmp/.config/matplotlib"}})
    EXPECT_EQ(valueOf(confined, name), value) << name;
  // The configuration home stays the user's: what programs read there (pip's index) is still read.
  EXPECT_EQ(valueOf(confined, "XDG_CONFIG_HOME"), std::nullopt);
}

}  // namespace environment_test
}  // namespace adk::sandbox::shell
