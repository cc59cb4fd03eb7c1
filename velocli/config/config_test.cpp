#include "velocli/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/io.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace velocli::config {
namespace {

class AgentConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", dir_.Join("home"));
    env_.Set("USERPROFILE", std::nullopt);
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    exe_.assign(buf, static_cast<size_t>(n));
  }
  std::string entry(const std::string& indent) const {
    return "{\n" + indent + "  \"args\": [],\n" + indent + "  \"command\": \"" + exe_ + "\",\n" + indent +
           "  \"env\": {}\n" + indent + "}";
  }
  testsupport::TempDir dir_{"velocli-config-"};
  testsupport::ScopedEnvSet env_;
  std::string exe_;
};

TEST_F(AgentConfigTest, PathsFollowTheAgentNameInAnyCaseUnderUserProfileFirst) {
  EXPECT_EQ(config_path("Cursor").value(), dir_.Join("home") + "/.cursor/mcp.json");
  EXPECT_EQ(config_path("CLINE").value(), dir_.Join("home") + "/.cline/mcp_settings.json");
  EXPECT_EQ(config_path("claude-desktop").value(),
            dir_.Join("home") + "/AppData/Roaming/Claude/claude_desktop_config.json");
  EXPECT_EQ(config_path("Foo").error().Text(),
            "config error: unknown agent 'foo'; supported: claude, cursor, cline");
  env_.Set("USERPROFILE", "/profile");
  EXPECT_EQ(config_path("claude").value(), "/profile/AppData/Roaming/Claude/claude_desktop_config.json");
  env_.Set("USERPROFILE", std::nullopt);
  env_.Set("HOME", std::nullopt);
  EXPECT_EQ(config_path("cursor").error().Text(), "config error: could not determine home directory");
}

TEST_F(AgentConfigTest, InstallKeepsEverythingElseAndWritesTheFileSorted) {
  base::StringWriter err;
  ASSERT_TRUE(install_config("cursor", &err));
  const std::string path = dir_.Join("home/.cursor/mcp.json");
  EXPECT_EQ(err.str(), "Installed velocli MCP config to " + path + "\n");
  EXPECT_EQ(base::fs::ReadFile(path).value(),
            "{\n  \"mcpServers\": {\n    \"velocli\": " + entry("    ") + "\n  }\n}");

  ASSERT_FALSE(base::fs::WriteFile(
      path, R"({"z":1,"mcpServers":{"other":{"command":"x"},"velocli":{"old":true}},"a":"<&>"})"));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(install_config("Cursor", &err));
  EXPECT_EQ(
      base::fs::ReadFile(path).value(),
      "{\n  \"a\": \"<&>\",\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n    "
      "\"velocli\": " +
          entry("    ") + "\n  },\n  \"z\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file keeps its mode";

  ASSERT_FALSE(base::fs::WriteFile(path, R"({"a":1})"));
  ASSERT_TRUE(install_config("cursor", &err));
  EXPECT_NE(base::fs::ReadFile(path).value().find("\"mcpServers\": {\n    \"velocli\""), std::string::npos);
}

TEST_F(AgentConfigTest, FilesThatCannotTakeTheEntryAreRefusedAndKept) {
  const std::string path = dir_.Join("home/.cline/mcp_settings.json");
  ASSERT_FALSE(base::fs::MkdirAll(dir_.Join("home/.cline")));
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "config error: "},
      {"[1,2]", "config error: " + path + ": the top level is not a JSON object"},
      {R"({"mcpServers":[]})", "config error: " + path + ": mcpServers is not a JSON object"},
  };
  for (const auto& [content, want] : cases) {
    ASSERT_FALSE(base::fs::WriteFile(path, content));
    base::StringWriter err;
    auto done = install_config("cline", &err);
    ASSERT_FALSE(done) << content;
    EXPECT_TRUE(done.error().Text().starts_with(want)) << done.error().Text();
    EXPECT_EQ(base::fs::ReadFile(path).value(), content);
    EXPECT_EQ(err.str(), "");
  }
  ASSERT_FALSE(base::fs::WriteFile(path, "{not json"));
  auto undone = uninstall_config("cline");
  ASSERT_FALSE(undone);
  EXPECT_TRUE(undone.error().Text().starts_with("config error: "));
  EXPECT_EQ(base::fs::ReadFile(path).value(), "{not json");
}

TEST_F(AgentConfigTest, UninstallRemovesTheEntryOnlyAndAMissingFileIsNoFailure) {
  base::StringWriter err;
  const std::string path = dir_.Join("home/.cursor/mcp.json");
  ASSERT_TRUE(uninstall_config("cursor", &err));
  EXPECT_EQ(err.str(), "Config file not found: " + path + "\n");
  EXPECT_FALSE(base::fs::ReadFile(path).has_value()) << "nothing is made";

  ASSERT_TRUE(install_config("cursor", &err));
  ASSERT_FALSE(base::fs::WriteFile(path, R"({"mcpServers":{"velocli":{},"b":{}},"x":[]})"));
  base::StringWriter err2;
  ASSERT_TRUE(uninstall_config("cursor", &err2));
  EXPECT_EQ(err2.str(), "Removed velocli from " + path + "\n");
  EXPECT_EQ(base::fs::ReadFile(path).value(), "{\n  \"mcpServers\": {\n    \"b\": {}\n  },\n  \"x\": []\n}");
  ASSERT_TRUE(uninstall_config("cursor", &err2));
  EXPECT_EQ(base::fs::ReadFile(path).value(), "{\n  \"mcpServers\": {\n    \"b\": {}\n  },\n  \"x\": []\n}");
}

TEST_F(AgentConfigTest, ExportIsTheEntryAloneInItsOwnOrder) {
  EXPECT_EQ(export_config().value(), "{\n  \"mcpServers\": {\n    \"velocli\": {\n      \"command\": \"" +
                                         exe_ + "\",\n      \"args\": [],\n      \"env\": {}\n    }\n  }\n}");
}

}  // namespace
}  // namespace velocli::config
