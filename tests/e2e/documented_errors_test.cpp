// Whole-program tests of the protocol reference, docs/protocol.md, against `quillo --stdin` over the
// fake account backend. Its errors: every section names its refusals in its "Errors:" paragraph by
// code and result name ("-32600 `SessionNotExisted`"); the test reads them, sends a request for
// each and checks the answer's code, result name and detail; a documented error without a case
// here, or a case the document does not name, fails it. The errors of a running turn are sent
// while a custom model (a scripted endpoint on 127.0.0.1) holds the turn's request; those of a
// failing store to a server started again over a data folder whose session logs were broken or
// grown past the history budget while it was stopped, and to a backend that refuses one deletion.
// Its examples: every client request's and notification's example is sent, and the answers, the
// notifications and requests of the server's, and the events session/read answers as stored are
// checked against the tables of the records their sections name: each key the table lists is there
// (unless it is left out when empty) with the type it gives, and no key the table lacks; a section
// that names no record, against the shape of its examples. A section of the server's that no turn
// here brings about is listed with what it would take.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
#include "base/strings.h"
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
    } else if (section && (line.rfind("Params: `", 0) == 0 || line.rfind("Result: `", 0) == 0 ||
                           line.rfind("The client's answer: `", 0) == 0)) {
      // A server request's section names the client's answer where a request's names its result.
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
    ServeCreditRuns(cloud_.Server(), 7100);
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
      if (asks_++ == 1 && holdAgain_) {
        askedAgain_.Open();
        EXPECT_TRUE(releasedAgain_.Wait());
      } else {
        asked_.Open();
        EXPECT_TRUE(released_.Wait());
      }
      res.set_content(std::string(kHeldAnswer), "text/event-stream");
    });
    model_.srv().Post("/down/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content(R"({"error":{"message":"bad request","type":"invalid_request_error"}})",
                      "application/json");
    });
    model_.Start();
    json cfg = base::json::Parse(cloud_.ConfigJSON()).value_or(json::object());
    cfg["llm"]["backend"]["endpoint"] = cloud_.URL() + "/api/public/v1/agent-runtime/chat/completions";
    // acme/down refuses every request, at once.
    cfg["llm"]["custom_models"] = json::array({{{"provider", "acme"},
                                                {"model_name", "held"},
                                                {"endpoint", model_.URL("/v1")},
                                                {"api_key", "sk-held"}},
                                               {{"provider", "acme"},
                                                {"model_name", "down"},
                                                {"endpoint", model_.URL("/down/v1")},
                                                {"api_key", "sk-down"}}});
    ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json", base::json::Marshal(cfg), 0600));
    // A web project that is not a plain page: its preview needs the builder's runtime.
    ASSERT_OK(base::fs::MkdirAll(home_ + "/site", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/site/package.json", "{}", 0600));
  }
  void TearDown() override {
    released_.Open();
    releasedAgain_.Open();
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
  // With holdAgain_, the model's second request waits for releasedAgain_ instead.
  testsupport::Gate askedAgain_, releasedAgain_;
  std::atomic<bool> holdAgain_{false};
  std::atomic<int> asks_{0};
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
  // Notify sends the example of a client notification, which is never answered.
  void Notify(const std::string& method) {
    const auto& notes = ref_.parts.at("Client notifications");
    auto it = notes.find(method);
    if (it == notes.end() || it->second.sent.empty()) {
      ADD_FAILURE() << method << " has no section with an example";
      return;
    }
    json line = base::json::Parse(it->second.sent[0]).value_or(json());
    adapt(line);
    child_.WriteStdin(base::json::Marshal(line) + "\n");
    sent_.insert(method);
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

// The keys every run event carries beside its record's (the reference's "Run events").
const std::set<std::string>& runScoped() {
  static const std::set<std::string> keys = {"run_id", "group_id", "id", "session_id", "create_time"};
  return keys;
}

// eventMismatch says how params are not those of the server notification's section: the record it
// names, with the keys every run event carries, or, for a section that names none, its example's
// shape.
std::string eventMismatch(const reference& ref, const std::string& method, const json& params) {
  const auto& notes = ref.parts.at("Server notifications");
  auto sec = notes.find(method);
  if (sec == notes.end()) return method + " has no section";
  if (!sec->second.params.empty())
    return recordMismatch(params, sec->second.paramsTable, ref, sec->second.params, runScoped());
  // Its examples: notifications, or session/read answers whose entries of this event show it as
  // stored. The params are of the shape of one of them.
  std::string bad = method + " has neither a record nor an example";
  for (const auto& line : sec->second.answered) {
    json example = base::json::Parse(line).value_or(json());
    std::vector<json> shapes;
    if (example.contains("params")) shapes.push_back(example["params"]);
    if (example.contains("result") && example["result"].contains("list")) {
      for (const auto& e : example["result"]["list"])
        if (e.value("event", "") == method) shapes.push_back(e.value("data", json()));
    }
    for (const auto& shape : shapes) {
      bad = shapeMismatch(params, shape, method);
      if (bad.empty()) return bad;
    }
  }
  return bad;
}

// serverLines checks what the server wrote against the reference: each notification against its
// section (as eventMismatch says), each request of the server against its section's params, which
// it answers with the section's example answer; an answer that carries an id no request had, or
// one answered twice, fails it too.
class serverLines {
 public:
  // The test's requests carry the ids after firstID, up to lastID as it grows.
  serverLines(const reference& ref, ChildProcess& child, int firstID, const int& lastID)
      : ref_(ref), child_(child), firstID_(firstID), lastID_(lastID) {}

  void Check() {
    const auto lines = Lines(child_.Stdout());
    for (size_t i = done_; i < lines.size(); ++i) check(lines[i]);
    done_ = lines.size();
  }
  const std::set<std::string>& Seen() const { return seen_; }

 private:
  void check(const std::string& l) {
    json m = base::json::Parse(l).value_or(json());
    if (!m.is_object()) return;
    SCOPED_TRACE(l);
    if (!m.contains("method")) {
      const json& id = m.contains("id") ? m["id"] : json();
      EXPECT_TRUE(id.is_number_integer() && id.get<int>() > firstID_ && id.get<int>() <= lastID_)
          << "an answer to no request";
      EXPECT_TRUE(answered_.insert(base::json::Marshal(id)).second) << "a request answered twice";
      return;
    }
    const std::string method = m["method"];
    seen_.insert(method);
    if (!m.contains("id")) {
      EXPECT_TRUE(m["params"].is_object()) << method << " carries no params";
      EXPECT_EQ(eventMismatch(ref_, method, m["params"]), "");
      // A subscription's event carries a stored event: its body is that event's record.
      if (method == "session/subscription/event") {
        EXPECT_EQ(eventMismatch(ref_, m["params"].value("event", ""), m["params"]["data"]), "");
      }
      return;
    }
    const auto& asks = ref_.parts.at("Server requests");
    auto sec = asks.find(method);
    ASSERT_NE(sec, asks.end()) << method << " has no section";
    if (sec->second.paramsTable.empty()) {
      EXPECT_TRUE(m["params"].is_object()) << method << "'s params are no object";
    } else {
      EXPECT_EQ(recordMismatch(m["params"], sec->second.paramsTable, ref_, sec->second.params), "");
    }
    ASSERT_FALSE(sec->second.sent.empty()) << method << " shows no answer of the client";
    json answer = base::json::Parse(sec->second.sent[0]).value_or(json());
    EXPECT_EQ(
        recordMismatch(answer.value("result", json()), sec->second.resultTable, ref_, sec->second.result), "")
        << "the reference's own answer of " << method;
    answer["id"] = m["id"];
    child_.WriteStdin(base::json::Marshal(answer) + "\n");
  }

  const reference& ref_;
  ChildProcess& child_;
  const int firstID_;
  const int& lastID_;
  size_t done_ = 0;
  std::set<std::string> seen_, answered_;
};

// storedMismatch says how a session/read answer's events are not of their sections: each entry's
// `data` is the record of the server notification its `event` names.
std::string storedMismatch(const reference& ref, const json& read) {
  const json list = read.contains("result") ? read["result"].value("list", json()) : json();
  if (!list.is_array()) return "no list in " + base::json::Marshal(read);
  for (const auto& e : list) {
    if (std::string bad = eventMismatch(ref, e.value("event", ""), e.value("data", json())); !bad.empty())
      return "stored " + base::json::Marshal(e) + ": " + bad;
  }
  return "";
}

// The events of runID in list, in their order ("event" of a stored entry, "method" of a line).
std::vector<std::string> eventsOf(const json& list, const std::string& runID) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    const json body = e.contains("data") ? e["data"] : e.value("params", json());
    // A subscription's notifications name the run too, but are none of its events.
    if (e.value("method", "").starts_with("session/")) continue;
    if (body.is_object() && body.value("run_id", "") == runID)
      out.push_back(e.contains("event") ? e["event"] : e["method"]);
  }
  return out;
}

// What the server sends that this test does not bring about, each with what it would take and the
// whole-program test that does.
const std::map<std::string, std::string>& notBroughtAboutHere() {
  static const std::map<std::string, std::string> m = {
      {"auth/refresh",
       "a backend that refuses the credential of a run, for a client that announces auth_refresh; no "
       "whole-program "
       "test yet (quillo/core/methods/serverrequests/server_requests_test.cpp sends it)"},
      {"bash/auth",
       "a model that calls a command the policy asks about (ConfinementE2ETest, OperatorE2ETest)"},
      {"connector/authorize",
       "a connector/check of a local connector "
       "(RunnerRunPathE2ETest.ALocalConnectorCheckIsAuthorisedByTheAskingConnection)"},
      {"connector/manage", "a model that calls the connector tool (PerchAgentE2ETest)"},
      {"connector/resolve", "a model that calls a connector (PerchConnectorE2ETest)"},
      {"skill/list_context",
       "a turn that lists skills to the model, for a client that announces skill management; no "
       "whole-program test "
       "yet (quillo/server/host_test.cpp routes it)"},
      {"timer/task",
       "a model that calls the timer tool, for a client that announces timer_task (PerchAgentE2ETest)"},
      {"session/title_updated",
       "a backend that makes the session's title "
       "(RunStartE2ETest.ARunIsAnsweredThenStreamedInOrderAndTheSessionGetsItsTitle)"},
      {"steer.consumed", "a turn that makes a model request after the steer (RunsE2ETest)"},
      {"trace.init", "a tracer that records the run's spans (TracedRunE2ETest)"},
      {"turn.start", "an agent that streams its steps; the server's own agents write none"},
      {"turn.end", "an agent that streams its steps; the server's own agents write none"},
  };
  return m;
}

// notifications are the notifications the server wrote, in their order.
json notifications(ChildProcess& child) {
  json out = json::array();
  for (const auto& l : Lines(child.Stdout())) {
    json m = base::json::Parse(l).value_or(json());
    if (m.is_object() && m.contains("method") && !m.contains("id")) out.push_back(std::move(m));
  }
  return out;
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
  // The held model's second request is the cancelled turn's.
  holdAgain_ = true;

  auto child = Start(server::bound);
  const int firstID = id_;
  exampleDriver send(ref, *child, id_);
  serverLines lines(ref, *child, firstID, id_);
  send.replace("/home/me/work", home_ + "/work");
  send.replace("/home/me/site", home_ + "/page");
  std::set<std::string> stored;  // the events session/read answered
  // readStored reads the session's stored events, checks them against their sections and answers
  // those of the run, in their order (the entries themselves in entries).
  auto readStored = [&](const std::string& sid, const std::string& runID, json& entries) {
    entries = json::array();
    json read = Call(*child, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
    EXPECT_EQ(storedMismatch(ref, read), "");
    std::vector<std::string> events;
    if (!read["result"]["list"].is_array()) return events;
    for (const auto& e : read["result"]["list"]) {
      stored.insert(e.value("event", ""));
      const json data = e.value("data", json());
      if (data.is_object() && data.value("run_id", "") == runID) entries.push_back(e);
    }
    return eventsOf(entries, runID);
  };
  // stoppedFromOutside: the run streamed to its run.end and stream.end with no force.stop, and is
  // stored with its run.end and then a force.stop for a stop from outside.
  auto stoppedFromOutside = [&](const std::string& sid, const std::string& runID) {
    SCOPED_TRACE("run " + runID);
    const auto streamed = eventsOf(notifications(*child), runID);
    ASSERT_GE(streamed.size(), 2u) << child->Stdout();
    EXPECT_EQ(std::vector<std::string>(streamed.end() - 2, streamed.end()),
              (std::vector<std::string>{"run.end", "stream.end"}));
    EXPECT_EQ(std::count(streamed.begin(), streamed.end(), "force.stop"), 0) << "sent while the run streamed";
    json entries;
    const auto kept = readStored(sid, runID, entries);
    ASSERT_GE(kept.size(), 2u) << entries;
    // A force.stop for a stop from outside follows its run.end; a steer.failed for each steer it
    // could not use may come after them.
    size_t end = kept.size();
    while (end > 0 && kept[end - 1] == "steer.failed") --end;
    ASSERT_GE(end, 2u) << entries;
    EXPECT_EQ(std::vector<std::string>(kept.begin() + end - 2, kept.begin() + end),
              (std::vector<std::string>{"run.end", "force.stop"}))
        << entries;
    EXPECT_EQ(entries[end - 1]["data"].value("reason", ""), "interrupted") << entries;
  };

  // The handshake is the example's own; then the methods that need nothing of a session.
  send.Send("initialize");
  send.Notify("initialized");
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
  // A turn to its end, its events as their sections say, and as they are stored.
  json run = send.Send("run/start");
  ASSERT_TRUE(run.contains("result")) << run;
  const std::string runID = run["result"]["run_id"];
  ASSERT_TRUE(WaitForEvent(*child, "stream.end", runID)) << child->Stdout();
  lines.Check();
  json entries;
  const auto ended = readStored(sid, runID, entries);
  ASSERT_FALSE(ended.empty()) << "the turn was not stored";
  EXPECT_EQ(ended.back(), "run.end") << entries;
  // startTurn starts a turn of the session on the custom model acme/<model>: its run id.
  auto startTurn = [&](const std::string& text, const std::string& model) {
    json started =
        Call(*child, "run/start",
             R"({"session_id":")" + sid + R"(","agent_input":{"text":)" + base::json::Quote(text) +
                 R"(},"model":{"provider":"acme","model_name":)" + base::json::Quote(model) + "}}");
    EXPECT_TRUE(started.contains("result")) << started;
    return started.contains("result") ? started["result"].value("run_id", "") : "";
  };
  // A turn held at its model: followed, steered and stopped.
  const std::string heldID = startTurn("wait", "held");
  ASSERT_FALSE(heldID.empty());
  ASSERT_TRUE(asked_.Wait()) << "the turn never asked its model: " << child->Stdout();
  send.replace("4241", heldID);
  json subscribed = send.Send("session/subscribe");
  ASSERT_TRUE(subscribed.contains("result")) << subscribed;
  send.replace("sub-1", subscribed["result"].value("subscription_id", ""));
  for (const char* m : {"session/unsubscribe", "run/steer", "run/interrupt"}) send.Send(m);
  ASSERT_TRUE(WaitForEvent(*child, "stream.end", heldID)) << child->Stdout();
  released_.Open();
  lines.Check();
  stoppedFromOutside(sid, heldID);
  // Another, held again, which the cancel notification stops.
  const std::string againID = startTurn("wait again", "held");
  ASSERT_FALSE(againID.empty());
  ASSERT_TRUE(askedAgain_.Wait()) << "the turn never asked its model: " << child->Stdout();
  // Followed to its end this time.
  json following = Call(*child, "session/subscribe", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(following.contains("result")) << following;
  send.Notify("cancel");
  ASSERT_TRUE(WaitForEvent(*child, "stream.end", againID)) << child->Stdout();
  releasedAgain_.Open();
  lines.Check();
  stoppedFromOutside(sid, againID);
  // A turn whose model refuses its request fails: its error, then its run.end.
  const std::string failingID = startTurn("fail", "down");
  ASSERT_FALSE(failingID.empty());
  ASSERT_TRUE(WaitForEvent(*child, "stream.end", failingID)) << child->Stdout();
  lines.Check();
  const auto failed = eventsOf(notifications(*child), failingID);
  EXPECT_NE(std::find(failed.begin(), failed.end(), "error"), failed.end()) << child->Stdout();
  send.Send("session/delete");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  lines.Check();

  // Without an account: a login, and the logout of it.
  auto unbound = Start(server::unbound);
  const int unboundFirstID = id_;
  exampleDriver signIn(ref, *unbound, id_);
  serverLines unboundLines(ref, *unbound, unboundFirstID, id_);
  signIn.Send("initialize");
  signIn.Notify("initialized");
  signIn.Send("account/login/start");
  signIn.Send("account/logout");
  unbound->CloseStdin();
  EXPECT_EQ(unbound->Wait().exitCode, 0);
  unboundLines.Check();

  // Every example of the client's was sent.
  for (const char* part : {"Client requests", "Client notifications"}) {
    for (const auto& [method, sec] : ref.parts.at(part)) {
      EXPECT_TRUE(send.Sent().contains(method) || signIn.Sent().contains(method))
          << method << "'s example was not sent";
    }
  }
  // Every notification and request of the server's was seen and checked (a notification among
  // the stored events too), but for those this test does not bring about.
  for (const char* part : {"Server notifications", "Server requests"}) {
    for (const auto& [method, sec] : ref.parts.at(part)) {
      const bool seen =
          lines.Seen().contains(method) || unboundLines.Seen().contains(method) || stored.contains(method);
      if (notBroughtAboutHere().contains(method)) {
        EXPECT_FALSE(seen) << method << " is listed as not brought about here, but was";
      } else {
        EXPECT_TRUE(seen) << method << " was not seen";
      }
    }
  }
  for (const auto& [method, why] : notBroughtAboutHere()) {
    EXPECT_TRUE(ref.parts.at("Server notifications").contains(method) ||
                ref.parts.at("Server requests").contains(method))
        << method << " is listed as not brought about here but has no section";
  }
}

}  // namespace
}  // namespace tests::e2e
