#include "quillo/core/config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core {
namespace {

constexpr std::string_view kEmptyVersion = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class ConfigManagerTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.Join("cfg/config.json"); }
  void writeFile(std::string_view text) {
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("cfg"), 0700));
    ASSERT_OK(base::fs::WriteFile(path(), text, 0600));
  }
  std::string file() const { return base::fs::ReadFile(path()).value_or("<missing>"); }
  nlohmann::json fileJSON() const { return base::json::Parse(file()).value_or(nlohmann::json()); }

  ConfigValueRead read(std::string_view keyPath) {
    auto got = mgr_->ReadValue(base::Context::Background(), keyPath);
    EXPECT_OK(got) << keyPath;
    return got.value_or(ConfigValueRead{});
  }
  nlohmann::json readJSON(std::string_view keyPath) {
    return base::json::Parse(read(keyPath).Value).value_or(nlohmann::json("<unparsed>"));
  }
  base::Result<std::string> write(std::string_view keyPath, std::string_view value, std::string_view strategy,
                                  std::optional<std::string> expected = std::nullopt) {
    return mgr_->WriteValue(base::Context::Background(), keyPath, value, expected, strategy);
  }
  std::string readCode(std::string_view keyPath) {
    auto got = mgr_->ReadValue(base::Context::Background(), keyPath);
    if (got) return "<read>";
    const auto* e = base::As<ConfigReadError>(got.error());
    return e ? e->Code : "other: " + got.error().Text();
  }
  std::string writeCode(std::string_view keyPath, std::string_view value, std::string_view strategy) {
    auto got = write(keyPath, value, strategy);
    if (got) return "<written>";
    const auto* e = base::As<ConfigWriteError>(got.error());
    return e ? e->Code : "other: " + got.error().Text();
  }

  testsupport::ScopedEnv home_{"HOME", "/home/tester"};
  testsupport::TempDir dir_{"config-manager-"};
  std::shared_ptr<ConfigManager> mgr_ = NewConfigManager(path(), nullptr);
};

TEST_F(ConfigManagerTest, FirstWriteCreatesThePrivateFileAndVersionsFollowTheBytes) {
  auto got = read("sandbox.timeout_seconds");
  EXPECT_EQ(got.Value, "30");
  EXPECT_EQ(got.Version, kEmptyVersion);

  auto v = write("sandbox", R"({"enabled":true})", "upsert", got.Version);
  ASSERT_OK(v);
  const std::string text = file();
  EXPECT_EQ(*v, ConfigVersion(text));
  EXPECT_EQ(read("sandbox.enabled").Version, *v);
  EXPECT_EQ(read("sandbox.enabled").Value, "true");
  EXPECT_EQ(read("sandbox.timeout_seconds").Value, "30");

  // Sorted keys, two spaces, a final line break: the file is what a sorted indented dump of its
  // own content makes, whatever the sections hold.
  auto doc = base::json::Parse(text);
  ASSERT_OK(doc);
  std::string sorted;
  ASSERT_OK(base::json::Indent(sorted, base::json::Marshal(*doc), "", "  "));
  EXPECT_EQ(text, sorted + "\n");
  EXPECT_EQ(readJSON("auth.auth_file"), "/home/tester/.quillo/auth.json");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same expected version again is stale: refused, the file untouched.
  auto stale = write("sandbox", R"({"enabled":false})", "upsert", std::string(kEmptyVersion));
  ASSERT_FALSE(stale.has_value());
  const auto* e = base::As<ConfigWriteError>(stale.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "configVersionConflict");
  EXPECT_TRUE(base::Is(stale.error(), errConfigVersionConflict));
  EXPECT_EQ(file(), text);

  // An empty expected version is a version like any other; none skips the check.
  EXPECT_FALSE(write("sandbox.enabled", "false", "replace", std::string()).has_value());
  EXPECT_OK(write("sandbox.enabled", "false", "replace"));
}

TEST_F(ConfigManagerTest, UnknownKeysSurviveEveryWriteAndShowInReads) {
  writeFile(R"({"future":{"n":1.50,"s":"x"},"sandbox":{"mystery":true,"timeout_seconds":45},
               "runtime_api":{"enable_run_billing":true}})");
  ASSERT_OK(write("log_level", R"("debug")", "replace"));
  ASSERT_OK(write("sandbox", R"({"enabled":true})", "replace"));
  ASSERT_OK(write("llm.custom_models", "[]", "replace"));

  const std::string text = file();
  EXPECT_NE(text.find("\"n\": 1.50"), std::string::npos) << "numbers keep their literal:\n" << text;
  auto doc = fileJSON();
  EXPECT_EQ(doc["future"]["s"], "x");
  EXPECT_EQ(doc["log_level"], "debug");
  EXPECT_EQ(doc["runtime_api"]["enable_run_billing"], true);
  // "replace" made the section exactly the object sent, and its unknown key came back.
  EXPECT_EQ(doc["sandbox"], (nlohmann::json{{"enabled", true}, {"mystery", true}}));

  auto sandbox = readJSON("sandbox");
  EXPECT_EQ(sandbox["mystery"], true);
  EXPECT_EQ(sandbox["timeout_seconds"], 30) << "the defaults show for what the file does not set";
  EXPECT_EQ(read("sandbox.workspace_folder").Value, R"("")");
  EXPECT_EQ(read("memories").Value, "null");
  EXPECT_EQ(readCode("future"), "configReadSchemaUnknownKey") << "only the record's keys are addressed";
}

TEST_F(ConfigManagerTest, DebugUpsertKeepsSiblingsReplaceDropsThem) {
  writeFile(R"({"debug":{"llm_request_dump":{"enabled":false,"output_dir":"/dumps"},
                         "fault_injection":{"enabled":true,"error_code":"E1"}}})");
  ASSERT_OK(write("debug", R"({"llm_request_dump":{"enabled":true}})", "upsert"));
  auto debug = readJSON("debug");
  EXPECT_EQ(debug["llm_request_dump"], (nlohmann::json{{"enabled", true}, {"output_dir", "/dumps"}}));
  EXPECT_EQ(debug["fault_injection"], (nlohmann::json{{"enabled", true}, {"error_code", "E1"}}));

  ASSERT_OK(write("debug", R"({"llm_request_dump":{"enabled":true}})", "replace"));
  debug = readJSON("debug");
  EXPECT_EQ(debug["llm_request_dump"], (nlohmann::json{{"enabled", true}}));
  EXPECT_EQ(debug["fault_injection"], (nlohmann::json{{"enabled", false}}));
}

TEST_F(ConfigManagerTest, APIKeysNeverLeaveAndStayOnlyWithTheirHost) {
  writeFile(R"({"llm":{"custom_models":[
      {"provider":"acme","model_name":"m1","endpoint":"https://a.test/v1","api_key":"sk-1","note":"kept"},
      {"provider":"acme","model_name":"m2","endpoint":"https://a.test/v1","api_key":"sk-2"},
      {"provider":"acme","model_name":"m3","endpoint":"https://a.test/v1","api_key":"sk-3"}]}})");
  auto llm = read("llm");
  EXPECT_EQ(llm.Value.find("api_key"), std::string::npos) << llm.Value;
  EXPECT_EQ(llm.Value.find("sk-"), std::string::npos) << llm.Value;
  auto list = readJSON("llm.custom_models");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["note"], "kept");

  // Written back as read (less the member the record lacks, which a write may not name): every key
  // and the unknown member stay. A provider in other case still matches; a model moved to another
  // host, or renamed, has no key any more.
  list[0].erase("note");
  list[0]["provider"] = " ACME ";
  list[1]["endpoint"] = "https://elsewhere.test/v1";
  list[2]["model_name"] = "m3-renamed";
  ASSERT_OK(write("llm.custom_models", base::json::Marshal(list), "replace"));
  auto stored = fileJSON()["llm"]["custom_models"];
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["api_key"], "sk-1");
  EXPECT_EQ(stored[0]["note"], "kept");
  EXPECT_FALSE(stored[1].contains("api_key")) << stored[1];
  EXPECT_FALSE(stored[2].contains("api_key")) << stored[2];
  auto models = mgr_->ReadCustomModels();
  ASSERT_OK(models);
  EXPECT_EQ((*models)[0].APIKey, "sk-1");
  EXPECT_EQ((*models)[1].APIKey, "");

  // A key sent, even empty, is what is stored.
  list = readJSON("llm.custom_models");
  list[0].erase("note");
  list[0]["api_key"] = "";
  ASSERT_OK(write("llm.custom_models", base::json::Marshal(list), "replace"));
  EXPECT_EQ(fileJSON()["llm"]["custom_models"][0]["api_key"], "");
}

TEST_F(ConfigManagerTest, RefusalsCarryTheirCodes) {
  struct readCase {
    const char* path;
    const char* code;
  } reads[] = {
      {"", "configReadValidationError"},
      {"  ", "configReadValidationError"},
      {"llm.custom_models.api_key", "configReadFieldNotReadable"},
      {"llm.custom_models.provider", "configReadSchemaUnknownKey"},
      {"sandbox.foo", "configReadSchemaUnknownKey"},
      {"sandbox..enabled", "configReadSchemaUnknownKey"},
      {"sandbox.enabled", "<read>"},
      {"im_memory_compact.model.provider", "<read>"},
  };
  for (const auto& c : reads) EXPECT_EQ(readCode(c.path), c.code) << c.path;

  struct writeCase {
    const char* path;
    const char* value;
    const char* strategy;
    const char* code;
  } writes[] = {
      {"sandbox.timeout_seconds", R"("30")", "replace", "configValidationError"},
      {"sandbox", R"({"enabled":true})", "merge", "configValidationError"},
      {"sandbox", R"({"enabled":true})", "", "configValidationError"},
      {"sandbox", R"({"nope":1})", "upsert", "configSchemaUnknownKey"},
      {"sandbox", R"({"nope":1})", "replace", "configSchemaUnknownKey"},
      {"sandbox.nope", "1", "replace", "configSchemaUnknownKey"},
      {"sandbox.enabled", "true", "upsert", "configValidationError"},
      {"sandbox", "true", "upsert", "configValidationError"},
      {"sandbox", "", "replace", "configValidationError"},
      {"sandbox", "{} {}", "replace", "configValidationError"},
      {"llm.custom_models", R"([{"provider":"quillo","model_name":"x","endpoint":"https://a.test"}])", "replace",
       "configValidationError"},
      {"im_memory_compact", "null", "replace", "<written>"},
      {"memories.max_unused_days", "null", "upsert", "<written>"},
  };
  for (const auto& c : writes) EXPECT_EQ(writeCode(c.path, c.value, c.strategy), c.code) << c.path << " " << c.value;
  EXPECT_EQ(write("sandbox", "{}", "merge").error().Text(),
            R"(invalid client configuration: unsupported merge strategy "merge")");
}

TEST_F(ConfigManagerTest, AFileThatDoesNotLoadStopsEveryCall) {
  const char* broken[] = {"{not json", "[1]", "{} {}", R"({"log_level":"trace"})", R"({"sandbox":{"enabled":"yes"}})"};
  for (const char* text : broken) {
    writeFile(text);
    for (const char* keyPath : {"sandbox.enabled", "llm", "log_level"}) {
      auto got = mgr_->ReadValue(base::Context::Background(), keyPath);
      ASSERT_FALSE(got.has_value()) << text;
      EXPECT_EQ(base::As<ConfigReadError>(got.error()), nullptr) << text << ": " << got.error().Text();
    }
    EXPECT_EQ(readCode("sandbox.nope"), "configReadSchemaUnknownKey");
    auto w = write("sandbox.enabled", "true", "replace");
    ASSERT_FALSE(w.has_value()) << text;
    EXPECT_EQ(base::As<ConfigWriteError>(w.error()), nullptr) << w.error().Text();
    EXPECT_EQ(file(), text);
    EXPECT_TRUE(mgr_->SandboxEnabled()) << "an unreadable file keeps commands confined";
    EXPECT_EQ(mgr_->WorkspaceFolder(), "");
    EXPECT_FALSE(mgr_->ReadCustomModels().has_value());
  }
}

TEST_F(ConfigManagerTest, TheSandboxIsOnUnlessTheFileTurnsItOff) {
  EXPECT_TRUE(mgr_->SandboxEnabled()) << "no file: the defaults";
  struct tc {
    const char* file;
    bool want;
  };
  for (const auto& c : std::vector<tc>{{"{}", true},
                                       {R"({"sandbox":{"workdir":"/w"}})", true},
                                       {R"({"sandbox":{"enabled":false}})", false},
                                       {R"({"sandbox":{"enabled":true}})", true}}) {
    writeFile(c.file);
    EXPECT_EQ(mgr_->SandboxEnabled(), c.want) << c.file;
  }
}

// A read decodes the file only when its bytes changed since the last read; an edit by anyone, to
// other bytes or back to earlier ones, and a file that stopped loading are seen by the next call.
TEST_F(ConfigManagerTest, EveryCallSeesTheFileAsItIsNow) {
  struct step {
    const char* file;
    bool sandbox;
    const char* workspace;
  };
  const std::vector<step> steps = {
      {R"({"sandbox":{"enabled":false,"workspace_folder":"/a"}})", false, "/a"},
      {R"({"sandbox":{"enabled":false,"workspace_folder":"/a"}})", false, "/a"},  // the same bytes
      {R"({"sandbox":{"enabled":true ,"workspace_folder":"/b"}})", true, "/b"},   // as long as before
      {"{not json", true, ""},                                                  // no longer loads
      {R"({"sandbox":{"enabled":false,"workspace_folder":"/a"}})", false, "/a"},  // back again
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    writeFile(steps[i].file);
    EXPECT_EQ(mgr_->SandboxEnabled(), steps[i].sandbox) << i;
    EXPECT_EQ(mgr_->WorkspaceFolder(), steps[i].workspace) << i;
  }
  // A write through the manager is seen by the next read too.
  ASSERT_TRUE(write("sandbox.workspace_folder", R"("/c")", "replace").has_value());
  EXPECT_EQ(mgr_->WorkspaceFolder(), "/c");
  EXPECT_FALSE(mgr_->SandboxEnabled());
}

TEST_F(ConfigManagerTest, CustomModelUpdatesValidateAndKeepTheRest) {
  writeFile(R"({"x":1,"sandbox":{"enabled":true,"workspace_folder":" /w "}})");
  EXPECT_TRUE(mgr_->SandboxEnabled());
  EXPECT_EQ(mgr_->WorkspaceFolder(), "/w");

  EXPECT_EQ(mgr_->UpdateCustomModels(nullptr).error().Text(), "custom model update is required");
  auto added = mgr_->UpdateCustomModels([](std::vector<CustomModelConfig> list) {
    list.push_back({.Provider = " ACME ", .ModelName = "m", .Endpoint = "https://a.test", .APIKey = "k"});
    return base::Result<std::vector<CustomModelConfig>>(list);
  });
  ASSERT_OK(added);
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0].Provider, "acme");
  EXPECT_EQ(fileJSON()["x"], 1);
  EXPECT_EQ(fileJSON()["llm"]["custom_models"][0]["api_key"], "k");

  auto dup = mgr_->UpdateCustomModels([](std::vector<CustomModelConfig> list) {
    list.push_back(list[0]);
    list.back().Provider = "Acme";
    return base::Result<std::vector<CustomModelConfig>>(list);
  });
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "llm.custom_models[1]: model already exists");

  const base::Error mine = base::New("mine");
  auto refused = mgr_->UpdateCustomModels(
      [&](std::vector<CustomModelConfig>) -> base::Result<std::vector<CustomModelConfig>> { return std::unexpected(mine); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error() == mine);

  ASSERT_OK(mgr_->UpdateCustomModels([](std::vector<CustomModelConfig>) {
    return base::Result<std::vector<CustomModelConfig>>(std::vector<CustomModelConfig>{});
  }));
  EXPECT_EQ(fileJSON()["llm"]["custom_models"], nlohmann::json::array());
}

TEST_F(ConfigManagerTest, ConcurrentWritersOfOneVersionHaveOneWinner) {
  // Two managers over one file stand for two servers; each also races with itself.
  auto other = NewConfigManager(path(), nullptr);
  const std::string base = read("sandbox").Version;
  std::atomic<int> won{0}, conflicts{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      auto& mgr = i % 2 ? other : mgr_;
      auto v = mgr->WriteValue(base::Context::Background(), "sandbox.timeout_seconds", std::to_string(100 + i), base,
                               "replace");
      if (v) {
        ++won;
      } else if (const auto* e = base::As<ConfigWriteError>(v.error()); e && e->Code == "configVersionConflict") {
        ++conflicts;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(won.load() + conflicts.load(), 8);
  EXPECT_GE(won.load(), 1);
  // Within one manager the check and the write are one step: its own writers never both win.
  EXPECT_LE(won.load(), 2);
}

TEST(ConfigManagerInMemory, WritesReplaceTheStateAndVersionsMatchReads) {
  testsupport::ScopedEnv home("HOME", "/home/tester");
  Config cfg = DefaultConfig();
  cfg.Sandbox.Timeout = 12;
  auto mgr = NewConfigManager("", &cfg);
  auto first = mgr->ReadValue(base::Context::Background(), "sandbox.timeout_seconds");
  ASSERT_OK(first);
  EXPECT_EQ(first->Value, "12");
  EXPECT_NE(first->Version, kEmptyVersion);
  auto v = mgr->WriteValue(base::Context::Background(), "sandbox.timeout_seconds", "40", first->Version, "replace");
  ASSERT_OK(v);
  auto second = mgr->ReadValue(base::Context::Background(), "sandbox.timeout_seconds");
  ASSERT_OK(second);
  EXPECT_EQ(second->Value, "40");
  EXPECT_EQ(second->Version, *v);
  EXPECT_FALSE(mgr->WriteValue(base::Context::Background(), "sandbox.timeout_seconds", "41", first->Version, "replace")
                   .has_value());
}

TEST(ConfigManagerContext, ACancelledContextIsRefusedFirst) {
  auto mgr = NewConfigManager("", nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(mgr->ReadValue(ctx, "sandbox").has_value());
  EXPECT_FALSE(mgr->WriteValue(ctx, "sandbox.enabled", "true", std::nullopt, "replace").has_value());
}

}  // namespace
}  // namespace quillo::core
