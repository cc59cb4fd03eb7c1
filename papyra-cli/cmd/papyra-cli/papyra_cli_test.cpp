// Whole-program tests of papyra-cli: the built programs run against an HTTPS gateway on 127.0.0.1
// (trusted through SSL_CERT_FILE) in a temporary home. Calls go through the test program, whose
// request-source key the tests hold; refusals and notices through both.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "papyra-cli/sys/system_testing.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/rsa.h"
#include "testsupport/child_process.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/wait.h"

namespace papyra_cli {
namespace {

namespace encrypt = rer_over::pkg::encrypt;
using testsupport::BinaryPath;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::HTTPRequest;
using testsupport::HTTPResponse;

constexpr const char* kToolPath = "/skill_depot/api/v1/tool";

std::string toolOf(const HTTPRequest& r) {
  auto ms = base::json::Members(r.Body);
  if (!ms) return "";
  for (const auto& m : *ms) {
    if (m.key == "tool") return base::json::Unquote(m.value).value_or("");
  }
  return "";
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw.ca && gw.cert);
    gw.server->Handle("POST", kToolPath, [this](const HTTPRequest& r, HTTPResponse& w) {
      if (toolOf(r) == "check_skill_update") {
        w.Body = R"({"code":0,"msg":"","data":{"latest":"2.7.1"}})";
        return;
      }
      std::lock_guard lock(mu);
      if (tool) tool(r, w);
    });
    gw.server->Handle("POST", "/office/v5/ai/skill_depot/token/(create|reset)",
                      [this](const HTTPRequest& r, HTTPResponse& w) {
                        std::lock_guard lock(mu);
                        const std::string which = r.Path.substr(r.Path.rfind('/') + 1);
                        w.Body = R"({"code":0,"data":{"token":")" + which + "-" +
                                 std::to_string(++exchanges) + R"("}})";
                      });
    gw.server->Handle("POST", "/landed",
                      [](const HTTPRequest&, HTTPResponse& w) { w.Body = R"({"landed":true})"; });
    extra(*gw.server);
    ASSERT_TRUE(gw.Start());
    env = {{"HOME", home.path()},
           {"SSL_CERT_FILE", gw.ca->CertFile()},
           {"PAPYRA_ENDPOINT", gw.URL("")},
           {"PAPYRA_SKILLDEPOT_API_BASE", gw.URL("")},
           // No secret service: the token goes to its file, whatever this machine runs.
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
           {"AGENT", "e2e"}};
  }
  virtual void extra(testsupport::HTTPSServer&) {}

  ChildResult run(const std::vector<std::string>& args, const std::string& program = "papyra-cli-test",
                  const std::string& input = "") {
    ChildProcess child(program.starts_with('/') ? program : BinaryPath(program), args, env);
    EXPECT_TRUE(child.Started());
    if (!input.empty()) child.WriteStdin(input);
    child.CloseStdin();
    return child.Wait();
  }
  void onTool(std::function<void(const HTTPRequest&, HTTPResponse&)> fn) {
    std::lock_guard lock(mu);
    tool = std::move(fn);
  }
  std::vector<HTTPRequest> calls(const std::string& name) {
    std::vector<HTTPRequest> out;
    for (auto& r : gw.server->Requests()) {
      if (r.Path == kToolPath && toolOf(r) == name) out.push_back(r);
    }
    return out;
  }
  std::vector<HTTPRequest> at(const std::string& path) {
    std::vector<HTTPRequest> out;
    for (auto& r : gw.server->Requests()) {
      if (r.Path == path) out.push_back(r);
    }
    return out;
  }

  testing::Gateway gw;
  testsupport::TempDir home{"papyra-cli-e2e-"};
  std::map<std::string, std::string> env;
  std::mutex mu;
  std::function<void(const HTTPRequest&, HTTPResponse&)> tool;
  int exchanges = 0;
};

// The proof of a request, opened with the test key.
std::string openProof(const HTTPRequest& r) {
  const std::string v = r.Header("X-Request-Source-Enc");
  const std::string prefix = std::string(testing::kTestProofKeyID) + "_";
  EXPECT_TRUE(v.starts_with(prefix)) << v;
  EXPECT_EQ(v.size(), prefix.size() + 342);
  auto sealed = encrypt::RawURLDecode(v.substr(std::min(v.size(), prefix.size())));
  return encrypt::DecryptOAEPSHA256(testing::TestProofPrivateKey(), sealed.value_or(""),
                                    testing::kTestProofLabel)
      .value_or("<unopened>");
}

TEST_F(ProgramTest, CallPostsTheToolWithItsHeadersAndTheProof) {
  onTool([](const HTTPRequest&, HTTPResponse& w) {
    w.Body = R"({"code":0,"data":{"n":12345678901234567890}})";
  });
  auto r = run({"call", "search_files", R"({"keyword":"<x>"})"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"code\": 0,\n  \"data\": {\n    \"n\": 12345678901234567890\n  }\n}\n");
  auto sent = calls("search_files");
  ASSERT_EQ(sent.size(), 1u);
  const HTTPRequest& q = sent[0];
  EXPECT_EQ(q.Body, R"({"args":{"keyword":"\u003cx\u003e"},"tool":"search_files"})");
  EXPECT_EQ(q.Header("Host"), "papyra-gateway.invalid") << "the built-in host, whatever the endpoint";
  EXPECT_EQ(q.Header("User-Agent"), "papyra-cli/2.7.1 (linux/amd64)");
  EXPECT_EQ(q.Header("X-Cli-Version"), "2.7.1");
  EXPECT_EQ(q.Header("X-Client-Source"), "e2e");
  EXPECT_EQ(q.Header("X-Request-Source"), "quillo");
  EXPECT_FALSE(q.HasHeader("Authorization"));
  const std::string id = base::fs::ReadFile(home.Join(".papyra-cli/client-id")).value_or("?");
  EXPECT_EQ(q.Header("X-Client-Id"), id);
  const std::string opened = openProof(q);
  auto proof = base::json::Members(opened);
  ASSERT_OK(proof);
  ASSERT_EQ(proof->size(), 5u);
  EXPECT_EQ((*proof)[0].key + "=" + std::string((*proof)[0].value), "v=1");
  EXPECT_EQ((*proof)[1].key + "=" + std::string((*proof)[1].value), "kid=\"test-key-0001\"");
  EXPECT_EQ((*proof)[2].key + "=" + std::string((*proof)[2].value), "source=\"quillo\"");
  const int64_t iat = base::ParseInt((*proof)[3].value).value_or(0);
  EXPECT_EQ((*proof)[4].key, "exp");
  EXPECT_EQ(base::ParseInt((*proof)[4].value).value_or(0), iat + 300);

  // The next run sends the same client id.
  ASSERT_EQ(run({"call", "search_files", "{}"}).exitCode, 0);
  ASSERT_EQ(calls("search_files").size(), 2u);
  EXPECT_EQ(calls("search_files")[1].Header("X-Client-Id"), id);
}

TEST_F(ProgramTest, RepliesArePickedAndPrinted) {
  struct Case {
    std::string body;
    int status;
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {"data: {\"type\":\"heartbeat\"}\n\ndata: {\"code\":0,\"data\":{\"a\":1}}\n\ndata: "
       "{\"type\":\"finish\"}\n\n",
       200,
       {"--compact"},
       0,
       "{\"code\":0,\"data\":{\"a\":1}}\n",
       ""},
      {"data: {\"code\":500,\"message\":\"bad\"}\ndata: {\"code\":0,\"data\":1}\n",
       200,
       {"--compact"},
       0,
       "{\"code\":500,\"message\":\"bad\"}\n",
       ""},
      {"server broke", 500, {}, 1, "", "Error: HTTP 500: server broke\n"},
      {R"({"data":{"id":98765432109876543210}})",
       200,
       {"--silent", "--compact"},
       0,
       "{\"id\":98765432109876543210}\n",
       ""},
  };
  for (const auto& c : cases) {
    onTool([&c](const HTTPRequest&, HTTPResponse& w) {
      w.Status = c.status;
      w.Body = c.body;
      w.ContentType = "text/event-stream";
    });
    std::vector<std::string> args = {"call", "x", "{}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exitCode, c.exit) << c.body;
    EXPECT_EQ(r.out, c.out) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body;
  }
}

TEST_F(ProgramTest, RedirectsToAnotherHostDropTheProofAndLoopsStop) {
  const int port = gw.server->Port();
  onTool([port](const HTTPRequest& r, HTTPResponse& w) {
    w.Status = 307;
    if (toolOf(r) == "away")
      w.Headers.emplace_back("Location", "https://localhost:" + std::to_string(port) + "/landed");
    if (toolOf(r) == "loop") w.Headers.emplace_back("Location", kToolPath);
  });
  auto away = run({"call", "away", "{}", "--compact"});
  EXPECT_EQ(away.exitCode, 0) << away.err;
  EXPECT_EQ(away.out, "{\"landed\":true}\n");
  auto landed = at("/landed");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].HasHeader("X-Request-Source"));
  EXPECT_FALSE(landed[0].HasHeader("X-Request-Source-Enc"));

  auto loop = run({"call", "loop", "{}"});
  EXPECT_EQ(loop.exitCode, 1);
  EXPECT_TRUE(loop.err.starts_with("Error: request failed: Post ")) << loop.err;
  EXPECT_TRUE(loop.err.ends_with(": stopped after 10 redirects\n")) << loop.err;
  EXPECT_EQ(calls("loop").size(), 10u);
}

TEST_F(ProgramTest, TheTraceHasALinePerCallFailedOnesToo) {
  const std::string trace = home.Join("trace.jsonl");
  onTool([](const HTTPRequest& r, HTTPResponse& w) {
    if (toolOf(r) == "big") {
      w.Body = "{\"s\":\"" + std::string(9990, 'a') + "\"}";
    } else {
      w.Status = 502;
      w.Body = "gateway";
    }
  });
  EXPECT_EQ(run({"call", "big", "{}", "--trace", trace, "--silent"}).exitCode, 0);
  env["PAPYRA_CLI_TRACE_FILE"] = trace;
  EXPECT_EQ(run({"call", "failing", R"({"k":1})"}).exitCode, 1);
  auto lines = base::Split(base::fs::ReadFile(trace).value_or(""), "\n");
  ASSERT_EQ(lines.size(), 3u);
  auto first = base::json::Members(lines[0]);
  ASSERT_OK(first);
  std::map<std::string, std::string> m;
  for (const auto& e : *first) m[e.key] = std::string(e.value);
  EXPECT_EQ(m["tool"], "\"big\"");
  const std::string response = base::json::Unquote(m["response"]).value_or("");
  EXPECT_EQ(response.size(), 8192u + 3);
  EXPECT_TRUE(response.ends_with("aaa...")) << "cut after 8,192 bytes";
  EXPECT_FALSE(m.contains("code"));
  EXPECT_NE(lines[1].find(R"("tool":"failing","args":{"k":1},"elapsed_ms":)"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(R"(,"error":"HTTP 502: gateway"})")) << lines[1];
}

TEST_F(ProgramTest, TheSuiteSessionBuysTheTokenAndRenewsItOnce) {
  env["TMP_QU_UUID"] = "s";
  std::vector<std::string> seen;
  onTool([&seen](const HTTPRequest& r, HTTPResponse& w) {
    seen.push_back(r.Header("Authorization"));
    w.Body = seen.size() == 1 ? R"({"code":400006})" : R"({"code":0,"data":"ok"})";
  });
  auto r = run({"call", "x", "{}", "--output", "text"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  auto created = at("/office/v5/ai/skill_depot/token/create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Header("Cookie"), "velo_sid=s");
  EXPECT_EQ(created[0].Header("Content-Length"), "0");
  EXPECT_FALSE(created[0].HasHeader("Authorization"));
  EXPECT_NE(openProof(created[0]).find("\"source\":\"quillo\""), std::string::npos);
  EXPECT_EQ(at("/office/v5/ai/skill_depot/token/reset").size(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer create-1", "Bearer reset-2"}));
  EXPECT_EQ(base::fs::ReadFile(home.Join(".papyra-cli/sid.fp")).value_or(""),
            encrypt::HexEncode(encrypt::SHA256("s")) + "\n");
  // The token went to its file (no secret service here): 0600 in 0700.
  struct stat st {};
  ASSERT_EQ(::stat(home.Join(".config/papyra-cli/token.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another run of the same session uses the stored token; a new session buys a new one.
  seen.clear();
  onTool([&seen](const HTTPRequest& r, HTTPResponse& w) {
    seen.push_back(r.Header("Authorization"));
    w.Body = R"({"code":0})";
  });
  ASSERT_EQ(run({"call", "x", "{}"}).exitCode, 0);
  env["TMP_QU_UUID"] = "s-new";
  ASSERT_EQ(run({"call", "x", "{}"}).exitCode, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer reset-2", "Bearer create-3"}));
}

TEST_F(ProgramTest, DoctorReportsFourSections) {
  for (const char* program : {"papyra-cli", "papyra-cli-test"}) {
    auto r = run({"doctor"}, program);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* part :
         {"papyra-cli doctor\n\n[Headers]\n  User-Agent:          papyra-cli/2.7.1 (linux/amd64)\n",
          "\n[Session Context]\n  CWD:", "\n[Cache]\n  Path:                ",
          "\n[Token]\n  [-] 进程级环境变量: 未设置\n  [-] 用户级环境变量（注册表）: 未设置\n"
          "  [-] 系统级环境变量（注册表）: 未设置\n  [-] 系统密钥链: 未设置\n  [-] 未找到任何可用 Token\n"
          "\n  Summary: 未找到任何 Token\n"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << program << " lacks " << part << " in\n" << r.out;
    }
  }
}

TEST_F(ProgramTest, TheShippedProgramDoesNotUpgrade) {
  auto r = run({"upgrade", "--force"}, "papyra-cli");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "papyra-cli: self-upgrade is disabled for this build.\n"
            "Re-run scripts/setup.sh (or setup.ps1 / setup.cjs) in the Skill directory to update.\n");
  EXPECT_TRUE(gw.server->Requests().empty());
}

// A release server beside the gateway: the archive and its checksum list.
class UpgradeTest : public ProgramTest {
 protected:
  void extra(testsupport::HTTPSServer& srv) override {
    archive =
        base::fs::ReadFile(base::fs::Join({QUILLO_TEST_SOURCE_DIR, "papyra-cli/testdata/unsafe.tar.gz"}))
            .value_or("");
    srv.Handle("GET", "/rel/releases/papyra-cli-2.8.0-linux-amd64.tar.gz",
               [this](const HTTPRequest&, HTTPResponse& w) {
                 w.Body = archive;
                 w.ContentType = "application/gzip";
               });
    srv.Handle("POST", "/u/skill_depot/api/v1/tool", [&srv](const HTTPRequest&, HTTPResponse& w) {
      w.Body =
          R"({"code":0,"msg":"","data":{"latest":"2.8.0","release_note":"faster","instruction":"get https://127.0.0.1:)" +
          std::to_string(srv.Port()) +
          R"(/rel/papyra-cli-latest.tar.gz and install","update_available":true}})";
    });
    srv.Handle("GET", "/rel/releases/checksums.txt", [this](const HTTPRequest&, HTTPResponse& w) {
      std::lock_guard lock(mu);
      w.Body = digest + "  papyra-cli-2.8.0-linux-amd64.tar.gz\n";
      w.ContentType = "text/plain";
    });
  }
  void SetUp() override {
    ProgramTest::SetUp();
    // The release the service names lies beside the gateway; upgrade asks it at /u.
    env["PAPYRA_ENDPOINT"] = gw.URL("/u");
    exe = bin.Join("papyra-cli-test");
    ASSERT_OK(base::fs::WriteFile(exe, base::fs::ReadFile(BinaryPath("papyra-cli-test")).value_or(""), 0755));
  }
  testsupport::TempDir bin{"papyra-cli-bin-"};
  std::string exe, archive, digest;
};

TEST_F(UpgradeTest, InstallsOnlyAVerifiedReleaseAndRollsBack) {
  const std::string original = base::fs::ReadFile(exe).value_or("");
  {
    std::lock_guard lock(mu);
    digest = std::string(64, '0');
  }
  auto bad = run({"upgrade", "-y"}, exe);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("Checksum verification failed: SHA256 mismatch: expected " + std::string(64, '0') +
                         ", got "),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(base::fs::ReadFile(exe).value_or(""), original) << "an unverified archive is never installed";

  {
    std::lock_guard lock(mu);
    digest = encrypt::HexEncode(encrypt::SHA256(archive));
  }
  auto good = run({"upgrade", "-y"}, exe);
  EXPECT_EQ(good.exitCode, 0) << good.err;
  const std::string backup = home.Join(".papyra-cli/backup/papyra-cli-test");
  EXPECT_EQ(good.out,
            "Upgrade: 2.7.1 -> 2.8.0 (linux/amd64)\nChangelog: faster\nDownloading papyra-cli 2.8.0 "
            "(linux/amd64)...\n"
            "Checksum verified.\nBackup: " +
                backup +
                "\nUpgrade complete: 2.7.1 -> 2.8.0\n\n"
                "Skill may also need updating — see SKILL.md version check.\n");
  EXPECT_EQ(base::fs::ReadFile(exe).value_or(""), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "no special bits from the archive";
  EXPECT_EQ(base::fs::ReadFile(backup).value_or(""), original);
  auto leftovers = base::fs::ReadDir(bin.path());
  ASSERT_OK(leftovers);
  EXPECT_EQ(leftovers->size(), 1u) << "nothing staged is left beside the program";

  // The upgraded program is a script now: an unchanged copy of the old one rolls back in its place.
  testsupport::TempDir other{"papyra-cli-bin2-"};
  const std::string again = other.Join("papyra-cli-test");
  ASSERT_OK(base::fs::WriteFile(again, original, 0755));
  auto rollback = run({"upgrade", "--rollback"}, again);
  EXPECT_EQ(rollback.exitCode, 0) << rollback.err;
  EXPECT_EQ(rollback.out, "Rollback complete.\n");
  EXPECT_FALSE(base::fs::Exists(backup)) << "the backup is consumed";
  auto none = run({"upgrade", "--rollback"}, again);
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "No backup found. Nothing to rollback.\n");
}

std::string helpGolden(const std::string& name) {
  return base::fs::ReadFile(
             base::fs::Join({QUILLO_TEST_SOURCE_DIR, "papyra-cli/help/testdata", name + ".golden"}))
      .value_or("?");
}

TEST_F(ProgramTest, TheGlobalHelpAndTheVersion) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--verbose"}, {"--help"}}) {
    auto shipped = run(args, "papyra-cli");
    EXPECT_EQ(shipped.exitCode, 0);
    EXPECT_EQ(shipped.out, "");
    EXPECT_EQ(shipped.err, helpGolden("global_shipped"));
  }
  auto test = run({}, "papyra-cli-test");
  EXPECT_EQ(test.err, helpGolden("global_test"));
  auto version = run({"version"}, "papyra-cli");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "2.7.1\n");
  auto jsapi = run({"jsapi", "wiki"}, "papyra-cli");
  EXPECT_EQ(jsapi.exitCode, 2);
  EXPECT_TRUE(jsapi.err.starts_with("Error: unknown service or command \"jsapi\"\n")) << jsapi.err;
  auto action = run({"velo", "bookmarks.content", "--help"}, "papyra-cli");
  EXPECT_EQ(action.exitCode, 0);
  EXPECT_EQ(action.err, helpGolden("action_bookmarks_content"));
  EXPECT_TRUE(gw.server->Requests().empty());
}

TEST_F(ProgramTest, AuthStoresChecksShowsMaskedAndForgets) {
  onTool([](const HTTPRequest&, HTTPResponse& w) { w.Body = R"({"code":0})"; });
  auto login = run({"auth", "login"}, "papyra-cli");
  EXPECT_EQ(login.exitCode, 2);
  EXPECT_EQ(login.err, "Error: unknown auth command \"login\"\n" + helpGolden("auth_shipped"));
  auto none = run({"auth", "logout"}, "papyra-cli");
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.err, "已退出登录，Token 已移除。\n");
  auto shortToken = run({"auth", "set-token", std::string(19, 'a')}, "papyra-cli");
  EXPECT_EQ(shortToken.exitCode, 1);
  EXPECT_EQ(
      shortToken.err,
      "Error: Token 长度异常（仅 19 字符），实际 Token 通常超过 100 字符。请检查是否传入了正确的值。\n");
  EXPECT_TRUE(calls("search_files").empty()) << "a short token is not even checked";

  const std::string token = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 bytes
  auto set = run({"auth", "set-token", "-"}, "papyra-cli-test", "\"" + token + "\"\n");
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.out, "");
  const std::string file = home.Join(".config/papyra-cli/token.enc");
  EXPECT_EQ(set.err, "验证 Token 有效性...\nToken 有效。\nToken 已保存到加密文件 (" + file +
                         "): 01234567...ABCD\nToken 验证成功！\n");
  auto probes = calls("search_files");
  ASSERT_EQ(probes.size(), 2u) << "the check before saving and the check of the token in force";
  EXPECT_EQ(probes[0].Header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(base::fs::Exists(file));

  auto status = run({"auth", "status"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_EQ(status.out,
            "{\n  \"authenticated\": true,\n  \"keychain\": {\n    \"available\": true,\n    \"backend\": "
            "\"encrypted file\",\n"
            "    \"consistent\": true,\n    \"token\": \"01234567...ABCD\"\n  },\n  \"source\": \"encrypted "
            "file\",\n"
            "  \"token\": \"01234567...ABCD\"\n}\n");
  auto bye = run({"auth", "logout"});
  EXPECT_EQ(bye.exitCode, 0);
  EXPECT_FALSE(base::fs::Exists(file));
  auto after = run({"auth", "status"});
  EXPECT_EQ(after.out, "{\n  \"authenticated\": false,\n  \"token\": \"\"\n}\n");
}

class LoginTest : public ProgramTest {
 protected:
  void extra(testsupport::HTTPSServer& srv) override {
    srv.Handle(
        "POST", "/office/v5/ai/skill_depot/velo_auth/exchange", [this](const HTTPRequest&, HTTPResponse& w) {
          std::lock_guard lock(mu);
          w.Body =
              ++polls == 1
                  ? R"({"code":0})"
                  : R"({"code":0,"data":{"code":200,"token":"login-token-0123456789abcdef","expires_in":7300}})";
        });
  }
  int polls = 0;
};

TEST_F(LoginTest, TheBrowserLoginPollsAndSavesTheToken) {
  onTool([](const HTTPRequest&, HTTPResponse& w) { w.Body = R"({"code":0})"; });
  // A browser opener that notes the page it was asked to open.
  testsupport::TempDir bin{"papyra-cli-open-"};
  const std::string seen = bin.Join("opened.txt");
  ASSERT_OK(
      base::fs::WriteFile(bin.Join("xdg-open"), "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + "'\n", 0755));
  env["PATH"] = bin.path() + ":" + testsupport::GetEnv("PATH").value_or("/usr/bin:/bin");
  auto r = run({"auth", "login", "--oauth-timeout", "20000"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "login-to...cdef\n") << "the token is shown masked once stored";
  const std::string url = base::fs::ReadFile(seen).value_or("");
  EXPECT_TRUE(url.starts_with("https://papyra-gateway.invalid/papyra-auth/auth-guide?auth_code=")) << url;
  const std::string code = url.substr(url.find('=') + 1);
  EXPECT_EQ(code.size(), 36u);
  EXPECT_NE(r.err.find("  " + url + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("等待登录... (最长 1 分钟)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("有效期: 约 2 小时\n"), std::string::npos) << r.err;
  auto exchanges = at("/office/v5/ai/skill_depot/velo_auth/exchange");
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].Body, "{\"code\":\"" + code + "\"}");
  EXPECT_FALSE(exchanges[0].HasHeader("X-Request-Source-Enc"));
  EXPECT_TRUE(base::fs::Exists(home.Join(".config/papyra-cli/token.enc")));
}

TEST_F(ProgramTest, FeedbackPrintsTheLinkAndDoesNotWaitForASlowService) {
  testsupport::Gate release;
  onTool([&release](const HTTPRequest&, HTTPResponse& w) {
    (void)release.Wait(testsupport::kWaitBound);
    w.Body = "{}";
  });
  auto r = run({"feedback"});
  release.Open();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "https://papyra-feedback.invalid/feedback/"
            "pc?tofeedback=true&product_id=94775547&product_name=papyra-skill"
            "&app_type=client&app_name=e2e&app_version=2.7.1&app_dist=unknown\n");
  auto sent = calls("get_feedback_url");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Body, R"({"args":{"skill_name":"papyra"},"tool":"get_feedback_url"})");
  auto bad = run({"feedback", "--reason"}, "papyra-cli");
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "Error: --reason requires a value\n");
}

TEST_F(ProgramTest, JSAPIWikiAnswersFromTheLocalPages) {
  testsupport::TempDir wiki{"papyra-cli-wiki-"};
  std::string many = "# Range\n\n## 读写\nrange 总览\n";
  for (int i = 1; i <= 10; ++i)
    many += "### 用法 " + std::to_string(i) + "\nrange 用法 " + std::to_string(i) + "\n";
  many += "## 约束\n不要跨表\n## 适用场景\nrange 场景\n";
  std::string long9000;
  for (int i = 0; i < 9000; ++i) long9000 += "字";
  ASSERT_OK(base::fs::MkdirAll(wiki.Join("calc")));
  ASSERT_OK(base::fs::WriteFile(wiki.Join("calc/range.md"), "\xEF\xBB\xBF" + many));
  ASSERT_OK(base::fs::WriteFile(wiki.Join("calc/long.md"), long9000));
  // Cut off after its third entry: still read.
  ASSERT_OK(base::fs::WriteFile(wiki.Join("registry.json"),
                                R"([{"path":"calc\\range.md","title":"Range","component":"vcalc"},)"
                                R"({"path":"calc/long.md","title":"Long","component":"vcalc"},)"
                                R"({"path":"../x","title":"Escape","component":"vcalc"},)"));
  auto r = run(
      {"jsapi", "wiki", "--wiki-dir", wiki.path(),
       R"({"component":" VCALC ","queries":[{"title":"range","keywords":["用法"]},{"title":"long","keywords":["无关"]},)"
       R"({"title":"Escape","keywords":["x"]},{"title":"Nope","keywords":["x"]},{"title":"x","keywords":[" "]}]})"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string want;
  for (int i = 1; i <= 8; ++i)
    want += "\n[指引] 用法 " + std::to_string(i) + "\nrange 用法 " + std::to_string(i) + "\n";
  want += "\n[long]\n" + long9000.substr(0, 8000 * 3) + "\n...(内容已截断)\n";
  want += "\n[读取失败] ../x: invalid wiki path: \"../x\"\n";
  want += "\n[未找到] 标题 \"Nope\" 在 vcalc 组件中不存在，请检查目录\n";
  EXPECT_EQ(r.out, want);
  auto bad = run({"jsapi", "wiki", "--wiki-dir", wiki.path(), R"({"component":"sheet","queries":[]})"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err, "Error: component 必须是 vcalc / velo / vshow / pdf，收到: \"sheet\"\n");
}

}  // namespace
}  // namespace papyra_cli
