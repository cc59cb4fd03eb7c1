#include "papyra-cli/app/app.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "papyra-cli/sys/system_testing.h"
#include "papyra-cli/token/tokens.h"
#include "testsupport/ok.h"

namespace papyra_cli::app {
namespace {

using testing::Fake;
using testing::Gateway;
using testsupport::HTTPRequest;
using testsupport::HTTPResponse;

constexpr const char* kTool = "/skill_depot/api/v1/tool";

// The entry over a gateway whose tool answers the test sets.
struct AppFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(gw.ca && gw.cert);
    gw.server->Handle("POST", kTool, [this](const HTTPRequest& r, HTTPResponse& w) {
      std::lock_guard lock(mu);
      w.Body = answer(r);
    });
    gw.server->Handle(
        "POST", "/office/v5/ai/skill_depot/token/reset",
        [](const HTTPRequest&, HTTPResponse& w) { w.Body = R"({"code":0,"data":{"token":"reset-token"}})"; });
    ASSERT_TRUE(gw.Start());
    f.Trust(gw.ca->CertFile());
    f.env.Set("PAPYRA_ENDPOINT", gw.URL(""));
    f.env.Set("PAPYRA_SKILLDEPOT_API_BASE", gw.URL(""));
    f.settings.UpgradeDisabled = "1";  // no update check beside the calls
    f.settings.JSAPICommandsEnabled = "";
  }
  int run(std::vector<std::string> args, catalog::Catalog& c = catalog::Catalog::Shipped()) {
    out = base::StringWriter();
    err = base::StringWriter();
    f.s.Out = &out;
    f.s.Err = &err;
    return Main(f.s, c, args);
  }
  std::vector<HTTPRequest> calls() {
    std::vector<HTTPRequest> v;
    for (auto& r : gw.server->Requests()) {
      if (r.Path == kTool) v.push_back(r);
    }
    return v;
  }

  Fake f;
  Gateway gw;
  std::mutex mu;
  std::function<std::string(const HTTPRequest&)> answer = [](const HTTPRequest&) { return R"({"code":0})"; };
  base::StringWriter out, err;
};

TEST_F(AppFixture, RefusesUnknownWordsAndPrintsHelpAndVersion) {
  const std::string hint =
      "Re-run scripts/setup.sh (or setup.ps1 / setup.cjs) in the Skill directory to update.\n";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, errStart;
  } cases[] = {
      {{"Drive", "x"},
       2,
       "",
       "Error: unknown service or command \"Drive\"\nRun 'papyra-cli --help' for usage.\n" + hint},
      {{"drive", "nope"},
       2,
       "",
       "Error: unknown action \"nope\" in service \"drive\"\nRun 'papyra-cli drive --help' for available "
       "actions.\n" +
           hint},
      {{"jsapi", "wiki"}, 2, "", "Error: unknown service or command \"jsapi\"\n"},
      {{}, 0, "", "papyra-cli v2.7.1 — Papyra CLI 工具\n"},
      {{"--verbose"}, 0, "", "papyra-cli v2.7.1 — Papyra CLI 工具\n"},
      {{"version"}, 0, "2.7.1\n", ""},
      {{"drive"}, 0, "", "papyra-cli drive — 文件管理\n"},
      {{"drive", "search-files", "keyword=a", "--help"}, 0, "", "papyra-cli drive search-files\n"},
      {{"drive", "search-files", "--timeout"},
       2,
       "",
       "Error: invalid JSON input: --timeout\nTip: on PowerShell, use key=value syntax instead:\n"
       "  papyra-cli <service> <action> key1=value1 key2=value2\n"},
      {{"drive", "search-files", "=x"}, 2, "", "Error: invalid key=value pair: =x\n"},
      {{"drive", "search-files", "--args", "{}", "--file", "p.json"},
       2,
       "",
       "Error: --args and --file are mutually exclusive\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.exit) << base::Join(c.args, " ");
    EXPECT_EQ(out.str(), c.out) << base::Join(c.args, " ");
    EXPECT_TRUE(err.str().starts_with(c.errStart)) << base::Join(c.args, " ") << "\n" << err.str();
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(AppFixture, ActionsReachTheirToolsWithTheirParameters) {
  ASSERT_EQ(run({"drive", "search_files", "keyword=test", "page_size=10", "with_total=true", "ids=[1,2]"}), 0)
      << err.str();
  ASSERT_EQ(run({"drive", "search-files", "keyword=x", "--token", "T"}), 0) << err.str();
  ASSERT_EQ(run({"drive", "search-files", "{keyword:test,type:all}"}), 0) << err.str();
  ASSERT_EQ(run({"velo", "bookmarks.content", "documents_query"}), 2)
      << "a property-level action takes no variant word";
  auto sent = calls();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[0].Body,
      R"({"args":{"ids":[1,2],"keyword":"test","page_size":10,"with_total":true},"tool":"search_files"})");
  EXPECT_EQ(sent[1].Body, R"({"args":{"keyword":"x"},"tool":"search_files"})");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer T");
  EXPECT_EQ(sent[2].Body, R"({"args":{"keyword":"test","type":"all"},"tool":"search_files"})");
}

TEST_F(AppFixture, VariantsOfAFixtureCatalog) {
  catalog::ServiceMeta s{.Name = "doc", .Title = "夹具", .ToolPrefix = "doc."};
  catalog::ActionMeta a{.Name = "fields", .Tool = "doc.fields", .Title = "域", .CategoryID = "f"};
  a.Params = {{.Name = "action", .Type = "string"}};
  a.Variants = {{.ID = "query",
                 .AliasCommand = "doc.fields.query",
                 .Brief = "查询域",
                 .FixedParams = {{"action", "query"}}},
                {.ID = "delete", .Brief = "删除域", .FixedParams = {{"action", "delete"}}}};
  s.Actions = {a};
  catalog::Catalog c({s});
  ASSERT_EQ(run({"call", "doc.fields.query", "n=12345678901234567890.5e1"}, c), 0) << err.str();
  ASSERT_EQ(run({"doc", "fields", "delete", R"({"action":"x","id":12345678901234567890})"}, c), 0)
      << err.str();
  ASSERT_EQ(run({"call", "doc.other", "{}"}, c), 0) << err.str();
  auto sent = calls();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Body,
            R"({"args":{"action":"query","n":"12345678901234567890.5e1"},"tool":"doc.fields"})");
  EXPECT_EQ(sent[1].Body, R"({"args":{"action":"delete","id":12345678901234567890},"tool":"doc.fields"})");
  EXPECT_EQ(sent[2].Body, R"({"args":{},"tool":"doc.other"})") << "a word that is no alias goes as it stands";

  EXPECT_EQ(run({"doc", "fields", "bogus"}, c), 2);
  EXPECT_TRUE(err.str().starts_with(
      "Error: unknown operation type \"bogus\" for doc fields\npapyra-cli doc fields\n"))
      << err.str();
  EXPECT_EQ(run({"doc", "fields", "query", "--help"}, c), 0);
  EXPECT_TRUE(err.str().starts_with("papyra-cli doc fields query\n\n查询域\n")) << err.str();
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(AppFixture, AnAuthenticationFailureIsRetriedDiagnosedAndFails) {
  f.env.Set("TMP_QU_UUID", "s");
  f.keys.items["papyra-cli/token"] = "stored-token-000000000000";
  ASSERT_OK(base::fs::MkdirAll(f.home.Join(".papyra-cli")));
  ASSERT_OK(
      base::fs::WriteFile(f.home.Join(".papyra-cli/sid.fp"), token::ComputeSidFingerprint("s", "") + "\n"));
  answer = [](const HTTPRequest&) { return R"({"code":400006,"message":"expired"})"; };
  EXPECT_EQ(run({"call", "x", "{}", "--token", "flag-token", "--compact"}), 1);
  EXPECT_EQ(out.str(), "{\"code\":400006,\"message\":\"expired\"}\n");
  std::vector<std::string> tokens;
  for (const auto& r : calls()) {
    if (r.Body == R"({"args":{},"tool":"x"})") tokens.push_back(r.Header("Authorization"));
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer flag-token", "Bearer stored-token-000000000000",
                                              "Bearer reset-token"}));
  EXPECT_NE(err.str().find(
                "\n鉴权失败（400006）。正在诊断 Token 配置...\n  [-] process_env: 进程级环境变量: 未设置\n"
                "  [-] user_env: 用户级环境变量（注册表）: 未设置\n  [-] system_env: "
                "系统级环境变量（注册表）: 未设置\n"
                "  [+] keychain: 系统密钥链: rese...\n  [-] token_valid: 当前生效 Token: flag... — "
                "已过期或无效（400006）\n"),
            std::string::npos)
      << err.str();
  EXPECT_NE(
      err.str().find("\n诊断结论: Token 无效\n建议: 请运行 papyra-cli auth set-token <token> 重新设置\n"),
      std::string::npos)
      << err.str();
}

}  // namespace
}  // namespace papyra_cli::app
