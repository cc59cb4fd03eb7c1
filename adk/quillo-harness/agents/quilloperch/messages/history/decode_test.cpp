// The IR's approval transitions, the tool history policies and the decoder over stored-event
// fixtures.
#include <gtest/gtest.h>

#include "adk/extagent/prompt/command_texts.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/decode.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/history_testing.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/kept.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/policies.h"
#include "testsupport/log_capture.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {
namespace {

using namespace testing;  // NOLINT: the fixture builders
using Strings = std::vector<std::string>;

TEST(HistoryIRTest, ApprovalTransitionsOnlyMoveAlongTheFlow) {
  enum op { grant, resolve, closeGranted, close, complete };
  struct tc {
    ApprovalState from;
    ToolOutcomeState outcome;
    op what;
    ApprovalState to;
    ToolOutcomeState wantOutcome;
  };
  for (const tc& c : std::vector<tc>{
           {ApprovalPending, ToolOutcomeAwaitingApproval, grant, ApprovalGranted, ToolOutcomeAwaitingApproval},
           {ApprovalAmbiguous, ToolOutcomeCompleted, grant, ApprovalAmbiguous, ToolOutcomeCompleted},
           {ApprovalGranted, ToolOutcomeAwaitingApproval, resolve, ApprovalClosed, ToolOutcomeRejected},
           {ApprovalAmbiguous, ToolOutcomeCompleted, resolve, ApprovalAmbiguous, ToolOutcomeCompleted},
           {ApprovalGranted, ToolOutcomeAwaitingApproval, closeGranted, ApprovalClosed, ToolOutcomeInterrupted},
           {ApprovalPending, ToolOutcomeAwaitingApproval, closeGranted, ApprovalPending, ToolOutcomeAwaitingApproval},
           {ApprovalAmbiguous, ToolOutcomeCompleted, close, ApprovalClosed, ToolOutcomeCompleted},
           {ApprovalGranted, ToolOutcomeAwaitingApproval, close, ApprovalGranted, ToolOutcomeAwaitingApproval},
           {ApprovalNone, ToolOutcomeRejected, complete, ApprovalNone, ToolOutcomeRejected},
           {ApprovalNone, ToolOutcomeNone, complete, ApprovalNone, ToolOutcomeInterrupted},
       }) {
    SCOPED_TRACE(::testing::Message() << int(c.from) << " op " << int(c.what));
    ToolExchange ex;
    ex.Approval = c.from;
    ex.Outcome.State = c.outcome;
    switch (c.what) {
      case grant:
        EXPECT_EQ(ex.GrantApproval(), c.to == ApprovalGranted);
        break;
      case resolve:
        ex.ResolveApproval(ToolOutcomeRejected, OneTextContent("no"));
        break;
      case closeGranted:
        ex.CloseGrantedApproval(OneTextContent("none"));
        break;
      case close:
        ex.CloseApproval();
        break;
      case complete:
        ex.CompleteMissing(OneTextContent("missing"));
        break;
    }
    EXPECT_EQ(ex.Approval, c.to);
    EXPECT_EQ(ex.Outcome.State, c.wantOutcome);
  }
}

TEST(HistoryIRTest, ContentTextAndBlankness) {
  Content mixed{{{ContentPartText, "a", ""}, {ContentPartImage, "u", ""}, {ContentPartText, "b", ""}}};
  EXPECT_EQ(mixed.Text(), "aub");
  EXPECT_TRUE(OneTextContent(" \n\t").IsBlank());
  EXPECT_FALSE((Content{{{ContentPartImage, "", ""}}}).IsBlank());
  HistoryItem item = AssistantHistoryItem({});
  EXPECT_EQ(item.AsUser(), nullptr);
  EXPECT_EQ(ControlHistoryItem({}).AsAssistant(), nullptr);
}

// ---- tool history policies

ToolExchange exchangeOf(std::string name, Content outcome = OneTextContent("out")) {
  ToolExchange ex;
  ex.Call.Name = std::move(name);
  ex.Outcome = {.State = ToolOutcomeCompleted, .Content = std::move(outcome)};
  return ex;
}

TEST(ToolHistoryPolicyTest, AuthorisationMarkerOpensTheApprovalOnlyWhenExact) {
  const std::string skipped = adk::extagent::prompt::BashAuthUserSkippedResp();
  ASSERT_FALSE(skipped.empty());
  struct tc {
    std::string tool;
    Content stored;
    ToolOutcomeState state;
    ApprovalState approval;
    std::string text;
  };
  const std::string marker(AuthPendingMarker);
  for (const tc& c : std::vector<tc>{
           {"bash", OneTextContent(marker), ToolOutcomeAwaitingApproval, ApprovalPending, skipped},
           {"bash", OneTextContent(marker + " "), ToolOutcomeCompleted, ApprovalNone, marker + " "},
           {"file", Content{{{ContentPartText, "操作未执行，", ""}, {ContentPartText, "等待用户授权中", ""}}},
            ToolOutcomeAwaitingApproval, ApprovalPending, skipped},
           {"connector_exec", OneTextContent(marker), ToolOutcomeAwaitingApproval, ApprovalPending, skipped},
           {"python_cell_exec", OneTextContent(marker), ToolOutcomeCompleted, ApprovalNone, marker},
       }) {
    SCOPED_TRACE(c.tool + " " + c.stored.Text());
    ToolExchange ex;
    ex.Call.Name = c.tool;
    ResolveToolOutcome(&ex, c.stored);
    EXPECT_EQ(ex.Outcome.State, c.state);
    EXPECT_EQ(ex.Approval, c.approval);
    EXPECT_EQ(ex.Outcome.Content.Text(), c.text);
  }
}

TEST(ToolHistoryPolicyTest, CompactedFormsByTool) {
  const std::string cleared(ClearedNotice);
  auto withEvidence = [](std::string tool, std::vector<ComponentEvidence> ev, Content outcome = OneTextContent("o")) {
    ToolExchange ex = exchangeOf(std::move(tool), std::move(outcome));
    ex.Evidence = std::move(ev);
    return ex;
  };
  struct tc {
    std::string name;
    ToolExchange ex;
    std::string want;
  };
  const Content images{{{ContentPartImage, "u1", ""}, {ContentPartImageRef, "u2", "k"}}};
  const Content captioned{{{ContentPartImage, "u1", ""}, {ContentPartText, "a cat", ""}}};
  for (auto& c : std::vector<tc>{
           {"bash saved to a file",
            withEvidence("bash", {{"c_bash", Raw(R"({"exit_code":0,"persisted_file_path":"/w/out.log"})")}}),
            compactedFileReference("/w/out.log")},
           {"bash: only the first evidence counts, even undecodable",
            withEvidence("bash", {{"c_bash", Raw("[1]")}, {"c_bash", Raw(R"({"persisted_file_path":"/w/b"})")}}),
            cleared},
           {"python with a blank path", withEvidence("python_cell_exec", {{"c_execute_code", Raw(R"({"persisted_file_path":"   "})")}}),
            cleared},
           {"connector_exec", exchangeOf("connector_exec"), "success"},
           {"unknown tool", exchangeOf("lookup"), "success"},
           {"file", exchangeOf("file"), cleared},
           {"generate_image of images only", exchangeOf("generate_image", images), cleared},
           {"generate_image with a caption", exchangeOf("generate_image", captioned), "a cat"},
           {"view_image is kept", exchangeOf("view_image", images), "img2:u1|img3:u2#k"},
       }) {
    SCOPED_TRACE(c.name);
    CompactToolOutcome(&c.ex);
    EXPECT_EQ(DescribeContent(c.ex.Outcome.Content), c.want);
    EXPECT_EQ(c.ex.Outcome.State, ToolOutcomeCompleted);
  }
}

TEST(ToolHistoryPolicyTest, FileReferenceQuotesThePathOnlyWhereTheModelCallsTheTool) {
  EXPECT_EQ(compactedFileReference("/w/a\"b.log"),
            "Old tool result content cleared\n\n<system_reminder>\n- 完整输出已保存到文件: /w/a\"b.log\n"
            "- 如需查看完整内容，请使用 file(action=\"read\", path=\"/w/a\\\"b.log\") 工具读取该文件。\n</system_reminder>");
}

// ---- the decoder

TEST(HistoryDecoderTest, TextReasoningAndCallsFormSteps) {
  struct tc {
    std::string name;
    ec::EventList events;
    Strings want;
  };
  for (const auto& c : std::vector<tc>{
           {"text A, reasoning R, text B, a call",
            {Said("t1", "A"), Thought("r1", "R"), Said("t2", "B"), Call("c1", "call-1", "lookup")},
            {"assistant 'A'", "assistant 'B' r=R [call-1 lookup 0/0 '']"}},
           {"reasoning then a call", {Thought("r1", "R"), Call("c1", "call-1", "lookup")},
            {"assistant '' r=R [call-1 lookup 0/0 '']"}},
           {"two overlapping calls share a step; a later one opens its own",
            {Call("c1", "a", "lookup"), Call("c2", "b", "lookup"), Result("c1", "1"), Result("c2", "2"),
             Call("c3", "c", "lookup"), Result("c3", "3")},
            {"assistant '' [a lookup 1/0 '1'] [b lookup 1/0 '2']", "assistant '' [c lookup 1/0 '3']"}},
           {"a shell card between overlapping starts puts the second call in a new step",
            {Call("c1", "a", "lookup"), End("c_bash", "b1", Raw(R"({"exit_code":0})")), Call("c2", "b", "lookup")},
            {"assistant '' [a lookup 0/0 '']", "control5", "assistant '' [b lookup 0/0 '']"}},
           {"a recall end drops the streamed text",
            {Text("q"), Said("t1", "leaked"), End("c_recall", "x", Raw(R"({"notice":"n"})"))},
            {"user1 q", "control10"}},
           {"inside a turn a text end is skipped, a hidden context, plan review and todo card are read",
            {TurnStart(), Said("t1", "skipped"), Inject("h1", "envContext", "<environment_context>e</environment_context>"),
             Start("c_plan_review", "p1", Raw(R"({"name":"n","overview":"o","plan_path":" /w/p.md "})")),
             Start("c_todo", "d1", Raw(R"({"todos":[{"id":"1","content":" x ","status":"pending"}]})")), TurnEnd()},
            {"control8", "control7", "control1", "control2"}},
           {"the hidden write tools vanish, a trimmed name included",
            {Call("c1", "w", "write_file"), Result("c1", "ok"), Call("c2", "s", " start_write_file "), Result("c2", "ok"),
             Call("c3", "k", "lookup"), Result("c3", "kept")},
            {"assistant '' [k lookup 1/0 'kept']"}},
           {"an environment record stored as a user input is hidden context",
            {Input("  <environment_context>e</environment_context>\n")}, {"control7"}},
       }) {
    SCOPED_TRACE(c.name);
    HistoryIR ir = DecodeHistoryIR(base::Context::Background(), c.events);
    EXPECT_EQ(Describe(ir), c.want);
    EXPECT_TRUE(ir.Diagnostics.empty());
  }
}

TEST(HistoryDecoderTest, ControlItemsCarryTheirPayloads) {
  ec::EventList events = {
      Input("  <environment_context>e</environment_context>"),
      Start("c_plan_review", "p1", Raw(R"({"name":"n","overview":"o","plan_path":" /w/p.md "})")),
      Start("c_todo", "d1", Raw(R"({"todos":[{"id":"1","content":" x ","status":"pending"},{"id":"2","content":"  "}]})")),
      ForceStop("interrupted"),
      // An answer stays an answer with the open document attached.
      Input(R"({"text":" ","bash_approval":{"skipped":false,"auth_id":"a1","granted":true},"doc_context":{"name":"a.md"}})"),
  };
  HistoryIR ir = DecodeHistoryIR(base::Context::Background(), events);
  ASSERT_EQ(ir.Items.size(), 5u);
  EXPECT_EQ(ir.Items[0].AsControl()->SystemInject, "<environment_context>e</environment_context>");
  EXPECT_EQ(ir.Items[1].AsControl()->PlanReviewPath, "/w/p.md");
  const ControlItem* todo = ir.Items[2].AsControl();
  EXPECT_TRUE(todo->TodoDecoded);
  EXPECT_EQ(todo->Todo.Items, (std::vector<TodoSnapshotItem>{{"1", "x", "pending"}}));
  EXPECT_EQ(ir.Items[3].AsControl()->ForceStopReason, "interrupted");
  const ControlItem* answer = ir.Items[4].AsControl();
  ASSERT_TRUE(answer && answer->Kind == ControlBashApproval && answer->BashApproval);
  EXPECT_EQ(answer->BashApproval->AuthID, "a1");
}

TEST(HistoryDecoderTest, ToolCallEndContentForms) {
  struct tc {
    std::string name;
    v3::Value full;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{
           {"absent", std::monostate{}, ""},
           {"text", std::string("plain"), "plain"},
           {"an object is its JSON text", Raw(R"({"b":1,"a":[2]})"), R"({"b":1,"a":[2]})"},
           {"an image reference with its key",
            Raw(R"([{"type":"image","key":"k1","image_url":{"url":"https://i/1.png"}}])"), "img3:https://i/1.png#k1"},
           {"an image without url is dropped", Raw(R"([{"type":"image_url"}])"), ""},
           {"texts, a blank text dropped, non-objects skipped",
            Raw(R"([{"type":"text","text":"a"},{"text":"  "},7,{"type":"image_url","image_url":"u"}])"), "a|img2:u"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = decodeContent(c.full);
    ASSERT_TRUE(got);
    EXPECT_EQ(DescribeContent(*got), c.want);
  }
  const std::string log = testsupport::CaptureLog([] { (void)decodeContent(Raw(R"([{"type":"image","text":" "}])")); });
  EXPECT_NE(log.find("history: drop image content part without url, type=image"), std::string::npos) << log;
}

TEST(HistoryDecoderTest, MalformedEventsBecomeDiagnosticsAndTheRestSurvives) {
  ec::EventList events = {
      Text("q"),
      Start("c_tool_call", "bad", Raw(R"({"id":"","function":{"name":"x"}})")),
      Result("nobody", "lost"),
      End("c_reasoning", "r1", Raw("[1]")),
      Call("c1", "call-1", "lookup"),
      End("c_tool_call", "c1", Raw("{not json")),
      Said("t1", "still here"),
  };
  HistoryIR ir = DecodeHistoryIR(base::Context::Background(), events);
  EXPECT_EQ(Describe(ir), (Strings{"user1 q", "assistant '' [call-1 lookup 0/0 '']", "assistant 'still here'"}));
  std::vector<std::pair<std::string, int64_t>> diags;
  for (const auto& d : ir.Diagnostics) diags.emplace_back(d.Code + ": " + d.Message, d.Source.EventIndex);
  EXPECT_EQ(diags, (std::vector<std::pair<std::string, int64_t>>{
                       {"invalid_tool_call_start: invalid tool call start payload", 1},
                       {"unmatched_tool_call_end: tool call end has no matching start", 2},
                       {"invalid_reasoning_end: invalid reasoning end payload", 3},
                       {"invalid_tool_call_end: tool call end has invalid content", 5},
                   }));
}

TEST(HistoryDecoderTest, AuthorisationCardsBindOnlyUnambiguously) {
  const std::string marker(AuthPendingMarker);
  {
    // One card, its pending call: bound, with the card's connector write.
    HistoryIR ir =
        DecodeHistoryIR(base::Context::Background(),
                        {Text("q"), Call("c1", "call-1", "connector_exec"),
                         AuthCard("card-1", R"({"type":"write","connector_write":{"id":"m","name":"Mail",)"
                                            R"("tool":"send","arguments_hash":"h"}})"),
                         Result("c1", marker)});
    ASSERT_EQ(ir.Items.size(), 2u);
    const ToolExchange& ex = ir.Items[1].AsAssistant()->Tools[0];
    EXPECT_EQ(ex.AuthCardID, "card-1");
    EXPECT_EQ(ex.Approval, ApprovalPending);
    ASSERT_TRUE(ex.ConnectorWrite);
    EXPECT_EQ(ex.ConnectorWrite->ArgumentsHash, "h");
    EXPECT_TRUE(ir.Diagnostics.empty());
  }
  {
    // Two cards on the same completed call: neither binds, the call is ambiguous.
    HistoryIR ir = DecodeHistoryIR(
        base::Context::Background(),
        {Call("c1", "call-1", "bash"), AuthCard("card-1"), AuthCard("card-2"), Result("c1", "done")});
    const ToolExchange& ex = ir.Items[0].AsAssistant()->Tools[0];
    EXPECT_EQ(ex.Approval, ApprovalAmbiguous);
    EXPECT_EQ(ex.AuthCardID, "");
    ASSERT_EQ(ir.Diagnostics.size(), 2u);
    EXPECT_EQ(ir.Diagnostics[0].Message, "bash auth card has no unambiguous completed tool binding");
    EXPECT_EQ(ir.Diagnostics[1].Source.ComponentID, "card-2");
  }
  {
    // A card whose call never ended has no target.
    HistoryIR ir =
        DecodeHistoryIR(base::Context::Background(), {Call("c1", "call-1", "bash"), AuthCard("card-1")});
    EXPECT_EQ(ir.Items[0].AsAssistant()->Tools[0].Approval, ApprovalAmbiguous);
    EXPECT_EQ(ir.Diagnostics.size(), 1u);
  }
  {
    // Calls started before the last ordinary turn are no candidates; other tools never are.
    HistoryIR ir = DecodeHistoryIR(
        base::Context::Background(),
        {Call("c1", "old", "bash"), Text("again"), Call("c2", "new", "bash"), Call("c3", "look", "lookup"),
         AuthCard("card-1"), Result("c2", marker), Result("c3", "x"), Result("c1", marker)});
    const auto& first = ir.Items[0].AsAssistant()->Tools[0];
    const auto& tools = ir.Items[2].AsAssistant()->Tools;
    EXPECT_EQ(first.AuthCardID, "");
    EXPECT_EQ(tools[0].AuthCardID, "card-1");
    EXPECT_EQ(tools[1].Approval, ApprovalNone);
  }
}

// A value is kept for its record alone: another record at the same address (another owner) is
// not it, and the entries of records that are gone make room first.
TEST(KeptByRecordTest, ARecordIsKnownOnlyAsItself) {
  keptByRecord<std::string> kept(2);
  auto a = std::make_shared<const int>(1);
  kept.Keep(a, std::make_shared<const std::string>("a"));
  ASSERT_NE(kept.Find(a), nullptr);
  EXPECT_EQ(*kept.Find(a), "a");
  auto owner = std::make_shared<int>(2);
  const std::shared_ptr<const int> sameAddress(owner, a.get());
  EXPECT_EQ(kept.Find(sameAddress), nullptr);
  EXPECT_NE(kept.Find(a), nullptr) << "a miss on another owner leaves the record's own entry";

  auto b = std::make_shared<const int>(3);
  kept.Keep(b, std::make_shared<const std::string>("b"));
  a.reset();
  auto c = std::make_shared<const int>(4);
  kept.Keep(c, std::make_shared<const std::string>("c"));
  ASSERT_NE(kept.Find(b), nullptr);
  EXPECT_EQ(*kept.Find(b), "b");
  EXPECT_EQ(*kept.Find(c), "c");
}

// An entry holds its record's block (one allocation with the record when made with make_shared):
// the entries of records that are gone go well before the bound, while those of live ones stay.
TEST(KeptByRecordTest, TheEntriesOfRecordsThatAreGoneDoNotPile) {
  keptByRecord<std::string> kept(1 << 20);
  std::vector<std::shared_ptr<const int>> live;
  for (int i = 0; i < 5000; ++i) {
    auto r = std::make_shared<const int>(i);
    kept.Keep(r, std::make_shared<const std::string>("v"));
    if (i % 50 == 0) live.push_back(r);
  }
  EXPECT_LE(kept.Size(), 4 * live.size() + 128);
  for (const auto& r : live) EXPECT_NE(kept.Find(r), nullptr);
}

// A stored turn the decoder reads with a fault is read again, and logged, by every decode; one it
// reads cleanly decodes to the same turn from a record read before.
TEST(HistoryDecodeTest, AKnownRecordDecodesAsBeforeAndAFaultIsLoggedEachTime) {
  const ec::EventList events{Input(R"({"text":"fine","current_mode":"plan"})"), Input(R"({"text":7})")};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    HistoryIR ir;
    const std::string log = testsupport::CaptureLog([&] { ir = DecodeHistoryIR(base::Context::Background(), events); });
    EXPECT_NE(log.find("Unmarshal userInputEvent failed"), std::string::npos) << log;
    ASSERT_EQ(ir.Items.size(), 2u);
    EXPECT_EQ(ir.Items[0].AsUser()->In().Text, "fine");
    EXPECT_EQ(ir.Items[0].AsUser()->In().CurrentMode, "plan");
  }
}

// A decode that goes on from an earlier one of the same records logs what a decode from the
// beginning logs: a record read with a log is read again by every decode, wherever it stands.
TEST(HistoryDecodeTest, ADecodeOfKnownRecordsLogsWhatAFreshOneLogs) {
  struct tc {
    std::string name;
    EventPtr logged;
    std::string log;
  };
  for (const auto& c : std::vector<tc>{
           {"a turn read with a fault", Input(R"({"text":7})"), "Unmarshal userInputEvent failed"},
           {"a result with an image part without url",
            End("c_tool_call", "c1", Raw(R"([{"type":"text","text":"t"},{"type":"image","text":" "}])")),
            "drop image content part without url"},
       }) {
    SCOPED_TRACE(c.name);
    ec::EventList events{Text("q"), Call("c1", "call-1", "lookup"), c.logged, Said("t1", "a")};
    const auto want = Describe(DecodeHistoryIR(base::Context::Background(), events));
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      if (pass == 2) events.push_back(Text("more"));
      HistoryIR ir;
      const std::string log =
          testsupport::CaptureLog([&] { ir = DecodeKnownHistoryIR(base::Context::Background(), events); });
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      auto got = Describe(ir);
      if (pass == 2) got.pop_back();
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
// A decode keeps the records it read for the session's next compile; once the session's history is
// forgotten (its runtime retired), it holds none of them, and a decode of them starts over alike.
TEST(HistoryDecodeTest, AForgottenHistoryHoldsNoRecord) {
  auto first = Text("q");
  const std::weak_ptr<const v3::Event> held = first;
  ec::EventList events{first, Said("t1", "a")};
  first.reset();
  const auto want = Describe(DecodeHistoryIR(base::Context::Background(), events));
  EXPECT_EQ(Describe(DecodeKnownHistoryIR(base::Context::Background(), events)), want);
  ForgetKnownHistoryIR(events);
  EXPECT_EQ(Describe(DecodeKnownHistoryIR(base::Context::Background(), events)), want);
  ForgetKnownHistoryIR(events);
  events.clear();
  EXPECT_TRUE(held.expired()) << "a forgotten decode still holds the session's records";
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
