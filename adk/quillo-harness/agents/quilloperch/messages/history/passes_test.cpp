// The replay baseline and history state, control-item normalisation with the approval flow, and
// the exchange passes (sanitising, snip, images, missing outcomes).
#include <gtest/gtest.h>

#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/decode.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/history_testing.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/normalize.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/passes.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/policies.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/replay.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {
namespace {

using namespace testing;  // NOLINT: the fixture builders
using Strings = std::vector<std::string>;
namespace prompt = adk::extagent::prompt;

EventPtr compaction(std::string id, std::string payload) { return End("c_compact", std::move(id), Raw(std::move(payload))); }

const std::string kReplayEnv = "<environment_context>e</environment_context>";

TEST(ReplayBaselineTest, TheWindowStartsAfterTheLastUsableCompaction) {
  struct tc {
    std::string name;
    ec::EventList events;
    std::string summary;  // empty: no checkpoint
    size_t window;
    Strings diagnostics;
  };
  for (const auto& c : std::vector<tc>{
           {"no compaction: everything is replayed", {Text("a"), Text("b")}, "", 2, {}},
           {"a later failed compaction is passed over and stays in the window",
            {Text("a"), compaction("k1", R"({"executed":true,"summary":"S1"})"), Text("b"),
             compaction("k2", R"({"executed":false,"err":"boom","summary":"S2"})")},
            "S1", 2, {}},
           {"an empty summary is reported and an earlier compaction used",
            {compaction("k1", R"({"summary":"S1"})"), Text("b"), compaction("k2", R"({"summary":"  "})")}, "S1", 2,
            {"ignored compact checkpoint with empty summary@2"}},
           {"an environment that is no envelope is dropped with a diagnostic",
            {compaction("k1", R"({"summary":"S1","environment_context":" plain text "})"), Text("b")}, "S1", 1,
            {"dropped legacy compact environment that is not an envContext envelope@0"}},
       }) {
    SCOPED_TRACE(c.name);
    ReplayWindow w = SelectReplayWindow(c.events);
    EXPECT_EQ(w.Checkpoint ? w.Checkpoint->Summary : "", c.summary);
    EXPECT_EQ(w.Window.size(), c.window);
    Strings diags;
    for (const auto& d : w.Diagnostics) diags.push_back(d.Message + "@" + std::to_string(d.Source.EventIndex));
    EXPECT_EQ(diags, c.diagnostics);
  }
}

TEST(ReplayBaselineTest, TheCheckpointSeedsTheStateAndTheBaseline) {
  ReplayWindow w = SelectReplayWindow({compaction(
      "k1", R"({"summary":"S","summary_message":"  ","current_mode":"PLAN","plan_path":" /w/p.md ",)"
            R"("session_todos":[{"id":"1","content":"a","status":"pending"}],"environment_context":" )" +
                kReplayEnv + R"( ","system_inject_messages":[{"type":"envContext","context":")" + kReplayEnv + R"("}]})")});
  ASSERT_TRUE(w.Checkpoint);
  EXPECT_EQ(w.Checkpoint->EnvironmentContext, kReplayEnv);
  auto shared = std::make_shared<ec::SharedState>();
  shared->EnvironmentContext = "<environment_context>older</environment_context>";
  shared->CurrentParentID = "turn-1";
  HistoryState s = NewHistoryState(shared.get(), &*w.Checkpoint);
  EXPECT_EQ(s.EnvironmentContext, kReplayEnv);
  EXPECT_EQ(s.PreviousMode, "agent") << "the mode comparison is exact";
  EXPECT_EQ(s.ActivePlanPath, "/w/p.md");
  EXPECT_EQ(s.ActiveTodos.PlanPath, " /w/p.md ");
  EXPECT_TRUE(s.TodosFromCheckpoint);
  EXPECT_TRUE(s.RuntimeAvailable);
  EXPECT_EQ(s.CurrentParentID, "turn-1");

  HistoryIR ir{.Items = PrependBaseline({UserHistoryItem({.Kind = UserItemInput, .Input = {}, .Text = {}, .Renderable = {}})},
                                        &*w.Checkpoint),
               .Diagnostics = {}};
  EXPECT_EQ(Describe(ir), (Strings{"user2 S", "user4 " + kReplayEnv, "user1 "}));

  // Without a shared state the runtime is not available.
  EXPECT_FALSE(NewHistoryState(nullptr, nullptr).RuntimeAvailable);
}

TEST(ReplayBaselineTest, TheWindowUpdatesPlanTodosAndMode) {
  CompactCheckpoint cp{.Summary = "S", .SummaryMessage = {}, .CurrentMode = "plan", .PlanPath = {},
                       .SessionTodos = {{"1", "old", "pending"}}, .EnvironmentContext = {}, .SystemInjectMessages = {}};
  {
    HistoryState s = NewHistoryState(nullptr, &cp);
    HistoryIR ir =
        DecodeHistoryIR(base::Context::Background(), {Start("c_todo", "d1", Raw(R"({"todos":[]})"))});
    DerivePlanAndTodoState(&ir, &s);
    EXPECT_TRUE(s.TodosFromCheckpoint) << "an empty card keeps the checkpoint's todos";
    EXPECT_EQ(s.PreviousMode, "plan");
  }
  HistoryState s = NewHistoryState(nullptr, &cp);
  HistoryIR ir = DecodeHistoryIR(
      base::Context::Background(),
      {Input(R"({"text":"a","current_mode":"agent"})"),
       Start("c_plan_review", "p1", Raw(R"({"name":"n","overview":"o","plan_path":"/w/p.md"})")),
       Start("c_todo", "d1",
             Raw(R"({"todos":[{"id":"1","content":"x","status":"done"},{"id":"","content":"y"},)"
                 R"({"id":"3","content":"z","status":"pending"}]})"))});
  DerivePlanAndTodoState(&ir, &s);
  EXPECT_FALSE(s.TodosFromCheckpoint);
  EXPECT_EQ(s.ActiveTodos.Items.size(), 3u);
  EXPECT_EQ(s.PreviousMode, "agent");
  EXPECT_EQ(s.ActivePlanPath, "/w/p.md");

  // The commit numbers an item without id by its position; an empty environment is written too.
  auto shared = std::make_shared<ec::SharedState>();
  shared->EnvironmentContext = kReplayEnv;
  s.GrantTurn();
  s.Commit(shared.get());
  auto todos = shared->SessionTodos.Load();
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[1].ID, "2");
  EXPECT_EQ(shared->EnvironmentContext, "");
  EXPECT_EQ(shared->ActivePlanPath, "/w/p.md");
  ASSERT_TRUE(shared->TurnGrant.Load());
  EXPECT_TRUE(shared->TurnGrant.Load()->Granted);
}

// ---- control items

HistoryIR normalized(const ec::EventList& events) {
  HistoryIR ir = DecodeHistoryIR(base::Context::Background(), events);
  NormalizeControlItems(ir);
  return ir;
}

std::string outcomeOf(const HistoryIR& ir, size_t item, size_t tool = 0) {
  const ToolExchange& ex = ir.Items[item].AsAssistant()->Tools[tool];
  return std::to_string(int(ex.Outcome.State)) + "/" + std::to_string(int(ex.Approval)) + " " +
         ex.Outcome.Content.Text();
}

TEST(ControlItemsTest, TheApprovalFlowAsStored) {
  const std::string marker(AuthPendingMarker);
  const std::string skipped = prompt::BashAuthUserSkippedResp();
  const std::string noResult = prompt::BashAuthUserGrantedNoResultResp();
  const std::string rejected = prompt::ExecAuthUserRejectedResp();
  auto pendingBash = [&](std::string id = "call-1") {
    return ec::EventList{Text("q"), Call("c-" + id, id, "bash"), AuthCard("card-" + id), Result("c-" + id, marker)};
  };
  auto with = [](ec::EventList a, const ec::EventList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct tc {
    std::string name;
    ec::EventList events;
    size_t item;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{
           {"a pending call followed by an ordinary turn", with(pendingBash(), {Text("next")}), 1, "3/4 " + skipped},
           {"a granted call without result, then an ordinary turn", with(pendingBash(), {Approval(true), Text("next")}),
            1, "4/4 " + noResult},
           {"granted, then its shell result", with(pendingBash(), {Approval(true), End("c_bash", "b", Raw(R"({"tool_response":"T","exit_code":0})"))}),
            1, "1/4 T"},
           {"a shell result that does not decode", with(pendingBash(), {Approval(true), End("c_bash", "b", Raw("[1]"))}),
            1, "3/4 " + skipped},
           {"a shell result with an error and no response",
            with(pendingBash(), {Approval(true), End("c_bash", "b", Raw(R"({"err":"denied","exit_code":1})"))}), 1,
            "2/4 " + rejected},
           {"a refusal", with(pendingBash(), {Approval(false, "card-call-1")}), 1, "2/4 " + rejected},
           {"a file result with an empty response changes nothing",
            {Text("q"), Call("c1", "call-1", "file"), AuthCard("card-1"), Result("c1", marker), Approval(true),
             End("c_write_file", "w", Raw(R"({"path":"/x","total_chars":1})"))},
            1, "3/3 " + skipped},
           {"a file result", {Text("q"), Call("c1", "call-1", "file"), AuthCard("card-1"), Result("c1", marker),
                              Approval(true), End("c_edit_file", "w", Raw(R"({"tool_response":"edited","path":"/x"})"))},
            1, "1/4 edited"},
           {"a connector result for another call is not taken",
            {Text("q"), Call("c1", "call-1", "connector_exec"), AuthCard("card-1"), Result("c1", marker), Approval(true),
             End("c_connector_tool_result", "r", Raw(R"({"tool_call_id":"call-9","tool_response":"sent"})"))},
            1, "3/3 " + skipped},
           {"a connector result", {Text("q"), Call("c1", "call-1", "connector_exec"), AuthCard("card-1"), Result("c1", marker),
                                   Approval(true), End("c_connector_tool_result", "r", Raw(R"({"tool_call_id":"call-1"})"))},
            1, "1/4 "},
       }) {
    SCOPED_TRACE(c.name);
    HistoryIR ir = normalized(c.events);
    EXPECT_EQ(outcomeOf(ir, c.item), c.want);
  }
}

TEST(ControlItemsTest, AShellResultBindsToTheNewestGrantedCall) {
  const std::string marker(AuthPendingMarker);
  HistoryIR ir = normalized({Text("q"), Call("c1", "a", "bash"), AuthCard("k1"), Result("c1", marker),
                             Call("c2", "b", "bash"), AuthCard("k2"), Result("c2", marker), Approval(true, "k1"),
                             Approval(true, "k2"), End("c_bash", "x", Raw(R"({"tool_response":"B","exit_code":0})"))});
  EXPECT_EQ(outcomeOf(ir, 1).substr(0, 3), "3/3") << "the earlier call stays granted";
  EXPECT_EQ(outcomeOf(ir, 2), "1/4 B");
  EXPECT_EQ(ir.Items[2].AsAssistant()->Tools[0].Evidence.size(), 1u);
}

TEST(ControlItemsTest, AnswersThatFindNoCardTellTheModel) {
  const std::string marker(AuthPendingMarker);
  {
    HistoryIR ir = normalized({Text("q"), Approval(true, "card-x")});
    EXPECT_EQ(Describe(ir), (Strings{"user1 q", "control4", "user3 " + prompt::ExecAuthMismatchResp()}));
  }
  {
    HistoryIR ir = normalized({Text("q"), Approval(true)});
    EXPECT_EQ(Describe(ir), (Strings{"user1 q", "control4", "user3 " + prompt::BashAuthUserRepeatResp(true)}));
  }
  {
    // Two cards on one call: ambiguous; an answer gets the mismatch text and the call stays ambiguous.
    HistoryIR ir = normalized({Text("q"), Call("c1", "a", "bash"), AuthCard("k1"), AuthCard("k2"), Result("c1", marker),
                               Approval(true)});
    EXPECT_EQ(Describe(ir).back(), "user3 " + prompt::ExecAuthMismatchResp());
    EXPECT_EQ(ir.Items[1].AsAssistant()->Tools[0].Approval, ApprovalAmbiguous);
  }
  {
    // Without a card id an answer targets a call only when exactly one waits.
    HistoryIR ir = normalized({Text("q"), Call("c1", "a", "bash"), AuthCard("k1"), Result("c1", marker),
                               Call("c2", "b", "bash"), AuthCard("k2"), Result("c2", marker), Approval(true)});
    EXPECT_EQ(Describe(ir).back(), "user3 " + prompt::ExecAuthMismatchResp());
    EXPECT_EQ(outcomeOf(ir, 1).substr(0, 3), "3/1");
    EXPECT_EQ(outcomeOf(ir, 2).substr(0, 3), "3/1");
  }
}

TEST(ControlItemsTest, MessageLikeControlItemsBecomeMessages) {
  HistoryIR ir = normalized({TurnStart(), Inject("h", "envContext", kReplayEnv), ForceStop("interrupted"), Text("q"),
                             End("c_recall", "r", Raw(R"({"notice":"   ","reason":"policy"})"))});
  EXPECT_EQ(Describe(ir), (Strings{"user4 " + kReplayEnv, "user4 " + prompt::ForceStopNotice("interrupted"), "user1 q",
                                   "control10", std::string("assistant '") + std::string(RecallFallbackNotice) + "'"}));
}

TEST(ControlItemsTest, OpenApprovalForAndClosing) {
  const std::string marker(AuthPendingMarker);
  HistoryIR ir = normalized({Text("q"), Call("c1", "a", "bash"), AuthCard("k1"), Result("c1", marker), Approval(true)});
  ToolExchange* granted = &ir.Items[1].AsAssistant()->Tools[0];
  EXPECT_EQ(granted->Approval, ApprovalGranted);
  EXPECT_EQ(OpenApprovalFor(ir, ""), nullptr) << "a granted call is no open approval";
  EXPECT_EQ(OpenApprovalFor(ir, "k1"), granted);
  CloseApprovals(ir);
  EXPECT_EQ(outcomeOf(ir, 1), "4/4 " + prompt::BashAuthUserGrantedNoResultResp());
  EXPECT_EQ(OpenApprovalFor(ir, "k1"), granted) << "found by its card even when closed";
}

// ---- exchange passes

ToolExchange exchange(std::string id, std::string name, ToolOutcomeState state = ToolOutcomeCompleted) {
  ToolExchange ex;
  ex.Call.ID = std::move(id);
  ex.Call.Name = std::move(name);
  ex.Outcome = {.State = state, .Content = state == ToolOutcomeNone ? Content{} : OneTextContent("out")};
  return ex;
}
HistoryItem step(std::vector<ToolExchange> tools, std::string text = "") {
  return AssistantHistoryItem({.Content = OneTextContent(std::move(text)), .Reasoning = "r", .EncryptedReasoning = {},
                               .Tools = std::move(tools)});
}

TEST(ExchangePassesTest, SanitisingKeepsOneExchangePerCallID) {
  HistoryIR ir;
  ir.Items = {step({exchange("a", "bash", ToolOutcomeNone)}), step({exchange("a", "bash")}),
              step({exchange("b", "x", ToolOutcomeNone)}), step({exchange("b", "x", ToolOutcomeNone)}, "kept text"),
              step({exchange("c", "")}), step({exchange("", "y")}, "text stays")};
  SanitizeToolExchanges(ir);
  EXPECT_EQ(Describe(ir), (Strings{"assistant '' r=r [a bash 1/0 'out']", "assistant '' r=r [b x 0/0 '']",
                                   "assistant 'kept text' r=r", "assistant 'text stays' r=r"}));
  Strings diags;
  for (const auto& d : ir.Diagnostics) diags.push_back(d.Code + " " + d.Message);
  EXPECT_EQ(diags, (Strings{R"(duplicate_tool_call ignored duplicate tool call exchange with ID "a")",
                            R"(duplicate_tool_call ignored duplicate tool call exchange with ID "b")",
                            R"(invalid_tool_call_start dropped tool call exchange with empty ID or Name (id="c" name=""))",
                            R"(invalid_tool_call_start dropped tool call exchange with empty ID or Name (id="" name="y"))"}));
}

TEST(ExchangePassesTest, CacheExpireSnip) {
  const base::Time now = base::FromUnixMilli(10'000'000'000);
  const int64_t nowUnix = 10'000'000;
  auto five = [] {
    HistoryIR ir;
    for (int i = 0; i < 5; ++i) ir.Items.push_back(step({exchange("c" + std::to_string(i), "lookup")}));
    ir.Items.push_back(step({exchange("open", "lookup", ToolOutcomeNone)}));
    return ir;
  };
  int compacted = 0;
  auto compact = [&](ToolExchange* ex) {
    ++compacted;
    ex->Outcome.Content = OneTextContent("short");
  };
  struct tc {
    std::string name;
    std::optional<CacheExpireSnip> cfg;
    int snipped;
    bool persist;
  };
  for (const auto& c : std::vector<tc>{
           {"idle 31 minutes", CacheExpireSnip{nowUnix - 31 * 60, 30, 2}, 3, true},
           {"idle exactly 30 minutes", CacheExpireSnip{nowUnix - 30 * 60, 30, 2}, 0, false},
           {"no last update", CacheExpireSnip{0, 30, 2}, 0, false},
           {"no gap", CacheExpireSnip{nowUnix - 3600, 0, 2}, 0, false},
           {"keep more than there are", CacheExpireSnip{nowUnix - 3600, 30, 9}, 0, false},
           {"no configuration", std::nullopt, 0, false},
       }) {
    SCOPED_TRACE(c.name);
    compacted = 0;
    HistoryIR ir = five();
    auto got = ApplyCacheExpireSnip(ir, c.cfg, now, compact);
    EXPECT_EQ(compacted, c.snipped);
    ASSERT_EQ(got.has_value(), c.snipped > 0);
    if (!got) continue;
    EXPECT_EQ(got->Snipped, 3);
    EXPECT_EQ(got->Eligible, 5);
    EXPECT_EQ(got->Persist, c.persist);
    EXPECT_EQ(got->Payload.GapMinutes, 30);
    EXPECT_EQ(got->Payload.KeepRecent, 2);
    EXPECT_EQ(got->Payload.LastUpdateUnix, nowUnix - 31 * 60);
    EXPECT_EQ(DescribeContent(ir.Items[2].AsAssistant()->Tools[0].Outcome.Content), "short");
    EXPECT_EQ(DescribeContent(ir.Items[3].AsAssistant()->Tools[0].Outcome.Content), "out");
  }

  // A marker after the fourth of six outcomes cuts there, whatever the clock says.
  HistoryIR ir;
  for (int i = 0; i < 6; ++i) {
    ir.Items.push_back(step({exchange("c" + std::to_string(i), "lookup")}));
    if (i == 3) ir.Items.push_back(ControlHistoryItem({.ConnectorExec = {}, .Kind = ControlContextSnip}));
  }
  compacted = 0;
  auto got = ApplyCacheExpireSnip(ir, CacheExpireSnip{nowUnix, 30, 1}, now, compact);
  ASSERT_TRUE(got);
  EXPECT_EQ(compacted, 3);
  EXPECT_FALSE(got->Persist);
  EXPECT_EQ(got->Payload.GapMinutes, 0) << "nothing to record";
}

TEST(ExchangePassesTest, ImagesAndMissingOutcomes) {
  HistoryIR ir;
  ToolExchange images = exchange("a", "view_image");
  images.Outcome.Content = Content{{{ContentPartText, "t1", ""},
                                    {ContentPartImage, "u1", ""},
                                    {ContentPartImageRef, "u2", "k"},
                                    {ContentPartText, "t2", ""}}};
  ToolExchange rejected = exchange("b", "bash", ToolOutcomeRejected);
  ToolExchange none = exchange("c", "bash", ToolOutcomeNone);
  ir.Items = {UserHistoryItem({.Kind = UserItemText, .Input = {}, .Text = "u", .Renderable = {}}),
              step({images, rejected, none})};
  AdaptUnsupportedMultimodal(ir, false, "cleared");
  CompleteMissingToolOutcomes(ir, MissingOutcomeText);
  EXPECT_EQ(Describe(ir)[1], "assistant '' r=r [a view_image 1/0 't1|cleared|t2'] [b bash 2/0 'out'] [c bash 4/0 '" +
                                 std::string(MissingOutcomeText) + "']");
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
