// Whole-program tests of the protocol reference, docs/protocol.md, against `quillo --stdin` over the
// fake account backend. Its errors: every section names its refusals in its "Errors:" paragraph by
// code and result name ("-32600 `SessionNotExisted`"); the test reads them, sends a request for
// each and checks the answer's code, result name and detail; a documented error without a case
// here, or a case the document does not name, fails it. The errors of a running turn are sent
// while a custom model (a scripted endpoint on 127.0.0.1) holds the turn's request; those of a
// failing store to a server started again over a data folder whose session logs were broken or
// grown past the history budget while it was stopped, and to a backend that refuses one deletion.
// Its examples: every client request's example is sent, and the answer and the notifications of
// the turns they start are checked against the tables of the records their sections name: each
// key the table lists is there (unless it is left out when empty) with the type it gives, and no
// key the table lacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/chat_stream.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/fake_backend.h"
#include "testsupport/gate.h"
#include "testsupport/node_peers.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"

namespace tests::e2e {
namespace {

using json = nlohmann::json;

// documented is one refusal a section names: its method, code and result name.
using documented = std::tuple<std::string, int, std::string>;

// documentedErrors reads the "Errors:" paragraph of every method section of the reference (the
// client requests, and the preamble's errors every method may answer under "*").
std::set<documented> documentedErrors(const std::string& text) {
  std::set<documented> out;
  const std::string heading = R"(^### `([^`]+)`)";
  const std::string code = R"((-32[0-9]{3})(?:\s+`([A-Za-z]+)`)?)";
  std::string method, paragraph;
  bool inErrors = false, requests = false, preamble = true;
  auto flush = [&] {
    if (!paragraph.empty()) {
      for (const auto& found : testsupport::FindAll(paragraph, code))
        out.insert({preamble ? "*" : method, std::stoi(found[0]), found[1]});
    }
    paragraph.clear();
    inErrors = false;
  };
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) {
      flush();
      requests = line == "## Client requests";
      preamble = false;
      continue;
    }
    if (const auto m = testsupport::FindCaptures(line, heading)) {
      flush();
      method = m->at(0);
      continue;
    }
    if (preamble && line.rfind("What every method may answer:", 0) == 0) inErrors = true;
    if (requests && line.rfind("Errors:", 0) == 0) inErrors = true;
    if (line.empty()) flush();
    if (inErrors) paragraph += line + "\n";
  }
  flush();
  return out;
}

// ---- The reference's tables and examples

// docColumn is a row of a record's table: its key, its type ("string", "list of [`Rec`](#record-rec)",
// "integer or absent", ...) and its note ("left out when empty", ...).
struct docColumn {
  std::string key, type, note;
};
using docTable = std::vector<docColumn>;

// docSection is a method's section: its records' tables and its example lines (without "> " or "< ").
struct docSection {
  std::string params, result;  // the records named; "" for none
  docTable paramsTable, resultTable;
  std::vector<std::string> sent, answered;
};

struct reference {
  std::map<std::string, std::map<std::string, docSection>> parts;  // "Client requests" -> method -> section
  std::map<std::string, docTable> records;                         // every table by its record's name
};

std::string between(const std::string& s, char c) {
  const size_t a = s.find(c), b = a == std::string::npos ? a : s.find(c, a + 1);
  return b == std::string::npos ? "" : s.substr(a + 1, b - a - 1);
}

reference readReference(const std::string& text) {
  reference ref;
  std::string part;
  docSection* section = nullptr;
  docTable* table = nullptr;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) {
      part = line.substr(3), section = nullptr, table = nullptr;
    } else if (line.rfind("### ", 0) == 0) {
      const std::string name = line.find('`') != std::string::npos ? between(line, '`') : line.substr(4);
      table = nullptr, section = nullptr;
      if (part == "Records") {
        table = &ref.records[name];
      } else {
        section = &ref.parts[part][name];
      }
    } else if (section && (line.rfind("Params: `", 0) == 0 || line.rfind("Result: `", 0) == 0)) {
      const bool params = line[0] == 'P';
      (params ? section->params : section->result) = between(line, '`');
      table = params ? &section->paramsTable : &section->resultTable;
    } else if (table && line.rfind("| `", 0) == 0) {
      std::vector<std::string> cells = base::Split(line.substr(2, line.size() - 4), " | ");
      if (cells.size() == 3) table->push_back({between(cells[0], '`'), cells[1], cells[2]});
    } else if (section && line.rfind("    > ", 0) == 0) {
      section->sent.push_back(line.substr(6));
    } else if (section && line.rfind("    < ", 0) == 0) {
      section->answered.push_back(line.substr(6));
    }
  }
  for (const auto& [p, sections] : ref.parts) {
    for (const auto& [name, sec] : sections) {
      if (!sec.params.empty()) ref.records.emplace(sec.params, sec.paramsTable);
      if (!sec.result.empty()) ref.records.emplace(sec.result, sec.resultTable);
    }
  }
  return ref;
}

std::string recordMismatch(const json& v, const docTable& table, const reference& ref, const std::string& at,
                           const std::set<std::string>& extra = {});

// typeMismatch says how v is not of the table's type (empty when it is).
std::string typeMismatch(const json& v, std::string type, const reference& ref, const std::string& at) {
  const std::string absent = " or absent";
  if (type.ends_with(absent)) {
    if (v.is_null()) return "";
    type.resize(type.size() - absent.size());
  }
  auto want = [&](bool ok, const char* what) {
    return ok ? std::string() : at + ": want " + what + ", got " + base::json::Marshal(v);
  };
  if (type == "string") return want(v.is_string(), "a string");
  if (type == "integer") return want(v.is_number_integer(), "an integer");
  if (type == "number") return want(v.is_number(), "a number");
  if (type == "boolean") return want(v.is_boolean(), "a boolean");
  if (type == "JSON" || type == "any JSON") return "";
  for (const char* kind : {"list of ", "object of "}) {
    if (!type.starts_with(kind)) continue;
    const bool list = kind[0] == 'l';
    if (list ? !v.is_array() : !v.is_object()) return want(false, list ? "a list" : "an object");
    const std::string inner = type.substr(std::string(kind).size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string where = at + (list ? "[]" : "." + it.key());
      if (std::string bad = typeMismatch(*it, inner, ref, where); !bad.empty()) return bad;
    }
    return "";
  }
  if (type.starts_with("[`")) {
    const std::string name = between(type, '`');
    auto rec = ref.records.find(name);
    if (rec == ref.records.end()) return at + ": the reference has no table of " + name;
    return recordMismatch(v, rec->second, ref, at);
  }
  return at + ": a type this test does not read: " + type;
}

// recordMismatch says how v is not the record of the table: a key it lists missing (unless left
// out when empty, or possibly absent), of another type, or a key it does not list (but extra).
std::string recordMismatch(const json& v, const docTable& table, const reference& ref, const std::string& at,
                           const std::set<std::string>& extra) {
  if (!v.is_object()) return at + ": want an object, got " + base::json::Marshal(v);
  std::set<std::string> listed;
  for (const auto& c : table) {
    listed.insert(c.key);
    auto it = v.find(c.key);
    if (it == v.end()) {
      if (c.note.find("left out when empty") == std::string::npos && !c.type.ends_with(" or absent"))
        return at + "." + c.key + ": missing";
      continue;
    }
    if (std::string bad = typeMismatch(*it, c.type, ref, at + "." + c.key); !bad.empty()) return bad;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!listed.contains(it.key()) && !extra.contains(it.key()))
      return at + "." + it.key() + ": not in the reference's table";
  }
  return "";
}

// The documented errors this test cannot bring about, each with what it would take and where it is
// brought about.
const std::map<documented, std::string>& notSentHere() {
  static const std::map<documented, std::string> m = {
      {{"config/write", -32603, "StorageWriteFailed"},
       "a disk that refuses the file (StorageFaultsE2ETest.EveryMethodThatWritesTheConfigurationTellsADiskFaultAsStorage)"},
      {{"config/write", -32603, "LocalOperationFailed"},
       "a configuration file that does not decode, which every other case here would meet too "
       "(ConfigMethodsTest.AFileThatCannotBeReadOrReplacedIsToldByItsCause)"},
  };
  return m;
}

// kHeldAnswer is the custom model's answer once the test lets it go: one text in the
// chat-completions stream form.
constexpr std::string_view kHeldAnswer =
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"held\","
    "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"fine\"},\"finish_reason\":null}]}\n\n"
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"held\","
    "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
    "\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":1,\"total_tokens\":21}}\n\n"
    "data: [DONE]\n\n";

// kWaitingTool is a web-builder tool that marks that it runs and then waits for a signal.
constexpr std::string_view kWaitingTool = R"py(import os, signal
open(os.environ["QUILLO_TEST_TOOL_MARK"], "w").close()
signal.pause()
)py";

// The marker text of the held turn's input: the log is grown by putting 96 MiB in its place.
constexpr std::string_view kHeldText = "held-turn-marker";

// findSessionLog is the path of the session's log under the data folder ("" when it has none).
std::string findSessionLog(const std::string& dir, const std::string& sessionID) {
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return "";
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    const std::string path = base::fs::Join({dir, e.name});
    if (e.name == sessionID && base::fs::Exists(path + "/rollout.jsonl")) return path + "/rollout.jsonl";
    if (std::string found = findSessionLog(path, sessionID); !found.empty()) return found;
  }
  return "";
}

// server names the server a case is sent to: one bound to an account; the same while a turn of its
// session $RUN waits for its model, and once that turn is stored; one without an account; one bound
// to an account whose memory folder cannot be made; and one bound again, from an installation with
// the web-builder tool beside it, over the data folder after $SID's log was made unreadable and
// $RUN's grown past the history budget.
enum class server { bound, running, turnStored, unbound, memoryOff, storeFaults };

struct errorCase {
  server on;
  std::string method;
  // $SID is a session of the account, $UNKNOWN a session id it does not hold, $DELETED one deleted
  // while the server runs, $RUN the session whose turn runs (or is stored), $UNDELETABLE one whose
  // deletion the backend refuses.
  std::string params;
  int code;
  std::string name;
  std::string detailHas;  // a text the answer's detail holds ("" for any)
};

class DocumentedErrorsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-documented-errors-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    // The credits service starts every run; the directory refuses to delete one session.
    cloud_.Server().Post("/api/public/v1/credits/runs", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"run_id":")" + std::to_string(7100 + ++runs_) +
                          R"(","status":"created","balance":10,"credit_enabled":true}})",
                      "application/json");
    });
    cloud_.Server().Delete("/api/public/v1/sessions/" + undeletable_, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":500000001,"result":"InternalError","msg":"delete failed","data":null})",
                      "application/json");
    });
    // The backend's model, quillo/pro, listed and answering at once.
    cloud_.Server().Get(
        "/api/smartdesk/v1/sessions/plans", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"plans":[],"models":[{"key":"pro",)"
                          R"("name":"Pro","desc":"","tag":"","support_multimodal":false}]}})",
                          "application/json");
        });
    cloud_.Server().Post("/api/public/v1/agent-runtime/chat/completions",
                         [](const httplib::Request&, httplib::Response& res) {
                           res.set_content(chatstream::Answer("3"), "text/event-stream");
                         });
    cloud_.Start();
    // The custom model acme/held answers once the test lets it go.
    model_.srv().Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      asked_.Open();
      EXPECT_TRUE(released_.Wait());
      res.set_content(std::string(kHeldAnswer), "text/event-stream");
    });
    model_.Start();
    json cfg = base::json::Parse(cloud_.ConfigJSON()).value_or(json::object());
    cfg["llm"]["backend"]["endpoint"] = cloud_.URL() + "/api/public/v1/agent-runtime/chat/completions";
    cfg["llm"]["custom_models"] = json::array(
        {{{"provider", "acme"}, {"model_name", "held"}, {"endpoint", model_.URL("/v1")}, {"api_key", "sk-held"}}});
    ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json", base::json::Marshal(cfg), 0600));
    // A web project that is not a plain page: its preview needs the builder's runtime.
    ASSERT_OK(base::fs::MkdirAll(home_ + "/site", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/site/package.json", "{}", 0600));
  }
  void TearDown() override {
    released_.Open();
    model_.Stop();
    (void)base::fs::RemoveAll(home_);
  }

  std::unique_ptr<ChildProcess> Start(server on) {
    std::map<std::string, std::string> env = {{"HOME", home_}, {"log_dir", home_ + "/logs"}};
    std::string program = BinaryPath("quillo");
    std::string config = home_ + "/.quillo/config.json";
    std::string data = home_ + "/state";
    switch (on) {
      case server::bound:
      case server::running:
      case server::turnStored:
        env["QUILLO_VELO_SID"] = "documented";
        break;
      case server::unbound:
        // The credential file's folder is made a regular file before the login that must fail.
        env["QUILLO_AUTH_FILE"] = home_ + "/auth/auth.json";
        break;
      case server::memoryOff: {
        env["QUILLO_VELO_SID"] = "documented";
        // The accounts' memory folder beside the configuration is a file: no pipeline starts.
        EXPECT_OK(base::fs::MkdirAll(home_ + "/off", 0700));
        EXPECT_OK(base::fs::WriteFile(home_ + "/off/config.json", cloud_.ConfigJSON(), 0600));
        EXPECT_OK(base::fs::WriteFile(home_ + "/off/accounts", "", 0600));
        config = home_ + "/off/config.json";
        data = home_ + "/off-state";
        break;
      }
      case server::storeFaults: {
        env["QUILLO_VELO_SID"] = "documented";
        env["QUILLO_TEST_TOOL_MARK"] = toolMark();
        // The installation's layout: the program in bin/, the built-in skills beside bin/, the
        // web-builder's tool among them; the configuration names a Python to run it.
        program = home_ + "/install/bin/quillo";
        EXPECT_OK(base::fs::MkdirAll(base::fs::Dir(program)));
        if (::link(BinaryPath("quillo").c_str(), program.c_str()) != 0) {
          auto bytes = base::fs::ReadFile(BinaryPath("quillo"));
          EXPECT_OK(bytes);
          EXPECT_OK(base::fs::WriteFile(program, bytes.value_or(""), 0755));
        }
        const std::string tool = home_ + "/install/builtin_skill/web-builder/scripts/web_builder_cli.py";
        EXPECT_OK(base::fs::MkdirAll(base::fs::Dir(tool)));
        EXPECT_OK(base::fs::WriteFile(tool, kWaitingTool));
        json cfg = base::json::Parse(base::fs::ReadFile(config).value_or("")).value_or(json::object());
        cfg["sandbox"]["python_executable_path"] = "python3";
        EXPECT_OK(base::fs::WriteFile(config, base::json::Marshal(cfg), 0600));
        break;
      }
    }
    auto child = std::make_unique<ChildProcess>(
        program, std::vector<std::string>{"--stdin", "--config", config, "--data-dir", data}, env);
    EXPECT_TRUE(child->Started());
    return child;
  }

  json Call(ChildProcess& child, const std::string& method, const std::string& params) {
    const int id = ++id_;
    return base::json::Parse(Ask(child, Request(id, method, params), std::to_string(id))).value_or(json());
  }

  void Handshake(ChildProcess& child) {
    child.WriteStdin(std::string(kInitialize) + "\n");
    ASSERT_TRUE(child.WaitForStdout("\"id\":1,")) << child.Stdout();
    child.WriteStdin(std::string(kInitialized) + "\n");
  }

  // WaitForEvent waits for the run's notification of the method (its line whole).
  static bool WaitForEvent(ChildProcess& child, const std::string& method, const std::string& runID) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (const auto& l : Lines(child.Stdout())) {
        json m = base::json::Parse(l).value_or(json());
        if (m.is_object() && m.value("method", "") == method && m["params"].is_object() &&
            m["params"].value("run_id", "") == runID)
          return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      (void)child.WaitForMoreStdout(std::chrono::seconds(1));
    }
  }

  std::string toolMark() const { return home_ + "/tool-runs"; }

  std::string home_;
  const std::string undeletable_ = "0190a5c4-1b2d-7000-8000-00000000beef";
  FakeBackend cloud_;
  rer_over::pkg::httpclient::testing::LocalServer model_;
  testsupport::Gate asked_, released_;
  std::atomic<int> runs_{0};
  int id_ = 100;
};

// checkAnswer: the answer is the refusal the case expects.
void checkAnswer(const errorCase& c, const json& answer, const std::string& sent) {
  SCOPED_TRACE(c.method + " " + sent);
  ASSERT_TRUE(answer.contains("error")) << answer;
  const json& err = answer["error"];
  EXPECT_EQ(err.value("code", 0), c.code) << answer;
  ASSERT_TRUE(err.contains("data")) << answer;
  EXPECT_EQ(err["data"].value("result", ""), c.name) << answer;
  const json& d = err["data"].contains("detail") ? err["data"]["detail"] : json();
  if (!c.detailHas.empty()) {
    EXPECT_NE(base::json::Marshal(d).find(c.detailHas), std::string::npos) << answer;
  }
  // Every refusal of params names the member it refuses.
  if (d.is_object() && d.value("type", "") == "invalid_params") {
    EXPECT_NE(d.value("field", ""), "") << "names no field: " << answer;
  }
}

TEST_F(DocumentedErrorsE2ETest, EveryDocumentedErrorIsAnsweredAsDocumented) {
  auto text = base::fs::ReadFile(testsupport::SourcePath("docs/protocol.md"));
  ASSERT_OK(text);
  const std::set<documented> docs = documentedErrors(*text);
  ASSERT_GT(docs.size(), 30u) << "the reference's errors were not found";

  const std::string unknown = "0190a5c4-1b2d-7000-8000-00000000dead";
  const std::string model = R"("model":{"provider":"quillo","model_name":"pro"})";
  const std::string held = R"("model":{"provider":"acme","model_name":"held"})";
  const std::vector<errorCase> cases = {
      // What every method may answer (sent as their own lines below).
      {server::bound, "*", "", -32700, "JsonSyntaxError", ""},
      {server::bound, "*", "", -32600, "InvalidArgument", "the connection is not initialized"},
      {server::bound, "*", "", -32601, "NoImpl", ""},
      {server::bound, "*", "", -32602, "InvalidArgument", "session_id is required"},
      {server::unbound, "*", "{}", -32603, "Unavailable", "unbound"},

      {server::bound, "initialize", R"({"protocol_version":"2026-08-13","client_info":{"name":"e2e","version":"1"}})",
       -32600, "InvalidArgument", "initialize was already sent"},
      {server::bound, "config/read", R"({"keyPath":"no_such_key"})", -32602, "InvalidArgument",
       "configReadSchemaUnknownKey"},
      {server::bound, "config/read", R"({"keyPath":"llm.custom_models.api_key"})", -32602, "InvalidArgument",
       "configReadFieldNotReadable"},
      {server::bound, "config/read", R"({"key_path":"sandbox"})", -32602, "InvalidArgument",
       R"("field":"key_path")"},
      {server::bound, "config/write", R"({"keyPath":"sandbox.timeout_seconds","value":"30","mergeStrategy":"replace"})",
       -32602, "InvalidArgument", "configValidationError"},
      {server::bound, "config/write",
       R"({"keyPath":"log_level","value":"info","mergeStrategy":"replace","expectedVersion":"stale"})", -32600,
       "ResourceConflict", "configVersionConflict"},
      {server::bound, "session/start", R"({"from_session_id":"../x"})", -32602, "InvalidArgument",
       R"("field":"from_session_id","reason":"invalid params: from_session_id \"../x\" is not a session id")"},
      {server::bound, "session/start", R"({"agent":5})", -32602, "InvalidArgument",
       R"("field":"agent","reason":"invalid params: agent must be a string")"},
      {server::bound, "session/start", R"({"env":{"workspaces":[{"path":5}]}})", -32602, "InvalidArgument",
       R"("field":"env.workspaces[0].path")"},
      {server::bound, "session/start", R"({"session_type":" tandem_client_project "})", -32602, "InvalidArgument",
       R"("field":"project_id","reason":"project session requires project_id")"},
      {server::bound, "session/start", R"({"session_id":"$UNKNOWN"})", -32600, "SessionNotExisted", ""},
      {server::unbound, "session/start", "{}", -32603, "Unavailable", "unbound"},
      {server::bound, "session/list", R"({"offset":-1,"cursor":"x"})", -32602, "InvalidArgument",
       R"("field":"offset","reason":"cursor and offset must not be null; offset must be non-negative")"},
      {server::bound, "session/list", R"({"cursor":null})", -32602, "InvalidArgument",
       R"("field":"cursor","reason":"cursor and offset must not be null)"},
      {server::unbound, "session/list", "{}", -32603, "Unavailable", "unbound"},
      {server::bound, "session/read", R"({"session_id":"$SID","page_size":101})", -32602, "InvalidArgument",
       "page_size exceeds 100"},
      {server::bound, "session/read", R"({"session_id":"$SID","offset":-1})", -32602, "InvalidArgument",
       R"("field":"offset","reason":"limit/offset/page_size must be non-negative")"},
      {server::bound, "session/read", R"({"session_id":"$DELETED"})", -32600, "SessionNotExisted", ""},
      {server::unbound, "session/read", R"({"session_id":"$UNKNOWN"})", -32603, "Unavailable", "unbound"},
      {server::bound, "session/messages", R"({"session_id":"$SID","limit":-1})", -32602, "InvalidArgument",
       R"("field":"limit","reason":"limit/offset must be non-negative")"},
      {server::bound, "session/messages", R"({"session_id":"$UNKNOWN","limit":1})", -32600, "SessionNotExisted",
       ""},
      {server::bound, "session/messages", R"({"session_id":"$DELETED"})", -32600, "SessionNotExisted", ""},
      {server::unbound, "session/messages", R"({"session_id":"$UNKNOWN"})", -32603, "Unavailable", "unbound"},
      {server::bound, "session/pin", R"({"is_pinned":true})", -32602, "InvalidArgument", "session_id is required"},
      {server::unbound, "session/pin", R"({"session_id":"$UNKNOWN","is_pinned":true})", -32603, "Unavailable",
       "unbound"},
      {server::bound, "session/delete", "{}", -32602, "InvalidArgument", "session_id is required"},
      {server::unbound, "session/delete", R"({"session_id":"$UNKNOWN"})", -32603, "Unavailable", "unbound"},
      {server::bound, "session/subscribe", "{}", -32602, "InvalidArgument", "session_id is required"},
      {server::bound, "session/subscribe", R"({"session_id":"$SID","cursor":"3"})", -32602, "InvalidArgument",
       "cursor"},
      // Without a running turn here a subscription follows the backend's stream, which a session
      // the account does not hold has none of.
      {server::bound, "session/subscribe", R"({"session_id":"$UNKNOWN"})", -32603, "InternalError", ""},
      {server::bound, "run/start", R"({"session_id":"$UNKNOWN","agent_input":{"text":"hi"},)" + model + "}", -32600,
       "SessionNotExisted", ""},
      {server::unbound, "run/start", R"({"session_id":"$UNKNOWN","agent_input":{"text":"hi"},)" + model + "}",
       -32603, "Unavailable", "unbound"},
      {server::bound, "run/steer", R"({"session_id":"$SID","agent_input":{"text":"more"}})", -32602,
       "InvalidArgument", R"("field":"expected_run_id")"},
      {server::bound, "run/steer", R"({"session_id":"$SID","expected_run_id":"4241","agent_input":{}})", -32602,
       "InvalidArgument", R"("field":"steer_id","reason":"session_id, expected_run_id and steer_id are required")"},
      {server::bound, "run/steer", R"({"session_id":"$SID","expected_run_id":"4241","steer_id":"s1"})", -32602,
       "InvalidArgument", R"("field":"agent_input")"},
      {server::bound, "run/steer",
       R"({"session_id":"$SID","expected_run_id":"4241","steer_id":"s1","agent_input":{"text":"more"}})", -32600,
       "NotFount", "no_active_run"},
      {server::bound, "run/interrupt", R"({"session_id":"$SID"})", -32600, "NotFount", "no_active_run"},
      {server::unbound, "model/list", "{}", -32603, "Unavailable", "unbound"},
      {server::bound, "model/read", "{" + model + "}", -32600, "PermissionDenied", ""},
      {server::bound, "model/read", R"({"model":{"provider":"acme","model_name":"none"}})", -32600, "NotFount", ""},
      {server::bound, "model/read", R"({"model":{"provider":" ","model_name":"m"}})", -32602, "InvalidArgument",
       R"("field":"model.provider")"},
      {server::bound, "model/create", R"({"model":{"provider":"acme","model_name":"m1","endpoint":"not a url"}})",
       -32602, "InvalidArgument", R"("field":"model.endpoint")"},
      {server::bound, "model/create", R"({"model":{"provider":"acme","model_name":"m1","api_key":5}})", -32602,
       "InvalidArgument", "api_key: want a string, got a number"},
      {server::bound, "model/create",
       R"({"model":{"provider":"quillo","model_name":"mine","endpoint":"https://llm.example/v1"}})", -32600,
       "PermissionDenied", ""},
      // acme/m1 is created before the cases are sent.
      {server::bound, "model/create", R"({"model":{"provider":"acme","model_name":"m1","endpoint":"https://llm.example/v1"}})",
       -32600, "ResourceConflict", ""},
      {server::bound, "model/update",
       R"({"model":{"provider":"acme","model_name":"m1"},"update":{"endpoint":"nope"}})", -32602, "InvalidArgument",
       R"("field":"update.endpoint")"},
      {server::bound, "model/update", R"({"model":{"provider":"acme","model_name":"none"},"update":{"endpoint":"https://x.example"}})",
       -32600, "NotFount", ""},
      {server::bound, "model/update", "{" + model + R"(,"update":{"endpoint":"https://x.example"}})", -32600,
       "PermissionDenied", ""},
      {server::bound, "model/delete", "{" + model + "}", -32600, "PermissionDenied", ""},
      {server::bound, "model/delete", R"({"model":{"provider":"acme","model_name":"none"}})", -32600, "NotFount",
       ""},
      {server::bound, "model/test",
       R"({"model":{"provider":"acme","model_name":"m1","endpoint":"http://127.0.0.1:9/v1","api_key":"k"}})", -32603,
       "Unavailable", ""},
      {server::bound, "model/test", R"({"model":{"provider":"acme","model_name":"m1","endpoint":"nope"}})", -32602,
       "ExternalModelError", R"("field":"model.endpoint")"},
      {server::unbound, "account/login/start", R"({"velo_sid":"nobody"})", -32600, "UserUnauthorized", ""},
      {server::unbound, "account/login/start", R"({"velo_sid":"someone"})", -32603, "InternalError", ""},
      {server::bound, "account/login/start", R"({"velo_sid":"other"})", -32600, "ResourceConflict",
       "restart_required"},
      {server::bound, "account/logout", "{}", -32600, "ResourceConflict", "restart_required"},
      {server::bound, "immemory/compact", R"({"session_id":"$SID","threshold":-1})", -32602, "InvalidArgument",
       R"("field":"threshold","reason":"session_id is required and threshold must be non-negative")"},
      {server::bound, "connector/check", "{}", -32602, "InvalidArgument",
       R"("field":"connector.name","reason":"connector name/type/config is invalid")"},
      {server::bound, "connector/check", R"({"connector":{"name":"m","type":"stdio","config":{"a":1}}})", -32602,
       "InvalidArgument", R"("field":"connector.type")"},
      {server::bound, "connector/check", R"({"connector":{"kind":"cli_skill"}})", -32602, "InvalidArgument",
       R"("field":"connector.id","reason":"connector_id is required for cli_skill")"},
      {server::bound, "immemory/compact", R"({"session_id":"$UNKNOWN"})", -32600, "SessionNotExisted", ""},
      {server::unbound, "immemory/compact", R"({"session_id":"$UNKNOWN"})", -32603, "Unavailable", "unbound"},
      {server::bound, "memory/import/complete", R"({"session_id":" "})", -32602, "InvalidArgument",
       "session_id is required"},
      {server::memoryOff, "memory/import/complete", R"({"session_id":"$UNKNOWN"})", -32601, "NoImpl", ""},
      {server::bound, "memory/import/complete", R"({"session_id":"$UNKNOWN"})", -32600, "SessionNotExisted", ""},
      {server::bound, "memory/import/complete", R"({"session_id":"$SID"})", -32603, "InternalError", ""},
      {server::unbound, "memory/import/complete", R"({"session_id":"$UNKNOWN"})", -32603, "Unavailable",
       "unbound"},
      {server::bound, "project/version/preview", R"({"project_path":"site"})", -32602, "InvalidArgument",
       R"("field":"project_path")"},
      {server::bound, "project/version/preview", R"({"project_path":"/no/such/folder"})", -32602,
       "PermissionDenied", R"("field":"project_path")"},
      {server::bound, "project/version/preview", R"({"project_path":"$HOME/site"})", -32600, "InternalError",
       "VERSION_RUNTIME_UNAVAILABLE"},
      {server::unbound, "project/version/preview", R"({"project_path":"$HOME/site"})", -32603, "Unavailable",
       "unbound"},

      // While $RUN's turn waits for its model.
      {server::running, "run/start", R"({"session_id":"$RUN","compact":true,"agent_input":{"text":"sum up"},)" + held + "}",
       -32600, "SessionIsRunning", ""},
      {server::running, "run/steer",
       R"({"session_id":"$RUN","expected_run_id":"1","steer_id":"s2","agent_input":{"text":"more"}})", -32600,
       "ResourceConflict", R"("actual_run_id":"$RUNID","expected_run_id":"1","reason":"expected_run_mismatch")"},
      {server::running, "run/interrupt", R"({"session_id":"$RUN","expected_run_id":"1"})", -32600,
       "ResourceConflict", R"("actual_run_id":"$RUNID","expected_run_id":"1","reason":"expected_run_mismatch")"},
      // Once it is stored: a history over the threshold and a model that cannot summarise it.
      {server::turnStored, "immemory/compact",
       R"({"session_id":"$RUN","threshold":1,"model":{"provider":"acme","model_name":"none"}})", -32600,
       "InvalidArgument", ""},

      // Over the data folder broken while the server was stopped; the preview last, cut short
      // by the end of the input while its tool runs.
      {server::storeFaults, "session/read", R"({"session_id":"$SID"})", -32603, "InternalError", ""},
      {server::storeFaults, "session/messages", R"({"session_id":"$SID"})", -32603, "InternalError", ""},
      {server::storeFaults, "session/read", R"({"session_id":"$RUN"})", -32600, "ResponseTooLarge", ""},
      {server::storeFaults, "session/messages", R"({"session_id":"$RUN"})", -32600, "ResponseTooLarge", ""},
      {server::storeFaults, "session/delete", R"({"session_id":"$UNDELETABLE"})", -32603, "InternalError", ""},
      {server::storeFaults, "project/version/preview", R"({"project_path":"$HOME/site"})", -32600,
       "ContextCanceled", "VERSION_OPERATION_CANCELLED"},
  };

  // The cases and the reference name the same errors.
  std::set<documented> covered;
  for (const auto& c : cases) covered.insert({c.method, c.code, c.name});
  for (const auto& [d, why] : notSentHere()) {
    EXPECT_TRUE(docs.count(d)) << std::get<0>(d) << " " << std::get<1>(d) << " " << std::get<2>(d)
                               << " is listed as not sent but not documented";
    covered.insert(d);
  }
  for (const auto& d : docs) {
    EXPECT_TRUE(covered.count(d)) << "documented but sent by no case: " << std::get<0>(d) << " " << std::get<1>(d)
                                  << " `" << std::get<2>(d) << "`";
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(docs.count({c.method, c.code, c.name}))
        << "a case the reference does not name: " << c.method << " " << c.code << " " << c.name;
  }

  std::string sid, run, runID, deleted;
  auto fill = [&](std::string params) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"$SID", sid},
                            {"$RUNID", runID},
                            {"$RUN", run},
                            {"$UNKNOWN", unknown},
                            {"$DELETED", deleted},
                            {"$UNDELETABLE", undeletable_},
                            {"$HOME", home_}}) {
      for (size_t at = params.find(from); at != std::string::npos; at = params.find(from, at + to.size()))
        params.replace(at, from.size(), to);
    }
    return params;
  };

  // The server bound to an account: the preamble's lines first, then the sections' cases.
  {
    auto child = Start(server::bound);
    ASSERT_TRUE(child->Started());
    checkAnswer(cases[1], base::json::Parse(Ask(*child, Request(7, "session/list", "{}"), "7")).value_or(json()),
                "before initialize");
    Handshake(*child);
    child->WriteStdin("not json\n");
    ASSERT_TRUE(child->WaitForStdout("\"code\":-32700")) << child->Stdout();
    for (const auto& l : Lines(child->Stdout())) {
      if (l.find("-32700") != std::string::npos) checkAnswer(cases[0], base::json::Parse(l).value_or(json()), "not json");
    }
    checkAnswer(cases[2], Call(*child, "no/such/method", "{}"), "no/such/method");
    checkAnswer(cases[3], Call(*child, "session/read", "{}"), "session/read {}");

    json started = Call(*child, "session/start", "{}");
    ASSERT_TRUE(started.contains("result")) << started;
    sid = started["result"]["session_id"];
    // A session deleted while the server runs.
    json gone = Call(*child, "session/start", "{}");
    ASSERT_TRUE(gone.contains("result")) << gone;
    deleted = gone["result"]["session_id"];
    json dropped = Call(*child, "session/delete", fill(R"({"session_id":"$DELETED"})"));
    ASSERT_TRUE(dropped.contains("result")) << dropped;
    json created = Call(*child, "model/create",
                        R"({"model":{"provider":"acme","model_name":"m1","endpoint":"https://llm.example/v1"}})");
    ASSERT_TRUE(created.contains("result")) << created;
    for (const auto& c : cases) {
      if (c.on != server::bound || c.method == "*") continue;
      const std::string params = fill(c.params);
      checkAnswer(c, Call(*child, c.method, params), params);
    }

    // A turn of another session, held at its model request.
    json other = Call(*child, "session/start", "{}");
    ASSERT_TRUE(other.contains("result")) << other;
    run = other["result"]["session_id"];
    json turn = Call(*child, "run/start",
                     fill(R"({"session_id":"$RUN","agent_input":{"text":")" + std::string(kHeldText) + R"("},)" +
                          held + "}"));
    ASSERT_TRUE(turn.contains("result")) << turn;
    runID = turn["result"]["run_id"];
    ASSERT_TRUE(asked_.Wait()) << "the turn never asked its model: " << child->Stdout();
    // The compaction is refused and the held turn goes on: the later refusals name it.
    for (errorCase c : cases) {
      if (c.on != server::running) continue;
      c.detailHas = fill(c.detailHas);
      checkAnswer(c, Call(*child, c.method, fill(c.params)), fill(c.params));
    }
    released_.Open();
    ASSERT_TRUE(WaitForEvent(*child, "stream.end", runID)) << child->Stdout();
    for (const auto& c : cases) {
      if (c.on == server::turnStored) checkAnswer(c, Call(*child, c.method, fill(c.params)), fill(c.params));
    }
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }

  // Stopped, its data folder fails it: $SID's log is a link to itself (no read of it gets past
  // the open), and $RUN's turn input repeats its text past the 95 MiB history budget.
  {
    const std::string runLog = findSessionLog(home_ + "/state", run);
    ASSERT_FALSE(runLog.empty()) << "no log of " << run;
    const std::string sidFolder = base::fs::Join({base::fs::Dir(base::fs::Dir(runLog)), sid});
    ASSERT_OK(base::fs::MkdirAll(sidFolder, 0755));
    (void)base::fs::Remove(sidFolder + "/rollout.jsonl");
    ASSERT_EQ(::symlink("rollout.jsonl", (sidFolder + "/rollout.jsonl").c_str()), 0);
    auto log = base::fs::ReadFile(runLog);
    ASSERT_OK(log);
    const size_t at = log->find(kHeldText);
    ASSERT_NE(at, std::string::npos) << *log;
    log->replace(at, kHeldText.size(), std::string(96 << 20, 'x'));
    ASSERT_OK(base::fs::WriteFile(runLog, *log, 0644));
  }
  {
    auto child = Start(server::storeFaults);
    Handshake(*child);
    int preview = 0;
    for (const auto& c : cases) {
      if (c.on != server::storeFaults) continue;
      if (c.method != "project/version/preview") {
        checkAnswer(c, Call(*child, c.method, fill(c.params)), fill(c.params));
        continue;
      }
      preview = ++id_;
      child->WriteStdin(Request(preview, c.method, fill(c.params)) + "\n");
      ASSERT_TRUE(WaitOnFolder(home_, [&] { return base::fs::Exists(toolMark()); })) << child->Stderr();
    }
    child->CloseStdin();
    auto ended = child->Wait();
    EXPECT_EQ(ended.exitCode, 0);
    json answer;
    for (const auto& l : Lines(ended.out)) {
      json m = base::json::Parse(l).value_or(json());
      if (m.is_object() && m.value("id", 0) == preview) answer = m;
    }
    for (const auto& c : cases) {
      if (c.on == server::storeFaults && c.method == "project/version/preview") checkAnswer(c, answer, "at the end");
    }
  }

  // The server whose account's memory folder cannot be made.
  {
    auto child = Start(server::memoryOff);
    Handshake(*child);
    for (const auto& c : cases) {
      if (c.on == server::memoryOff) checkAnswer(c, Call(*child, c.method, fill(c.params)), c.params);
    }
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }

  // The server without an account: every method of the account's sessions is refused; then the
  // logins, one the backend names no account for and one whose credential cannot be stored.
  {
    auto child = Start(server::unbound);
    Handshake(*child);
    for (const auto& c : cases) {
      if (c.on == server::unbound && c.code == -32603 && c.name == "Unavailable")
        checkAnswer(c, Call(*child, c.method == "*" ? "session/list" : c.method, fill(c.params)), c.params);
    }
    cloud_.SetProfile(R"({"id":" ","name":"","corp_id":""})");
    for (const auto& c : cases) {
      if (c.on == server::unbound && c.name == "UserUnauthorized") checkAnswer(c, Call(*child, c.method, c.params), c.params);
    }
    cloud_.SetProfile(R"({"id":"u1","name":"Ann","corp_id":""})");
    ASSERT_OK(base::fs::WriteFile(home_ + "/auth", "", 0600));
    for (const auto& c : cases) {
      if (c.on == server::unbound && c.name == "InternalError") checkAnswer(c, Call(*child, c.method, c.params), c.params);
    }
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
}

// exampleDriver sends a section's example to a server with the ids and paths of this test in place
// of the reference's and checks the answer against what the reference shows and its tables.
class exampleDriver {
 public:
  exampleDriver(const reference& ref, ChildProcess& child, int& id) : ref_(ref), child_(child), id_(id) {}
  // replace: the reference's text stands for this test's in what is sent.
  void replace(const std::string& theirs, const std::string& ours) { subst_[theirs] = ours; }

  // Send sends the method's examples (an answer shown beyond the examples sent is for the last
  // example sent again) and checks each answer; it returns the last.
  json Send(const std::string& method) {
    const auto& requests = ref_.parts.at("Client requests");
    auto it = requests.find(method);
    if (it == requests.end()) {
      ADD_FAILURE() << method << " has no section";
      return json();
    }
    const docSection& sec = it->second;
    EXPECT_FALSE(sec.sent.empty()) << method << " has no example";
    json last;
    for (size_t i = 0; i < std::max(sec.sent.size(), sec.answered.size()) && !sec.sent.empty(); ++i) {
      json line = base::json::Parse(sec.sent[std::min(i, sec.sent.size() - 1)]).value_or(json());
      adapt(line);
      line["id"] = ++id_;
      last = base::json::Parse(Ask(child_, base::json::Marshal(line), std::to_string(id_))).value_or(json());
      if (i < sec.answered.size())
        check(method, sec, last, base::json::Parse(sec.answered[i]).value_or(json()));
    }
    sent_.insert(method);
    return last;
  }
  const std::set<std::string>& Sent() const { return sent_; }

 private:
  void adapt(json& v) const {
    if (v.is_string()) {
      auto it = subst_.find(v.get<std::string>());
      if (it != subst_.end()) v = it->second;
    } else if (v.is_structured()) {
      for (auto& e : v) adapt(e);
    }
  }
  void check(const std::string& method, const docSection& sec, const json& got, const json& shown) const {
    SCOPED_TRACE(method + " answered " + base::json::Marshal(got));
    if (shown.contains("error")) {
      ASSERT_TRUE(got.contains("error"));
      EXPECT_EQ(got["error"].value("code", 0), shown["error"].value("code", 0));
      EXPECT_EQ(got["error"]["data"].value("result", ""), shown["error"]["data"].value("result", ""));
      return;
    }
    ASSERT_TRUE(got.contains("result"));
    ASSERT_FALSE(sec.result.empty()) << method << "'s section names no result record";
    EXPECT_EQ(recordMismatch(got["result"], sec.resultTable, ref_, sec.result), "");
  }

  const reference& ref_;
  ChildProcess& child_;
  int& id_;
  std::map<std::string, std::string> subst_;
  std::set<std::string> sent_;
};

// shapeMismatch says how v is not of the example's shape, for a section that names no record: a
// key the example lacks, or a value of another kind (a key of the example may be left out).
std::string shapeMismatch(const json& v, const json& example, const std::string& at) {
  if (v.type() != example.type() && !(v.is_number() && example.is_number()))
    return at + ": want " + example.type_name() + ", got " + base::json::Marshal(v);
  if (!v.is_object()) return "";
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto shown = example.find(it.key());
    if (shown == example.end()) return at + "." + it.key() + ": not in the reference's example";
    if (std::string bad = shapeMismatch(*it, *shown, at + "." + it.key()); !bad.empty()) return bad;
  }
  return "";
}

// checkNotifications: each notification the server wrote is one the reference has a section of,
// and its params are the record the section names, with the keys every run event carries (or, for
// a section that names none, of its example's shape).
void checkNotifications(const reference& ref, const std::string& out, std::set<std::string>& seen) {
  const auto& notes = ref.parts.at("Server notifications");
  const std::set<std::string> runScoped = {"run_id", "group_id", "id", "session_id", "create_time"};
  for (const auto& l : Lines(out)) {
    json m = base::json::Parse(l).value_or(json());
    if (!m.is_object() || !m.contains("method") || m.contains("id") || !m["params"].is_object()) continue;
    const std::string method = m["method"];
    seen.insert(method);
    SCOPED_TRACE(l);
    auto sec = notes.find(method);
    ASSERT_NE(sec, notes.end()) << method << " has no section";
    if (!sec->second.params.empty()) {
      EXPECT_EQ(recordMismatch(m["params"], sec->second.paramsTable, ref, sec->second.params, runScoped), "");
      continue;
    }
    ASSERT_FALSE(sec->second.answered.empty()) << method << " has neither a record nor an example";
    json example = base::json::Parse(sec->second.answered[0]).value_or(json());
    EXPECT_EQ(shapeMismatch(m["params"], example["params"], method), "");
  }
}

TEST_F(DocumentedErrorsE2ETest, EveryDocumentedExampleIsAnsweredAsTheTablesSay) {
  auto text = base::fs::ReadFile(testsupport::SourcePath("docs/protocol.md"));
  ASSERT_OK(text);
  const reference ref = readReference(*text);
  ASSERT_GT(ref.parts.at("Client requests").size(), 25u) << "the reference's sections were not found";
  // A folder of a page the preview shows as it is, and one the session works in.
  ASSERT_OK(base::fs::MkdirAll(home_ + "/page", 0700));
  ASSERT_OK(base::fs::WriteFile(home_ + "/page/index.html", "<p>hi</p>", 0600));
  ASSERT_OK(base::fs::MkdirAll(home_ + "/work", 0700));

  auto child = Start(server::bound);
  exampleDriver send(ref, *child, id_);
  send.replace("/home/me/work", home_ + "/work");
  send.replace("/home/me/site", home_ + "/page");
  std::set<std::string> notified;
  // The handshake is the example's own; then the methods that need nothing of a session.
  send.Send("initialize");
  child->WriteStdin(std::string(kInitialized) + "\n");
  for (const char* m : {"config/read", "config/write", "account/status", "model/list", "model/create",
                        "model/read", "model/update", "model/test", "model/delete", "connector/check",
                        "sandbox/account/status", "sandbox/account/install", "sandbox/account/uninstall",
                        "client/operation/result", "project/version/preview"})
    send.Send(m);
  // A session, and what reads and changes it.
  json started = send.Send("session/start");
  ASSERT_TRUE(started.contains("result")) << started;
  const std::string sid = started["result"]["session_id"];
  send.replace("0190a5c4-1b2d-7000-8000-000000000001", sid);
  for (const char* m : {"session/list", "session/read", "session/messages", "session/pin", "immemory/compact",
                        "memory/import/complete"})
    send.Send(m);
  // A turn to its end, its events as their sections say.
  json run = send.Send("run/start");
  ASSERT_TRUE(run.contains("result")) << run;
  const std::string runID = run["result"]["run_id"];
  ASSERT_TRUE(WaitForEvent(*child, "stream.end", runID)) << child->Stdout();
  checkNotifications(ref, child->Stdout(), notified);
  // A turn held at its model: followed, steered and stopped.
  json held = Call(*child, "run/start",
                   R"({"session_id":")" + sid +
                       R"(","agent_input":{"text":"wait"},"model":{"provider":"acme","model_name":"held"}})");
  ASSERT_TRUE(held.contains("result")) << held;
  const std::string heldID = held["result"]["run_id"];
  ASSERT_TRUE(asked_.Wait()) << "the turn never asked its model: " << child->Stdout();
  send.replace("4241", heldID);
  json subscribed = send.Send("session/subscribe");
  ASSERT_TRUE(subscribed.contains("result")) << subscribed;
  send.replace("sub-1", subscribed["result"].value("subscription_id", ""));
  for (const char* m : {"session/unsubscribe", "run/steer", "run/interrupt"}) send.Send(m);
  released_.Open();
  ASSERT_TRUE(WaitForEvent(*child, "stream.end", heldID)) << child->Stdout();
  checkNotifications(ref, child->Stdout(), notified);
  send.Send("session/delete");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);

  // Without an account: a login, and the logout of it.
  auto unbound = Start(server::unbound);
  exampleDriver signIn(ref, *unbound, id_);
  unbound->WriteStdin(std::string(kInitialize) + "\n");
  ASSERT_TRUE(unbound->WaitForStdout("\"id\":1,")) << unbound->Stdout();
  unbound->WriteStdin(std::string(kInitialized) + "\n");
  signIn.Send("account/login/start");
  signIn.Send("account/logout");
  unbound->CloseStdin();
  EXPECT_EQ(unbound->Wait().exitCode, 0);

  // Every request's example was sent, and every event a turn streams was seen.
  for (const auto& [method, sec] : ref.parts.at("Client requests")) {
    EXPECT_TRUE(send.Sent().contains(method) || signIn.Sent().contains(method))
        << method << "'s example was not sent";
  }
  for (const char* m :
       {"account/updated", "stream.start", "run.start", "component.start", "component.content",
        "component.end", "token_usage.updated", "run.end", "stream.end", "steer.accepted"})
    EXPECT_TRUE(notified.contains(m)) << m << " was not seen";
}

}  // namespace
}  // namespace tests::e2e
