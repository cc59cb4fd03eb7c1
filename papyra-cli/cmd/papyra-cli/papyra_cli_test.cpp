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
#include "testsupport/ok.h"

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
    gw.server->Handle("POST", "/office/v5/ai/skill_depot/token/(create|reset)", [this](const HTTPRequest& r, HTTPResponse& w) {
      std::lock_guard lock(mu);
      const std::string which = r.Path.substr(r.Path.rfind('/') + 1);
      w.Body = R"({"code":0,"data":{"token":")" + which + "-" + std::to_string(++exchanges) + R"("}})";
    });
    gw.server->Handle("POST", "/landed", [](const HTTPRequest&, HTTPResponse& w) { w.Body = R"({"landed":true})"; });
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

  ChildResult run(const std::vector<std::string>& args, const std::string& program = "papyra-cli-test") {
    ChildProcess child(program.starts_with('/') ? program : BinaryPath(program), args, env);
    EXPECT_TRUE(child.Started());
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
  return encrypt::DecryptOAEPSHA256(testing::TestProofPrivateKey(), sealed.value_or(""), testing::kTestProofLabel)
      .value_or("<unopened>");
}

TEST_F(ProgramTest, CallPostsTheToolWithItsHeadersAndTheProof) {
  onTool([](const HTTPRequest&, HTTPResponse& w) { w.Body = R"({"code":0,"data":{"n":12345678901234567890}})"; });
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
      {"data: {\"type\":\"heartbeat\"}\n\ndata: {\"code\":0,\"data\":{\"a\":1}}\n\ndata: {\"type\":\"finish\"}\n\n", 200,
       {"--compact"}, 0, "{\"code\":0,\"data\":{\"a\":1}}\n", ""},
      {"data: {\"code\":500,\"message\":\"bad\"}\ndata: {\"code\":0,\"data\":1}\n", 200, {"--compact"}, 0,
       "{\"code\":500,\"message\":\"bad\"}\n", ""},
      {"server broke", 500, {}, 1, "", "Error: HTTP 500: server broke\n"},
      {R"({"data":{"id":98765432109876543210}})", 200, {"--silent", "--compact"}, 0, "{\"id\":98765432109876543210}\n", ""},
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
    if (toolOf(r) == "away") w.Headers.emplace_back("Location", "https://localhost:" + std::to_string(port) + "/landed");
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
    for (const char* part : {"papyra-cli doctor\n\n[Headers]\n  User-Agent:          papyra-cli/2.7.1 (linux/amd64)\n",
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
    archive = base::fs::ReadFile(base::fs::Join({QUILLO_TEST_SOURCE_DIR, "papyra-cli/testdata/unsafe.tar.gz"})).value_or("");
    srv.Handle("GET", "/rel/releases/papyra-cli-2.8.0-linux-amd64.tar.gz", [this](const HTTPRequest&, HTTPResponse& w) {
      w.Body = archive;
      w.ContentType = "application/gzip";
    });
    srv.Handle("POST", "/u/skill_depot/api/v1/tool", [&srv](const HTTPRequest&, HTTPResponse& w) {
      w.Body = R"({"code":0,"msg":"","data":{"latest":"2.8.0","release_note":"faster","instruction":"get https://127.0.0.1:)" +
               std::to_string(srv.Port()) + R"(/rel/papyra-cli-latest.tar.gz and install","update_available":true}})";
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
  EXPECT_NE(bad.err.find("Checksum verification failed: SHA256 mismatch: expected " + std::string(64, '0') + ", got "),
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
  EXPECT_EQ(good.out, "Upgrade: 2.7.1 -> 2.8.0 (linux/amd64)\nChangelog: faster\nDownloading papyra-cli 2.8.0 (linux/amd64)...\n"
                      "Checksum verified.\nBackup: " + backup + "\nUpgrade complete: 2.7.1 -> 2.8.0\n\n"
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

}  // namespace
}  // namespace papyra_cli
