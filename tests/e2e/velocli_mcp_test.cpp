// Whole-program tests of velocli's MCP server mode: a bare velocli on pipes, started under the
// accepted caller chain with the fake office suite as the suite. The lines it answers are checked
// byte for byte; the fake's log shows what reached the suite. One test drives it with the MCP SDK's
// own client (tests/node), which connects over two named pipes and never starts velocli itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "tests/e2e/child_process.h"
#include "testsupport/node_peers.h"
#include "testsupport/wait.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/jsapi/pdf_scripts/pdf_scripts.h"
#include "velocli/jsapi/ppt_scripts/ppt_scripts.h"
#include "velocli/jsapi/sheet_scripts/sheet_scripts.h"
#include "velocli/testing/caller_chain.h"
#include "velocli/testing/fake_suite_testing.h"
#include "velocli/testing/node_harness.h"

namespace tests::e2e {
namespace {

namespace vt = velocli::testing;

const base::Context mcpCtx;

constexpr std::string_view kInitLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"e2e","version":"1"}}})";

std::string callLine(int id, std::string_view tool, std::string_view args) {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + "\"";
  if (!args.empty()) s += R"(,"arguments":)" + std::string(args);
  return s + "}}";
}

// resultLine is the answer line of a call whose tool ended in text (only the escapes JSON needs).
std::string resultLine(int id, std::string_view text, bool isError) {
  std::string quoted;
  base::json::AppendString(quoted, text, base::json::Escaping::Minimal);
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":)" + quoted + R"(}],"isError":)" +
         (isError ? "true" : "false") + "}}";
}

std::string errorLine(int id, int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":)" + base::json::Quote(message) + "}}";
}

// answerOf finds the answer line of id among the lines.
std::string answerOf(const std::vector<std::string>& lines, int id) {
  const std::string key = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
  for (const auto& l : lines) {
    if (l.starts_with(key)) return l;
  }
  return "<no answer to " + std::to_string(id) + ">";
}

class McpServerTest : public vt::FakeSuiteTest {
 protected:
  void SetUp() override {
    vt::FakeSuiteTest::SetUp();
    env_.Set("VELOCLI_SKIP_VERSION_CHECK", "1");
    auto chain = vt::CallerChain::Make();
    ASSERT_TRUE(chain.has_value()) << chain.error().Text();
    chain_.emplace(std::move(*chain));
    ASSERT_FALSE(base::fs::MkdirAll(dir_.Join("home"), 0700));
  }

  std::map<std::string, std::string> childEnv() const {
    return {{"HOME", dir_.Join("home")}, {"XDG_CONFIG_HOME", dir_.Join("config")}};
  }

  std::unique_ptr<testsupport::ChildProcess> start(const std::vector<std::string>& args = {}) {
    auto child = std::make_unique<testsupport::ChildProcess>(
        chain_->Program(), chain_->Args(BinaryPath("velocli"), args), childEnv());
    EXPECT_TRUE(child->Started());
    return child;
  }

  // serve sends the lines (initialize first) and closes the input: every answer comes before the end.
  testsupport::ChildResult serve(const std::vector<std::string>& lines) {
    auto child = start();
    std::string in = std::string(kInitLine) + "\n";
    for (const auto& l : lines) in += l + "\n";
    child->WriteStdin(in);
    child->CloseStdin();
    return child->Wait(testsupport::kWaitBound);
  }

  // callOnce is the answer line of one call.
  std::string callOnce(std::string_view tool, std::string_view args) {
    const auto r = serve({callLine(2, tool, args)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return answerOf(Lines(r.out), 2);
  }

  std::vector<vt::LogEntry> runs() {
    std::vector<vt::LogEntry> out;
    for (const auto& q : Requests()) {
      if (q.type == "request.run") out.push_back(q);
    }
    return out;
  }

  std::optional<vt::CallerChain> chain_;
};

TEST_F(McpServerTest, TheHandshakeAndTheToolListAreExact) {
  const auto r = serve({R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                        R"({"jsonrpc":"2.0","id":"l","method":"tools/list","params":{}})",
                        R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
                        R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})",
                        R"({"jsonrpc":"2.0","id":5,"method":"logging/setLevel","params":{"level":"info"}})",
                        "not json", R"({"jsonrpc":"2.0","id":6,"method":"resources/templates/list"})"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
      R"("serverInfo":{"name":"velocli","version":"0.1.0"},"instructions":"Velo Office document processing )"
      R"(tools for AI Agents.\n\nUse high-level tools (velo_doc_*, velo_sheet_*, velo_ppt_*, velo_pdf_*) for )"
      R"(common operations.\nUse legacy tools (velo_writer, velo_spreadsheet, velo_presentation) for custom )"
      R"(JSAPI scripts.\nElement targeting via optional `target` JSON field."}})");
  auto golden = base::fs::ReadFile(vt::SourcePath("tests/e2e/testdata/velocli_tools_list.json"));
  ASSERT_TRUE(golden.has_value());
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":"l","result":)" + std::string(base::TrimSpace(*golden)) + "}");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":4,"result":{"prompts":[]}})");
  EXPECT_EQ(lines[4], errorLine(5, -32601, "Method not found"));
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(lines[6], R"({"jsonrpc":"2.0","id":6,"result":{"resourceTemplates":[]}})");
  EXPECT_TRUE(Starts().empty()) << "nothing of this needs the suite";
}

TEST_F(McpServerTest, WithoutASuiteTheServerDoesNotStart) {
  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", "/usr/bin:/bin");
  const auto r = serve({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "") << "no MCP answer, not even to initialize";
  EXPECT_EQ(
      r.err,
      R"({"ok":false,"error":{"message":"Velo Office installation not found.","suggestion":"Install Velo Office )"
      R"(or set VELOCLI_PATH environment variable."}})"
      "\n");
}

TEST_F(McpServerTest, ProtocolFailuresAreInvalidParamsAndRunNothing) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"velo_file_info", "{}", "failed to deserialize parameters: missing field `input`"},
      {"velo_file_info", "", "failed to deserialize parameters: missing field `input`"},
      {"velo_search", R"({"max":-1})",
       "failed to deserialize parameters: invalid value: integer `-1`, expected u32"},
      {"velo_ppt_edit", R"({"input":5,"slide":"x"})",
       "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {"velo_nothing", "{}", "tool not found"},
  };
  std::vector<std::string> lines;
  int id = 10;
  for (const auto& [tool, args, _] : cases) lines.push_back(callLine(id++, tool, args));
  lines.push_back(R"({"jsonrpc":"2.0","id":99,"method":"tools/call","params":{"name":"velo_search",)"
                  R"("arguments":{"query":"x"},"task":{"ttl":1000}}})");
  const auto r = serve(lines);
  const auto out = Lines(r.out);
  id = 10;
  for (const auto& [tool, args, want] : cases) {
    EXPECT_EQ(answerOf(out, id), errorLine(id, -32602, want)) << tool;
    ++id;
  }
  EXPECT_EQ(answerOf(out, 99), errorLine(99, -32602, "Tool does not support task-based invocation"));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(McpServerTest, TheSearchSendsItsArgumentsAndAnswersTheRunAsItCame) {
  Play({.starts = {vt::Start{.runs = {{vt::Reply(R"({"type":"response.run.done","exit_code":0})")}}}}});
  EXPECT_EQ(callOnce("velo_search", R"({"query":"x"})"),
            resultLine(2, "{\n  \"success\": true,\n  \"output\": null\n}", false));
  const auto sent = runs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, "everythingsearchcli");
  EXPECT_EQ(sent[0].input, "");
  EXPECT_NE(sent[0].line.find(R"("args":["--query","x","--max","20"])"), std::string::npos) << sent[0].line;

  (void)base::fs::Remove(LogPath());
  Play({.starts = {vt::Start{
            .runs = {{vt::Reply(R"({"type":"response.log","message":"l1"})"),
                      vt::Reply(R"({"type":"response.run.done","exit_code":3,"stdout":"bad"})")}}}}});
  EXPECT_EQ(
      callOnce("velo_browser", R"({"command":"navigate","input":"http://x","args":{"b":1,"a":2}})"),
      resultLine(2, "{\n  \"success\": false,\n  \"output\": \"bad\",\n  \"logs\": [\n    \"l1\"\n  ]\n}",
                 false));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].command, "navigate");
  EXPECT_NE(runs()[0].line.find(R"("args":{"a":2,"b":1})"), std::string::npos) << runs()[0].line;
}

TEST_F(McpServerTest, AuthorizationIsAskedAtMostThreeTimesInOneCall) {
  const vt::Step refused =
      vt::Reply(R"({"type":"response.error","error_code":-100,"error_message":"not authorized"})");
  // Nothing can be typed in the server mode: the dialogue's answer is an empty line, which this
  // suite takes as consent.
  Play({.starts = {vt::Start{.runs = {{refused}}}}, .auth_request = {.question = "(yes/no)", .accept = ""}});
  EXPECT_EQ(callOnce("velo_search", R"({"query":"x"})"),
            resultLine(2, "authorization failed after maximum retries", true));
  EXPECT_EQ(runs().size(), 4u);
  int asked = 0;
  for (const auto& s : Starts()) asked += s.mode == "auth-request" ? 1 : 0;
  EXPECT_EQ(asked, 3);

  (void)base::fs::Remove(LogPath());
  (void)base::fs::Remove(LogPath() + ".starts");
  Play({.starts = {vt::Start{.runs = {{refused}}}}, .auth_request = {.question = "(yes/no)"}});
  EXPECT_EQ(callOnce("velo_writer", R"({"input":"a.docx","script":"return 1;"})"),
            resultLine(2, "authorization denied", true));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(McpServerTest, RawScriptToolsWrapTheScriptForTheirComponent) {
  const std::string file = dir_.Join("s.js");
  ASSERT_FALSE(base::fs::WriteFile(file, "return 'from file';"));
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"velo_writer", R"({"input":"/d/a.docx","script":"return 1;","output":"/d/o"})", "veloheadlessjscli",
       velocli::jsapi::wrap_doc_headless("/d/a.docx", "return 1;", false)},
      {"velo_spreadsheet",
       R"({"input":"/d/b.xlsx","script":"x","script_file":)" + base::json::Quote(file) + "}",
       "vcalcheadlessjscli", velocli::jsapi::wrap_sheet_headless("/d/b.xlsx", "return 'from file';", false)},
      {"velo_presentation", R"({"input":"/d/c.pptx","script":""})", "vshowheadlessjscli",
       velocli::jsapi::wrap_ppt_headless("/d/c.pptx", "", false)},
  };
  for (const auto& [tool, args, runner, script] : cases) {
    (void)base::fs::Remove(LogPath());
    const std::string answer = callOnce(tool, args);
    EXPECT_EQ(answer, resultLine(2, "{\n  \"success\": true,\n  \"output\": \"{\\\"ok\\\":true}\"\n}", false))
        << tool;
    const auto sent = runs();
    ASSERT_EQ(sent.size(), 1u) << tool;
    EXPECT_EQ(sent[0].command, runner);
    EXPECT_EQ(sent[0].script, script) << tool;
    EXPECT_FALSE(vt::NodeCheck(mcpCtx, sent[0].script.value_or("")));
    if (tool == "velo_writer") {
      EXPECT_EQ(sent[0].output, "/d/o");
    }
  }
  (void)base::fs::Remove(LogPath());
  (void)base::fs::Remove(LogPath() + ".starts");
  EXPECT_EQ(
      callOnce("velo_presentation", R"({"input":"/d/c.pptx"})"),
      resultLine(2, "either 'script' (inline) or 'script_file' (path to .js file) must be provided", true));
  EXPECT_EQ(callOnce("velo_writer", R"({"input":"/d/c.docx","script_file":"/nowhere/s.js"})"),
            resultLine(2, "failed to read script file '/nowhere/s.js': no such file or directory", true));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(McpServerTest, RawCallsShareOneSuiteChildOneCommandAtATime) {
  auto reached = MakeFifo("reached");
  auto gate = MakeFifo("gate");
  Play({.starts = {vt::Start{
            .runs = {{vt::Step{.signal = reached.path()},
                      vt::Step{.reply = R"({"type":"response.run.done","exit_code":0,"stdout":"r"})",
                               .hold = gate.path()}}}}}});
  auto child = start();
  child->WriteStdin(std::string(kInitLine) + "\n" +
                    callLine(2, "velo_writer", R"({"input":"a","script":"1"})") + "\n" +
                    callLine(3, "velo_presentation", R"({"input":"b","script":"2"})") + "\n");
  ASSERT_FALSE(reached.Wait(testsupport::kWaitBound));
  EXPECT_EQ(runs().size(), 1u) << "the second command waits for the first";
  ASSERT_FALSE(gate.Release());
  ASSERT_FALSE(reached.Wait(testsupport::kWaitBound));
  ASSERT_FALSE(gate.Release());
  child->CloseStdin();
  const auto r = child->Wait(testsupport::kWaitBound);
  const auto out = Lines(r.out);
  for (int id : {2, 3}) {
    EXPECT_EQ(answerOf(out, id), resultLine(id, "{\n  \"success\": true,\n  \"output\": \"r\"\n}", false));
  }
  EXPECT_EQ(Starts().size(), 1u) << "one suite child for both";
}

TEST_F(McpServerTest, ACallTheClientCancelledGetsNoAnswer) {
  auto reached = MakeFifo("reached");
  auto gate = MakeFifo("gate");
  Play({.starts = {vt::Start{
            .runs = {{vt::Step{.signal = reached.path()},
                      vt::Step{.reply = R"({"type":"response.run.done","exit_code":0,"stdout":"r"})",
                               .hold = gate.path()}}}}}});
  auto child = start();
  child->WriteStdin(std::string(kInitLine) + "\n" +
                    callLine(2, "velo_writer", R"({"input":"a","script":"1"})") + "\n");
  ASSERT_FALSE(reached.Wait(testsupport::kWaitBound));
  child->WriteStdin(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"x"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
      "\n");
  ASSERT_TRUE(child->WaitForStdout(R"({"jsonrpc":"2.0","id":3,"result":{}})", testsupport::kWaitBound));
  ASSERT_FALSE(gate.Release());
  child->WriteStdin(callLine(4, "velo_writer", R"({"input":"a","script":"1"})") + "\n");
  ASSERT_FALSE(reached.Wait(testsupport::kWaitBound));
  ASSERT_FALSE(gate.Release());
  child->CloseStdin();
  const auto r = child->Wait(testsupport::kWaitBound);
  const auto out = Lines(r.out);
  EXPECT_EQ(answerOf(out, 2), "<no answer to 2>") << r.out;
  EXPECT_EQ(answerOf(out, 4), resultLine(4, "{\n  \"success\": true,\n  \"output\": \"r\"\n}", false));
}

TEST_F(McpServerTest, StatusFileInfoAndImageTextReportWhatTheyFound) {
  InstallBundle("12.1.0.27880");
  Play({.auth_status = {.out = "  DENIED "}});
  const std::string status = callOnce("velo_status", R"({"anything":1})");
  EXPECT_NE(status.find(R"(\"version_ok\": false)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"(\"authorization\": \"not_authorized\")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"(\"velo_version\": \"12.1.0.27880\")"), std::string::npos) << status;
  EXPECT_TRUE(status.ends_with(R"("isError":false}})")) << status;

  const std::string profile = dir_.Join(".profile");
  ASSERT_FALSE(base::fs::WriteFile(profile, "abcd"));
  EXPECT_EQ(callOnce("velo_file_info", R"({"input":)" + base::json::Quote(profile) + "}"),
            resultLine(2,
                       "{\n  \"extension\": \"\",\n  \"file\": \"" + profile +
                           "\",\n  \"size\": 4,\n  \"success\": true\n}",
                       false));
  EXPECT_EQ(callOnce("velo_file_info", R"({"input":"/nowhere/x.txt"})"),
            resultLine(2, "io error: no such file or directory", true));

  (void)base::fs::Remove(LogPath());
  const std::string image = "/t/it's a\\b\nc.png";
  callOnce("velo_image_extract", R"({"input":)" + base::json::Quote(image) + "}");
  const auto sent = runs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, "ovelojsrunner");
  EXPECT_EQ(sent[0].input, image) << "the runner gets the path as it is";
  EXPECT_EQ(sent[0].script, velocli::jsapi::image_extract_script(image));
  EXPECT_NE(sent[0].script->find(R"(OCR('/t/it\'s a\\b\nc.png'))"), std::string::npos) << *sent[0].script;
  EXPECT_FALSE(vt::NodeCheck(mcpCtx, *sent[0].script))
      << "a line feed in the path no longer breaks the script";
}

TEST_F(McpServerTest, AgentFilesAreWrittenInPlaceOfTheirOldContent) {
  const std::string home = dir_.Join("home");
  auto run = [&](const std::vector<std::string>& args) {
    auto child = start(args);
    child->CloseStdin();
    return child->Wait(testsupport::kWaitBound);
  };
  const std::string path = home + "/.cursor/mcp.json";
  const auto installed = run({"install", "Cursor"});
  EXPECT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.err, "Installed velocli MCP config to " + path + "\n");
  EXPECT_EQ(installed.out, R"({"ok":true,"data":{"agent":"Cursor","action":"installed"}})"
                           "\n");
  EXPECT_EQ(base::fs::ReadFile(path).value_or(""),
            "{\n  \"mcpServers\": {\n    \"velocli\": {\n      \"args\": [],\n      \"command\": \"" +
                BinaryPath("velocli") + "\",\n      \"env\": {}\n    }\n  }\n}");

  ASSERT_FALSE(base::fs::WriteFile(path, R"({"keep":true,"mcpServers":{"other":{"command":"o"}}})"));
  EXPECT_EQ(run({"install", "cursor"}).exitCode, 0);
  const std::string again = base::fs::ReadFile(path).value_or("");
  EXPECT_TRUE(again.starts_with(
      "{\n  \"keep\": true,\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"o\"\n"))
      << again;

  const auto missing = run({"uninstall", "cline"});
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.err, "Config file not found: " + home + "/.cline/mcp_settings.json\n");
  const auto unknown = run({"install", "Foo"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(
      unknown.err.find(R"("message":"config error: unknown agent 'foo'; supported: claude, cursor, cline")"),
      std::string::npos)
      << unknown.err;

  ASSERT_FALSE(base::fs::WriteFile(path, "{broken"));
  const auto broken = run({"install", "cursor"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.err.find(R"("message":"config error: )"), std::string::npos) << broken.err;
  EXPECT_EQ(base::fs::ReadFile(path).value_or(""), "{broken") << "the file is left as it was";
}

TEST_F(McpServerTest, TheSdkClientListsAndCallsTools) {
  if (!testsupport::NodePackagesAvailable()) GTEST_SKIP() << testsupport::NodeSkipReason();
  const std::string toServer = dir_.Join("to-server"), fromServer = dir_.Join("from-server");
  ASSERT_EQ(::mkfifo(toServer.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fromServer.c_str(), 0600), 0);
  const std::string file = dir_.Join("a.txt");
  ASSERT_FALSE(base::fs::WriteFile(file, "hello"));
  // The server reads and writes the two pipes as its standard input and output (exec: no process
  // stands between it and the caller chain).
  testsupport::ChildProcess server(chain_->Program(),
                                   chain_->Args("/bin/sh", {"-c", "exec \"$0\" <\"$1\" >\"$2\"",
                                                            BinaryPath("velocli"), toServer, fromServer}),
                                   childEnv());
  ASSERT_TRUE(server.Started());
  const std::string calls = R"([{"name":"velo_file_info","arguments":{"input":)" + base::json::Quote(file) +
                            R"(}},{"name":"velo_file_info","arguments":{}}])";
  testsupport::ChildProcess node(
      "/usr/bin/env",
      {"node", vt::SourcePath("tests/node/velocli_mcp_client.mjs"), toServer, fromServer, calls}, {});
  ASSERT_TRUE(node.Started());
  const auto client = node.Wait(testsupport::kWaitBound);
  const auto served = server.Wait(testsupport::kWaitBound);
  ASSERT_EQ(client.exitCode, 0) << client.err;
  EXPECT_EQ(served.exitCode, 0) << served.err;
  auto report = base::json::ParseOrdered(client.out);
  ASSERT_TRUE(report.has_value()) << client.out;
  EXPECT_EQ(vt::JSONAt(client.out, {"server"}), R"({"name":"velocli","version":"0.1.0"})");
  EXPECT_EQ(vt::JSONAt(client.out, {"capabilities"}), R"({"tools":{}})");
  EXPECT_EQ(vt::JSONAt(client.out, {"tools", "0"}), R"("velo_browser")");
  EXPECT_EQ(vt::JSONAt(client.out, {"tools", "36"}), R"("velo_writer")");
  EXPECT_EQ(vt::JSONAt(client.out, {"tools", "37"}), "<none>");
  EXPECT_EQ(vt::JSONAt(client.out, {"calls", "0", "result", "isError"}), "false");
  EXPECT_EQ(
      vt::TextAt(client.out, {"calls", "0", "result", "content", "0", "text"}),
      "{\n  \"extension\": \"txt\",\n  \"file\": \"" + file + "\",\n  \"size\": 5,\n  \"success\": true\n}");
  EXPECT_EQ(vt::JSONAt(client.out, {"calls", "1", "code"}), "-32602");
  EXPECT_NE(vt::TextAt(client.out, {"calls", "1", "message"})
                .find("failed to deserialize parameters: missing field `input`"),
            std::string::npos)
      << client.out;
}

// ---- the document tools ----

struct docCase {
  std::string tool, args;
  std::string error;  // the error text; empty: the call runs one script
  std::string runner = "", input = "";
  std::optional<std::string> output = std::nullopt;
  std::string script = "";  // when set, the whole script sent
};

TEST_F(McpServerTest, DocumentToolsCheckTheirRecordBeforeTheSuiteAndSendOneScript) {
  const std::string doc = dir_.Join("a/r.docx"), pdf = dir_.Join("a/b/report.pdf"),
                    deck = dir_.Join("a/deck.pptx");
  const std::string image = dir_.Join("i.png");
  ASSERT_FALSE(base::fs::WriteFile(image, "png"));
  namespace js = velocli::jsapi;
  const std::vector<docCase> cases = {
      {"velo_doc_export", R"({"input":)" + base::json::Quote(doc) + R"(,"format":"png"})", "",
       "veloheadlessjscli", doc, dir_.Join("a/r")},
      {"velo_doc_export", R"({"input":"r.docx","format":"Markdown"})", "", "veloheadlessjscli", "r.docx",
       "output.md"},
      {"velo_doc_export", R"({"input":"r.docx","format":"txt","page":2})",
       "command error: --page is only supported for png export"},
      {"velo_doc_export", R"({"input":"r.docx","format":"png","page":0})",
       "command error: --page must be >= 1 (all pages when omitted)"},
      {"velo_doc_read", R"({"input":"r.docx","target":"x"})",
       "command error: addressing error: target must be a JSON object"},
      {"velo_doc_read", R"({"input":"r.docx","what":"Outline"})", "", "veloheadlessjscli", "r.docx",
       std::nullopt, js::wrap_doc_headless("r.docx", "return doc.Content.Text;", false)},
      {"velo_doc_edit", R"({"input":"r.docx","find":"a"})", "command error: specify edit operation flags"},
      {"velo_doc_edit", R"({"input":"r.docx","find":"a","replace":"b","append":"c"})",
       "command error: specify exactly one edit operation"},
      {"velo_doc_edit", R"({"input":"r.docx","text":"t","image":"i.png","target":"bad"})",
       "command error: --text and --image cannot be used together"},
      {"velo_doc_edit", R"({"input":"r.docx","text":"t","target":{"range":[3,7]}})",
       R"(addressing error: range is a character selection, not an insertion point; use {"char": N} or --insert-at cN)"},
      {"velo_doc_edit", R"({"input":"r.docx","append":"t","target":{"find":"x"}})",
       R"(addressing error: edit insertion requires {"char": N} or {"paragraph": N})"},
      {"velo_doc_edit",
       R"({"input":"r.docx","image":)" + base::json::Quote(image) + R"(,"target":{"char":4}})", "",
       "veloheadlessjscli", "r.docx"},
      {"velo_doc_create", R"({"output":"n.docx"})", "command error: specify --text, --from-file, or --data"},
      {"velo_doc_create", R"({"output":"n.docx","from_text":"","data":"{}"})", "", "veloheadlessjscli", "",
       "n.docx"},
      {"velo_doc_fill", R"({"input":"t.docx","data":"{\"k\":1}","output":"o.docx"})", "", "veloheadlessjscli",
       "t.docx", "o.docx"},
      {"velo_doc_script", R"({"input":"r.docx","script":"return 1;","ui":true,"output":"ignored"})", "",
       "ovelojsrunner", "r.docx", std::nullopt, js::wrap_plain("return 1;")},
      {"velo_pdf_read", R"({"input":"f.pdf","target":{"page":"1-3"}})",
       "addressing error: invalid index: 1-3"},
      {"velo_pdf_read", R"({"input":"f.pdf","target":{"page":"2:3"}})", "", "pdfheadlessjscli", "f.pdf",
       std::nullopt, js::wrap_pdf_headless("f.pdf", js::pdf_scripts::read_page_range_text(2, 3), false)},
      {"velo_pdf_edit", R"({"input":"f.pdf","merge":"b.pdf"})",
       "command error: pdf `edit` is temporarily disabled: known-broken in the current VELO PDF JSAPI "
       "(annotate/form/bookmark/edit failed the benchmark); re-enabled after the VELO engine fix"},
      {"velo_pdf_edit", R"({"input":"f.pdf","split":0})", "command error: split pages-per-file must be > 0"},
      {"velo_pdf_form", R"({"input":"f.pdf"})",
       "command error: pdf `form` is temporarily disabled: known-broken in the current VELO PDF JSAPI "
       "(annotate/form/bookmark/edit failed the benchmark); re-enabled after the VELO engine fix"},
      {"velo_pdf_annotate", R"({"input":"f.pdf","page":1,"start":1,"end":3})",
       "command error: pdf `annotate` is temporarily disabled: known-broken in the current VELO PDF JSAPI "
       "(annotate/form/bookmark/edit failed the benchmark); re-enabled after the VELO engine fix"},
      {"velo_pdf_search", R"({"input":"f.pdf","query":"   "})",
       "command error: pdf search query must not be empty"},
      {"velo_pdf_export", R"({"input":"f.pdf","format":"PDF"})",
       "command error: unsupported pdf export format 'pdf'; use png, txt, or md/markdown"},
      {"velo_pdf_export", R"({"input":)" + base::json::Quote(pdf) + R"(,"format":"Markdown"})", "",
       "pdfheadlessjscli", pdf, dir_.Join("a/b/report.md")},
      {"velo_ppt_edit", R"({"input":"d.pptx","pos":[1,2,3]})",
       "addressing error: pos must be four numbers: left,top,width,height (cm)"},
      {"velo_ppt_edit", R"({"input":"d.pptx","slide":2,"placeholder":"TITLE","text":"x"})", "",
       "vshowheadlessjscli", "d.pptx", std::nullopt,
       js::wrap_ppt_headless("d.pptx", js::ppt_scripts::edit_placeholder_text(2, "title", "x").value_or("?"),
                             true)},
      {"velo_ppt_export", R"({"input":"d.pptx","format":"PDF"})",
       "command error: unsupported ppt export format: PDF"},
      {"velo_ppt_export", R"({"input":)" + base::json::Quote(deck) + R"(,"format":"png"})", "",
       "vshowheadlessjscli", deck, dir_.Join("a/deck")},
      {"velo_ppt_export", R"({"input":"d.pptx","format":"pdf"})", "", "vshowheadlessjscli", "d.pptx",
       "output.pdf"},
      {"velo_ppt_watermark", R"({"input":"d.pptx"})", "", "vshowheadlessjscli", "d.pptx", std::nullopt,
       js::wrap_ppt_headless(
           "d.pptx", js::ppt_scripts::watermark_tiled("内部文件 请勿外传", std::nullopt, std::nullopt),
           true)},
      {"velo_ppt_watermark", R"({"input":"d.pptx","transparency":1})", "", "vshowheadlessjscli", "d.pptx",
       std::nullopt,
       js::wrap_ppt_headless("d.pptx",
                             js::ppt_scripts::watermark_tiled("内部文件 请勿外传", std::nullopt, 1.0), true)},
      {"velo_sheet_chart", R"({"input":"s.xlsx","range":"A1:B2","chart_type":"1x"})",
       "command error: invalid chart_type '1x': must be a JS identifier like xlColumnClustered / xlLine / "
       "xlPie"},
      {"velo_sheet_export", R"({"input":"s.xlsx","format":"png"})",
       "command error: sheet PNG export requires --range"},
      {"velo_sheet_create", R"({"output":"s.xlsx"})", "command error: specify --from-json or --from-csv"},
      {"velo_sheet_create", R"({"output":"s.xlsx","from_json":"[[1]]","from_csv":"/nowhere.csv"})",
       "command error: --from-csv got '/nowhere.csv', but there is no such file. Pass the path to an "
       "existing CSV file "
       "(VELO opens it); to build a sheet from inline data use --from-json '[[\"a\",\"b\"]]'."},
      {"velo_sheet_clean", R"({"input":"s.xlsx"})", "", "vcalcheadlessjscli", "s.xlsx", std::nullopt,
       js::wrap_sheet_headless("s.xlsx", js::sheet_scripts::clean(R"(["trim"])"), true)},
      {"velo_sheet_export", R"({"input":"s.xlsx","format":"csv"})", "", "vcalcheadlessjscli", "s.xlsx",
       "output.csv"},
  };
  std::vector<std::string> lines;
  int id = 100;
  for (const auto& c : cases) lines.push_back(callLine(id++, c.tool, c.args));
  std::vector<vt::LogEntry> sent;
  // One call a server run, so that the log shows each call's request alone.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    (void)base::fs::Remove(LogPath());
    const auto r = serve({lines[i]});
    const std::string answer = answerOf(Lines(r.out), 100 + static_cast<int>(i));
    const auto got = runs();
    if (!c.error.empty()) {
      EXPECT_EQ(answer, resultLine(100 + static_cast<int>(i), c.error, true)) << c.tool << " " << c.args;
      EXPECT_TRUE(Starts().empty()) << c.tool << " " << c.args << ": no suite process for a refused call";
      continue;
    }
    EXPECT_EQ(answer, resultLine(100 + static_cast<int>(i), R"({"ok":true})", false))
        << c.tool << " " << c.args;
    ASSERT_EQ(got.size(), 1u) << c.tool << " " << c.args;
    EXPECT_EQ(got[0].command, c.runner) << c.args;
    EXPECT_EQ(got[0].input, c.input) << c.args;
    EXPECT_EQ(got[0].output, c.output) << c.args;
    if (!c.script.empty()) {
      EXPECT_EQ(got[0].script, c.script) << c.tool << " " << c.args;
    }
    EXPECT_FALSE(vt::NodeCheck(mcpCtx, got[0].script.value_or(""))) << c.tool << " " << c.args;
  }
  struct stat st {};
  EXPECT_EQ(::stat(dir_.Join("a/r").c_str(), &st), 0) << "the png folder is made before the run";
  EXPECT_EQ(::stat(dir_.Join("a/deck").c_str(), &st), 0);
}

TEST_F(McpServerTest, ASuiteGoneAfterTheStartIsWhatEveryDocumentToolReportsFirst) {
  auto child = start();
  child->WriteStdin(std::string(kInitLine) + "\n");
  ASSERT_TRUE(child->WaitForStdout("\"protocolVersion\"", testsupport::kWaitBound));
  ASSERT_FALSE(base::fs::Remove(exe_));
  std::vector<std::string> tools;
  for (const auto& [name, _] : std::vector<std::pair<std::string, int>>{
           {"velo_doc_read", 0},    {"velo_doc_create", 0},   {"velo_doc_edit", 0},
           {"velo_doc_export", 0},  {"velo_doc_check", 0},    {"velo_doc_compare", 0},
           {"velo_doc_fill", 0},    {"velo_sheet_read", 0},   {"velo_sheet_create", 0},
           {"velo_sheet_edit", 0},  {"velo_sheet_export", 0}, {"velo_sheet_chart", 0},
           {"velo_sheet_clean", 0}, {"velo_ppt_read", 0},     {"velo_ppt_create", 0},
           {"velo_ppt_edit", 0},    {"velo_ppt_export", 0},   {"velo_ppt_watermark", 0},
           {"velo_pdf_read", 0},    {"velo_pdf_annotate", 0}, {"velo_pdf_form", 0},
           {"velo_pdf_edit", 0},    {"velo_pdf_extract", 0},  {"velo_pdf_export", 0},
           {"velo_pdf_search", 0}}) {
    tools.push_back(name);
  }
  // Arguments that decode but that every tool would refuse: the missing suite is told first.
  const std::string bad =
      R"({"input":"x","output":"y","other":"z","data":"d","pages":" ","query":" ","range":"r","format":"nope",)"
      R"("target":"t","pos":[1],"chart_type":"1x","page":-5})";
  std::string in;
  int id = 200;
  for (const auto& t : tools) in += callLine(id++, t, bad) + "\n";
  for (const auto& t : {"velo_doc_script", "velo_sheet_script", "velo_ppt_script", "velo_pdf_script"}) {
    in += callLine(id++, t, R"({"input":"x"})") + "\n";
  }
  child->WriteStdin(in);
  child->CloseStdin();
  const auto r = child->Wait(testsupport::kWaitBound);
  const auto out = Lines(r.out);
  id = 200;
  for (const auto& t : tools) {
    EXPECT_EQ(answerOf(out, id), resultLine(id, "VELO not found", true)) << t;
    ++id;
  }
  for (int i = 0; i < 4; ++i, ++id) {
    EXPECT_EQ(answerOf(out, id),
              resultLine(id, "either 'script' (inline) or 'script_file' (path to .js file) must be provided",
                         true));
  }
}

TEST_F(McpServerTest, TwoDocumentCallsRunInTwoSuiteChildrenAtOnce) {
  auto reached = MakeFifo("reached");
  auto gate = MakeFifo("gate");
  Play({.starts = {vt::Start{
            .runs = {{vt::Step{.signal = reached.path()},
                      vt::Step{.reply = R"({"type":"response.run.done","exit_code":0,"stdout":"c"})",
                               .hold = gate.path()}}}}}});
  auto child = start();
  child->WriteStdin(std::string(kInitLine) + "\n" + callLine(2, "velo_doc_check", R"({"input":"a.docx"})") +
                    "\n" + callLine(3, "velo_pdf_search", R"({"input":"b.pdf","query":"q"})") + "\n");
  // Both reach the suite before either is let go.
  ASSERT_FALSE(reached.Wait(testsupport::kWaitBound));
  ASSERT_FALSE(reached.Wait(testsupport::kWaitBound));
  EXPECT_EQ(runs().size(), 2u);
  ASSERT_FALSE(gate.Release());
  ASSERT_FALSE(gate.Release());
  child->CloseStdin();
  const auto r = child->Wait(testsupport::kWaitBound);
  const auto out = Lines(r.out);
  EXPECT_EQ(answerOf(out, 2), resultLine(2, "c", false));
  EXPECT_EQ(answerOf(out, 3), resultLine(3, "c", false));
  EXPECT_EQ(Starts().size(), 2u) << "a suite child of its own for each call";
}

// seenIn: some call or set of the run got text as one of its values, unchanged.
bool seenIn(const vt::NodeReport& r, const std::string& text) {
  for (const auto& c : r.calls) {
    if (c.op == "set" && vt::JSText(c.value) == text) return true;
    for (int i = 0; i < 8; ++i) {
      if (vt::TextAt(c.args, {std::to_string(i)}) == text) return true;
    }
  }
  return false;
}

TEST_F(McpServerTest, HostileTextsReachTheSuitesObjectsUnchanged) {
  const std::string h = "q\"'\\\r\n\u2028</script>${x}__BODY__";
  auto H = [&](const std::string& field) { return h + "-" + field; };
  auto q = [&](const std::string& field) { return base::json::Quote(H(field)); };
  // tool, arguments, the fields whose texts the suite's objects must get (where the mocks reach the
  // call that takes them; every script passes node --check and runs without a syntax error).
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
      {"velo_doc_read",
       R"({"input":)" + q("in") + R"(,"target":{"find":)" + q("find") + "}}",
       {"in", "find"}},
      {"velo_doc_create", R"({"output":)" + q("out") + R"(,"from_text":)" + q("text") + "}", {"out", "text"}},
      {"velo_doc_edit",
       R"({"input":)" + q("in") + R"(,"find":)" + q("find") + R"(,"replace":)" + q("rep") + "}",
       {"in", "find"}},
      {"velo_doc_edit",
       R"({"input":)" + q("in") + R"(,"text":)" + q("text") + R"(,"target":{"paragraph":1}})",
       {"in"}},
      {"velo_doc_export",
       R"({"input":)" + q("in") + R"(,"format":"html","output":)" + q("out") + "}",
       {"in", "out"}},
      {"velo_doc_compare", R"({"input":)" + q("in") + R"(,"other":)" + q("other") + "}", {"in", "other"}},
      {"velo_doc_fill",
       R"({"input":)" + q("in") + R"(,"data":)" + q("data") + R"(,"output":)" + q("out") + "}",
       {"in"}},
      {"velo_doc_check", R"({"input":)" + q("in") + "}", {"in"}},
      {"velo_pdf_search", R"({"input":)" + q("in") + R"(,"query":)" + q("query") + "}", {"in"}},
      {"velo_pdf_extract",
       R"({"input":)" + q("in") + R"(,"pages":)" + q("pages") + R"(,"output":)" + q("out") + "}",
       {"in"}},
      {"velo_pdf_export", R"({"input":)" + q("in") + R"(,"format":"txt","output":)" + q("out") + "}", {"in"}},
      {"velo_pdf_read", R"({"input":)" + q("in") + R"(,"target":{"search":)" + q("search") + "}}", {"in"}},
      {"velo_ppt_create",
       R"({"output":)" + q("out") + R"(,"title":)" + q("title") + R"(,"subtitle":)" + q("sub") + "}",
       {"out"}},
      {"velo_ppt_edit",
       R"({"input":)" + q("in") + R"(,"slide":1,"shape":)" + q("shape") + R"(,"text":)" + q("text") + "}",
       {"in"}},
      {"velo_ppt_watermark",
       R"({"input":)" + q("in") + R"(,"text":)" + q("text") + R"(,"color":)" + q("color") + "}",
       {"in"}},
      {"velo_ppt_export",
       R"({"input":)" + q("in") + R"(,"format":"html","output":)" + q("out") + "}",
       {"in", "out"}},
      {"velo_ppt_read", R"({"input":)" + q("in") + "}", {"in"}},
      {"velo_sheet_edit",
       R"({"input":)" + q("in") + R"(,"range":)" + q("range") + R"(,"value":)" + q("value") + R"(,"sheet":)" +
           q("sheet") + "}",
       {"in"}},
      {"velo_sheet_export",
       R"({"input":)" + q("in") + R"(,"format":"csv","output":)" + q("out") + "}",
       {"in", "out"}},
      {"velo_sheet_chart", R"({"input":)" + q("in") + R"(,"range":)" + q("range") + "}", {"in"}},
      {"velo_sheet_clean", R"({"input":)" + q("in") + R"(,"operations":)" + q("ops") + "}", {"in"}},
      {"velo_sheet_create", R"({"output":)" + q("out") + R"(,"from_json":)" + q("json") + "}", {}},
      {"velo_sheet_read", R"({"input":)" + q("in") + R"(,"target":{"range":)" + q("range") + "}}", {"in"}},
  };
  for (const auto& [tool, args, fields] : cases) {
    (void)base::fs::Remove(LogPath());
    const auto r = serve({callLine(2, tool, args)});
    EXPECT_EQ(answerOf(Lines(r.out), 2), resultLine(2, R"({"ok":true})", false)) << tool;
    const auto sent = runs();
    ASSERT_EQ(sent.size(), 1u) << tool;
    const std::string script = sent[0].script.value_or("");
    ASSERT_FALSE(vt::NodeCheck(mcpCtx, script)) << tool << ": " << script;
    auto report = vt::RunInNode(mcpCtx, {script});
    ASSERT_TRUE(report.has_value()) << tool << ": " << report.error().Text();
    EXPECT_EQ(vt::Answer(*report, 0).find("threw"), std::string::npos)
        << tool << ": " << vt::Answer(*report, 0);
    for (const auto& f : fields)
      EXPECT_TRUE(seenIn(*report, H(f))) << tool << " " << f << ": " << vt::Answer(*report, 0);
  }
}

}  // namespace
}  // namespace tests::e2e
