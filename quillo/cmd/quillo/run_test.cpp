#include "quillo/cmd/quillo/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/configcenter/configs/drive.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace quillo::cmd::quillo {
namespace {

namespace core = ::quillo::core;

using testsupport::GetEnv;

// tempFd is a descriptor over a deleted temporary file, for capturing or feeding a stream.
class tempFd {
 public:
  explicit tempFd(std::string_view content = "") {
    char path[] = "/tmp/quillo-run-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    if (!content.empty()) (void)!write(fd_, content.data(), content.size());
    lseek(fd_, 0, SEEK_SET);
  }
  ~tempFd() { close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  off_t Offset() const { return lseek(fd_, 0, SEEK_CUR); }

 private:
  int fd_ = -1;
};

struct serveCall {
  core::Config cfg;
  std::string configPath, dataDir, hostOverridesSource, clientType, businessType;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-run");
    ASSERT_OK(dir);
    home_ = *dir;
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", home_.c_str()));
    for (const char* key : {"log_dir", "QUILLO_AUTH_FILE", "QUILLO_AUTH_STORAGE"}) {
      env_.push_back(std::make_unique<testsupport::ScopedEnv>(key, nullptr));
    }
  }
  void TearDown() override {
    env_.clear();
    (void)base::fs::RemoveAll(home_);
  }

  // Run runs the program with a recording serving operation.
  int Run(const std::vector<std::string>& args, std::string_view input = "") {
    tempFd in(input), out, err;
    calls_.clear();
    stderr_.clear();
    std::optional<int> envFailed = setOwnEnvironment(args, [this](std::string_view t) { stderr_.append(t); });
    if (envFailed) return *envFailed;
    int code =
        run(base::Context::Background(), args, IO{in.fd(), out.fd(), err.fd()},
            [this](const base::Context&, core::Config* cfg, const std::string& configPath,
                   const std::string& dataDir, const std::string& hostOverridesSource,
                   const std::string& clientType, const std::string& businessType) {
              calls_.push_back({*cfg, configPath, dataDir, hostOverridesSource, clientType, businessType});
              return serveErr_;
            });
    stdout_ = out.Text();
    stderr_ = err.Text();
    inputOffset_ = in.Offset();
    return code;
  }
  // withoutNotes is what the run wrote on standard error but its start-up notes (startupNotes).
  std::string withoutNotes() const {
    static constexpr std::string_view notes[] = {"quillo: log: ", "quillo: no log is written", "quillo: config file ",
                                                 "quillo: unknown config key ", "quillo: long-term memory is off",
                                                 "quillo: sandbox: "};
    std::string out;
    for (const auto& line : base::Split(stderr_, "\n")) {
      if (line.empty()) continue;
      bool note = false;
      for (auto n : notes) note = note || line.starts_with(n);
      if (!note) out += line + "\n";
    }
    return out;
  }
  std::string WriteConfig(std::string_view content) {
    std::string path = base::fs::Join({home_, "cfg.json"});
    EXPECT_OK(base::fs::WriteFile(path, content));
    return path;
  }

  std::string home_, stdout_, stderr_;
  off_t inputOffset_ = 0;
  std::vector<serveCall> calls_;
  base::Error serveErr_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

constexpr char kUsage[] =
    "Usage of quillo:\n"
    "  -auth-file string\n"
    "    \tPath to auth file\n"
    "  -auth-storage string\n"
    "    \tCredential storage: file or runtime (default \"file\")\n"
    "  -business-type string\n"
    "    \tBusiness type: 2c or 2b (fixed for this process) (default \"2c\")\n"
    "  -client-type string\n"
    "    \tClient type used to select the AI Gateway identity (default \"quillo_perch\")\n"
    "  -config string\n"
    "    \tPath to config file\n"
    "  -data-dir string\n"
    "    \tDirectory for local state\n"
    "  -host-overrides-source string\n"
    "    \tPath or HTTP(S) URI of a hosts-format override source\n"
    "  -mac-local-authorize\n"
    "    \tDesktop-only system authorization over stdin/stdout\n"
    "  -stdin\n"
    "    \tRun JSON-RPC over stdin/stdout\n"
    "  -version\n"
    "    \tPrint artifact version and exit\n";

TEST_F(RunTest, RefusedCommandLinesExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string stderrText;
  };
  const Case cases[] = {
      {{}, "quillo: a transport is required; use --stdin\n"},
      {{"--stdin", "--business-type", "2C"}, "quillo: invalid --business-type \"2C\": must be 2c or 2b\n"},
      {{"--stdin", "--business-type="}, "quillo: invalid --business-type \"\": must be 2c or 2b\n"},
      {{"--stdin", "--auth-storage", "RUNTIME"},
       "quillo: invalid --auth-storage \"RUNTIME\": must be file or runtime\n"},
      {{"--stdin", "extra"}, "quillo: unexpected arguments: [extra]\n"},
      {{"--stdin", "a", "b"}, "quillo: unexpected arguments: [a b]\n"},
      {{"--mac-local-authorize", "--stdin"}, "quillo: --mac-local-authorize must be used alone\n"},
      {{"--stdin", "--mac-local-authorize=true"}, "quillo: --mac-local-authorize must be used alone\n"},
      // The first failing check wins.
      {{"--mac-local-authorize", "--business-type=x"}, "quillo: --mac-local-authorize must be used alone\n"},
      {{"--business-type=x", "--auth-storage=y", "z"},
       "quillo: invalid --business-type \"x\": must be 2c or 2b\n"},
      {{"--auth-storage=y", "z"}, "quillo: invalid --auth-storage \"y\": must be file or runtime\n"},
      {{"--bogus"}, std::string("flag provided but not defined: -bogus\n") + kUsage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 2) << testing::PrintToString(c.args);
    EXPECT_EQ(stderr_, c.stderrText) << testing::PrintToString(c.args);
    EXPECT_EQ(stdout_, "");
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(RunTest, HelpPrintsTheUsageOnStandardOutputAndServesNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--stdin", "--help"}}) {
    EXPECT_EQ(Run(args, "{\"jsonrpc\":\"2.0\"}\n"), 0) << testing::PrintToString(args);
    EXPECT_EQ(stdout_, kUsage) << testing::PrintToString(args);
    EXPECT_EQ(stderr_, "");
    EXPECT_EQ(inputOffset_, 0);
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(RunTest, VersionPrintsTheVersionLineWithoutReadingInput) {
  EXPECT_EQ(Run({"--version", "--stdin"}, "{\"jsonrpc\":\"2.0\"}\n"), 0);
  EXPECT_EQ(stdout_, internal::buildinfo::Current().String() + "\n");
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(inputOffset_, 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunTest, AuthorizationModeAnswersOnStdout) {
  for (const char* arg : {"--mac-local-authorize", "-mac-local-authorize=true"}) {
    EXPECT_EQ(Run({arg}, "{\"action\":\"authorize\"}"), 0);
    EXPECT_EQ(stdout_, "{\"error\":\"原生授权请求不合法\",\"version\":1}\n");
    EXPECT_EQ(stderr_, "");
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(RunTest, ServesWithDefaultsWhenNoConfigFileExists) {
  EXPECT_EQ(Run({"--stdin"}), 0);
  // Only the notes: where the log is first.
  EXPECT_TRUE(stderr_.starts_with("quillo: log: ")) << stderr_;
  EXPECT_EQ(withoutNotes(), "");
  ASSERT_EQ(calls_.size(), 1u);
  const serveCall& c = calls_[0];
  EXPECT_EQ(c.configPath, home_ + "/.quillo/config.json");
  EXPECT_EQ(c.dataDir, home_ + "/.quillo");
  EXPECT_EQ(c.hostOverridesSource, "");
  EXPECT_EQ(c.clientType, "quillo_perch");
  EXPECT_EQ(c.businessType, "2c");
  EXPECT_EQ(c.cfg, core::DefaultConfig());
  EXPECT_EQ(GetEnv("QUILLO_AUTH_STORAGE"), "file");
  EXPECT_FALSE(GetEnv("QUILLO_AUTH_FILE").has_value());
  // The log goes to the default log directory.
  std::string log =
      home_ + "/.quillo/logs/app-server/app-server_" + base::FormatDate(base::RealClock().Now()) + ".log";
  EXPECT_TRUE(base::fs::Exists(log)) << log;
}

TEST_F(RunTest, PassesTheCommandLineOn) {
  std::string cfgPath = WriteConfig(R"({"log_dir": ")" + home_ + R"(/cfglogs"})");
  EXPECT_EQ(Run({"-stdin", "--config", cfgPath, "--data-dir=/data", "--auth-file", "/a/auth.json",
                 "--auth-storage=runtime", "--client-type", "some_unknown_client", "--business-type", "2b",
                 "--host-overrides-source", "hosts.txt"}),
            0);
  ASSERT_EQ(calls_.size(), 1u);
  const serveCall& c = calls_[0];
  EXPECT_EQ(c.configPath, cfgPath);
  EXPECT_EQ(c.dataDir, "/data");
  EXPECT_EQ(c.hostOverridesSource, "hosts.txt");
  EXPECT_EQ(c.clientType, "some_unknown_client");  // accepted as given at start-up
  EXPECT_EQ(c.businessType, "2b");
  EXPECT_EQ(c.cfg.LogDir, home_ + "/cfglogs");
  EXPECT_EQ(GetEnv("QUILLO_AUTH_FILE"), "/a/auth.json");
  EXPECT_EQ(GetEnv("QUILLO_AUTH_STORAGE"), "runtime");
  // --data-dir does not move the log.
  EXPECT_TRUE(base::fs::Exists(home_ + "/cfglogs/app-server"));
  EXPECT_FALSE(base::fs::Exists("/data/logs"));
}

TEST_F(RunTest, AConfigFileThatDoesNotParseExitsOne) {
  std::string cfgPath = WriteConfig("{\"sandbox\": ");
  EXPECT_EQ(Run({"--stdin", "--config", cfgPath}), 1);
  // The file and the place in it are named: the line and the column where the text was cut short.
  EXPECT_EQ(stderr_,
            "quillo: load config: parse config: " + cfgPath + ":1:13: unexpected end of JSON input\n");
  EXPECT_TRUE(calls_.empty());

  cfgPath = WriteConfig(R"({"log_level": "trace"})");
  EXPECT_EQ(Run({"--stdin", "--config", cfgPath}), 1);
  EXPECT_EQ(stderr_,
            "quillo: load config: log_level: must be empty or one of debug, info, warn, error, fatal\n");
}

TEST_F(RunTest, ServingErrorsExitOne) {
  serveErr_ = base::New("create app-server: no registry");
  EXPECT_EQ(Run({"--stdin"}), 1);
  EXPECT_EQ(withoutNotes(), "quillo: stdio: create app-server: no registry\n");
  EXPECT_EQ(calls_.size(), 1u);
}

// quietCause reads as its own text and unwraps to a cause it does not tell, as the backend
// client's request failure does.
class quietCause : public base::ErrorValue {
 public:
  quietCause(std::string text, base::Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  std::string TypeName() const override { return "quietCause"; }

 private:
  std::string text_;
  base::Error cause_;
};

// A start that failed on a backend request names the address tried and the transport's cause
// after the failure's own text; the query and the user of the address are left out.
TEST_F(RunTest, AServingErrorOfAFailedRequestNamesTheAddressAndTheCause) {
  namespace httpclient = ::rer_over::pkg::httpclient::core;
  const base::Error refused = httpclient::NewURLError(
      "Get", "http://me:secret@127.0.0.1:9/api/profile?token=t&x_cc_region=cn",
      httpclient::NewOpError("dial tcp", "127.0.0.1:9", base::New("connect: connection refused")));
  const base::Error failed(std::make_shared<quietCause>("server API request failed", refused));
  struct Case {
    base::Error err;
    std::string line;
  };
  const Case cases[] = {
      {base::Errorf("app-server: resolve cloud account identity: %w", failed),
       "quillo: stdio: app-server: resolve cloud account identity: server API request failed; tried GET "
       "http://127.0.0.1:9/api/profile: dial tcp 127.0.0.1:9: connect: connection refused\n"},
      {base::New("create app-server: no registry"), "quillo: stdio: create app-server: no registry\n"},
  };
  for (const auto& c : cases) {
    serveErr_ = c.err;
    EXPECT_EQ(Run({"--stdin"}), 1);
    EXPECT_EQ(withoutNotes(), c.line);
  }
}

// The address a failed start tried is named with the setting and the file it came from.
TEST_F(RunTest, AFailedRequestsAddressIsNamedWithItsSettingAndFile) {
  namespace httpclient = ::rer_over::pkg::httpclient::core;
  const std::string cfg = base::fs::Join({home_, "my-config.json"});
  const std::string missing = base::fs::Join({home_, "none.json"});
  auto refusedAt = [](const std::string& url) {
    return base::Errorf("app-server: resolve cloud account identity: %w",
                        base::Error(std::make_shared<quietCause>(
                            "server API request failed",
                            httpclient::NewURLError("Get", url, base::New("connection refused")))));
  };
  const core::Config defaults = core::DefaultConfig();
  struct Case {
    std::string name;
    std::string file;  // what the configuration file holds ("" for no file)
    std::string configPath;
    std::string url;
    std::string tried;
  };
  const Case cases[] = {
      {"the account backend, set", R"({"runtime_api":{"base_url":"https://backend.example"}})", cfg,
       "https://backend.example/api/public/v1/account/profile",
       "https://backend.example/api/public/v1/account/profile (runtime_api.base_url in " + cfg + ")"},
      {"the model road, set",
       R"({"runtime_api":{"base_url":"https://backend.example"},"llm":{"backend":{"endpoint":"http://127.0.0.1:9/v1/chat"}}})",
       cfg, "http://127.0.0.1:9/v1/chat", "http://127.0.0.1:9/v1/chat (llm.backend.endpoint in " + cfg + ")"},
      {"the built-in default, no file", "", missing,
       defaults.RuntimeAPI.BaseURL + "/api/public/v1/account/profile",
       defaults.RuntimeAPI.BaseURL +
           "/api/public/v1/account/profile (runtime_api.base_url, the built-in default: " + missing +
           " is not there)"},
      {"the built-in default, a file", R"({"log_level":"info"})", cfg,
       defaults.RuntimeAPI.BaseURL + "/api/public/v1/account/profile",
       defaults.RuntimeAPI.BaseURL +
           "/api/public/v1/account/profile (runtime_api.base_url, the built-in default, which " + cfg +
           " does not change)"},
      {"another origin", R"({"runtime_api":{"base_url":"https://backend.example"}})", cfg,
       "https://elsewhere.example/x", "https://elsewhere.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::Remove(cfg);
    if (!c.file.empty()) {
      ASSERT_OK(base::fs::WriteFile(cfg, c.file, 0600));
    }
    serveErr_ = refusedAt(c.url);
    EXPECT_EQ(Run({"--stdin", "--config", c.configPath}), 1);
    EXPECT_EQ(
        withoutNotes(),
        "quillo: stdio: app-server: resolve cloud account identity: server API request failed; tried GET " +
            c.tried + ": connection refused\n");
  }
}

TEST_F(RunTest, AnUnusableLogDirectoryDisablesTheLogAndServingGoesOn) {
  std::string file = base::fs::Join({home_, "plain-file"});
  ASSERT_OK(base::fs::WriteFile(file, "x"));
  testsupport::ScopedEnv logDir("log_dir", file.c_str());
  EXPECT_EQ(Run({"--stdin"}), 0);
  EXPECT_TRUE(withoutNotes().starts_with("quillo: configure logs: create log dir: ")) << stderr_;
  EXPECT_TRUE(withoutNotes().ends_with("; disabling app-server logs\n")) << stderr_;
  EXPECT_NE(stderr_.find("\nquillo: no log is written\n"), std::string::npos) << stderr_;
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(RunTest, ABrokerThatCannotStartLeavesNoVelocliPath) {
  std::string cfgPath = WriteConfig(R"({"sandbox": {"velo_cli_path": "/opt/velocli"}})");
  EXPECT_EQ(Run({"--stdin", "--config", cfgPath}), 0);
  auto exe = base::fs::Executable();
  ASSERT_OK(exe);
  EXPECT_EQ(withoutNotes(), "quillo: embedded velocli broker disabled: bundled velocli proxy is not a file: " +
                         base::fs::Join({base::fs::Dir(*exe), "quillo-velocli-proxy"}) + "\n");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].cfg.Sandbox.VeloCliPath, "");
}

// The service libraries' settings source is the server's own, with the configured backend engine,
// before the server starts.
TEST_F(RunTest, InstallsTheConfigurationSourceBeforeServing) {
  std::string cfgPath = WriteConfig(R"({"orb_base_endpoint": "  https://orb.test  "})");
  EXPECT_EQ(Run({"--stdin", "--config", cfgPath}), 0);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(rer_over::configcenter::Default()->GetDriveConfig()->ORB.BaseEndpoint, "https://orb.test");
  rer_over::configcenter::ResetDefaultForTesting();
}

TEST(AppLogDir, IsTheAppServerFolderOfTheResolvedLogDirectory) {
  core::Config cfg;
  cfg.LogDir = "/cfg/logs";
  {
    testsupport::ScopedEnv logDir("log_dir", "/env/logs");
    EXPECT_EQ(appLogDir(cfg), "/env/logs/app-server");
  }
  testsupport::ScopedEnv noLogDir("log_dir", nullptr);
  EXPECT_EQ(appLogDir(cfg), "/cfg/logs/app-server");
}

// What a start writes on standard error beside its log, for each fact a machine or configuration
// may present; the unknown keys once each, in the order the load met them.
TEST(StartupNotes, SayWhereTheLogIsAndWhatTheMachineOrConfigurationTurnsOff) {
  const startupFacts plain{.logFile = "/l/app-server/app-server_2026-12-31.log",
                           .configPath = "/c/config.json",
                           .memoryDir = "/c",
                           .sandboxProgram = "/usr/bin/bwrap"};
  const std::string logLine = "quillo: log: /l/app-server/app-server_2026-12-31.log (a file a day)\n";
  struct row {
    const char* name;
    std::function<void(startupFacts&)> change;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"nothing to tell", [](startupFacts&) {}, {logLine}},
      {"no log", [](startupFacts& f) { f.logFile.clear(); }, {"quillo: no log is written\n"}},
      {"default path missing", [](startupFacts& f) { f.config.Missing = true; }, {logLine}},
      {"--config missing",
       [](startupFacts& f) {
         f.config.Missing = true;
         f.configExplicit = true;
       },
       {logLine, "quillo: config file /c/config.json not found: using the built-in defaults\n"}},
      {"unknown keys",
       [](startupFacts& f) {
         f.config.UnknownKeys = {"llm.base_ur", "sandboxx", "llm.base_ur"};
       },
       {logLine, "quillo: unknown config key \"llm.base_ur\" ignored (/c/config.json)\n",
        "quillo: unknown config key \"sandboxx\" ignored (/c/config.json)\n"}},
      {"memory folder not writable",
       [](startupFacts& f) { f.memoryWritable = false; },
       {logLine,
        "quillo: long-term memory is off: /c (the configuration file's folder, which holds each account's "
        "memory) is not writable\n"}},
      {"sandbox off",
       [](startupFacts& f) { f.sandboxEnabled = false; },
       {logLine, "quillo: sandbox: off (sandbox.enabled is false): commands run directly on this machine\n"}},
      {"no bwrap",
       [](startupFacts& f) { f.sandboxProgram.clear(); },
       {logLine,
        "quillo: sandbox: unavailable: bwrap not found (install bubblewrap, or name it in "
        "sandbox.linux_sandbox_executable_path): commands ask for approval, Python cells are refused\n"}},
      {"no Landlock scopes",
       [](startupFacts& f) { f.networkNamespace = true; },
       {logLine,
        "quillo: sandbox: commands get a network namespace of their own and reach the network through the "
        "server's proxy (this kernel's Landlock has no scopes; they need Linux 6.12)\n"}},
      {"network namespace configured",
       [](startupFacts& f) {
         f.networkNamespace = true;
         f.networkNamespaceConfigured = true;
       },
       {logLine,
        "quillo: sandbox: commands get a network namespace of their own and reach the network through the "
        "server's proxy (sandbox.linux_network_namespace is true)\n"}},
  };
  for (const auto& r : rows) {
    startupFacts f = plain;
    r.change(f);
    EXPECT_EQ(startupNotes(f), r.want) << r.name;
  }
}

}  // namespace
}  // namespace quillo::cmd::quillo
