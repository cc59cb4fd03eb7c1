#include "velocli/commands/common.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"
#include "velocli/discovery/discovery.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/testing/fake_suite_testing.h"
#include "velocli/testing/node_harness.h"

namespace velocli::commands {
namespace {

using error::VeloCliError;
using testing::Reply;
using testing::RequestDialog;
using testing::Start;
using testing::Step;

const base::Context cmdCtx;

bool cmdReaped(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

Step done(std::string stdoutText, int exitCode = 0) {
  return Reply(R"({"type":"response.run.done","exit_code":)" + std::to_string(exitCode) + R"(,"stdout":)" +
               base::json::Quote(stdoutText) + "}");
}

const Start kNeedsAuthorization{.init = {Reply(R"({"type":"response.error","error_code":-100})")}};

class ExecuteTest : public testing::FakeSuiteTest {
 protected:
  CommandContext context(bool dryRun = false) {
    auto c = CommandContext::New(dryRun, false, {.Terminal = {.In = &terminalIn_, .Err = &terminalErr_}});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return std::move(*c);
  }
  void answerWith(std::string input) { terminalIn_ = base::StringReader(std::move(input)); }
  void expectNoChildLeft() {
    for (const auto& s : Starts()) EXPECT_TRUE(cmdReaped(s.pid)) << "pid " << s.pid << " " << s.mode;
  }

  base::StringReader terminalIn_{""};
  base::StringWriter terminalErr_;
};

TEST_F(ExecuteTest, AWrappedScriptRunsInAFreshSuiteAndItsAnswerComesBack) {
  Play({.starts = {Start{.runs = {{done(R"({"ok":true,"text":"hello"})")}}}}});
  const std::string script = jsapi::wrap_doc_headless("a.docx", "return doc.Content.Text;", false);
  auto c = context();
  EXPECT_EQ(c.client_id, "com.orvane.velocli");
  EXPECT_EQ(c.exe_path, exe_);
  auto got = execute_with_retry(cmdCtx, c, "veloheadlessjscli", "a.docx", script, std::nullopt);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, R"({"ok":true,"text":"hello"})");

  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argv, (std::vector<std::string>{exe_, "--stdio"}));
  EXPECT_EQ(starts[0].client_id, "com.orvane.velocli");
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);

  // The handshake: seq 1 and a proof that opens under the key to the present time.
  EXPECT_EQ(reqs[0].type, "request.init");
  EXPECT_EQ(reqs[0].seq, 1);
  EXPECT_EQ(reqs[0].proof, "ok");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(std::abs(reqs[0].proof_time - now), 5);
  const std::string proof =
      R"(\{"type":"request\.init","seq":1,"config":\{"auth":\{"nonce":"[A-Za-z0-9+/=]{16}","blob":"[A-Za-z0-9+/=]{36}"\}\}\})";
  EXPECT_TRUE(testsupport::Matches(reqs[0].line, proof)) << reqs[0].line;

  // The run: seq 2, its keys in order, a fresh lower-case version-4 id, the script as its args.
  EXPECT_EQ(reqs[1].seq, 2);
  std::vector<std::string> keys;
  const auto members = base::json::Members(reqs[1].line);
  ASSERT_OK(members);
  for (const auto& m : *members) keys.push_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "seq", "request_id", "command", "input", "timeout", "args"}));
  EXPECT_TRUE(testsupport::Matches(
      reqs[1].request_id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(reqs[1].command, "veloheadlessjscli");
  EXPECT_EQ(reqs[1].input, "a.docx");
  EXPECT_EQ(reqs[1].timeout, 120);
  EXPECT_FALSE(reqs[1].output);
  EXPECT_EQ(reqs[1].script, script);
  EXPECT_TRUE(members->back().value.starts_with("{\"script\":"));
  expectNoChildLeft();
  ASSERT_OK(testing::NodeCheck(cmdCtx, *reqs[1].script)) << "what reached the suite is a script";
}

// The script goes out as {"script": …} in the peers' escaping (<, >, &, U+2028 and U+2029 as
// \u003c …, invalid UTF-8 as \ufffd), byte for byte, however long it is.
TEST_F(ExecuteTest, TheScriptGoesOutInThePeersEscapingByteForByte) {
  Play({.starts = {Start{.runs = {{done("{}")}}}}});
  std::string body = "return \"<b>&\u2028\u2029\xff\u00e9\\\n\";";
  while (body.size() < 200 * 1024) body += "\n// \u20ac <&> \U0001F600 \xc3";
  const std::string script = jsapi::wrap_doc_headless("a.docx", body, false);
  auto c = context();
  ASSERT_TRUE(execute_with_retry(cmdCtx, c, jsapi::RunnerDoc, "a.docx", script, std::nullopt));
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string args = "{\"script\":" + base::json::Quote(script) + "}";
  EXPECT_TRUE(reqs[1].line.ends_with(R"(,"timeout":120,"args":)" + args + "}"));
}

TEST_F(ExecuteTest, AnOutputPathGoesWithTheRequestAndAVeloofficePathStartsTheCliMode) {
  exe_ = Install("Applications/velooffice.app/Contents/MacOS/velooffice");
  env_.Set("VELOCLI_PATH", exe_);
  auto c = context();
  ASSERT_TRUE(execute_with_retry(cmdCtx, c, "pdfheadlessjscli", "in.pdf", "1", "out/dir"));
  EXPECT_EQ(Starts()[0].argv, (std::vector<std::string>{exe_, "CLI", "--cli-auth", "--stdio"}));
  EXPECT_EQ(Requests()[1].output, "out/dir");
}

TEST_F(ExecuteTest, ARefusalAsNotAuthorizedAsksOnceAndRunsAgainInANewProcess) {
  Play({.starts = {kNeedsAuthorization, Start{.runs = {{done("second process")}}}},
        .auth_request =
            RequestDialog{.before = {"VELO asks:\n"}, .question = "Authorize velocli? (yes/no) "}});
  answerWith(" yes \n");
  auto c = context();
  auto got = execute_with_retry(cmdCtx, c, "veloheadlessjscli", "a.docx", "script", std::nullopt);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "second process");
  EXPECT_EQ(terminalErr_.str(), "VELO asks:\nAuthorize velocli? (yes/no) ");
  auto answers = testing::Events(Log(), "answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answer, "yes\n");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].mode, "stdio");
  EXPECT_EQ(starts[1].mode, "auth-request");
  EXPECT_EQ(starts[2].mode, "stdio");
  EXPECT_NE(starts[0].pid, starts[2].pid);
  expectNoChildLeft();
}

TEST_F(ExecuteTest, TheOutcomesOfTheAuthorizationRequest) {
  struct authCase {
    std::string name;
    std::vector<Start> starts;
    RequestDialog dialog;
    std::string answer;
    std::string want;
  };
  const authCase cases[] = {
      {"refused again after a grant",
       {kNeedsAuthorization},
       {.question = "(yes/no)"},
       "yes\n",
       "bridge error: authorization required"},
      {"the user says no",
       {kNeedsAuthorization},
       {.question = "(yes/no)"},
       "no\n",
       "auth error: authorization denied"},
      {"the suite never asks",
       {kNeedsAuthorization},
       {.question = ""},
       "",
       "auth error: authorization denied"},
      {"-100 in the command",
       {Start{.runs = {{Reply(R"({"type":"response.error","error_code":-100})")}}}},
       {.question = "(yes/no)"},
       "no\n",
       "auth error: authorization denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (base::fs::Exists(LogPath())) {
      ASSERT_EQ(::truncate(LogPath().c_str(), 0), 0);
    }
    Play({.starts = c.starts, .auth_request = c.dialog});
    answerWith(c.answer);
    auto ctx = context();
    auto got = execute_with_retry(cmdCtx, ctx, "veloheadlessjscli", "a.docx", "s", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    int asked = 0;
    for (const auto& s : Starts()) asked += s.mode == "auth-request" ? 1 : 0;
    EXPECT_EQ(asked, 1) << "the user is asked once";
    expectNoChildLeft();
  }
}

TEST_F(ExecuteTest, AFailedRunGivesItsOutputAndLogs) {
  struct failCase {
    std::string name;
    std::vector<Step> run;
    std::string want;
  };
  const failCase cases[] = {
      {"output and logs",
       {Reply(R"({"type":"response.log","message":"a"})"),
        Reply(R"({"type":"response.run.done","exit_code":3,"stdout":"x","stderr":"b"})")},
       "command error: x\na\nb"},
      {"white space output",
       {Reply(R"({"type":"response.log","message":"a"})"), Reply(R"({"type":"response.log","message":"b"})"),
        Reply(R"({"type":"response.run.done","exit_code":1,"stdout":" \n\t"})")},
       "command error: a\nb"},
      {"output alone", {done("x", 2)}, "command error: x"},
      {"nothing", {Reply(R"({"type":"response.run.done","exit_code":5})")}, "command error: command failed"},
      {"an error reply",
       {Reply(R"({"type":"response.error","error_code":7})")},
       "bridge error: command failed (7): command failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Play({.starts = {Start{.runs = {c.run}}}});
    auto ctx = context();
    auto got = execute_with_retry(cmdCtx, ctx, "veloheadlessjscli", "a.docx", "s", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  expectNoChildLeft();
}

TEST_F(ExecuteTest, ASuccessfulRunWithoutAnAnswerGivesAnEmptyObjectUnlessTheAnswerIsEmpty) {
  Play({.starts = {Start{.runs = {{Reply(R"({"type":"response.run.done"})")}}},
                   Start{.runs = {{Reply(R"({"type":"response.run.done","output":""})")}}}}});
  auto c = context();
  EXPECT_EQ(execute_with_retry(cmdCtx, c, "veloheadlessjscli", "a", "s", std::nullopt).value(), "{}");
  EXPECT_EQ(execute_with_retry(cmdCtx, c, "veloheadlessjscli", "a", "s", std::nullopt).value(), "");
  EXPECT_EQ(Requests().back().seq, 4) << "one bridge for the context: the sequence goes on";
}

TEST_F(ExecuteTest, AFailedHandshakeIsReturnedAfterTheSuiteIsEnded) {
  Play({.starts = {Start{.init = {Reply(R"({"type":"response.error","error_code":7})")}}}});
  auto c = context();
  auto got = execute_with_retry(cmdCtx, c, "veloheadlessjscli", "a", "s", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "bridge error: command failed (7): init failed");
  EXPECT_EQ(Starts().size(), 1u) << "no retry";
  expectNoChildLeft();
}

TEST_F(ExecuteTest, ARunThatTimesOutIsNotRepeated) {
  base::FakeClock clock;
  testing::Fifo reached = MakeFifo("reached");
  Play({.starts = {Start{.runs = {{Step{.signal = reached.path()}, Step{.hang = true}}}}}});
  auto made = CommandContext::New(false, false, {.Bridge = {.Clock = &clock}});
  ASSERT_TRUE(made);
  auto pending = std::async(std::launch::async, [&] {
    return execute_with_retry(cmdCtx, *made, "vcalcheadlessjscli", "b.xlsx", "s", std::nullopt);
  });
  ASSERT_OK(reached.Wait(testsupport::kWaitBound));
  ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound));
  clock.Advance(std::chrono::seconds(120));
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().Text().starts_with("bridge error: command failed (-1): timeout waiting for "
                                     "response.run.done (command=vcalcheadlessjscli)."))
      << got.error().Text();
  EXPECT_EQ(Starts().size(), 1u);
  expectNoChildLeft();
}

TEST_F(ExecuteTest, ADryRunMeasuresTheScriptAndStartsNothing) {
  auto c = context(true);
  EXPECT_EQ(execute_with_retry(cmdCtx, c, "pdfheadlessjscli", "a.pdf", "abc", std::nullopt).value(),
            R"({"ok":true,"dry_run":true,"backend":"pdfheadlessjscli","script_len":3})");
  EXPECT_EQ(execute_with_retry(cmdCtx, c, "veloheadlessjscli", "a", "\xc3\xa9", std::nullopt).value(),
            R"({"ok":true,"dry_run":true,"backend":"veloheadlessjscli","script_len":2})");
  EXPECT_TRUE(Starts().empty());
}

TEST_F(ExecuteTest, WithoutASuiteThereIsNoContext) {
  env_.Set("VELOCLI_PATH", dir_.Join("gone"));
  env_.Set("PATH", dir_.Join("empty"));
  if (base::fs::Exists(discovery::DefaultSuitePath())) GTEST_SKIP() << "a suite is installed here";
  auto c = CommandContext::New(false, false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "VELO not found");

  // velocli named velocli on PATH finds itself there, and that is no suite.
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("bin"), 0755));
  ASSERT_OK(base::fs::Symlink(base::fs::Readlink("/proc/self/exe").value(), dir_.Join("bin/velocli")));
  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("bin"));
  auto self = CommandContext::New(false, false);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().kind, VeloCliError::Kind::VeloNotFound);
}

class ArgumentTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

TEST_F(ArgumentTest, CsvPathIsTrimmedAndMustExist) {
  ASSERT_OK(base::fs::WriteFile(dir_.Join("t.csv"), "a,b\n"));
  EXPECT_EQ(csv_path_arg("  " + dir_.Join("t.csv") + " \t").value(), dir_.Join("t.csv"));
  auto missing = csv_path_arg(" x.csv ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Text(),
      "command error: --from-csv got ' x.csv ', but there is no such file. Pass the path to an existing CSV "
      "file (VELO opens it); to build a sheet from inline data use --from-json '[[\"a\",\"b\"]]'.");
}

TEST_F(ArgumentTest, DataArgIsTheFilesContentWhenItNamesOneElseTheText) {
  EXPECT_EQ(data_arg_from(R"({"a":1})").value().json, R"({"a":1})");
  ASSERT_OK(base::fs::WriteFile(dir_.Join("d.json"), "[1,2]"));
  auto fromFile = data_arg_from(dir_.Join("d.json"));
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(inline_data_arg("--data", *fromFile), "[1,2]");
  auto folder = data_arg_from(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, VeloCliError::Kind::Io);
  ASSERT_OK(base::fs::WriteFile(dir_.Join("bad.json"), "\xff\xfe"));
  auto bad = data_arg_from(dir_.Join("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, VeloCliError::Kind::Io);
}

TEST_F(ArgumentTest, OutputDirIsMadeWithItsParentsAndRefusesAFile) {
  EXPECT_TRUE(ensure_output_dir(dir_.Join("a/b/c")));
  EXPECT_TRUE(base::fs::Stat(dir_.Join("a/b/c")).value().IsDir());
  EXPECT_TRUE(ensure_output_dir(dir_.Join("a/b/c"))) << "an existing folder is fine";
  ASSERT_OK(base::fs::WriteFile(dir_.Join("file"), "x"));
  auto onFile = ensure_output_dir(dir_.Join("file"));
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().Text(),
            "command error: png export output must be a directory: " + dir_.Join("file"));
  EXPECT_TRUE(ensure_output_dir(dir_.Join("file/below"))) << "a folder that cannot be made is not reported";
  EXPECT_FALSE(base::fs::Exists(dir_.Join("file/below")));
  EXPECT_EQ(resolve_local_path("rel/a.docx"), "rel/a.docx");
}

}  // namespace
}  // namespace velocli::commands
