// Whole-program tests of velocli, started as its callers start it: under the accepted caller chain
// (velocli/testing/caller_chain.h), with a home folder of its own and the fake office suite as the
// suite (VELOCLI_PATH), whose log shows what velocli asked of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/child_process.h"
#include "testsupport/wait.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/testing/caller_chain.h"
#include "velocli/testing/fake_suite_testing.h"
#include "velocli/testing/node_harness.h"

extern char** environ;

namespace tests::e2e {
namespace {

namespace vt = velocli::testing;

const base::Context velocliCtx;

constexpr std::string_view kVersionLine = R"({"ok":true,"data":{"name":"velocli","version":"0.1.0"}})"
                                          "\n";
constexpr std::string_view kGateMessage = "VELO 版本过低（12.1.26049.30000），不满足最低要求 12.1.26050.26050";

class VelocliProgramTest : public vt::FakeSuiteTest {
 protected:
  void SetUp() override {
    vt::FakeSuiteTest::SetUp();
    env_.Set("VELOCLI_SKIP_VERSION_CHECK", "1");
    auto chain = vt::CallerChain::Make();
    ASSERT_TRUE(chain.has_value()) << chain.error().Text();
    chain_.emplace(std::move(*chain));
    ASSERT_FALSE(base::fs::MkdirAll(dir_.Join("home"), 0700));
  }

  // childEnv is what the child gets beside this process's environment (which carries the suite's
  // path and scenario): its home and configuration folders.
  std::map<std::string, std::string> childEnv() const {
    return {{"HOME", dir_.Join("home")}, {"XDG_CONFIG_HOME", dir_.Join("config")}};
  }

  // velocli runs the program (or program) with args under the chain, input on its standard input.
  testsupport::ChildResult velocli(const std::vector<std::string>& args, const std::string& input = "",
                                   const std::string& program = "") {
    testsupport::ChildProcess child(chain_->Program(),
                                    chain_->Args(program.empty() ? BinaryPath("velocli") : program, args), childEnv());
    EXPECT_TRUE(child.Started());
    child.WriteStdin(input);
    child.CloseStdin();
    return child.Wait(testsupport::kWaitBound);
  }

  // theRun is the one run request the suite saw; its script must pass node --check.
  vt::LogEntry theRun() {
    std::vector<vt::LogEntry> runs;
    for (const auto& r : Requests()) {
      if (r.type == "request.run") runs.push_back(r);
    }
    EXPECT_EQ(runs.size(), 1u);
    if (runs.empty()) return {};
    EXPECT_FALSE(vt::NodeCheck(velocliCtx, runs[0].script.value_or(""))) << runs[0].script.value_or("");
    return runs[0];
  }

  void answerWith(const std::string& text) {
    Play({.starts = {vt::Start{.runs = {{vt::Reply(R"({"type":"response.run.done","exit_code":0,"stdout":)" +
                                                   base::json::Quote(text) + "}")}}}}});
  }

  std::optional<vt::CallerChain> chain_;
};

TEST_F(VelocliProgramTest, VersionAndTheLinesTheParserRefuses) {
  InstallBundle("12.1.26049.30000");
  env_.Set("VELOCLI_SKIP_VERSION_CHECK", std::nullopt);
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "doc", "read", "f.docx"}}) {
    const auto r = velocli(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(Starts().empty()) << "the version touches no suite";

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-V"}, {"list", "--version"}, {"--vers"}, {"doct"}, {"-q", "-q"}, {"search", "q", "--max", "4294967296"}}) {
    const auto r = velocli(args);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\nFor more information, try '--help'.\n")) << r.err;
  }
  EXPECT_EQ(velocli({"doct"}).err,
            "error: unrecognized subcommand 'doct'\n\nUsage: velocli [OPTIONS] [COMMAND]\n\nFor more information, try "
            "'--help'.\n");
  const auto bare = velocli({"doc"});
  EXPECT_EQ(bare.exitCode, 2);
  EXPECT_TRUE(bare.err.starts_with("Word document (.docx) operations\n\nUsage: velocli doc [OPTIONS] <COMMAND>\n"));
  const auto help = velocli({"help", "image"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with("Image processing operations\n")) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST_F(VelocliProgramTest, EachDocumentCommandReachesItsHandler) {
  answerWith("{\"b\":1,\"a\":\"é<&\"}\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"doc", "read", "f.docx", "--paragraph", "2"}, "veloheadlessjscli"},
      {{"sheet", "read", "f.xlsx", "--range", "A1:B2"}, "vcalcheadlessjscli"},
      {{"ppt", "read", "d.pptx", "--slide", "1"}, "vshowheadlessjscli"},
      {{"pdf", "read", "f.pdf", "--page=1"}, "pdfheadlessjscli"},
      {{"image", "extract", "t.png"}, "ovelojsrunner"},
  };
  for (const auto& [args, runner] : cases) {
    (void)base::fs::Remove(LogPath());
    const auto r = velocli(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true,\"data\":{\"a\":\"é<&\",\"b\":1}}\n") << args[0];
    EXPECT_EQ(r.err, "");
    const auto run = theRun();
    EXPECT_EQ(run.command, runner);
    EXPECT_EQ(run.input, args[2]);
    if (args[0] == "image") { EXPECT_EQ(run.script, velocli::jsapi::image_extract_script("t.png")); }
  }
  (void)base::fs::Remove(LogPath());
  const auto quiet = velocli({"-q", "pdf", "read", "f.pdf"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(theRun().command, "pdfheadlessjscli");
}

TEST_F(VelocliProgramTest, FailuresPrintTheirEnvelopeOnStandardErrorWithStatusOne) {
  const auto refused = velocli({"pdf", "merge", "one.pdf", "-o", "o.pdf"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            R"({"ok":false,"error":{"message":"merge requires at least two PDF files","suggestion":"Check the command )"
            R"(name and arguments. Use 'velocli schema' to see available commands."}})"
            "\n");

  Play({.starts = {vt::Start{.runs = {{vt::Reply(R"({"type":"response.error","error_code":7,"error_message":"no such runner"})")}}}}});
  const auto bridge = velocli({"doc", "read", "f.docx"});
  EXPECT_EQ(bridge.exitCode, 1);
  EXPECT_EQ(bridge.out, "");
  EXPECT_EQ(bridge.err,
            R"({"ok":false,"error":{"message":"bridge error: command failed (7): no such runner","suggestion":"Run )"
            R"('velocli doctor' to diagnose the issue."}})"
            "\n");

  // A copy of the program elsewhere, with itself alone on PATH, finds no suite.
  env_.Set("VELOCLI_PATH", std::nullopt);
  const std::string copy = dir_.Join("elsewhere/velocli");
  ASSERT_FALSE(base::fs::MkdirAll(dir_.Join("elsewhere"), 0755));
  ASSERT_FALSE(base::fs::WriteFile(copy, base::fs::ReadFile(BinaryPath("velocli")).value_or(""), 0755));
  env_.Set("PATH", dir_.Join("elsewhere") + ":/usr/bin:/bin");
  for (const auto& args : std::vector<std::vector<std::string>>{{"doc", "read", "f.docx"}, {"--dry-run", "doc", "read", "f"}}) {
    const auto missing = velocli(args, "", copy);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              R"({"ok":false,"error":{"message":"Velo Office installation not found.","suggestion":"Install Velo Office )"
              R"(or set VELOCLI_PATH environment variable."}})"
              "\n");
  }
}

TEST_F(VelocliProgramTest, AnOldSuiteIsRefusedBeforeAnythingRunsButTheDoctorAndSchema) {
  InstallBundle("12.1.26049.30000");
  env_.Set("VELOCLI_SKIP_VERSION_CHECK", std::nullopt);
  for (const auto& args : std::vector<std::vector<std::string>>{{"doc", "read", "f.docx"}, {}}) {
    const auto r = velocli(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, R"({"data":{"min_version":"12.1.26050.26050","skip_env":"VELOCLI_SKIP_VERSION_CHECK",)"
                     R"("velo_version":"12.1.26049.30000"},"error":{"message":")" +
                         std::string(kGateMessage) +
                         R"(","suggestion":"Upgrade Velo Office to version > 12.1.26050.26050, or set )"
                         R"(VELOCLI_SKIP_VERSION_CHECK=1 to bypass."},"ok":false})"
                         "\n");
  }
  EXPECT_TRUE(Starts().empty());

  const auto doctor = velocli({"doctor"});
  EXPECT_EQ(doctor.exitCode, 1);
  EXPECT_TRUE(doctor.err.starts_with(R"({"data":{"authorization":)")) << doctor.err;
  EXPECT_NE(doctor.err.find(R"("error":{"message":"VELO 版本过低","suggestion":"Need version > 12.1.26050.26050; found 12.1.26049.30000."})"),
            std::string::npos)
      << doctor.err;
  EXPECT_FALSE(Starts().empty()) << "the doctor asked the suite";
  const auto schema = velocli({"schema"});
  EXPECT_EQ(schema.err.find(kGateMessage), std::string::npos) << schema.err;

  env_.Set("VELOCLI_SKIP_VERSION_CHECK", "1");
  answerWith("{}");
  EXPECT_EQ(velocli({"doc", "read", "f.docx"}).exitCode, 0);
}

TEST_F(VelocliProgramTest, DryRunMeasuresTheScriptAndStartsNoSuite) {
  const auto r = velocli({"--dry-run", "image", "extract", "x.png"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ok":true,"data":{"backend":"ovelojsrunner","dry_run":true,"ok":true,"script_len":)" +
                       std::to_string(velocli::jsapi::image_extract_script("x.png").size()) + "}}\n");
  EXPECT_TRUE(Starts().empty());
}

TEST_F(VelocliProgramTest, ServerModeAnswersOnAPipeWithoutABannerAndEndsWithItsInput) {
  const auto r = velocli({}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25",)")) << r.out;
  EXPECT_EQ(r.err, "");
}

// onTerminal runs velocli under the chain with a pseudo-terminal as its standard input; after its
// standard error shows want, it ends the input and waits for the end.
struct terminalRun {
  int status = -1;
  std::string err;
};
terminalRun onTerminal(const vt::CallerChain& chain, const std::map<std::string, std::string>& extra,
                       const std::string& want) {
  terminalRun out;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty";
    return out;
  }
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return out;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!extra.contains(std::string(entry.substr(0, entry.find('='))))) envStrings.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = chain.Args(BinaryPath("velocli"));
  args.insert(args.begin(), chain.Program());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  ::close(errPipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn";
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitBound;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    if (out.err.find(want) != std::string::npos) break;
    pollfd p{errPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
    if (n <= 0) ended = true;
    if (n > 0) out.err.append(buf, static_cast<size_t>(n));
  }
  const char eof = '\x04';  // the terminal's end of input at the start of a line
  (void)!::write(master, &eof, 1);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{errPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
    if (n <= 0) ended = true;
    if (n > 0) out.err.append(buf, static_cast<size_t>(n));
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  ::close(errPipe[0]);
  ::close(master);
  return out;
}

TEST_F(VelocliProgramTest, ServerModeAnnouncesItselfOnATerminal) {
  const std::string banner =
      "velocli v0.1.0 — MCP server mode (waiting for JSON-RPC on stdin)\nHint: use 'velocli --help' for CLI usage.\n";
  const auto r = onTerminal(*chain_, childEnv(), banner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner);

  InstallBundle("12.1.26049.30000");
  env_.Set("VELOCLI_SKIP_VERSION_CHECK", std::nullopt);
  const auto old = onTerminal(*chain_, childEnv(), "\"ok\":false}");
  EXPECT_EQ(old.status, 1);
  EXPECT_TRUE(old.err.starts_with(R"({"data":)")) << "no banner before the gate's refusal: " << old.err;
}

TEST_F(VelocliProgramTest, ARefusedCallerGetsItsMessageAndNothingElse) {
  auto unsignedChain = vt::CallerChain::Make({.Trusted = false});
  ASSERT_TRUE(unsignedChain.has_value());
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"doc", "read", "f"}}) {
    testsupport::ChildProcess child(unsignedChain->Program(), unsignedChain->Args(BinaryPath("velocli"), args),
                                    childEnv());
    child.CloseStdin();
    const auto r = child.Wait(testsupport::kWaitBound);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：不支持非Orvane应用调用本程序。\n");
  }
  EXPECT_TRUE(Starts().empty());
}

}  // namespace
}  // namespace tests::e2e

namespace tests::e2e {
namespace {

TEST_F(VelocliProgramTest, RunSendsOneRawRequestAndPrintsWhatCameBack) {
  const std::string args = R"j({"script":"(function(){return \"hi\"})()"})j";
  answerWith("hi");
  const auto r = velocli({"-q", "run", "ovelojsrunner", "--args", args});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ok":true,"data":{"exit_code":0,"stdout":"hi"}})"
                   "\n");
  const auto req = theRun();
  EXPECT_EQ(req.command, "ovelojsrunner");
  EXPECT_EQ(req.script, "(function(){return \"hi\"})()");

  (void)base::fs::Remove(LogPath());
  const auto bad = velocli({"run", "X", "--args", "not json"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find(R"("message":"invalid --args JSON: )"), std::string::npos) << bad.err;
  EXPECT_TRUE(Starts().empty());

  const auto dry = velocli({"--dry-run", "view", "f"});
  EXPECT_EQ(dry.out, R"({"ok":true,"data":{"backend":"ovelojsrunner","dry_run":true,"ok":true,"script_len":2}})"
                     "\n");
  EXPECT_TRUE(Starts().empty());
}

TEST_F(VelocliProgramTest, RunAsksForAuthorizationOnceAndSendsTheRequestAgain) {
  Play({.starts = {vt::Start{.runs = {{vt::Reply(R"({"type":"response.error","error_code":-100})")}}},
                   vt::Start{.runs = {{vt::Reply(R"({"type":"response.run.done","exit_code":0,"stdout":"hi"})")}}}},
        .auth_request = {.question = "(yes/no)"}});
  const auto r = velocli({"run", "X"}, "yes\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ok":true,"data":{"exit_code":0,"stdout":"hi"}})"
                   "\n");
  int runs = 0;
  for (const auto& q : Requests()) runs += q.type == "request.run" ? 1 : 0;
  EXPECT_EQ(runs, 2);
  std::vector<std::string> modes;
  for (const auto& s : Starts()) modes.push_back(s.mode);
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[1], "auth-request");
}

TEST_F(VelocliProgramTest, NoStartOfTheSuiteInheritsTheScriptRuntimeSwitch) {
  // The sandbox's shell sets it; a suite built on that runtime would run its first argument, a
  // file of the working directory, as a script.
  env_.Set("ELECTRON_RUN_AS_NODE", "1");
  Play({.starts = {vt::Start{.runs = {{vt::Reply(R"({"type":"response.error","error_code":-100})")}}},
                   vt::Start{.runs = {{vt::Reply(R"({"type":"response.run.done","exit_code":0,"stdout":"hi"})")}}}},
        .auth_request = {.question = "(yes/no)"},
        .grant = {.out = R"({"ok":true})"}});
  const auto run = velocli({"run", "X"}, "yes\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const auto grant = velocli({"grant-dir-access", dir_.path()});
  EXPECT_EQ(grant.exitCode, 0) << grant.err;
  std::vector<std::string> modes;
  for (const auto& s : Starts()) {
    modes.push_back(s.mode);
    EXPECT_FALSE(s.electron_run_as_node.has_value()) << s.mode << " saw " << *s.electron_run_as_node;
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"stdio", "auth-request", "stdio", "grant-dir-access"})) << "every kind of start";
}

TEST_F(VelocliProgramTest, SchemaAndDescribePrintTheListingWithoutTheSuite) {
  env_.Set("VELOCLI_PATH", std::nullopt);
  const auto schema = velocli({"schema"});
  EXPECT_EQ(schema.exitCode, 0) << schema.err;
  EXPECT_TRUE(schema.out.starts_with("{\n  \"name\": \"velocli\",\n  \"version\": \"0.1.0\",\n  \"description\": "
                                     "\"Velo Office document processing CLI for AI Agents.\",\n  \"commands\": [\n"
                                     "    {\n      \"name\": \"doc\",\n      \"description\": \"Document operations "
                                     "(Word .docx/.doc/.velo)\",\n"))
      << schema.out;
  EXPECT_EQ(velocli({"describe"}).out, schema.out);
  const auto unknown = velocli({"describe", "view"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find(R"("message":"Unknown command 'view'.")"), std::string::npos) << unknown.err;
}

TEST_F(VelocliProgramTest, ServiceCommandsReportWithoutDocumentWork) {
  const std::string file = dir_.Join("a.tar.gz");
  ASSERT_FALSE(base::fs::WriteFile(file, "abc"));
  const auto info = velocli({"info", file});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.out, R"({"ok":true,"data":{"extension":"gz","file":")" + file + R"(","readonly":false,"size":3}})"
                                                                                  "\n");
  EXPECT_EQ(velocli({"info", dir_.Join("gone")}).exitCode, 1);

  Play({.auth_status = {.out = R"({"authorized":false})"}});
  EXPECT_EQ(velocli({"auth", "--status"}).out, R"({"ok":true,"data":{"status":"not_authorized"}})"
                                               "\n");
  Play({.auth_request = {.question = "(yes/no)"}});
  EXPECT_EQ(velocli({"auth"}, "yes\n").out, R"({"ok":true,"data":{"status":"authorized","action":"granted"}})"
                                            "\n");
  const auto refused = velocli({"auth"}, "no\n");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");

  (void)base::fs::Remove(LogPath());
  (void)base::fs::Remove(LogPath() + ".starts");
  Play({.starts = {vt::Start{}}});
  const auto list = velocli({"list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find(R"({"name":"grant-dir-access","description":"Request macOS sandbox access to a directory"}]}})"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(Starts().size(), 1u);

  const auto install = velocli({"install", "Cursor"});
  EXPECT_EQ(install.exitCode, 0) << install.err;
  EXPECT_EQ(install.out, R"({"ok":true,"data":{"agent":"Cursor","action":"installed"}})"
                         "\n");
}

}  // namespace
}  // namespace tests::e2e
