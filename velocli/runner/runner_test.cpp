#include "velocli/runner/runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "base/io.h"
#include "base/json.h"
#include "velocli/cli/grammar.h"
#include "velocli/runner/handlers.h"
#include "base/fs.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/testing/handler_testing.h"

namespace velocli::runner {
namespace {

const base::Context runnerCtx;

class RunnerTest : public testing::HandlerTest {
 protected:
  // runLine parses the words as the program does and dispatches them.
  Printed runLine(std::vector<std::string> words) {
    words.insert(words.begin(), "velocli");
    auto parsed = cli::parse(words);
    if (!std::holds_alternative<cli::Cli>(parsed)) {
      ADD_FAILURE() << std::get<cli::ParseExit>(parsed).err;
      return {std::unexpected(error::VeloCliError::Command("not parsed")), ""};
    }
    return Capture([&] { return run(runnerCtx, std::get<cli::Cli>(std::move(parsed))); });
  }
};

TEST_F(RunnerTest, TheVersionFlagPrintsTheVersionAloneWhateverElseIsGiven) {
  InstallBundle("12.1.26049.30000");
  for (const auto& words : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "doc", "read", "f.docx"}}) {
    auto got = runLine(words);
    ASSERT_TRUE(got.result) << got.err();
    EXPECT_EQ(got.out, R"({"ok":true,"data":{"name":"velocli","version":"0.1.0"}})"
                       "\n");
  }
  EXPECT_TRUE(Starts().empty());
}

TEST_F(RunnerTest, TheGateStopsTheCommandsThatNeedTheSuite) {
  InstallBundle("12.1.26049.30000");
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"doc", "read", "f.docx"}, {"pdf", "read", "a.pdf"}, {"image", "extract", "t.png"}, {"search", "q"}}) {
    auto got = runLine(words);
    ASSERT_FALSE(got.result) << words[0];
    EXPECT_EQ(got.result.error().kind, error::VeloCliError::Kind::Message);
    EXPECT_EQ(got.err(), "VELO 版本过低（12.1.26049.30000），不满足最低要求 12.1.26050.26050");
    EXPECT_EQ(got.out, "");
  }
  EXPECT_TRUE(Starts().empty());
  // The doctor is not gated: it reports the old version itself.
  auto doctor = runLine({"doctor"});
  ASSERT_FALSE(doctor.result);
  EXPECT_EQ(doctor.err(), "VELO 版本过低");
  auto schema = runLine({"schema"});
  ASSERT_TRUE(schema.result) << "not the gate's refusal: " << schema.err();
  EXPECT_TRUE(schema.out.starts_with("{\n  \"name\": \"velocli\",\n")) << schema.out;

  using C = cli::Commands;
  EXPECT_TRUE(gated(std::nullopt)) << "the server mode";
  const std::pair<C, bool> commands[] = {
      {{C::View{}}, true},    {{C::List{}}, true},       {{C::Run{}}, true},          {{C::Browser{}}, true},
      {{C::Schema{}}, false}, {{C::Auth{}}, false},      {{C::Install{}}, false},     {{C::Uninstall{}}, false},
      {{C::Info{}}, false},   {{C::ExportConfig{}}, false}, {{C::GrantFileAccess{}}, false}, {{C::GrantDirAccess{}}, false},
  };
  for (const auto& [c, want] : commands) EXPECT_EQ(gated(c), want) << c.command.index();
}

TEST_F(RunnerTest, DocumentCommandsReachTheirHandlersWithTheGlobalSwitches) {
  AnswerWith(R"({"ok":true})");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"doc", "read", "f.docx", "--paragraph", "2"}, "veloheadlessjscli"},
      {{"sheet", "read", "f.xlsx", "--range", "A1:B2"}, "vcalcheadlessjscli"},
      {{"ppt", "read", "d.pptx", "--slide", "1"}, "vshowheadlessjscli"},
      {{"pdf", "read", "f.pdf", "--page=1"}, "pdfheadlessjscli"},
      {{"image", "extract", "f.png"}, "ovelojsrunner"},
  };
  for (const auto& [words, runner] : cases) {
    Forget();
    auto got = runLine(words);
    ASSERT_TRUE(got.result) << got.err();
    EXPECT_EQ(got.out, "{\"ok\":true,\"data\":{\"ok\":true}}\n");
    const auto req = TheRun();
    EXPECT_EQ(req.command, runner);
    EXPECT_EQ(req.input, words[2]);
  }
  EXPECT_EQ(TheRun().script, jsapi::image_extract_script("f.png"));

  Forget();
  auto quiet = runLine({"-q", "image", "extract", "f.png"});
  ASSERT_TRUE(quiet.result);
  EXPECT_EQ(quiet.out, "");
  Forget();
  auto dry = runLine({"image", "extract", "x.png", "--dry-run"});
  ASSERT_TRUE(dry.result) << dry.err();
  EXPECT_EQ(dry.out, "{\"ok\":true,\"data\":{\"backend\":\"ovelojsrunner\",\"dry_run\":true,\"ok\":true,\"script_len\":" +
                         std::to_string(jsapi::image_extract_script("x.png").size()) + "}}\n");
  EXPECT_TRUE(Starts().empty());

  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  EXPECT_EQ(runLine({"--dry-run", "doc", "read", "f"}).err(), "VELO not found");
  EXPECT_EQ(runLine({"--dry-run", "image", "extract", "x.png"}).err(), "VELO not found");
}

using testing::Reply;
using testing::Start;
using testing::Step;

// argsOf is the args member of a logged request, compact; "<none>" without one.
std::string argsOf(const testing::LogEntry& req) {
  auto members = base::json::Members(req.line);
  if (!members) return "<none>";
  for (const auto& m : *members) {
    if (m.key == "args") return base::json::Normalize(m.value).value_or("<bad>");
  }
  return "<none>";
}

Step runDone(const std::string& rest) { return Reply(R"({"type":"response.run.done")" + rest + "}"); }

TEST_F(RunnerTest, ADryRunPrintsWhatWouldBeSentWithoutLookingForTheSuite) {
  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  env_.Set("VELOCLI_SKIP_VERSION_CHECK", "1");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--dry-run", "run", "veloheadlessjscli", "--args", R"({"b": 2, "a": 1})"},
       R"({"backend":"veloheadlessjscli","dry_run":true,"ok":true,"script_len":13})"},
      {{"--dry-run", "view", "f"}, R"({"backend":"ovelojsrunner","dry_run":true,"ok":true,"script_len":2})"},
      {{"--dry-run", "run", "X"}, R"({"backend":"X","dry_run":true,"ok":true,"script_len":0})"},
      // Trailing words win: --args is not read at all.
      {{"--dry-run", "run", "X", "--args", "not json", "tail"},
       R"({"backend":"X","dry_run":true,"ok":true,"script_len":8})"},
      {{"--dry-run", "run", "X", "--args", "null"}, R"({"backend":"X","dry_run":true,"ok":true,"script_len":4})"},
  };
  for (const auto& [words, data] : cases) {
    auto got = runLine(words);
    ASSERT_TRUE(got.result) << got.err();
    EXPECT_EQ(got.out, "{\"ok\":true,\"data\":" + data + "}\n");
  }
  EXPECT_EQ(runLine({"run", "X"}).err(), "VELO not found");
}

TEST_F(RunnerTest, ArgsThatAreNotJSONFailBeforeAnythingStarts) {
  AnswerWith("{}");
  auto got = runLine({"run", "X", "--args", "not json"});
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().kind, error::VeloCliError::Kind::Command);
  EXPECT_TRUE(got.err().starts_with("command error: invalid --args JSON: ")) << got.err();
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(Starts().empty());
}

TEST_F(RunnerTest, TheDirectRunSendsTheRequestAndPrintsWhatCameBack) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<Step> reply;
    std::string command, input, args;
    std::string want;  // the printed line, or the error's text
  };
  const std::string script = R"j({"script":"(function(){return \"hi\"})()"})j";
  const Case cases[] = {
      {"the answer", {"run", "ovelojsrunner", "--args", script}, {runDone(R"(,"exit_code":0,"stdout":"hi")")},
       "ovelojsrunner", "", script, R"({"ok":true,"data":{"exit_code":0,"stdout":"hi"}})"},
      {"no answer", {"run", "X", "--input", "in.docx", "--output", "o.pdf"}, {runDone(R"(,"exit_code":0)")},
       "X", "in.docx", "<none>", R"({"ok":true,"data":{"exit_code":0}})"},
      {"logs", {"-q", "run", "X", "a", "b"},
       {Reply(R"({"type":"response.log","message":"l1"})"), runDone(R"(,"exit_code":0,"stdout":"")")}, "X", "",
       R"(["a","b"])", R"({"ok":true,"data":{"exit_code":0,"logs":["l1"]}})"},
      {"view", {"-q", "view", "f"}, {runDone(R"(,"exit_code":0,"stdout":"{}")")}, "ovelojsrunner", "f", "{}",
       R"({"ok":true,"data":{"exit_code":0,"stdout":"{}"}})"},
      {"search", {"search", "q"}, {runDone(R"(,"exit_code":0,"stdout":"[]")")}, "everythingsearchcli", "",
       R"(["--query","q","--max","20"])", R"({"ok":true,"data":{"exit_code":0,"stdout":"[]"}})"},
      {"failure without output", {"run", "X"},
       {Reply(R"({"type":"response.log","message":"l1"})"), runDone(R"(,"exit_code":3)")}, "X", "", "<none>",
       "command error: command returned failure"},
      {"failure with output", {"run", "X"}, {runDone(R"(,"exit_code":3,"stdout":"bad")")}, "X", "", "<none>",
       "command error: bad"},
      {"error reply", {"run", "X"}, {Reply(R"({"type":"response.error","error_code":7})")}, "X", "",
       "<none>", "bridge error: command failed (7): command failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    Play({.starts = {Start{.runs = {c.reply}}}});
    auto got = runLine(c.words);
    const auto reqs = Runs();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, c.command);
    EXPECT_EQ(reqs[0].input, c.input);
    EXPECT_EQ(argsOf(reqs[0]), c.args);
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(got.result) << got.err();
      EXPECT_EQ(got.out, c.want + "\n");
    } else {
      EXPECT_EQ(got.err(), c.want);
      EXPECT_EQ(got.out, "");
    }
    EXPECT_EQ(Starts().size(), 1u);
  }
}

TEST_F(RunnerTest, AnAuthorizationRequestIsAskedOnceAndTheRequestSentOnceMore) {
  const Start needs{.runs = {{Reply(R"({"type":"response.error","error_code":-100})")}}};
  const Start answers{.runs = {{runDone(R"(,"exit_code":0,"stdout":"hi")")}}};
  struct Case {
    std::string name;
    std::vector<Start> starts;
    std::string answer, want;
  };
  const Case cases[] = {
      {"granted", {needs, answers}, "yes\n", R"({"ok":true,"data":{"exit_code":0,"stdout":"hi"}})"},
      {"refused", {needs, answers}, "no\n", "authorization denied"},
      {"asked again", {needs}, "yes\n", "bridge error: authorization required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    (void)base::fs::Remove(LogPath() + ".starts");  // the fake counts its bridge starts afresh
    Play({.starts = c.starts, .auth_request = {.question = "(yes/no)"}});
    base::StringReader in(c.answer);
    base::StringWriter errOut;
    auto got = Capture([&] {
      return run_direct(runnerCtx, "X", std::nullopt, std::nullopt, std::nullopt, false, {.In = &in, .Err = &errOut});
    });
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(got.result) << got.err();
      EXPECT_EQ(got.out, c.want + "\n");
    } else {
      EXPECT_EQ(got.err(), c.want);
      EXPECT_EQ(got.out, "");
    }
    int asked = 0, bridges = 0;
    for (const auto& s : Starts()) {
      asked += s.mode == "auth-request" ? 1 : 0;
      bridges += s.mode == "auth-request" ? 0 : 1;
      EXPECT_NE(::kill(static_cast<pid_t>(s.pid), 0), 0) << "every suite process has ended";
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(bridges, c.answer == "no\n" ? 1 : 2);
  }
}

TEST_F(RunnerTest, SchemaPrintsTheListingOrOneEntryAndRefusesOtherNames) {
  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  auto all = runLine({"schema"});
  ASSERT_TRUE(all.result) << all.err();
  EXPECT_EQ(runLine({"describe"}).out, all.out);
  EXPECT_EQ(runLine({"--quiet", "--dry-run", "schema"}).out, all.out);
  EXPECT_EQ(all.out.find("output_schema"), std::string::npos);
  auto parsed = base::json::ParseOrdered(all.out);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys, names;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "description", "commands"}));
  for (const auto& e : (*parsed)["commands"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"doc", "sheet", "ppt", "pdf", "run", "doctor", "schema",
                                             "grant-file-access", "grant-dir-access"}));

  EXPECT_EQ(runLine({"schema", "sheet"}).out, R"({
  "name": "sheet",
  "description": "Spreadsheet operations",
  "idempotent": false
}
)");
  EXPECT_EQ(runLine({"describe", "grant-dir-access"}).out, R"({
  "name": "grant-dir-access",
  "description": "Request macOS sandbox access to a directory",
  "parameters": {
    "properties": {
      "path": {
        "description": "Directory path to authorize",
        "type": "string"
      }
    },
    "required": [
      "path"
    ],
    "type": "object"
  },
  "idempotent": false
}
)");
  // The content, then the order in which the members print.
  const std::string run = runLine({"schema", "run"}).out;
  EXPECT_EQ(base::json::Normalize(run).value_or(""), base::json::Normalize(R"({"name":"run",)"
            R"j("description":"Execute a VELO document operation (low-level)","parameters":{"properties":)j"
            R"({"args":{"type":"object"},"command":{"type":"string"},"input":{"type":"string"},)"
            R"("output":{"type":"string"}},"required":["command"],"type":"object"},"idempotent":false})").value_or("-"));
  EXPECT_LT(run.find("\"properties\""), run.find("\"required\""));
  EXPECT_LT(run.find("\"required\""), run.rfind("\"type\": \"object\""));
  EXPECT_LT(run.find("\"args\""), run.find("\"command\""));
  EXPECT_EQ((*base::json::ParseOrdered(runLine({"schema", "doctor"}).out))["idempotent"], true);

  for (const std::string name : {"describe", "DOC", " doc", "view", "auth", ""}) {
    auto got = runLine({"schema", name});
    ASSERT_FALSE(got.result) << name;
    EXPECT_EQ(got.err(), "command error: Unknown command '" + name + "'.");
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(RunnerTest, InfoReportsTheFileWithoutTheSuite) {
  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  ASSERT_FALSE(base::fs::WriteFile(dir_.Join("a.tar.gz"), "12345"));
  ASSERT_FALSE(base::fs::WriteFile(dir_.Join(".profile"), "x", 0444));
  const std::pair<std::string, std::string> cases[] = {
      {dir_.Join("a.tar.gz"),
       R"({"extension":"gz","file":")" + dir_.Join("a.tar.gz") + R"(","readonly":false,"size":5})"},
      {dir_.Join(".profile"),
       R"({"extension":null,"file":")" + dir_.Join(".profile") + R"(","readonly":true,"size":1})"},
  };
  for (const auto& [file, data] : cases) {
    auto got = runLine({"--dry-run", "info", file});
    ASSERT_TRUE(got.result) << got.err();
    EXPECT_EQ(got.out, R"({"ok":true,"data":)" + data + "}\n");
    EXPECT_EQ(runLine({"-q", "info", file}).out, "");
  }
  auto missing = runLine({"info", dir_.Join("gone")});
  EXPECT_TRUE(missing.err().starts_with("io error: ")) << missing.err();
  EXPECT_EQ(missing.out, "");
}

TEST_F(RunnerTest, AgentCommandsWriteTheAgentsFilesAndPrintWhatTheyDid) {
  env_.Set("HOME", dir_.Join("home"));
  env_.Set("USERPROFILE", std::nullopt);
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  const std::string entry = R"({"mcpServers":{"velocli":{"args":[],"command":")" + std::string(exe, n) + R"(","env":{}}}})";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--dry-run", "install", "Cursor"}, R"({"ok":true,"data":{"agent":"Cursor","action":"installed"}})"},
      {{"uninstall", "cline"}, R"({"ok":true,"data":{"agent":"cline","action":"uninstalled"}})"},
      {{"export-config"}, R"({"ok":true,"data":)" + entry + "}"},
      {{"export-config", "claude"}, R"({"ok":true,"data":)" + entry + "}"},
  };
  for (const auto& [words, want] : cases) {
    auto got = runLine(words);
    ASSERT_TRUE(got.result) << got.err();
    EXPECT_EQ(got.out, want + "\n");
  }
  EXPECT_TRUE(base::fs::ReadFile(dir_.Join("home/.cursor/mcp.json")).has_value());
  auto refused = runLine({"install", "nobody"});
  EXPECT_EQ(refused.err(), "config error: unknown agent 'nobody'; supported: claude, cursor, cline");
  EXPECT_EQ(refused.out, "");
}

TEST_F(RunnerTest, ListPrintsTheTableOnceTheBridgeAnswered) {
  env_.Set("VELOCLI_SKIP_VERSION_CHECK", "1");
  Play({.starts = {Start{}}});
  auto got = runLine({"list"});
  ASSERT_TRUE(got.result) << got.err();
  auto v = base::json::ParseOrdered(got.out);
  ASSERT_TRUE(v);
  ASSERT_EQ((*v)["data"]["commands"].size(), 13u);
  EXPECT_NE(got.out.find(R"j({"name":"pdf","description":"PDF operations"},{"name":"vcalcheadlessjscli","description":"Spreadsheet JSAPI (headless)"})j"),
            std::string::npos);
  EXPECT_EQ(Starts().size(), 1u);
  for (const auto& s : Starts()) EXPECT_NE(::kill(static_cast<pid_t>(s.pid), 0), 0);

  Forget();
  (void)base::fs::Remove(LogPath() + ".starts");
  Play({.starts = {Start{.init = {Reply(R"({"type":"response.error","error_code":7})")}}}});
  auto failed = runLine({"list"});
  EXPECT_TRUE(failed.err().starts_with("bridge error: ")) << failed.err();
  EXPECT_EQ(failed.out, "");
}

TEST_F(RunnerTest, AuthReportsTheStatusOrTheUsersGrant) {
  Play({.auth_status = {.out = R"({"authorized":false})"}});
  EXPECT_EQ(runLine({"auth", "--status"}).out, R"({"ok":true,"data":{"status":"not_authorized"}})"
                                                "\n");
  Play({.auth_status = {.out = R"({"authorized":true})"}});
  EXPECT_EQ(runLine({"-q", "auth", "--status"}).out, R"({"ok":true,"data":{"status":"authorized"}})"
                                                     "\n");
}

}  // namespace
}  // namespace velocli::runner
