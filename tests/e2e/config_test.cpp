// Whole-program tests of config/read and config/write: `quillo --stdin --config <file>` driven the way
// the desktop client drives it, with the file checked on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

using json = nlohmann::json;

constexpr const char* kNoBytesVersion = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class ConfigE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-config-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
    env_["QUILLO_AUTH_FILE"] = home_ + "/auth/auth.json";
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  std::string configPath() const { return home_ + "/cfg/config.json"; }
  std::string file() const { return base::fs::ReadFile(configPath()).value_or("<missing>"); }

  std::unique_ptr<ChildProcess> Start() {
    auto child = std::make_unique<ChildProcess>(
        BinaryPath("quillo"),
        std::vector<std::string>{"--stdin", "--config", configPath(), "--data-dir", home_ + "/state"}, env_);
    EXPECT_TRUE(child->Started());
    child->WriteStdin(std::string(kInitialize) + "\n");
    EXPECT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }

  // Call writes one request with a numeric id and returns its decoded answer.
  json Call(ChildProcess& child, const std::string& method, const std::string& params) {
    const int id = ++lastID_;
    return base::json::Parse(Ask(child, Request(id, method, params), std::to_string(id))).value_or(json());
  }

  // detailOf is the error's detail, as text whichever form the data carries it in.
  static std::string detailOf(const json& answer) {
    const json& data = answer["error"]["data"];
    if (!data.is_object() || !data.contains("detail")) return "";
    const json& d = data["detail"];
    return d.is_string() ? d.get<std::string>() : base::json::Marshal(d);
  }

  void Stop(std::unique_ptr<ChildProcess> child) {
    child->CloseStdin();
    auto res = child->Wait();
    EXPECT_TRUE(res.exited) << res.err;
    EXPECT_EQ(res.err.find("sk-hidden"), std::string::npos);
  }

  std::string home_;
  std::map<std::string, std::string> env_;
  int lastID_ = 1;
};

TEST_F(ConfigE2ETest, ReadWriteAndAStaleVersion) {
  auto child = Start();

  json read = Call(*child, "config/read", R"({"keyPath":"sandbox.timeout_seconds"})");
  ASSERT_TRUE(read.contains("result")) << read;
  EXPECT_EQ(read["result"]["value"], 30);
  EXPECT_EQ(read["result"]["version"], kNoBytesVersion);

  json written =
      Call(*child, "config/write",
           R"({"keyPath":"sandbox","value":{"enabled":true},"mergeStrategy":"upsert","expectedVersion":")" +
               std::string(kNoBytesVersion) + R"("})");
  ASSERT_TRUE(written.contains("result")) << written;
  EXPECT_EQ(written["result"]["status"], "ok");
  const std::string text = file();
  auto doc = base::json::Parse(text);
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["sandbox"]["enabled"], true);
  EXPECT_EQ((*doc)["sandbox"]["timeout_seconds"], 30);
  // Sorted keys, two spaces, a final line break, whatever the sections hold.
  std::string sorted;
  ASSERT_OK(base::json::Indent(sorted, base::json::Marshal(*doc), "", "  "));
  EXPECT_EQ(text, sorted + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string version = written["result"]["version"];
  EXPECT_EQ(version.size(), 64u);
  EXPECT_NE(version, kNoBytesVersion);
  json again = Call(*child, "config/read", R"({"keyPath":"sandbox.enabled"})");
  EXPECT_EQ(again["result"]["value"], true) << again;
  EXPECT_EQ(again["result"]["version"], version);

  json stale =
      Call(*child, "config/write",
           R"({"keyPath":"sandbox","value":{"enabled":false},"mergeStrategy":"upsert","expectedVersion":")" +
               std::string(kNoBytesVersion) + R"("})");
  EXPECT_EQ(stale["error"]["code"], -32600) << stale;
  EXPECT_EQ(stale["error"]["data"]["result"], "ResourceConflict") << stale;
  EXPECT_EQ(detailOf(stale), R"({"config_write_error_code":"configVersionConflict"})");
  EXPECT_EQ(file(), text);

  Stop(std::move(child));
}

TEST_F(ConfigE2ETest, RefusedCallsAndKeysThatNeverLeave) {
  ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
  ASSERT_OK(base::fs::WriteFile(configPath(), R"({"mine":{"a":[1,2]},"llm":{"custom_models":[
      {"provider":"acme","model_name":"m","endpoint":"https://a.test/v1","api_key":"sk-hidden"}]}})",
                                0600));
  auto child = Start();

  json llm = Call(*child, "config/read", R"({"keyPath":"llm"})");
  ASSERT_TRUE(llm.contains("result")) << llm;
  EXPECT_FALSE(llm["result"]["value"]["custom_models"][0].contains("api_key")) << llm;
  EXPECT_EQ(child->Stdout().find("sk-hidden"), std::string::npos);

  json list = Call(*child, "config/read", R"({"keyPath":"llm.custom_models"})");
  json back = Call(*child, "config/write",
                   R"({"keyPath":"llm.custom_models","mergeStrategy":"replace","value":)" +
                       base::json::Marshal(list["result"]["value"]) + "}");
  ASSERT_TRUE(back.contains("result")) << back;
  auto doc = base::json::Parse(file());
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["llm"]["custom_models"][0]["api_key"], "sk-hidden");
  EXPECT_EQ((*doc)["mine"], (json{{"a", {1, 2}}}));

  // Params that are not one known object are refused as params, not as a configuration error, and
  // the answer says which member and why.
  static constexpr const char* kNotAnObject =
      R"j({"reason":"invalid client configuration: decode ConfigReadRequest: params must be a JSON object",)j"
      R"j("type":"invalid_params"})j";
  static constexpr const char* kUnknownMember =
      R"j({"field":"extra","reason":"invalid client configuration: decode ConfigReadRequest.extra: unknown member )j"
      R"j((the params take keyPath)","type":"invalid_params"})j";
  static constexpr const char* kSnakeKeyPath =
      R"j({"field":"key_path","reason":"invalid client configuration: decode ConfigReadRequest.key_path: unknown )j"
      R"j(member (the params take keyPath)","type":"invalid_params"})j";
  static constexpr const char* kTooLarge =
      R"j({"reason":"invalid client configuration: decode ConfigReadRequest: params exceed 65536 bytes",)j"
      R"j("type":"invalid_params"})j";
  struct refused {
    const char* method;
    std::string params;
    int code;
    const char* detail;  // "" for none
  } cases[] = {
      {"config/read", R"({"keyPath":"llm.custom_models.api_key"})", -32602,
       R"({"config_read_error_code":"configReadFieldNotReadable"})"},
      {"config/read", R"({"keyPath":"llm.custom_models.provider"})", -32602,
       R"({"config_read_error_code":"configReadSchemaUnknownKey"})"},
      {"config/read", "{}", -32602, R"({"config_read_error_code":"configReadValidationError"})"},
      {"config/read", R"([{"keyPath":"sandbox"}])", -32602, kNotAnObject},
      {"config/read", R"({"keyPath":"sandbox","extra":1})", -32602, kUnknownMember},
      {"config/read", R"({"key_path":"sandbox"})", -32602, kSnakeKeyPath},
      {"config/read", R"({"keyPath":")" + std::string(70000, 'x') + R"("})", -32602, kTooLarge},
      // A refused write names its key and the rule the value broke.
      {"config/write", R"({"keyPath":"sandbox","value":{"enabled":true},"mergeStrategy":"merge"})", -32602,
       R"j({"config_write_error_code":"configValidationError","key_path":"sandbox",)j"
       R"j("reason":"invalid client configuration: unsupported merge strategy \"merge\""})j"},
      {"config/write", R"({"keyPath":"sandbox.timeout_seconds","value":"30","mergeStrategy":"replace"})",
       -32602,
       R"j({"config_write_error_code":"configValidationError","key_path":"sandbox.timeout_seconds",)j"
       R"j("reason":"invalid client configuration: parse config: decode sandbox.timeout_seconds: want an integer, got a string"})j"},
      {"config/write", R"({"keyPath":"llm.backend.endpoint","value":"ftp://x","mergeStrategy":"replace"})",
       -32602,
       R"j({"config_write_error_code":"configValidationError","key_path":"llm.backend.endpoint",)j"
       R"j("reason":"invalid client configuration: llm.backend.endpoint: endpoint must be an absolute http(s) URL"})j"},
      {"config/write", R"({"keyPath":"sandbox","value":{"nope":1},"mergeStrategy":"upsert"})", -32602,
       R"j({"config_write_error_code":"configSchemaUnknownKey","key_path":"sandbox",)j"
       R"j("reason":"invalid client configuration: sandbox: configuration schema key is unknown: unknown field nope"})j"},
  };
  for (const auto& c : cases) {
    json answer = Call(*child, c.method, c.params);
    EXPECT_EQ(answer["error"]["code"], c.code) << c.params.substr(0, 80) << " -> " << answer;
    EXPECT_EQ(detailOf(answer), c.detail) << c.params.substr(0, 80);
  }

  // The log says the same of the refused writes.
  const std::string log = AppServerLog(home_);
  EXPECT_NE(log.find("key sandbox.timeout_seconds: invalid client configuration: parse config: decode "
                     "sandbox.timeout_seconds: want an integer, got a string"),
            std::string::npos)
      << log;

  // A file that no longer decodes stops both methods for every known path.
  ASSERT_OK(base::fs::WriteFile(configPath(), "{broken", 0600));
  EXPECT_EQ(Call(*child, "config/read", R"({"keyPath":"sandbox"})")["error"]["code"], -32603);
  EXPECT_EQ(Call(*child, "config/write",
                 R"({"keyPath":"log_level","value":"info","mergeStrategy":"replace"})")["error"]["code"],
            -32603);
  EXPECT_EQ(file(), "{broken");

  Stop(std::move(child));
  // No API key reaches the logs (nor the error output).
  auto logs = base::fs::ReadDir(home_ + "/logs/app-server");
  ASSERT_OK(logs);
  ASSERT_FALSE(logs->empty());
  for (const auto& f : *logs) {
    auto text = base::fs::ReadFile(home_ + "/logs/app-server/" + f.name);
    ASSERT_OK(text);
    EXPECT_NE(text->find("send error response"), std::string::npos) << f.name;
    EXPECT_EQ(text->find("sk-hidden"), std::string::npos) << f.name;
  }
}

// A writer killed between creating its temporary file and the rename (kill -9 during config/write
// or a sign-in) leaves it beside the file, holding keys or the credential. The next start removes
// this program's own such files that are older than any live write, and nothing else.
TEST_F(ConfigE2ETest, StaleTemporaryFilesAreRemovedAtStart) {
  const std::string cfgDir = home_ + "/cfg", authDir = home_ + "/auth";
  ASSERT_OK(base::fs::MkdirAll(cfgDir, 0700));
  ASSERT_OK(base::fs::MkdirAll(authDir, 0700));
  const timespec anHourAgo{.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0};
  auto plant = [&](const std::string& path, bool old) {
    ASSERT_OK(base::fs::WriteFile(path, "sk-stale", 0600));
    if (old) {
      const timespec times[2] = {anHourAgo, anHourAgo};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
  };
  struct entry {
    std::string path;
    bool old;
    bool removed;
  };
  const std::vector<entry> entries = {
      {cfgDir + "/.config-8123456789012345678.json", true, true},
      {cfgDir + "/.config-42.json", false, false},  // a write of another instance may be under way
      {cfgDir + "/.config-x42.json", true, false},
      {cfgDir + "/config-42.json", true, false},
      {cfgDir + "/.config-42.json.bak", true, false},
      {authDir + "/.auth.json.tmp-0a1b2c3d4e5f", true, true},
      {authDir + "/.auth.json.tmp-0a1b2c", true, false},
      {authDir + "/.other.json.tmp-0a1b2c3d4e5f", true, false},
      {cfgDir + "/.auth.json.tmp-0a1b2c3d4e5f", true, false},  // not beside the credential file
  };
  for (const entry& e : entries) plant(e.path, e.old);
  ASSERT_OK(base::fs::MkdirAll(cfgDir + "/.config-7.json", 0700));  // a folder, not ours
  // Another user's file of the same name and age is not ours to judge (only root can plant one).
  const std::string foreign = authDir + "/.auth.json.tmp-ffffffffffff";
  const bool root = ::geteuid() == 0;
  if (root) {
    plant(foreign, true);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  auto child = Start();
  Stop(std::move(child));
  for (const entry& e : entries) EXPECT_EQ(base::fs::Exists(e.path), !e.removed) << e.path;
  EXPECT_TRUE(base::fs::Exists(cfgDir + "/.config-7.json"));
  if (root) { EXPECT_TRUE(base::fs::Exists(foreign)); }
  // One line for each folder, with the number removed.
  const std::string log = AppServerLog(home_);
  std::vector<std::string> notes;
  for (const std::string& line : Lines(log)) {
    if (line.find("stale temporary files removed") == std::string::npos) continue;
    for (const char* kind : {"config", "auth"}) {
      if (line.find(std::string(" kind=") + kind + " ") != std::string::npos &&
          line.find(" removed=1") != std::string::npos) {
        notes.push_back(kind);
      }
    }
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"config", "auth"})) << log;
}

}  // namespace
}  // namespace tests::e2e
