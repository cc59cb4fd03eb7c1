#include "quillo/core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "quillo/core/custom_models.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core {
namespace {

using testsupport::ScopedEnv;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("config-test");
    ASSERT_OK(dir);
    dir_ = *dir;
  }
  void TearDown() override { (void)base::fs::RemoveAll(dir_); }

  // Load writes content to a config file and loads it.
  base::Result<Config> Load(std::string_view content) {
    std::string path = base::fs::Join({dir_, "config.json"});
    if (auto err = base::fs::WriteFile(path, content)) return std::unexpected(err);
    return LoadConfig(path);
  }
  // LoadError is the error of loading content, the file's path written as "config.json".
  std::string LoadError(std::string_view content) {
    auto got = Load(content);
    if (got) return "<loaded>";
    std::string text = got.error().Text();
    std::string path = base::fs::Join({dir_, "config.json"});
    if (auto at = text.find(path); at != std::string::npos) text.replace(at, path.size(), "config.json");
    return text;
  }

  std::string dir_;
  ScopedEnv home_{"HOME", "/home/tester"};
  ScopedEnv logDir_{"log_dir", nullptr};
};

TEST(DefaultConfig, HoldsTheBuiltInDefaults) {
  ScopedEnv home("HOME", "/home/tester");
  Config c = DefaultConfig();
  ASSERT_TRUE(c.LLM.CustomModels.has_value());
  EXPECT_TRUE(c.LLM.CustomModels->empty());
  EXPECT_EQ(c.LLM.Backend.Endpoint, "");
  EXPECT_EQ(c.RuntimeAPI.BaseURL, internal::buildinfo::PublicAPIOrigin());
  EXPECT_EQ(c.RuntimeAPI.ToBBaseUrl, "");
  EXPECT_TRUE(c.Sandbox.Enabled);
  EXPECT_EQ(c.Sandbox.SkillVariant, "local");
  EXPECT_EQ(c.Sandbox.Timeout, 30);
  EXPECT_EQ(c.Sandbox.SleepTimeout, 300);
  EXPECT_EQ(c.Sandbox.SkillListContextTimeout, 3);
  EXPECT_EQ(c.Sandbox.ApprovalTimeout, 120);
  EXPECT_EQ(c.Sandbox.TimerTaskTimeout, 15);
  EXPECT_EQ(c.Sandbox.MaxOutputBytes, 80000);
  EXPECT_EQ(c.Sandbox.PythonWorkerIdleReclaimSeconds, 300);
  EXPECT_EQ(c.Sandbox.PythonWorkerSupervisorTickSeconds, 30);
  EXPECT_EQ(c.Sandbox.PythonWorkerPingTimeoutSeconds, 3);
  EXPECT_EQ(c.Sandbox.PythonMemoryAdmissionThresholdMB, 150);
  EXPECT_EQ(c.Sandbox.PythonMemorySampleCacheSeconds, 30);
  EXPECT_EQ(c.Sandbox.SessionTimeoutSeconds, 3300);
  EXPECT_EQ(c.Auth.AuthFilePath, "/home/tester/.quillo/auth.json");
  EXPECT_TRUE(c.DW.Enabled);
  EXPECT_FALSE(c.Metrics.Disabled);
  EXPECT_FALSE(c.IMMemoryCompact.has_value());
  EXPECT_FALSE(c.Memories.has_value());
  EXPECT_FALSE(c.MyQuillo.has_value());
  EXPECT_FALSE(c.Tracing.MaxRetries.has_value());
  EXPECT_EQ(c.LogLevel, "");
  EXPECT_EQ(c.LogDir, "");
  EXPECT_EQ(c.VELOCLIBrokerRootRegistrar, nullptr);
}

TEST(DefaultPaths, LieUnderDotQuilloInHome) {
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(DefaultDataDir(), "/home/tester/.quillo");
  EXPECT_EQ(DefaultConfigPath(), "/home/tester/.quillo/config.json");
  EXPECT_EQ(DefaultAuthPath(), "/home/tester/.quillo/auth.json");
}

TEST(DefaultPaths, NameTheDataFolderByItsRealPathWhereItIsALink) {
  // Dotfiles kept in a repository: ~/.quillo leads to the user's copy.
  testsupport::TempDir dir("linked-data-");
  ASSERT_OK(base::fs::MkdirAll(dir.Join("dotfiles/quillo")));
  ASSERT_EQ(::symlink("dotfiles/quillo", dir.Join(".quillo").c_str()), 0);
  ScopedEnv home("HOME", dir.path().c_str());
  const std::string real = base::fs::RealFolderOr(dir.Join("dotfiles/quillo"));
  EXPECT_EQ(DefaultDataDir(), real);
  EXPECT_EQ(DefaultConfigPath(), real + "/config.json");
  EXPECT_EQ(DefaultAuthPath(), real + "/auth.json");
}

TEST(DefaultPaths, AreRelativeWithoutAHomeDirectory) {
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(DefaultDataDir(), ".quillo");
  // Without a home the files lie in the working directory itself, not inside ".quillo".
  EXPECT_EQ(DefaultConfigPath(), "config.json");
  EXPECT_EQ(DefaultAuthPath(), "auth.json");
  EXPECT_EQ(DefaultConfig().Auth.AuthFilePath, "auth.json");
}

TEST(ResolveLogDir, PicksEnvironmentThenConfigThenDefault) {
  ScopedEnv home("HOME", "/home/tester");
  Config withDir = DefaultConfig();
  withDir.LogDir = " /var/log/q ";  // used unchanged, no trimming
  Config without = DefaultConfig();
  struct Case {
    const char* env;
    const Config* cfg;
    std::string want;
  };
  const Case cases[] = {
      {"/env/logs", &withDir, "/env/logs"},
      {"", &withDir, " /var/log/q "},
      {nullptr, &withDir, " /var/log/q "},
      {nullptr, &without, "/home/tester/.quillo/logs"},
      {nullptr, nullptr, "/home/tester/.quillo/logs"},
      {"", nullptr, "/home/tester/.quillo/logs"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("log_dir", c.env);
    EXPECT_EQ(ResolveLogDir(c.cfg), c.want) << (c.env ? c.env : "<unset>");
  }
}

TEST_F(ConfigFileTest, MissingFileGivesTheDefaults) {
  auto got = LoadConfig(base::fs::Join({dir_, "nope", "config.json"}));
  ASSERT_OK(got);
  EXPECT_EQ(*got, DefaultConfig());
}

TEST_F(ConfigFileTest, EmptyObjectAndNullDecodeToTheDefaults) {
  for (const char* content : {"{}", "null", "  {}\n\n", "{\"unknown\": {\"x\": 1}}"}) {
    auto got = Load(content);
    ASSERT_OK(got) << content;
    EXPECT_EQ(*got, DefaultConfig()) << content;
  }
}

TEST_F(ConfigFileTest, ParseFailures) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {"", "parse config: config.json:1:1: unexpected end of JSON input"},
      {"   ", "parse config: config.json:1:4: unexpected end of JSON input"},
      {"{} {}", "parse config: trailing data at config.json:1:4"},
      {"{}x", "parse config: trailing data at config.json:1:3"},
      {"{\"log_level\": }",
       "parse config: config.json:1:15: invalid character '}' looking for beginning of value"},
      {"{\"sandbox\": {\"enabled\": \"yes\"}}",
       "parse config: config.json: decode sandbox.enabled: want a boolean, got a string"},
      {"{\"sandbox\": 5}", "parse config: config.json: decode sandbox: want an object, got a number"},
      {"{\"server\": {\"port\": 1.5}}",
       "parse config: config.json: decode server.port: want an integer, got the number 1.5"},
      {"{\"log_dir\": 7}", "parse config: config.json: decode log_dir: want a string, got a number"},
      {"{\"llm\": {\"custom_models\": {}}}",
       "parse config: config.json: decode llm.custom_models: want an array, got an object"},
      {"{\"runtime_api\": {\"enable_run_billing\": \"on\"}}",
       "parse config: config.json: decode runtime_api.enable_run_billing: want a boolean, got a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.content), c.want) << c.content;
}

TEST_F(ConfigFileTest, TypeErrorsNameListIndexesAndOptionalSections) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {R"({"llm": {"custom_models": [{"provider": "p"}, {"provider": 5}]}})",
       "parse config: config.json: decode llm.custom_models[1].provider: want a string, got a number"},
      {R"({"llm": {"custom_models": [true]}})",
       "parse config: config.json: decode llm.custom_models[0]: want an object, got a boolean"},
      {R"({"im_memory_compact": "x"})",
       "parse config: config.json: decode im_memory_compact: want an object, got a string"},
      {R"({"memories": {"max_unused_days": 2.5}})",
       "parse config: config.json: decode memories.max_unused_days: want an integer, got the number 2.5"},
      {R"({"server": {"port": 9223372036854775808}})",
       "parse config: config.json: decode server.port: want an integer, got the number 9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.content), c.want) << c.content;
}

TEST_F(ConfigFileTest, ASyntaxErrorIsNamedByTheFileItsLineAndItsColumn) {
  const struct {
    const char* content;
    const char* want;
  } cases[] = {
      {"{\n  \"log_level\": \"info\",\n  \"sandbox\": {\"enabled\": tru }\n}",
       "parse config: config.json:3:29: invalid character ' ' in literal true (expecting 'e')"},
      {"{\n  \"log_level\": \"info\",\n  \"sandbox\": {",
       "parse config: config.json:3:15: unexpected end of JSON input"},
      {"{}\n\n  x", "parse config: trailing data at config.json:3:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.content), c.want) << c.content;
  // Decoded from memory (config/write's document), the place has no file name.
  auto got = DecodeConfig("{\n\"log_level\": }");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "parse config: line 2, column 14: invalid character '}' looking for beginning of value");
}

TEST_F(ConfigFileTest, KeysNoSettingDeclaresAreNotedByTheirPathAndIgnored) {
  std::string path = base::fs::Join({dir_, "config.json"});
  ASSERT_OK(base::fs::WriteFile(path, R"({"llm": {"base_ur": "https://x.test"}, "sandbx": {"enabled": false},
    "sandbox": {"enabled": true, "timeout_secs": 3}, "Log_Level": "debug"})"));
  ConfigNotes notes;
  auto got = LoadConfig(path, &notes);
  ASSERT_OK(got);
  EXPECT_FALSE(notes.Missing);
  // Keys match without regard to case, as they are read: "Log_Level" is the log level.
  EXPECT_EQ(notes.UnknownKeys, (std::vector<std::string>{"llm.base_ur", "sandbx", "sandbox.timeout_secs"}));
  EXPECT_EQ(got->LogLevel, "debug");

  ConfigNotes missing;
  ASSERT_OK(LoadConfig(base::fs::Join({dir_, "nothing-here.json"}), &missing));
  EXPECT_TRUE(missing.Missing);
  EXPECT_TRUE(missing.UnknownKeys.empty());
}

TEST_F(ConfigFileTest, UnreadableFileIsAReadError) {
  std::string sub = base::fs::Join({dir_, "adir"});
  ASSERT_OK(base::fs::MkdirAll(sub));
  auto got = LoadConfig(sub);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("read config: ")) << got.error().Text();
}

TEST_F(ConfigFileTest, SectionsReplaceOnlyTheKeysTheyName) {
  auto got = Load(R"({
    "sandbox": {"timeout_seconds": 45, "velo_cli_path": "/opt/velocli"},
    "dw": {},
    "Log_Level": "debug",
    "ORB_BASE_ENDPOINT": "https://orb.example.test",
    "auth": {"auth_file": "/tmp/a.json"},
    "metrics": {"disabled": true, "flush_interval_seconds": 9},
    "backend_api": {"x_cc_region": "eu"},
    "server": {"transport": "stdio", "port": 0},
    "network": {"host_overrides_source": "hosts.txt"},
    "remote_log": {"level": "warn"},
    "log_dir": "/logs"
  })");
  ASSERT_OK(got);
  Config want = DefaultConfig();
  want.Sandbox.Timeout = 45;
  want.Sandbox.VeloCliPath = "/opt/velocli";
  want.LogLevel = "debug";
  want.OrbBaseEndpoint = "https://orb.example.test";
  want.Auth.AuthFilePath = "/tmp/a.json";
  want.Metrics.Disabled = true;
  want.Metrics.FlushIntervalSeconds = 9;
  want.BackendAPI.XCCRegion = "eu";
  want.Server.Transport = "stdio";
  want.Network.HostOverridesSource = "hosts.txt";
  want.RemoteLog.Level = "warn";
  want.LogDir = "/logs";
  EXPECT_EQ(*got, want);
}

TEST_F(ConfigFileTest, LaterSpellingOfAKeyWins) {
  // Both spellings name the same field; the later member in the file is the one kept.
  auto got = Load(R"({"log_dir": "/a", "LOG_DIR": "/b"})");
  ASSERT_OK(got);
  EXPECT_EQ(got->LogDir, "/b");
}

TEST_F(ConfigFileTest, NullClearsOptionalValuesOnly) {
  auto got = Load(R"({
    "sandbox": {"timeout_seconds": null, "skill_variant": null},
    "dw": {"enabled": null},
    "llm": {"custom_models": null},
    "im_memory_compact": null,
    "tracing": {"max_retries": null},
    "memories": {"generate_memories": null, "max_unused_days": 4}
  })");
  ASSERT_OK(got);
  EXPECT_EQ(got->Sandbox.Timeout, 30);
  EXPECT_EQ(got->Sandbox.SkillVariant, "local");
  EXPECT_TRUE(got->DW.Enabled);
  EXPECT_FALSE(got->LLM.CustomModels.has_value());
  EXPECT_FALSE(got->IMMemoryCompact.has_value());
  EXPECT_FALSE(got->Tracing.MaxRetries.has_value());
  ASSERT_TRUE(got->Memories.has_value());
  EXPECT_FALSE(got->Memories->GenerateMemories.has_value());
  EXPECT_EQ(got->Memories->MaxUnusedDays, 4);
}

TEST_F(ConfigFileTest, OptionalValuesKeepZeroDistinctFromAbsent) {
  auto got = Load(R"({
    "tracing": {"endpoint": "https://t.example.test", "max_retries": 0},
    "memories": {"generate_memories": false, "min_rollout_group_length": 0},
    "my_quillo": {},
    "im_memory_compact": {"token_threshold": 5000}
  })");
  ASSERT_OK(got);
  EXPECT_EQ(got->Tracing.MaxRetries, 0);
  ASSERT_TRUE(got->Memories.has_value());
  EXPECT_EQ(got->Memories->GenerateMemories, false);
  EXPECT_EQ(got->Memories->MinRolloutGroupLength, 0);
  EXPECT_FALSE(got->Memories->MaxUnusedDays.has_value());
  ASSERT_TRUE(got->MyQuillo.has_value());
  EXPECT_EQ(got->MyQuillo->GenerationIntervalMinutes, 0);
  ASSERT_TRUE(got->IMMemoryCompact.has_value());
  EXPECT_EQ(got->IMMemoryCompact->TokenThreshold, 5000);
}

TEST_F(ConfigFileTest, RunBillingKeyIsAcceptedAndDropped) {
  auto got =
      Load(R"({"runtime_api": {"enable_run_billing": true, "tob_base_url": "https://b.example.test/"}})");
  ASSERT_OK(got);
  EXPECT_EQ(got->RuntimeAPI.BaseURL, internal::buildinfo::PublicAPIOrigin());
  EXPECT_EQ(got->RuntimeAPI.ToBBaseUrl, "https://b.example.test");
}

TEST_F(ConfigFileTest, ValidationErrorsComeWithoutPrefix) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {R"({"log_level": "trace"})", "log_level: must be empty or one of debug, info, warn, error, fatal"},
      {R"({"agent": {"max_generate_times": -1}})", "agent.max_generate_times: must be non-negative"},
      {R"({"agent": {"max_concurrent_runs": -1}})", "agent.max_concurrent_runs: must be non-negative"},
      {R"({"memories": {"min_rollout_group_length": -1}})",
       "memories.min_rollout_group_length: must be non-negative"},
      {R"({"my_quillo": {"generation_interval_minutes": 153722868}})",
       "my_quillo.generation_interval_minutes: must be a non-negative duration in whole minutes"},
      {R"({"my_quillo": {"generation_interval_minutes": -1}})",
       "my_quillo.generation_interval_minutes: must be a non-negative duration in whole minutes"},
      {R"({"im_memory_compact": {"token_threshold": -1}})",
       "im_memory_compact.token_threshold: must be non-negative"},
      {R"({"im_memory_compact": {"model": {"provider": "openai"}}})",
       "im_memory_compact.model: provider and model_name must be configured together"},
      {R"({"im_memory_compact": {"model": {"provider": "  ", "model_name": " "}}})",
       "im_memory_compact.model: provider and model_name are required"},
      {R"({"llm": {"backend": {"endpoint": "ftp://x.example.test"}}})",
       "llm.backend.endpoint: endpoint must be an absolute http(s) URL"},
      {R"({"runtime_api": {"base_url": "https://api.example.test/v1"}})",
       "runtime_api.base_url: must be an http(s) origin without path, query, or fragment"},
      {R"({"runtime_api": {"base_url": "ftp://api.example.test"}})",
       "runtime_api.base_url: must be an absolute http(s) origin"},
      {R"({"runtime_api": {"base_url": "https://api.example.test?"}})",
       "runtime_api.base_url: must be an http(s) origin without path, query, or fragment"},
      {R"({"runtime_api": {"base_url": "https://api.example.test#"}})",
       "runtime_api.base_url: must be an http(s) origin without path, query, or fragment"},
      {R"({"runtime_api": {"base_url": "https://u@api.example.test"}})",
       "runtime_api.base_url: must be an http(s) origin without path, query, or fragment"},
      {R"({"runtime_api": {"tob_base_url": "api.example.test"}})",
       "runtime_api.tob_base_url: must be an absolute http(s) origin"},
      {R"({"metrics": {"endpoint": "https://m.example.test/push"}})",
       "metrics.endpoint: must be an http(s) origin without path, query, or fragment"},
      {R"({"tracing": {"endpoint": "http://localhost:4318"}})",
       "tracing: endpoint: must use https (http is allowed only for loopback, e.g. local tracing "
       "collectors)"},
      {R"({"tracing": {"endpoint": "collector.example.test"}})",
       "tracing: endpoint: must be an absolute http(s) URL"},
      {R"({"tracing": {"endpoint": "https://t.example.test", "envelope_iv": "0123456789abcdef"}})",
       "tracing: envelope_public_key_pem and envelope_iv must be configured together, or both omitted to "
       "fetch them from the server"},
      {R"({"tracing": {"envelope_public_key_pem": "KEY"}})",
       "tracing: endpoint is required when envelope settings are present"},
      {R"({"tracing": {"endpoint": "https://t.example.test", "flush_interval": "-5s"}})",
       "tracing: flush_interval: must not be negative"},
      {R"({"tracing": {"endpoint": "https://t.example.test", "http_timeout": " 5s"}})",
       "tracing: http_timeout: time: invalid duration \" 5s\""},
      {R"({"tracing": {"endpoint": "https://t.example.test", "flush_jitter": "5"}})",
       "tracing: flush_jitter: time: missing unit in duration \"5\""},
      {R"({"tracing": {"endpoint": "https://t.example.test", "size_trigger_bytes": -1}})",
       "tracing: size_trigger_bytes: must not be negative"},
      {R"({"tracing": {"endpoint": "https://t.example.test", "spill_max_bytes": -1}})",
       "tracing: spill_max_bytes: must not be negative"},
      {R"({"tracing": {"endpoint": "https://t.example.test", "max_retries": -1}})",
       "tracing: max_retries: must not be negative"},
      {R"({"llm": {"custom_models": [{"provider": "p", "model_name": ""}]}})",
       "llm.custom_models[0]: provider and model_name are required"},
      {R"({"llm": {"custom_models": [{"provider": " QUILLO ", "model_name": "m", "endpoint": "https://x.test"}]}})",
       "llm.custom_models[0]: built-in models cannot be modified"},
      {R"({"llm": {"custom_models": [{"provider": "p", "model_name": "m", "endpoint": "x.test/v1"}]}})",
       "llm.custom_models[0]: endpoint must be an absolute http(s) URL"},
      {R"({"llm": {"custom_models": [{"provider": "p", "model_name": "m", "endpoint": "https://x.test", "api_format": "grpc"}]}})",
       "llm.custom_models[0]: invalid api_format \"grpc\" (want chat_completions, responses or anthropic)"},
      {R"({"llm": {"custom_models": [{"provider": "p", "model_name": "m", "endpoint": "https://x.test", "reasoning_content_mode": "KEEP_ALL"}]}})",
       "llm.custom_models[0]: invalid reasoning_content_mode \"KEEP_ALL\""},
      {R"({"llm": {"custom_models": [{"provider": "p", "model_name": "m", "endpoint": "https://x.test", "stream_idle_timeout_seconds": -1}]}})",
       "llm.custom_models[0]: stream_idle_timeout_seconds: must not be negative"},
      {R"({"llm": {"custom_models": [
          {"provider": "OpenAI", "model_name": "m", "endpoint": "https://x.test"},
          {"provider": " openai ", "model_name": "m", "endpoint": "https://y.test"}]}})",
       "llm.custom_models[1]: model already exists"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.content), c.want) << c.content;
}

TEST_F(ConfigFileTest, DuplicateCustomModelCarriesTheSentinel) {
  auto got = Load(R"({"llm": {"custom_models": [
      {"provider": "a", "model_name": "m", "endpoint": "https://x.test"},
      {"provider": "A", "model_name": "m", "endpoint": "https://x.test"}]}})");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), errModelAlreadyExists));
}

TEST_F(ConfigFileTest, ValidationNormalisesInPlace) {
  auto got = Load(R"({
    "log_level": " INFO ",
    "runtime_api": {"base_url": " https://api.example.test/ ", "tob_base_url": " HTTPS://b.example.test/ "},
    "metrics": {"endpoint": " http://m.example.test:9000/ "},
    "sandbox": {"python_executable_path": " /usr/bin/python3 ", "python_runtime_root": " /opt/py "},
    "llm": {"backend": {"endpoint": " https://chat.example.test/v1?x=1 "},
            "custom_models": [{"provider": " OpenAI ", "model_name": " m1 ", "endpoint": " https://e.test/v1?q=1 ",
                               "api_key": " k ", "api_format": " Responses ", "reasoning": true}]},
    "im_memory_compact": {"model": {"provider": " OpenAI ", "model_name": " m1 "}},
    "tracing": {"endpoint": " http://127.0.0.1:4318/v1/traces ", "spill_dir": " /spill ",
                "envelope_public_key_pem": " KEY ", "envelope_iv": " iv "}
  })");
  ASSERT_OK(got);
  EXPECT_EQ(got->LogLevel, "info");
  EXPECT_EQ(got->RuntimeAPI.BaseURL, "https://api.example.test");
  EXPECT_EQ(got->RuntimeAPI.ToBBaseUrl, "HTTPS://b.example.test");
  EXPECT_EQ(got->Metrics.Endpoint, "http://m.example.test:9000");
  EXPECT_EQ(got->Sandbox.PythonExecutablePath, "/usr/bin/python3");
  EXPECT_EQ(got->Sandbox.PythonRuntimeRoot, "/opt/py");
  EXPECT_EQ(got->LLM.Backend.Endpoint, "https://chat.example.test/v1?x=1");
  ASSERT_EQ(CustomModelsOf(*got).size(), 1u);
  const auto& m = CustomModelsOf(*got)[0];
  EXPECT_EQ(m.Provider, "openai");
  EXPECT_EQ(m.ModelName, "m1");
  EXPECT_EQ(m.Endpoint, "https://e.test/v1?q=1");
  EXPECT_EQ(m.APIKey, " k ");
  EXPECT_EQ(m.APIFormat, "responses");
  EXPECT_EQ(m.Reasoning, true);
  ASSERT_TRUE(got->IMMemoryCompact.has_value());
  EXPECT_EQ(got->IMMemoryCompact->Model.Provider, "openai");
  EXPECT_EQ(got->IMMemoryCompact->Model.ModelName, "m1");
  EXPECT_EQ(got->Tracing.Endpoint, "http://127.0.0.1:4318/v1/traces");
  EXPECT_EQ(got->Tracing.SpillDir, "/spill");
  EXPECT_EQ(got->Tracing.EnvelopePublicKeyPEM, "KEY");
  EXPECT_EQ(got->Tracing.EnvelopeIV, " iv ");
}

TEST_F(ConfigFileTest, BoundaryValuesThatPass) {
  const char* ok[] = {
      R"({"my_quillo": {"generation_interval_minutes": 153722867}})",
      R"({"runtime_api": {"base_url": ""}})",
      R"({"llm": {"backend": {"endpoint": "   "}}})",
      R"({"tracing": {"endpoint": "http://[::1]:4318"}})",
      R"({"tracing": {"endpoint": "https://t.example.test"}})",
      R"({"tracing": {"endpoint": "https://t.example.test", "flush_interval": "1h30m", "flush_jitter": "0",
                      "http_timeout": "300ms"}})",
  };
  for (const char* content : ok) {
    auto got = Load(content);
    EXPECT_OK(got) << content;
  }
  EXPECT_EQ(Load(R"({"llm": {"backend": {"endpoint": "   "}}})")->LLM.Backend.Endpoint, "   ");
}

// saveConfigFiles lists what a directory holds, for checks that no temporary file is left.
std::vector<std::string> saveConfigFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& f : base::fs::ReadDir(dir).value_or(std::vector<base::fs::FileInfo>{})) out.push_back(f.name);
  return out;
}

// umaskScope sets the file-creation mask for one test and restores it.
struct umaskScope {
  explicit umaskScope(mode_t m) : old(::umask(m)) {}
  ~umaskScope() { ::umask(old); }
  mode_t old;
};

TEST_F(ConfigFileTest, SaveConfigMakesAPrivateDirectoryAndFileWhateverTheMask) {
  for (mode_t mask : {mode_t(0), mode_t(022)}) {
    umaskScope scope(mask);
    const std::string dir = base::fs::Join({dir_, "m" + std::to_string(mask), "nested"});
    const std::string path = base::fs::Join({dir, "config.json"});
    ASSERT_OK(SaveConfig(path, DefaultConfig()));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << mask;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << mask;
    EXPECT_EQ(saveConfigFiles(dir), std::vector<std::string>{"config.json"});
  }
  // A failure after the temporary file was made (the target is a directory) leaves nothing behind
  // and the old target as it was.
  const std::string target = base::fs::Join({dir_, "busy"});
  ASSERT_OK(base::fs::MkdirAll(base::fs::Join({target, "inner"}), 0700));
  base::Error err = SaveConfig(target, DefaultConfig());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("replace config: ")) << err.Text();
  for (const auto& name : saveConfigFiles(dir_)) EXPECT_FALSE(name.starts_with(".config-")) << name;
  EXPECT_TRUE(base::fs::Exists(base::fs::Join({target, "inner"})));
}

TEST_F(ConfigFileTest, SavedEmptyFileHoldsEveryKeptKey) {
  auto loaded = Load(R"({"runtime_api":{"enable_run_billing":true,"base_url":"https://api.example.test"}})");
  ASSERT_OK(loaded);
  const std::string path = base::fs::Join({dir_, "out", "config.json"});
  ASSERT_OK(SaveConfig(path, *loaded));
  auto text = base::fs::ReadFile(path);
  ASSERT_OK(text);
  EXPECT_TRUE(text->starts_with("{\n  \"llm\": {\n    \"backend\": {\n      \"endpoint\": \"\"\n    },\n"
                                "    \"custom_models\": []\n  },\n  \"runtime_api\": {\n"))
      << *text;
  EXPECT_FALSE(text->ends_with("\n"));
  auto doc = base::json::Parse(*text);
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["dw"]["enabled"], true);
  EXPECT_EQ((*doc)["server"], (nlohmann::json{{"transport", ""}, {"host", ""}, {"port", 0}}));
  EXPECT_FALSE((*doc)["runtime_api"].contains("enable_run_billing"));
  EXPECT_FALSE(doc->contains("im_memory_compact"));
  auto back = LoadConfig(path);
  ASSERT_OK(back);
  EXPECT_EQ(*back, *loaded);
}

TEST(CloneConfig, CopiesWithTheEmptyListAbsent) {
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(cloneConfig(nullptr), DefaultConfig());
  Config cfg = DefaultConfig();
  cfg.IMMemoryCompact = IMMemoryCompactConfig{.TokenThreshold = 5};
  Config copy = cloneConfig(&cfg);
  EXPECT_FALSE(copy.LLM.CustomModels.has_value());
  copy.IMMemoryCompact->TokenThreshold = 6;
  EXPECT_EQ(cfg.IMMemoryCompact->TokenThreshold, 5);

  testsupport::TempDir dir("clone-");
  const std::string path = dir.Join("config.json");
  ASSERT_OK(SaveConfig(path, copy));
  auto doc = base::json::Parse(base::fs::ReadFile(path).value_or(""));
  ASSERT_OK(doc);
  EXPECT_TRUE((*doc)["llm"]["custom_models"].is_null());
  auto back = LoadConfig(path);
  ASSERT_OK(back);
  EXPECT_TRUE(CustomModelsOf(*back).empty());

  cfg.LLM.CustomModels->push_back({.Provider = "a", .ModelName = "m", .Endpoint = "https://a.test"});
  EXPECT_EQ(cloneConfig(&cfg).LLM.CustomModels, cfg.LLM.CustomModels);
}

TEST(ValidateConfig, RefusesAMissingRecord) {
  EXPECT_EQ(ValidateConfig(nullptr).Text(), "config is required");
}

}  // namespace
}  // namespace quillo::core
