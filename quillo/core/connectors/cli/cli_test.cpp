#include "quillo/core/connectors/cli/cli.h"

#include <gtest/gtest.h>

#include "adk/sandbox/exec/zip_testing.h"
#include "base/fs.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors::cli {
namespace {

class CLIManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(RegisterDefaultConnectors(manager.get())); }
  std::string handle(const std::string& id, const std::string& action, const std::string& target = "") {
    base::Error err = manager->Handle(base::Context::Background(), id, action, target);
    return err ? err.Text() : "";
  }
  std::vector<std::string> calls;
  base::Error fail;
  std::shared_ptr<Manager> manager =
      NewManager([this](const base::Context&, const CheckRequest& r) -> base::Error {
        calls.push_back(r.ConnectorID + "|" + r.Action + "|" + r.TargetSkillsDir);
        return fail;
      });
};

TEST_F(CLIManagerTest, OnlyStartPreparesARegisteredConnector) {
  struct Case {
    std::string id, action, err;
  } cases[] = {
      {" dingtalk ", " Start ", ""},
      {"feishu", "", ""},
      {"wecom", "START", ""},
      {"tencent_meeting", "start", ""},
      {"feishu", "stop", "CLI Skill 检查仅支持开始准备"},
      {"DingTalk", "start", "未注册的 CLI 连接器"},
      {"sheet-cli", "", "未注册的 CLI 连接器"},
  };
  for (const auto& c : cases) EXPECT_EQ(handle(c.id, c.action, "/skills"), c.err) << c.id << "/" << c.action;
  EXPECT_EQ(calls, (std::vector<std::string>{"dingtalk| Start |/skills", "feishu||/skills",
                                             "wecom|START|/skills", "tencent_meeting|start|/skills"}))
      << "the identifier trimmed, the action as it came";
}

TEST_F(CLIManagerTest, AFailedPreparationIsWrappedAndChangesNothing) {
  fail = base::New("download connector skill: HTTP 404");
  EXPECT_EQ(handle("feishu", "start"), "skill 下载或挂载失败: download connector skill: HTTP 404");
  fail = {};
  EXPECT_EQ(handle("feishu", "start"), "");
  EXPECT_EQ(NewManager(nullptr)->Register(" ").Text(), "connector id is required");
  auto bare = NewManager(nullptr);
  ASSERT_OK(bare->Register("feishu"));
  EXPECT_EQ(bare->Handle(base::Context::Background(), "feishu", "", "").Text(), "CLI Skill 安装器未配置");
  EXPECT_OK(RegisterDefaultConnectors(nullptr));
}

TEST(SkillInstaller, FetchesTheManifestAndInstallsIntoTheConnectorSkillsFolder) {
  const std::string archive = adk::sandbox::exec::testing::MakeZip(
      {{"feishu/SKILL.md", "---\nname: feishu\ndescription: d\n---\n"}, {"feishu/bin/cli", "#!/bin/sh"}});
  rer_over::pkg::httpclient::testing::LocalServer srv;
  int downloads = 0;
  srv.srv().Get("/skill.zip", [&](const httplib::Request&, httplib::Response& res) {
    ++downloads;
    res.set_content(archive, "application/zip");
  });
  srv.Start();
  std::vector<std::string> fetched;
  SkillManifestFetcher fetch =
      [&](const base::Context&,
          const std::string& id) -> base::Result<adk::sandbox::exec::ConnectorSkillManifest> {
    fetched.push_back(id);
    if (id == "gone") return std::unexpected(base::New("manifest: HTTP 404"));
    return adk::sandbox::exec::ConnectorSkillManifest{
        .Name = "Feishu",
        .Directory = "feishu",
        .DownloadURL = srv.URL("/skill.zip"),
        .SHA256 = rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256(archive)),
        .SizeBytes = static_cast<int64_t>(archive.size())};
  };
  auto installer = std::make_shared<adk::sandbox::exec::ConnectorSkillManager>(
      adk::sandbox::exec::ConnectorSkillManagerOptions{});
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(NewSkillInstaller(nullptr, installer)(ctx, {.ConnectorID = "feishu"}).Text(),
            "CLI Skill 安装器未配置");
  EXPECT_EQ(NewSkillInstaller(fetch, nullptr)(ctx, {.ConnectorID = "feishu"}).Text(),
            "CLI Skill 安装器未配置");
  auto install = NewSkillInstaller(fetch, installer);
  EXPECT_EQ(install(ctx, {.ConnectorID = "  "}).Text(), "CLI 连接器名称不能为空");
  EXPECT_EQ(install(ctx, {.ConnectorID = "gone", .TargetSkillsDir = "/x"}).Text(), "manifest: HTTP 404");
  EXPECT_OK(install(ctx, {.ConnectorID = " feishu ", .Action = "start", .TargetSkillsDir = " "}));
  EXPECT_EQ(downloads, 0) << "without a target only the manifest is fetched";
  EXPECT_EQ(fetched, (std::vector<std::string>{"gone", "feishu"}));

  testsupport::TempDir dir("cli-skill-");
  EXPECT_OK(install(ctx, {.ConnectorID = "feishu", .TargetSkillsDir = dir.path()}));
  EXPECT_EQ(base::fs::ReadFile(dir.Join("connector_skills/feishu/SKILL.md")).value_or(""),
            "---\nname: feishu\ndescription: d\n---\n");
  EXPECT_EQ(downloads, 1);
}

}  // namespace
}  // namespace quillo::core::connectors::cli
