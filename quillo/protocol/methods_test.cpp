#include "quillo/protocol/methods.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quillo/protocol/method_table.h"
#include "testsupport/ok.h"

namespace quillo::protocol {
namespace {

template <class T>
std::string encode(const T& v) {
  auto s = Marshal(v);
  EXPECT_OK(s);
  return s ? *s : std::string();
}

TEST(MethodNamesTest, RequestRecordsNameTheirMethods) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {InitializeRequest::Method(), "initialize"},
      {ConfigReadRequest::Method(), "config/read"},
      {ConfigWriteRequest::Method(), "config/write"},
      {SessionListRequest::Method(), "session/list"},
      {SessionReadRequest::Method(), "session/read"},
      {MessageListRequest::Method(), "session/messages"},
      {SessionPinRequest::Method(), "session/pin"},
      {SessionDeleteRequest::Method(), "session/delete"},
      {SessionSubscribeRequest::Method(), "session/subscribe"},
      {SessionUnsubscribeRequest::Method(), "session/unsubscribe"},
      {RunInterruptRequest::Method(), "run/interrupt"},
      {AccountLoginStartRequest::Method(), "account/login/start"},
      {ConnectorCheckRequest::Method(), "connector/check"},
      {IMMemoryCompactRequest::Method(), "immemory/compact"},
      {MemoryImportCompleteRequest::Method(), "memory/import/complete"},
      {ProjectVersionPreviewRequest::Method(), "project/version/preview"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  const std::set<std::string_view> unique(ClientRequestMethods.begin(), ClientRequestMethods.end());
  EXPECT_EQ(unique.size(), ClientRequestMethods.size()) << "a method is named twice in the table";
  EXPECT_FALSE(unique.contains(MethodInitialized));
  EXPECT_FALSE(unique.contains(MethodCancel));
}

TEST(RecordEncodingTest, KeyOrderAndOmitEmptyRules) {
  SessionSummary summary;
  SessionSummary fullSummary{"s1",
                             "t",
                             "main",
                             "chat",
                             "idle",
                             "2024-01-02T03:04:05Z",
                             "2024-01-02T03:04:06Z",
                             "p1",
                             "d1",
                             3,
                             true,
                             "read",
                             "running",
                             "g1",
                             "done",
                             "g0",
                             "g9",
                             R"({"k": 1})"};
  InitializeRequest init;
  init.ProtocolVersion = "2026-08-13";
  init.ClientInfo = {"desk", "1.0"};
  init.Capabilities.BashApproval = true;
  InitializeResult initResult;
  initResult.BusinessType = "2c";
  initResult.ProtocolVersion = "2026-08-13";
  initResult.ServerInfo = {"quillo", "1.2.3", "", "2024"};
  initResult.Capabilities.SessionSubscribe = true;
  initResult.Capabilities.RunSteer = true;
  initResult.Capabilities.SupportedAPIFormats = {"chat", "responses"};
  ConfigWriteRequest write{"a.b", R"({"x": true})", "replace", std::string()};
  ConnectorCheckRequest check;
  check.Connector.Name = "mail";
  check.Connector.Type = "imap";
  check.Action = "check";
  check.TargetSkillsDir = "/skills";
  ProjectVersionPreviewRequest preview;
  preview.ProjectVersionIdentity.ProjectPath = "/p";
  preview.ProjectVersionIdentity.VersionNo = 4;
  preview.FilePath = "index.html";
  preview.ProtectedCommitIDs = {"c1"};
  ModelRef model{"gw", "m1", "", "", false, "", ""};
  AccountStatusResult status;
  status.Source = "file";
  status.AccountReadiness = "bound";

  struct Case {
    std::string name, got, want;
  };
  const std::vector<Case> cases = {
      {"empty summary", encode(summary),
       R"({"session_id":"","title":"","agent":"","session_type":"","status":"","created_at":"","updated_at":"",)"
       R"("is_pinned":false,"read_status":""})"},
      {"full summary", encode(fullSummary),
       R"({"session_id":"s1","title":"t","agent":"main","session_type":"chat","status":"idle",)"
       R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:06Z","project_id":"p1",)"
       R"("device_id":"d1","group_length":3,"is_pinned":true,"read_status":"read","execution_status":"running",)"
       R"("execution_group_id":"g1","terminal_status":"done","terminal_group_id":"g0","last_read_group_id":"g9",)"
       R"("extra_info":{"k":1}})"},
      {"pin false", encode(SessionPinRequest{"s", false}), R"({"session_id":"s","is_pinned":false})"},
      {"initialize", encode(init),
       R"({"protocol_version":"2026-08-13","client_info":{"name":"desk","version":"1.0"},)"
       R"("capabilities":{"bash_approval":true,"skill_management":false,"timer_task":false,"auth_refresh":false}})"},
      {"initialize result", encode(initResult),
       R"({"business_type":"2c","protocol_version":"2026-08-13","server_info":{"name":"quillo","version":"1.2.3",)"
       R"("build_time":"2024"},"capabilities":{"bash_approval":false,"skill_management":false,"timer_task":false,)"
       R"("session_persistence":false,"auth_refresh":false,"session_subscribe":true,)"
       R"("supported_api_formats":["chat","responses"],"run_steer":true}})"},
      {"config write", encode(write),
       R"({"keyPath":"a.b","value":{"x":true},"mergeStrategy":"replace","expectedVersion":""})"},
      {"config write without version", encode(ConfigWriteRequest{"k", "1", "merge", std::nullopt}),
       R"({"keyPath":"k","value":1,"mergeStrategy":"merge"})"},
      {"config read result", encode(ConfigReadResult{"", "v1"}), R"({"value":null,"version":"v1"})"},
      {"connector check", encode(check),
       R"({"connector":{"name":"mail","type":"imap","config":null},"action":"check"})"},
      {"preview", encode(preview),
       R"({"project_path":"/p","version_no":4,"file_path":"index.html","protected_commit_ids":["c1"]})"},
      {"empty project version result", encode(ProjectVersionResult{}), "{}"},
      {"model ref", encode(model), R"({"provider":"gw","model_name":"m1","reasoning":false})"},
      {"account status", encode(status),
       R"({"logged_in":false,"source":"file","account_readiness":"bound"})"},
      {"list result", encode(SessionListResult{}), R"({"sessions":[],"next_cursor":""})"},
      {"read result", encode(SessionReadResult{{StoredEvent{"turn.end", R"({"a":1})", "", 0}}, 1, "", true}),
       R"({"list":[{"event":"turn.end","data":{"a":1},"comment_status":""}],"total":1,"has_more":true})"},
      {"read request", encode(SessionReadRequest{"s", 0, 0, 0, ""}),
       R"({"session_id":"s","limit":0,"offset":0})"},
      {"workspace", encode(SessionWorkspace{"/w", false}), R"({"path":"/w","cwd":false})"},
      {"connector info", encode(ConnectorInfo{"i", "n", "t", "", "", ""}),
       R"({"id":"i","name":"n","type":"t","description":""})"},
      {"login", encode(AccountLoginStartRequest{"", ""}), R"({"velo_sid":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordDecodingTest, AgentInputReadsEveryMemberTheClientSends) {
  // The client's turn is the agent kit's turn record: it reads every member a client sends, keeps the
  // raw ones byte for byte, and writes the agent's form (the client's own members are not in it).
  const std::string text =
      R"({"compact":true,"text":"hi <b>","related_text":"r","expert_id":"e","files":[{"n":1}],)"
      R"("refs":["ref1"],"edited_canvas":[{"file_ref":"f1"}],"current_document":{},"velo_args":[],)"
      R"("velo_docs_context":{"references":[]},"velo_docs_selection":{},"canvas_image_edit":null,"appid":"app",)"
      R"("browser_plugin_enabled":true,"bash_approval":{"granted":true},"connector_changes":{},)"
      R"("client_ingress":"ci","reasoning_effort":"high","deprecated_group_id":"g","current_mode":"plan",)"
      R"("mode_transition":{"agreed":false},"plan_review":{"action":"approve"},"iab_context":{"tab":2},)"
      R"("doc_context":{"name":"doc","selections":[{"tag_name":"p","text":"x"}]}})";
  auto in = Decode<AgentInput>(text);
  ASSERT_OK(in);
  EXPECT_TRUE(in->Compact);
  EXPECT_EQ(in->Text, "hi <b>");
  EXPECT_EQ(in->RelatedText, "r");
  EXPECT_EQ(in->ExpertID, "e");
  EXPECT_EQ(in->Files, R"([{"n":1}])");
  EXPECT_EQ(in->Refs, (std::vector<std::string>{"ref1"}));
  ASSERT_EQ(in->EditedCanvas.size(), 1u);
  EXPECT_EQ(in->EditedCanvas[0].FileRef, "f1");
  EXPECT_EQ(in->CurrentDocument, "{}");
  EXPECT_EQ(in->VeloArgs, "[]");
  EXPECT_TRUE(in->VeloDocsContext.has_value());
  EXPECT_TRUE(in->VeloDocsSelection.has_value());
  EXPECT_FALSE(in->CanvasImageEdit.has_value());
  EXPECT_EQ(in->AppID, "app");
  EXPECT_TRUE(in->BrowserPluginEnabled);
  ASSERT_TRUE(in->BashApproval.has_value());
  EXPECT_TRUE(in->BashApproval->Granted);
  EXPECT_TRUE(in->ConnectorChanges.has_value());
  EXPECT_EQ(in->ClientIngress, "ci");
  EXPECT_EQ(in->ReasoningEffort, "high");
  EXPECT_EQ(in->DeprecatedGroupID, "g");
  EXPECT_EQ(in->CurrentMode, "plan");
  ASSERT_TRUE(in->ModeTransition.has_value());
  EXPECT_FALSE(in->ModeTransition->Agreed);
  EXPECT_EQ(in->PlanReview->Action, "approve");
  EXPECT_EQ(in->IABContext, R"({"tab":2})");
  EXPECT_EQ(in->DocContext->Name, "doc");
  EXPECT_EQ(in->DocContext->Selections[0].TagName, "p");
  EXPECT_EQ(
      encode(*in),
      R"({"compact":true,"doc_context":{"name":"doc","selections":[{"tag_name":"p","text":"x"}]},)"
      R"("velo_docs_context":{},"velo_docs_selection":{},"text":"hi \u003cb\u003e","refs":["ref1"],)"
      R"("client_ingress":"ci","reasoning_effort":"high","mode_transition":{"agreed":false},)"
      R"("plan_review":{"action":"approve"},"current_mode":"plan","connector_changes":{},)"
      R"("bash_approval":{"skipped":false,"granted":true}})");
}

TEST(RecordDecodingTest, ReadsNestedRecordsAndKeepsRawMembers) {
  const std::string text =
      R"({"Text":"hello","files":[ {"a": 1.50} ],"refs":["x","y"],"bash_approval":{"granted":true,"scope":"s"},)"
      R"("plan_review":null,"doc_context":{"selections":[{"selector":"#a"}]},"unknown":{"deep":[1]},)"
      R"("current_document":null})";
  auto in = Decode<AgentInput>(text);
  ASSERT_OK(in);
  EXPECT_EQ(in->Text, "hello");
  EXPECT_EQ(in->Files, R"([ {"a": 1.50} ])");
  EXPECT_EQ(in->Refs, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(in->BashApproval.has_value());
  EXPECT_TRUE(in->BashApproval->Granted);
  EXPECT_EQ(in->BashApproval->Scope, "s");
  EXPECT_FALSE(in->PlanReview.has_value());
  ASSERT_TRUE(in->DocContext.has_value());
  ASSERT_EQ(in->DocContext->Selections.size(), 1u);
  EXPECT_EQ(in->DocContext->Selections[0].Selector, "#a");
  EXPECT_EQ(in->CurrentDocument, "null");  // raw members keep a null as it came

  auto list = Decode<SessionListRequest>(R"({"limit":10,"offset":0,"session_types":["a"]})");
  ASSERT_OK(list);
  ASSERT_TRUE(list->Offset.has_value());
  EXPECT_EQ(*list->Offset, 0);

  auto check = Decode<ConnectorCheckRequest>(
      R"({"connector":{"name":"n","config":{"port": 993}},"TargetSkillsDir":"/x","target_skills_dir":"/y"})");
  ASSERT_OK(check);
  EXPECT_EQ(check->Connector.Config, R"({"port": 993})");
  EXPECT_EQ(check->TargetSkillsDir, "") << "never read from the wire";

  auto preview =
      Decode<ProjectVersionPreviewRequest>(R"({"project_path":"/p","version_no":7,"file_path":"f"})");
  ASSERT_OK(preview);
  EXPECT_EQ(preview->ProjectVersionIdentity.ProjectPath, "/p");
  EXPECT_EQ(preview->ProjectVersionIdentity.VersionNo, 7u);
  EXPECT_EQ(preview->FilePath, "f");

  auto none = Decode<SessionPinRequest>("null");
  ASSERT_OK(none);
  EXPECT_EQ(none->SessionID, "");
}

TEST(RecordDecodingTest, TypeMismatchesNameTheField) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nested list element", Decode<SessionListResult>(R"({"sessions":[{"group_length":"3"}]})").error(),
       "decode SessionListResult.sessions[0].group_length: want an integer, got a string"},
      {"uint32 overflow", Decode<ProjectVersionIdentity>(R"({"version_no":4294967296})").error(),
       "decode ProjectVersionIdentity.version_no: want an unsigned 32-bit integer, got the number 4294967296"},
      {"negative unsigned", Decode<ProjectVersionResult>(R"({"version_no":-1})").error(),
       "decode ProjectVersionResult.version_no: want an unsigned 32-bit integer, got the number -1"},
      {"list of texts", Decode<AgentInput>(R"({"refs":"a"})").error(),
       "decode AgentInput.refs: want an array, got a string"},
      {"any object", Decode<ConnectorCheckRequest>(R"({"connector":{"config":[1]}})").error(),
       "decode ConnectorCheckRequest.connector.config: want an object, got an array"},
      {"top level", Decode<SessionPinRequest>("[true]").error(),
       "decode SessionPinRequest: want an object, got an array"},
      {"syntax", Decode<SessionPinRequest>(R"({"session_id":)").error(), "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.Text(), c.want) << c.name;
  }
}

TEST(SessionListRequestTest, OffsetWithoutCursorAsksForOffsetPaging) {
  struct Case {
    std::string params;
    bool offset_paging;
  };
  const std::vector<Case> cases = {
      {R"({"limit":20,"offset":0})", true},
      {R"({"limit":20,"offset":40})", true},
      {R"({"limit":20,"offset":0,"cursor":"c"})", false},
      {R"({"limit":20})", false},
      {R"({"limit":20,"offset":null})", false},
  };
  for (const auto& c : cases) {
    auto req = Decode<SessionListRequest>(c.params);
    ASSERT_OK(req) << c.params;
    EXPECT_EQ(req->OffsetPaging(), c.offset_paging) << c.params;
  }
}

TEST(ParseEditedCanvasFilesTest, ReadsChecksAndReportsPositions) {
  struct Case {
    std::string input;
    std::vector<std::string> refs;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"text":"x"})", {}, ""},
      {R"({"edited_canvas":null})", {}, ""},
      {"null", {}, ""},
      {R"({"edited_canvas":[]})", {}, ""},
      {R"({"edited_canvas":[{"file_ref":" a "},{"file_ref":"b"}]})", {" a ", "b"}, ""},
      {R"({"edited_canvas":[{"file_ref":"a"},{"file_ref":"  "}]})",
       {},
       "agent_input.edited_canvas[1].file_ref must be a non-empty string"},
      {R"({"edited_canvas":[{}]})", {}, "agent_input.edited_canvas[0].file_ref must be a non-empty string"},
      {R"({"edited_canvas":{"file_ref":"a"}})",
       {},
       "agent_input.edited_canvas must be an array: decode edited_canvas: want an array, got an object"},
      {R"({"edited_canvas":[{"file_ref":1}]})",
       {},
       "agent_input.edited_canvas must be an array: decode edited_canvas[0].file_ref: want a string, got a number"},
      {"[1]",
       {},
       "decode agent_input: decode editedCanvasProbe: want an object, got an array"},
      {"{", {}, "decode agent_input: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto got = ParseEditedCanvasFiles(c.input);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().Text(), c.err) << c.input;
      continue;
    }
    ASSERT_OK(got) << c.input;
    std::vector<std::string> refs;
    for (const auto& f : *got) refs.push_back(f.FileRef);
    EXPECT_EQ(refs, c.refs) << c.input;
  }
}

}  // namespace
}  // namespace quillo::protocol
