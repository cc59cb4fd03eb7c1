// Whole-program tests of velocli as a Linux desktop starts it: in the machine's own process tree,
// as an ordinary user (the test's own, or nobody when the test runs as root), under the user's
// session: setsid starts the stand-in of the user's service manager, which starts the stand-in
// assistant from the trusted folder, which starts velocli. The fake office suite is the suite; the
// files velocli and the fake use belong to that user.
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/child_process.h"
#include "testsupport/node_peers.h"
#include "testsupport/wait.h"
#include "velocli/testing/caller_chain.h"
#include "velocli/testing/fake_suite_testing.h"
#include "velocli/testing/node_harness.h"

namespace tests::e2e::desktop {
namespace {

namespace vt = velocli::testing;

const std::string kRefused = "错误：不支持非Orvane应用调用本程序。";
constexpr std::string_view kVersionLine = R"({"ok":true,"data":{"name":"velocli","version":"0.1.0"}})"
                                          "\n";
constexpr std::string_view kInitLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"e2e","version":"1"}}})";

// reachable: every folder above path may be searched by other users, as another user's chain needs.
bool reachable(const std::string& path) {
  for (std::string dir = base::fs::Dir(path); dir.size() > 1; dir = base::fs::Dir(dir)) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

class DesktopTest : public vt::FakeSuiteTest {
 protected:
  void SetUp() override {
    vt::FakeSuiteTest::SetUp();
    env_.Set("VELOCLI_SKIP_VERSION_CHECK", "1");
    auto chain = vt::CallerChain::Make({.Unprivileged = true});
    ASSERT_TRUE(chain.has_value()) << chain.error().Text();
    chain_.emplace(std::move(*chain));
    ASSERT_NE(chain_->Uid(), 0u) << "the chain runs as an ordinary user";
    if (chain_->OtherUser()) {
      for (const std::string& p : {BinaryPath("velocli"), chain_->App(), vt::LauncherProgram(), vt::FakeSuiteProgram()}) {
        if (!reachable(p)) GTEST_SKIP() << "another user cannot reach " << p << ": build in a folder others may search";
      }
    }
    ASSERT_FALSE(base::fs::MkdirAll(dir_.Join("home"), 0700));
    share();
  }

  // share gives the test's folder to the chain's user: its programs write their files there.
  void share() { ASSERT_FALSE(chain_->Share(dir_.path())); }
  void play(vt::Scenario s) {
    Play(std::move(s));
    share();
  }

  std::map<std::string, std::string> childEnv() const {
    return {{"HOME", dir_.Join("home")}, {"XDG_CONFIG_HOME", dir_.Join("config")}};
  }

  // start runs the command line words (as the chain's Command makes it) with pipes.
  std::unique_ptr<testsupport::ChildProcess> start(const std::vector<std::string>& words) {
    auto child = std::make_unique<testsupport::ChildProcess>(
        words[0], std::vector<std::string>(words.begin() + 1, words.end()), childEnv());
    EXPECT_TRUE(child->Started());
    return child;
  }
  testsupport::ChildResult run(const std::vector<std::string>& words, const std::string& input = "") {
    auto child = start(words);
    child->WriteStdin(input);
    child->CloseStdin();
    return child->Wait(testsupport::kWaitBound);
  }
  // underAssistant is the command line that runs velocli with args under the whole chain.
  std::vector<std::string> underAssistant(const std::vector<std::string>& args) const {
    std::vector<std::string> words = {chain_->App(), BinaryPath("velocli")};
    words.insert(words.end(), args.begin(), args.end());
    return chain_->Command(words);
  }

  std::optional<vt::CallerChain> chain_;
};

TEST_F(DesktopTest, TheAssistantUnderTheUsersSessionIsServedAndAnythingElseIsRefused) {
  const auto version = run(underAssistant({"--version"}));
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, kVersionLine);
  EXPECT_EQ(version.err, "");

  if (chain_->OtherUser()) {
    // The test itself, a process of another user, stands for the service manager.
    const auto direct = run(chain_->Command({chain_->App(), BinaryPath("velocli"), "--version"}, false));
    EXPECT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_EQ(direct.out, kVersionLine);
  }

  // A plain shell of the session in the assistant's place. "; exit" keeps a shell from replacing
  // itself with velocli.
  const auto shell = run(chain_->Command({"/bin/bash", "-c", "\"$0\" --version; exit $?", BinaryPath("velocli")}));
  EXPECT_EQ(shell.exitCode, 1);
  EXPECT_EQ(shell.out, "");
  EXPECT_EQ(shell.err, kRefused + "\n") << "message E, never a path that could not be read";

  // The test's own shell, as its user: the walk goes up the machine's real tree (to process 1, or to
  // where the test's session begins) and ends in message E as well.
  const auto own = run({"/bin/bash", "-c", "\"$0\" --version; exit $?", BinaryPath("velocli")});
  EXPECT_EQ(own.exitCode, 1);
  EXPECT_EQ(own.err, kRefused + "\n");

  // Below the assistant only the maker's programs and bash.
  const auto sh =
      run(chain_->Command({chain_->App(), "/bin/sh", "-c", "\"$0\" --version; exit $?", BinaryPath("velocli")}));
  char shPath[PATH_MAX];
  const std::string real = ::realpath("/bin/sh", shPath) ? shPath : "/bin/sh";
  EXPECT_EQ(sh.exitCode, 1);
  EXPECT_EQ(sh.out, "");
  EXPECT_TRUE(sh.err.starts_with(kRefused + "中间层 " + base::fs::Base(real) + " (PID=")) << sh.err;
  EXPECT_TRUE(sh.err.ends_with(") path=\"" + real + "\" 既非Orvane签名也非 bash\n")) << sh.err;

  // bash between the assistant and velocli passes.
  const auto bash =
      run(chain_->Command({chain_->App(), "/bin/bash", "-c", "\"$0\" --version; exit $?", BinaryPath("velocli")}));
  EXPECT_EQ(bash.out, kVersionLine) << bash.err;
}

TEST_F(DesktopTest, TheUsersRefusalReadsTheSameWhereverItShows) {
  const std::string question = "Allow velocli to use Velo Office? (yes/no) ";
  const std::string refusal =
      R"({"ok":false,"error":{"message":"Authorization was denied by the user.","suggestion":"Run 'velocli auth' to authorize this client."}})"
      "\n";
  play({.auth_request = {.question = question}});
  const auto auth = run(underAssistant({"auth"}), "no\n");
  EXPECT_EQ(auth.exitCode, 1);
  EXPECT_EQ(auth.out, "");
  EXPECT_EQ(auth.err, question + refusal);

  // A document command the suite refuses asks once; the refusal is told in the same words.
  play({.starts = {vt::Start{.runs = {{vt::Reply(R"({"type":"response.error","error_code":-100})")}}}},
        .auth_request = {.question = question}});
  const auto read = run(underAssistant({"doc", "read", "a.docx"}), "no\n");
  EXPECT_EQ(read.exitCode, 1);
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, question + refusal);

  // The server mode has no one to answer (its input is the protocol's): the tool tells the refusal
  // as the refusal.
  const auto served = run(underAssistant({}), std::string(kInitLine) + "\n" +
                                                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                                                  R"({"name":"velo_doc_read","arguments":{"input":"a.docx"}}})"
                                                  "\n");
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_NE(served.out.find(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"authorization )"
                            R"(denied"}],"isError":true}})"),
            std::string::npos)
      << served.out;
}

TEST_F(DesktopTest, TheSdkClientsOverlongLineIsAnsweredAndTheSessionGoesOn) {
  if (!testsupport::NodePackagesAvailable()) GTEST_SKIP() << testsupport::NodeSkipReason();
  const std::string toServer = dir_.Join("to-server"), fromServer = dir_.Join("from-server");
  ASSERT_EQ(::mkfifo(toServer.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fromServer.c_str(), 0600), 0);
  const std::string file = dir_.Join("a.txt");
  ASSERT_FALSE(base::fs::WriteFile(file, "hello"));
  share();
  // The server reads and writes the two pipes as its standard input and output; exec leaves no
  // process between it and the assistant.
  auto server = start(chain_->Command(
      {chain_->App(), "/bin/sh", "-c", "exec \"$0\" <\"$1\" >\"$2\"", BinaryPath("velocli"), toServer, fromServer}));
  const std::string calls = R"([{"name":"velo_file_info","arguments":{},"fill":{"input":41943040}},)"
                            R"({"name":"velo_file_info","arguments":{"input":)" +
                            base::json::Quote(file) + "}}]";
  testsupport::ChildProcess node(
      "/usr/bin/env", {"node", vt::SourcePath("tests/node/velocli_mcp_client.mjs"), toServer, fromServer, calls}, {});
  ASSERT_TRUE(node.Started());
  const auto client = node.Wait(testsupport::kWaitBound);
  const auto served = server->Wait(testsupport::kWaitBound);
  ASSERT_EQ(client.exitCode, 0) << client.err;
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_EQ(vt::JSONAt(client.out, {"calls", "0", "code"}), "-32600") << client.out.substr(0, 4096);
  EXPECT_NE(vt::TextAt(client.out, {"calls", "0", "message"}).find("request line exceeds 33554432 bytes"),
            std::string::npos)
      << client.out.substr(0, 4096);
  EXPECT_EQ(vt::JSONAt(client.out, {"calls", "1", "result", "isError"}), "false") << client.out.substr(0, 4096);
  EXPECT_EQ(
      vt::TextAt(client.out, {"calls", "1", "result", "content", "0", "text"}),
      "{\n  \"extension\": \"txt\",\n  \"file\": \"" + file + "\",\n  \"size\": 5,\n  \"success\": true\n}");
}

TEST_F(DesktopTest, ACancelledDocumentReadEndsItsSuiteProcessAndFreesItsWorker) {
  auto reached = MakeFifo("reached");
  auto gate = MakeFifo("gate");
  play({.starts = {vt::Start{
            .runs = {{vt::Step{.signal = reached.path()},
                      vt::Step{.reply = R"({"type":"response.run.done","exit_code":0,"stdout":"r"})",
                               .hold = gate.path()}}}}}});
  auto server = start(underAssistant({}));
  server->WriteStdin(std::string(kInitLine) + "\n" +
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velo_doc_read",)"
                     R"("arguments":{"input":"a.docx"}}})"
                     "\n");
  ASSERT_FALSE(reached.Wait(testsupport::kWaitBound));
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  const int suite = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(starts[0].pid), 0));
  ASSERT_GE(suite, 0) << "the suite process is running";

  server->WriteStdin(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"
                     "\n");
  pollfd ended{suite, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 1000), 1) << "the suite process ends within a second of the cancellation";
  ::close(suite);

  // The worker is free: the session ends with its input although the suite's reply was never let
  // through, and the call gets no answer.
  server->WriteStdin(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                     "\n");
  ASSERT_TRUE(server->WaitForStdout(R"({"jsonrpc":"2.0","id":3,"result":{}})", testsupport::kWaitBound));
  server->CloseStdin();
  const auto r = server->Wait(testsupport::kWaitBound);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find(R"("id":2,)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tests::e2e::desktop
