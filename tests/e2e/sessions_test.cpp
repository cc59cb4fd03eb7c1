// Whole-program tests of the session and account requests: `quillo --stdin` with its in-memory
// conversation store, driven line by line the way the desktop client drives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "adk/sandbox/pty/process_testing.h"
#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/fake_backend.h"
#include "tests/e2e/refusing_port.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/fake_mcp.h"
#include "testsupport/mail_servers.h"
#include "testsupport/ok.h"
#include "testsupport/test_ca.h"

namespace tests::e2e {
namespace {

using json = nlohmann::json;

class SessionsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-sessions-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
    env_["QUILLO_AUTH_FILE"] = authFile();
    // The account is bound over the fake backend, named by the default configuration file.
    cloud_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json", cloud_.ConfigJSON(), 0600));
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  std::string authFile() const { return home_ + "/auth/auth.json"; }

  std::unique_ptr<ChildProcess> Start() {
    auto child = std::make_unique<ChildProcess>(
        BinaryPath("quillo"), std::vector<std::string>{"--stdin", "--data-dir", home_ + "/state"}, env_);
    EXPECT_TRUE(child->Started());
    return child;
  }

  // Call writes one request with a numeric id and returns its decoded answer.
  json Call(ChildProcess& child, int id, const std::string& method, const std::string& params) {
    return base::json::Parse(Ask(child, Request(id, method, params), std::to_string(id))).value_or(json());
  }

  void Handshake(ChildProcess& child) {
    child.WriteStdin(std::string(kInitialize) + "\n");
    ASSERT_TRUE(child.WaitForStdout("\"id\":1,")) << child.Stdout();
    child.WriteStdin(std::string(kInitialized) + "\n");
  }

  // Notifications returns the notifications of a method written so far.
  std::vector<json> Notifications(ChildProcess& child, const std::string& method) {
    std::vector<json> out;
    for (const auto& l : Lines(child.Stdout())) {
      auto m = base::json::Parse(l).value_or(json());
      if (m.is_object() && !m.contains("id") && m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }

  std::string home_;
  FakeBackend cloud_;
  std::map<std::string, std::string> env_;
};

TEST_F(SessionsE2ETest, SessionLifecycleOverStandardInput) {
  env_["QUILLO_VELO_SID"] = "from-env";
  auto child = Start();
  Handshake(*child);

  json started = Call(*child, 2, "session/start", "{}");
  ASSERT_TRUE(started.contains("result")) << started;
  const json& s = started["result"];
  EXPECT_EQ(s["session_type"], "tandem_client");
  EXPECT_EQ(s["title"], "新任务");
  ASSERT_TRUE(s["created_at"].is_number_integer()) << s;
  // Seconds, not milliseconds: well below what a millisecond clock gives today.
  EXPECT_LT(s["created_at"].get<int64_t>(), int64_t{100000000000});
  const std::string sid = s["session_id"];
  // A version-7 UUID, lower case.
  ASSERT_EQ(sid.size(), 36u) << sid;
  EXPECT_EQ(sid[14], '7') << sid;
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef-"), std::string::npos) << sid;

  json byOffset = Call(*child, 3, "session/list", R"({"offset":0})");
  ASSERT_TRUE(byOffset.contains("result")) << byOffset;
  EXPECT_EQ(byOffset["result"]["total"], 1);
  ASSERT_EQ(byOffset["result"]["sessions"].size(), 1u);
  EXPECT_EQ(byOffset["result"]["sessions"][0]["session_id"], sid);
  // The backend's null extra information is none: the member is left out.
  EXPECT_FALSE(byOffset["result"]["sessions"][0].contains("extra_info")) << byOffset;
  EXPECT_FALSE(byOffset["result"].contains("next_cursor"));

  EXPECT_EQ(Call(*child, 4, "session/list", R"({"cursor":null})")["error"]["code"], -32602);
  EXPECT_EQ(
      Call(*child, 5, "session/read", R"({"session_id":")" + sid + R"(","page_size":101})")["error"]["code"],
      -32602);
  json page = Call(*child, 6, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
  ASSERT_TRUE(page.contains("result")) << page;
  EXPECT_EQ(page["result"]["list"], json::array());

  json compact = Call(*child, 7, "immemory/compact", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(compact.contains("result")) << compact;
  EXPECT_EQ(compact["result"]["executed"], false);
  EXPECT_EQ(compact["result"]["compacted_tokens"], 0);

  json deleted = Call(*child, 8, "session/delete", R"({"session_id":")" + sid + R"("})");
  EXPECT_EQ(deleted["result"], json({{"deleted", true}})) << deleted;
  json after = Call(*child, 9, "session/list", R"({"offset":0})");
  EXPECT_EQ(after["result"]["total"], 0) << after;
  // Once deleted, the session is one the account does not have, as the reference says for each
  // method: its pin is stored for the id as given, a second delete answers as the first.
  const std::string ofIt = R"({"session_id":")" + sid + R"(")";
  const struct {
    std::string method, params;
    std::string result;  // empty: the error below
    std::string error;
  } afterDelete[] = {
      {"session/read", ofIt + "}", "", "SessionNotExisted"},
      {"session/messages", ofIt + "}", "", "SessionNotExisted"},
      {"session/start", ofIt + "}", "", "SessionNotExisted"},
      {"run/start", ofIt + R"(,"agent_input":{"text":"x"},"model":{"provider":"quillo","model_name":"pro"}})",
       "", "SessionNotExisted"},
      {"immemory/compact", ofIt + "}", "", "SessionNotExisted"},
      {"memory/import/complete", ofIt + "}", "", "SessionNotExisted"},
      {"session/pin", ofIt + R"(,"is_pinned":true})", R"({"is_pinned":true})", ""},
      {"session/delete", ofIt + "}", R"({"deleted":true})", ""},
  };
  int next = 10;
  for (const auto& c : afterDelete) {
    SCOPED_TRACE(c.method);
    json answer = Call(*child, next++, c.method, c.params);
    if (!c.result.empty()) {
      EXPECT_EQ(answer["result"], base::json::Parse(c.result).value_or(json())) << answer;
      continue;
    }
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_EQ(answer["error"]["code"], -32600) << answer;
    EXPECT_EQ(answer["error"]["data"]["result"], c.error) << answer;
  }

  child->CloseStdin();
  auto res = child->Wait();
  EXPECT_TRUE(res.exited) << res.err;
}

TEST_F(SessionsE2ETest, AClientAnswerForNoPendingRequestIsAcknowledged) {
  env_["QUILLO_VELO_SID"] = "from-env";
  auto child = Start();
  Handshake(*child);
  EXPECT_EQ(base::json::Marshal(Call(*child, 2, "client/operation/result", R"({"granted":true})")),
            R"({"id":2,"jsonrpc":"2.0","result":{"received":true}})");
  child->CloseStdin();
  auto res = child->Wait();
  EXPECT_TRUE(res.exited) << res.err;
}

// conflictNeedingRestart: the refusal of a login or logout in a process whose account was bound
// at start.
bool conflictNeedingRestart(const json& answer) {
  return answer.contains("error") && answer["error"]["code"] == -32600 &&
         answer["error"]["data"].value("result", "") == "ResourceConflict" &&
         answer["error"]["data"]["detail"].value("restart_required", false);
}

TEST_F(SessionsE2ETest, AnEnvironmentCredentialBindsAtStartAndRefusesLoginAndLogout) {
  env_["QUILLO_VELO_SID"] = "from-env";
  auto child = Start();
  Handshake(*child);
  json login = Call(*child, 2, "account/login/start", R"({"velo_sid":"x"})");
  EXPECT_TRUE(conflictNeedingRestart(login)) << login;
  json logout = Call(*child, 3, "account/logout", "{}");
  EXPECT_TRUE(conflictNeedingRestart(logout)) << logout;
  json status = Call(*child, 4, "account/status", "{}");
  EXPECT_EQ(status["result"]["source"], "env") << status;
  EXPECT_FALSE(base::fs::Exists(authFile()));
  EXPECT_EQ(cloud_.CookiesOf("/api/public/v1/account/profile"), std::vector<std::string>{"velo_sid=from-env"});
  child->CloseStdin();
  (void)child->Wait();
}

TEST_F(SessionsE2ETest, AStoredCredentialBindsAtStartAndKeepsItsAccountUntilRestart) {
  ASSERT_OK(base::fs::MkdirAll(home_ + "/auth", 0755));
  ASSERT_FALSE(
      base::fs::WriteFile(authFile(), R"({"auth_mode":"velo_sid","velo_sid":"stored","updated_at":1})"));
  auto child = Start();
  Handshake(*child);

  json started = Call(*child, 2, "session/start", "{}");
  ASSERT_TRUE(started.contains("result")) << started;
  EXPECT_EQ(cloud_.CookiesOf("/api/public/v1/account/profile"), std::vector<std::string>{"velo_sid=stored"})
      << "the account is resolved at start, once";
  EXPECT_TRUE(cloud_.Saw("POST", "/api/smartdesk/v1/tandem/sessions"));
  json logout = Call(*child, 3, "account/logout", "{}");
  EXPECT_TRUE(conflictNeedingRestart(logout)) << logout;
  EXPECT_TRUE(base::fs::Exists(authFile())) << "nothing changed";
  json login = Call(*child, 4, "account/login/start", R"({"velo_sid":"x"})");
  EXPECT_TRUE(conflictNeedingRestart(login)) << login;
  json listed = Call(*child, 5, "session/list", R"({"offset":0})");
  EXPECT_EQ(listed["result"]["total"], 1) << listed;

  child->CloseStdin();
  auto done = child->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
}

TEST_F(SessionsE2ETest, AnAccountTheBackendCannotNameStopsTheStart) {
  env_["QUILLO_VELO_SID"] = "from-env";
  cloud_.SetProfile(R"({"id":"u1"})", 500);
  auto child = Start();
  auto done = child->Wait();
  EXPECT_EQ(done.exitCode, 1) << done.err;
  EXPECT_NE(done.err.find("app-server: resolve cloud account identity: "), std::string::npos) << done.err;
}

// A backend that cannot be reached stops the start with a line that names the address tried and
// why the connection failed.
TEST_F(SessionsE2ETest, AnUnreachableBackendIsNamedWithTheCauseWhenTheStartFails) {
  // A loopback port nothing listens on, kept so while the test runs.
  const RefusingPort refused;
  ASSERT_NE(refused.Port(), 0);
  const std::string origin = refused.URL("");
  ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json", R"({"runtime_api":{"base_url":")" + origin + R"("}})",
                                0600));
  env_["QUILLO_VELO_SID"] = "from-env";
  auto done = Start()->Wait();
  EXPECT_EQ(done.exitCode, 1) << done.err;
  const std::string want = "quillo: stdio: app-server: resolve cloud account identity: server API request failed; tried GET " +
                           origin + "/";
  // The failure's line follows the start-up notes.
  const std::string notes = LogStartLine(home_ + "/logs/app-server");
  EXPECT_EQ(done.err.rfind(notes + want, 0), 0u) << done.err;
  EXPECT_NE(done.err.find("connection refused"), std::string::npos) << done.err;
  // The address is named with the setting and the file it came from.
  EXPECT_NE(done.err.find("/account/profile (runtime_api.base_url in " + home_ + "/.quillo/config.json): "),
            std::string::npos)
      << done.err;
  EXPECT_EQ(done.err.find("from-env"), std::string::npos) << "the credential stays out of the line";
}

// Without a credential at start the account is bound by login and released by logout; between
// them the session methods are unavailable.
TEST_F(SessionsE2ETest, LoginBindsAndLogoutReleasesTheAccount) {
  auto child = Start();
  Handshake(*child);
  auto unavailable = [](const json& answer) {
    return answer.contains("error") && answer["error"]["code"] == -32603 &&
           answer["error"]["data"].value("result", "") == "Unavailable";
  };
  json before = Call(*child, 2, "session/list", "{}");
  EXPECT_TRUE(unavailable(before)) << before;

  // A profile without an id names no account: the login is refused and may be tried again.
  cloud_.SetProfile(R"({"id":" ","name":"","corp_id":""})");
  json refused = Call(*child, 3, "account/login/start", R"({"velo_sid":"first"})");
  EXPECT_EQ(refused["error"]["code"], -32600) << refused;
  EXPECT_EQ(refused["error"]["data"].value("result", ""), "UserUnauthorized") << refused;
  EXPECT_FALSE(base::fs::Exists(authFile())) << "a refused login stores nothing";

  cloud_.SetProfile(R"({"id":"u1","name":"Ann","corp_id":""})");
  json login = Call(*child, 4, "account/login/start", R"({"velo_sid":"abc"})");
  ASSERT_TRUE(login.contains("result")) << login;
  EXPECT_EQ(cloud_.CookiesOf("/api/public/v1/account/profile"),
            (std::vector<std::string>{"velo_sid=first", "velo_sid=abc"}));
  json started = Call(*child, 5, "session/start", "{}");
  ASSERT_TRUE(started.contains("result")) << started;
  EXPECT_TRUE(cloud_.Saw("POST", "/api/smartdesk/v1/tandem/sessions"));

  json logout = Call(*child, 6, "account/logout", "{}");
  EXPECT_EQ(logout["result"], json({{"logged_in", false}, {"source", "none"}})) << logout;
  EXPECT_FALSE(base::fs::Exists(authFile()));
  json after = Call(*child, 7, "session/list", "{}");
  EXPECT_TRUE(unavailable(after)) << after;
  EXPECT_EQ(after["error"]["data"]["detail"].value("account_readiness", ""), "unbound") << after;

  json again = Call(*child, 8, "account/login/start", R"({"velo_sid":"abc"})");
  ASSERT_TRUE(again.contains("result")) << again;
  json listed = Call(*child, 9, "session/list", R"({"offset":0})");
  EXPECT_TRUE(listed.contains("result")) << listed;
  child->CloseStdin();
  auto done = child->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;

  // The answers keep the catalog's message; the log tells the first refusal's reason, once.
  EXPECT_EQ(before["error"].value("message", ""), "网络异常，请检查网络后重试") << before;
  size_t told = 0;
  for (const auto& line : Lines(AppServerLog(home_)))
    if (line.find("request refused: no account is signed in") != std::string::npos) ++told;
  EXPECT_EQ(told, 1u) << AppServerLog(home_);
}

TEST_F(SessionsE2ETest, ACLISkillCheckKnowsOnlyTheRegisteredConnectors) {
  env_["QUILLO_VELO_SID"] = "from-env";
  auto child = Start();
  Handshake(*child);
  json checked = Call(*child, 2, "connector/check", R"({"connector":{"id":"sheet-cli","kind":"cli_skill"}})");
  ASSERT_TRUE(checked.contains("result")) << checked;
  EXPECT_EQ(checked["result"].value("err", ""), "未注册的 CLI 连接器") << checked;
  json stop = Call(*child, 3, "connector/check",
                   R"({"connector":{"id":"feishu","kind":"cli_skill"},"action":"stop"})");
  EXPECT_EQ(stop["result"].value("err", ""), "CLI Skill 检查仅支持开始准备") << stop;
  EXPECT_FALSE(cloud_.Saw("GET", "/api/public/v1/connector-skills/")) << "a refused action asks no backend";
  child->CloseStdin();
  (void)child->Wait();
}

// The official mail connector checks its account against the account's own IMAP and SMTP
// servers; a wrong authorisation code is reported with the account and the login failure, and the
// SMTP server is never contacted.
TEST_F(SessionsE2ETest, MailConnectorCheckLogsInToTheAccountsServers) {
  auto ca = testsupport::TestCA::Make(home_);
  ASSERT_TRUE(ca);
  auto leaf = ca->Issue("mail", {.IPs = {"127.0.0.1"}});
  ASSERT_TRUE(leaf);
  testsupport::FakeIMAPServer imap(*leaf, "a@x.test", "code-a");
  imap.AddFolder("INBOX", {});
  ASSERT_TRUE(imap.Start());
  testsupport::FakeSMTPServer smtp(*leaf, {.Auth = "PLAIN LOGIN", .User = "a@x.test", .Password = "code-a"});
  ASSERT_TRUE(smtp.Start());
  env_["QUILLO_VELO_SID"] = "from-env";
  env_["SSL_CERT_FILE"] = ca->CertFile();
  env_["TMPDIR"] = home_;
  auto child = Start();
  Handshake(*child);
  auto check = [&](int id, const std::string& id_, const std::string& code) {
    const std::string account = R"({"account":"a@x.test","auth_code":")" + code + R"(","smtp_addr":")" +
                                smtp.Addr() + R"(","imap_addr":")" + imap.Addr() + R"("})";
    return Call(*child, id, "connector/check",
                R"({"connector":{"id":")" + id_ + R"(","name":"custom_mail","type":"official","config":{"accounts":[)" +
                    account + "]}}}");
  };
  json ok = check(2, "m1", "code-a");
  ASSERT_TRUE(ok.contains("result")) << ok;
  EXPECT_EQ(ok["result"].value("output", ""), R"({"connector_id":"m1","status":"ok"})") << ok;
  EXPECT_EQ(ok["result"].value("err", ""), "") << ok;
  EXPECT_EQ(imap.Logins(), 1);
  EXPECT_EQ(smtp.Connections(), 1);

  json wrong = check(3, "m2", "wrong");
  EXPECT_EQ(wrong["result"].value("err", "").rfind(
                "连接器调用失败: check failed: MCP service initialization failed: mail connector check failed: "
                "account \"a@x.test\": imap: login failed: ",
                0),
            0u)
      << wrong;
  EXPECT_EQ(wrong["result"].value("output", ""), "") << wrong;
  EXPECT_EQ(smtp.Connections(), 1) << "the failed login reaches no SMTP server";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The same check against Debian's dovecot: the IMAP login over TLS and the submission server
// pass; a wrong authorisation code is refused by dovecot and reported with the account.
TEST_F(SessionsE2ETest, MailConnectorCheckPassesAgainstDovecot) {
  auto ca = testsupport::TestCA::Make(home_);
  ASSERT_TRUE(ca);
  auto leaf = ca->Issue("mail", {.IPs = {"127.0.0.1"}});
  ASSERT_TRUE(leaf);
  if (!testsupport::DovecotServer::Available()) GTEST_SKIP() << testsupport::DovecotServer::SkipReason();
  auto dovecot = testsupport::DovecotServer::Start(home_, {.Cert = *leaf, .User = "a@x.test", .Password = "code-a"});
  ASSERT_TRUE(dovecot);
  env_["QUILLO_VELO_SID"] = "from-env";
  env_["SSL_CERT_FILE"] = ca->CertFile();
  env_["TMPDIR"] = home_;
  auto child = Start();
  Handshake(*child);
  auto check = [&](int id, const std::string& connector, const std::string& code) {
    const std::string account = R"({"account":"a@x.test","auth_code":")" + code + R"(","smtp_addr":")" +
                                dovecot->SubmissionAddr() + R"(","imap_addr":")" + dovecot->IMAPAddr() + R"("})";
    return Call(*child, id, "connector/check",
                R"({"connector":{"id":")" + connector + R"(","name":"custom_mail","type":"official","config":{"accounts":[)" +
                    account + "]}}}");
  };
  json ok = check(2, "m1", "code-a");
  ASSERT_TRUE(ok.contains("result")) << ok;
  EXPECT_EQ(ok["result"].value("output", ""), R"({"connector_id":"m1","status":"ok"})") << ok << dovecot->Log();
  EXPECT_EQ(ok["result"].value("err", ""), "") << ok;
  json wrong = check(3, "m2", "wrong");
  EXPECT_EQ(wrong["result"].value("err", "").rfind(
                "连接器调用失败: check failed: MCP service initialization failed: mail connector check failed: "
                "account \"a@x.test\": imap: login failed: ",
                0),
            0u)
      << wrong;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A user's stdio MCP server is started once for its checks and lives until the server ends; one
// that dies before its handshake is reported with what it wrote to its standard error and leaves no
// process behind.
TEST_F(SessionsE2ETest, ConnectorChecksStartAStdioServerOnceAndReportOneThatDies) {
  env_["QUILLO_VELO_SID"] = "from-env";
  auto child = Start();
  Handshake(*child);
  auto check = [&](int id, const std::string& connector) {
    return Call(*child, id, "connector/check", R"({"connector":)" + connector + "}");
  };
  auto stdio = [](const std::string& id, const std::string& command) {
    return R"({"id":")" + id + R"(","name":"f","type":"custom","config":{"mode":"stdio","command":)" +
           base::json::Quote(command) + "}}";
  };
  const std::string starts = home_ + "/c1.starts";
  const std::string c1 = stdio("c1", testsupport::FakeMCPCommand({.Mode = "banner", .CountFile = starts}));
  for (int id : {2, 3}) {
    json ok = check(id, c1);
    ASSERT_TRUE(ok.contains("result")) << ok;
    EXPECT_EQ(ok["result"].value("output", ""), R"({"connector_id":"c1","status":"ok"})") << ok;
    EXPECT_EQ(ok["result"].value("err", ""), "") << ok;
  }
  auto pids = [](const std::string& file) {
    std::vector<int> out;
    std::istringstream in(base::fs::ReadFile(file).value_or(""));
    for (std::string word, pid; in >> word >> pid;) out.push_back(std::stoi(pid));
    return out;
  };
  ASSERT_EQ(pids(starts).size(), 1u) << "the second check is served by the same child";
  // The child as this machine numbers it, found by its arguments: in a pid namespace of its own
  // what it wrote is that namespace's number. Its group is the one the server ends.
  adk::sandbox::pty::testing::procStat st;
  const int connector = adk::sandbox::pty::testing::ProcessWithArgument(starts);
  ASSERT_TRUE(connector > 0 && adk::sandbox::pty::testing::readProcStat(connector, &st));
  const int server = st.pgrp;

  const std::string diesFile = home_ + "/dies.starts";
  json died =
      check(4, stdio("c2", testsupport::FakeMCPCommand({.Mode = "stderr-then-exit", .CountFile = diesFile})));
  const std::string err = died["result"].value("err", "");
  EXPECT_EQ(
      err.rfind(
          "连接器调用失败: get connector: MCP service initialization failed: connect to stdio mcp server: ",
          0),
      0u)
      << died;
  EXPECT_NE(err.find("\n[connector-stderr]\nfake mcp: cannot start, missing token"), std::string::npos)
      << died;
  ASSERT_EQ(pids(diesFile).size(), 1u);
  EXPECT_EQ(adk::sandbox::pty::testing::ProcessWithArgument(diesFile), 0);
  EXPECT_THAT(adk::sandbox::pty::testing::ZombieChildrenOf(child->Pid()), ::testing::IsEmpty()) << "reaped, no zombie";

  json wind = check(5, R"({"id":"w","name":"wind","type":"official","config":{}})");
  EXPECT_EQ(wind["result"].value("err", ""),
            "连接器调用失败: get connector: wind connector: wind_api_key is required")
      << wind;

  EXPECT_FALSE(adk::sandbox::pty::testing::LiveMembers(server).empty()) << "alive between checks";
  child->CloseStdin();
  auto done = child->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_TRUE(adk::sandbox::pty::testing::LiveMembers(server).empty()) << "the shutdown stops the router";
}

// Text that is not UTF-8 is read as U+FFFD wherever it appears: every request is answered and the
// server goes on serving.
TEST_F(SessionsE2ETest, TextThatIsNotUTF8IsAnsweredAndNeverStopsTheServer) {
  env_["QUILLO_VELO_SID"] = "from-env";
  auto child = Start();
  Handshake(*child);
  const std::string bad = "\xff\xfe\xc3\x28";
  const std::pair<std::string, std::string> requests[] = {
      {"session/start", R"({"agent":")" + bad + R"(","language":")" + bad + R"("})"},
      {"session/list", R"({"cursor":")" + bad + R"("})"},
      {"session/read", R"({"session_id":")" + bad + R"("})"},
      {"no/such/method", R"({"x":")" + bad + R"("})"},
      {"run/start", R"({"session_id":"s)" + bad + R"(","agent_input":{"text":")" + bad + R"("}})"},
  };
  int id = 10;
  for (const auto& [method, params] : requests) {
    SCOPED_TRACE(method);
    json answer = Call(*child, id++, method, params);
    EXPECT_TRUE(answer.contains("result") || answer.contains("error")) << answer;
  }
  // A session started with such text reads back with the replacement character.
  json started = Call(*child, id++, "session/start", R"({"agent":"a)" + bad + R"("})");
  ASSERT_TRUE(started.contains("result")) << started;
  EXPECT_EQ(started["result"]["agent"], "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(");
  json listed = Call(*child, id++, "session/list", "{}");
  EXPECT_TRUE(listed.contains("result")) << listed;
  child->CloseStdin();
  auto done = child->Wait();
  EXPECT_TRUE(done.exited) << done.err;
  EXPECT_EQ(done.exitCode, 0) << done.err;
}

// A session id the client chooses is checked where the request comes in: one that is no id of
// the stores ("../x", "a/b", a NUL inside) is refused with the invalid-argument error by every
// session method, and no session is made or touched with it.
TEST_F(SessionsE2ETest, SessionIDsOutsideTheRuleAreRefusedByEverySessionMethod) {
  env_["QUILLO_VELO_SID"] = "from-env";
  auto child = Start();
  Handshake(*child);
  const std::vector<std::string> bad = {R"(../x)", R"(a/b)", R"(/etc)", R"(..)", R"(x\u0000y)", R"(a b)"};
  const std::vector<std::pair<std::string, std::string>> methods = {
      {"session/start", R"({"session_id":"%s"})"},
      {"session/start", R"({"from_session_id":"%s"})"},
      {"session/read", R"({"session_id":"%s"})"},
      {"session/messages", R"({"session_id":"%s"})"},
      {"session/pin", R"({"session_id":"%s","is_pinned":true})"},
      {"session/delete", R"({"session_id":"%s"})"},
  };
  int id = 10;
  for (const auto& [method, form] : methods) {
    for (const std::string& sid : bad) {
      SCOPED_TRACE(method + " " + form + " " + sid);
      std::string params = form;
      params.replace(params.find("%s"), 2, sid);
      json answer = Call(*child, id++, method, params);
      ASSERT_TRUE(answer.contains("error")) << answer;
      EXPECT_EQ(answer["error"]["code"], -32602) << answer;
      EXPECT_EQ(answer["error"]["data"].value("result", ""), "InvalidArgument") << answer;
    }
  }
  json listed = Call(*child, id++, "session/list", R"({"offset":0})");
  EXPECT_EQ(listed["result"]["total"], 0) << listed;
  // An id within the rule goes on to the account's session directory, which does not know it.
  json started = Call(*child, id++, "session/start", R"({"session_id":"mine-1"})");
  EXPECT_EQ(started["error"]["data"].value("result", ""), "SessionNotExisted") << started;
  EXPECT_TRUE(cloud_.Saw("GET", "/api/public/v1/sessions/mine-1"));
  child->CloseStdin();
  auto done = child->Wait();
  EXPECT_TRUE(done.exited) << done.err;
}

// An auth file that cannot be used reads as logged out, and the log says so once, naming the file
// and why, never what it holds.
TEST_F(SessionsE2ETest, AnUnusableAuthFileIsLoggedOnceWithoutItsContent) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"garbage", "SECRET-garbage"},
      {"truncated", R"({"auth_mode":"velo_sid","velo_sid":"SECRET-sid)"},
      {"empty", ""},
  };
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    (void)base::fs::RemoveAll(home_ + "/logs");
    ASSERT_OK(base::fs::MkdirAll(home_ + "/auth", 0700));
    ASSERT_OK(base::fs::WriteFile(authFile(), content, 0600));
    auto child = Start();
    Handshake(*child);
    json status = Call(*child, 2, "account/status", "{}");
    EXPECT_EQ(status["result"]["logged_in"], false) << status;
    EXPECT_EQ(status["result"]["source"], "none") << status;
    child->CloseStdin();
    auto done = child->Wait();
    EXPECT_TRUE(done.exited) << done.err;
    const std::string log = AppServerLog(home_);
    size_t warnings = 0;
    for (size_t at = log.find("auth file unusable"); at != std::string::npos;
         at = log.find("auth file unusable", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_NE(log.find(authFile()), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    EXPECT_EQ(done.err.find("SECRET"), std::string::npos) << done.err;
  }
}

// An auth path that is a folder cannot hold a credential: a login answers a storage failure, not
// that the login information has expired.
TEST_F(SessionsE2ETest, ALoginOverAFolderAtTheAuthPathIsAStorageFailure) {
  ASSERT_OK(base::fs::MkdirAll(authFile(), 0700));
  auto child = Start();
  Handshake(*child);
  json login = Call(*child, 2, "account/login/start", R"({"velo_sid":"x"})");
  ASSERT_TRUE(login.contains("error")) << login;
  EXPECT_EQ(login["error"]["code"], -32603) << login;
  EXPECT_NE(login["error"]["data"].value("result", ""), "UserUnauthorized") << login;
  EXPECT_EQ(base::json::Marshal(login).find("登录信息已失效"), std::string::npos) << login;
  json status = Call(*child, 3, "account/status", "{}");
  EXPECT_EQ(status["result"]["logged_in"], false) << status;
  child->CloseStdin();
  auto done = child->Wait();
  EXPECT_TRUE(done.exited) << done.err;
  const std::string log = AppServerLog(home_);
  EXPECT_NE(log.find("is a directory"), std::string::npos) << log;
}

}  // namespace
}  // namespace tests::e2e
