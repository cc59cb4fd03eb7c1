// The whole compilation in process: the reducer's placement and its one compilation, the current
// input with its hidden context, rendering, and the deferred effects over a fake host, a recording
// channel and an injected clock.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/extagent/toolpack/bash/bash.h"
#include "adk/quillo-harness/agents/quilloperch/history.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/decode.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/emit.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/history_testing.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/normalize.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/policies.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/render.h"
#include "adk/runtime/desktop/glue.h"
#include "base/clock.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/llm/message_copy.h"
#include "testsupport/log_capture.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {
namespace {

using namespace testing;  // NOLINT: the fixture builders
using Strings = std::vector<std::string>;
namespace prompt = adk::extagent::prompt;
namespace bashpkg = adk::extagent::toolpack::bash;
using EventChannel = adk::extagent::testing::EventChannel;
using adk::extagent::testing::RawOf;

const std::string kMarker(AuthPendingMarker);
const std::string kEnv = "<environment_context>\n<cwd>/w</cwd>\n</environment_context>";

ec::UserInput inputOf(const std::string& json) {
  ec::UserInput in;
  EXPECT_FALSE(in.DecodeJSON(json)) << json;
  return in;
}

struct compileFixture {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<ec::SharedState> state = std::make_shared<ec::SharedState>();
  CompileDeps deps;

  compileFixture() {
    state->CurrentParentID = "turn-1";
    state->OsType = "linux";
    deps.CtxMgr = host;
    deps.State = state;
    deps.WorkDir = "/w";
  }
  std::vector<llm::Message> compile(const ec::EventList& events, rer_over::ollmagent::agents::Channel* ch) {
    HistoryCompileReducer r(events, deps);
    return r.ReduceWith(base::Context::Background(), {}, ch);
  }
};

// pendingCall is a stored turn whose call of the tool waits on card "card-1".
ec::EventList pendingCall(const std::string& tool, const std::string& args, const std::string& card = R"({"type":"command"})") {
  return {Text("do it"), Call("c1", "call-1", tool, args), AuthCard("card-1", card), Result("c1", kMarker)};
}
std::string grant(const std::string& scope = "once") {
  return R"({"text":"","bash_approval":{"skipped":false,"auth_id":"card-1","granted":true,"scope":")" + scope + R"("}})";
}

TEST(HistoryCompilerTest, TheHistoryGoesAfterTheSystemMessageAndIsCompiledOnce) {
  const ec::EventList events = {Text("earlier"), Said("t1", "answer")};
  const Strings history{"user: earlier", "assistant: answer", "user: now", "user: " + kEnv};

  struct tc {
    std::string name;
    std::vector<llm::Message> given;
    Strings want;
  };
  llm::Message sys;
  sys.Role = llm::Role::System;
  sys.Content = llm::MakeContent<llm::TextContent>("S");
  Strings afterSystem{"system: S"};
  afterSystem.insert(afterSystem.end(), history.begin(), history.end());
  Strings afterUser{"user: u"};
  afterUser.insert(afterUser.end(), history.begin(), history.end());
  for (const auto& c : std::vector<tc>{{"system", {sys}, afterSystem}, {"user", {llm::UserMessage("u")}, afterUser},
                                       {"none", {}, history}}) {
    SCOPED_TRACE(c.name);
    compileFixture f;
    f.deps.Input.Text = "now";
    f.deps.SystemInjectMessages = {{"envContext", kEnv, {}}};
    HistoryCompileReducer r(events, f.deps);
    EventChannel ch;
    EXPECT_EQ(Lines(r.Reduce(base::Context::Background(), c.given, ch)), c.want);
    // A later segment gets the same history, compiled once: the turn's hidden context is stored once.
    auto second = r.Reduce(base::Context::Background(), {}, ch);
    EXPECT_EQ(Lines(second), history);
    second[0].Content = llm::MakeContent<llm::TextContent>("changed");
    EXPECT_EQ(Lines(r.Reduce(base::Context::Background(), {}, ch)), history);
    EXPECT_EQ(ch.Lines(), (Strings{"start c_custom id-1 turn-1", "end c_custom id-1"}));
  }
}

TEST(HistoryCompilerTest, TheTurnsHiddenContextIsOneBundleStoredAfterRendering) {
  compileFixture f;
  f.deps.Input = inputOf(R"({"text":"now","current_mode":"plan"})");
  f.deps.SystemInjectMessages = {{"envContext", kEnv, {}}, {"modeReminder", "<system_reminder>x</system_reminder>", {}}};
  HistoryIR ir;
  HistoryState st = NewHistoryState(f.state.get(), nullptr);
  st.PreviousMode = "agent";
  CurrentInput current = PrepareCurrentInput(base::Context::Background(), ir, &st, f.deps);
  Strings described = Describe(ir);
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[0], "user1 now");
  ASSERT_EQ(current.Injections.size(), 2u) << "the environment, and the mode reminder of plan mode";
  EXPECT_EQ(current.Injections[0].Context, kEnv);
  EXPECT_EQ(current.Injections[1].Type, "modeReminder");
  EXPECT_NE(current.Injections[1].Context, "<system_reminder>x</system_reminder>") << "the run's own is not taken";
  EXPECT_EQ(described[1], "user4 " + kEnv + "\n\n" + current.Injections[1].Context);

  // Stored as one c_custom whose end is the bundle; a later compilation reads it back in place.
  EventChannel ch;
  f.deps.Input = inputOf(R"({"text":"now"})");
  f.deps.SystemInjectMessages = {{"envContext", kEnv, {}}};
  auto first = f.compile({}, &ch);
  auto ends = ch.Events();
  ASSERT_EQ(ends.size(), 2u);
  const auto* end = v3::As<v3::ComponentEnd>(ends[1].get());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(RawOf(end->FullContent), R"({"type":"turnBundle","parts":[{"type":"envContext","context":)" +
                                         base::json::Quote(kEnv) + "}]}");
  ec::EventList stored = {Text("now"), ends[0], ends[1], Said("t", "ok")};
  f.deps.Input = inputOf(R"({"text":"again"})");
  f.deps.SystemInjectMessages = {};
  EXPECT_EQ(Lines(f.compile(stored, nullptr)),
            (Strings{"user: now", "user: " + kEnv, "assistant: ok", "user: again"}));
}

TEST(HistoryCompilerTest, CurrentTodosAreRemindedUnlessTheyCameFromTheCheckpoint) {
  compileFixture f;
  f.deps.Input.Text = "next";
  const std::string todoCard = R"({"todos":[{"id":"1","content":"a","status":"pending"}],"plan_path":"/w/p.md"})";
  EventChannel ch;
  auto ms = f.compile({Text("q"), Start("c_todo", "d", Raw(todoCard)), End("c_todo", "d")}, &ch);
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(Lines(ms).back(), "user: " + prompt::CurrentTodosContext({{"1", "a", "pending"}}, "/w/p.md"));
  EXPECT_EQ(f.state->SessionTodos.Load().size(), 1u) << "committed";

  compileFixture g;
  g.deps.Input.Text = "next";
  auto fromCheckpoint = g.compile(
      {End("c_compact", "k", Raw(R"({"summary":"S","session_todos":[{"id":"1","content":"a","status":"pending"}]})"))},
      nullptr);
  EXPECT_EQ(Lines(fromCheckpoint), (Strings{"user: " + prompt::SummaryUserMessage("S"), "user: next"}));
}

TEST(HistoryCompilerTest, CurrentApprovalAnswers) {
  const std::string mismatch = prompt::ExecAuthMismatchResp();
  struct tc {
    std::string name;
    std::string input;
    bool intent;
    std::string last;  // the IR's last item
    bool turnGrant;
  };
  for (const auto& c : std::vector<tc>{
           {"a grant of the pending call", grant(), true, "assistant '' [call-1 bash 3/3 '" +
                                                              prompt::BashAuthUserSkippedResp() + "']",
            false},
           {"an unknown card", R"({"text":"","bash_approval":{"skipped":false,"auth_id":"card-9","granted":true}})",
            false, "user3 " + mismatch, false},
           // What the client attaches besides (the open document, a picked template) keeps it an answer.
           {"a grant with attachments",
            R"({"text":" \n","bash_approval":{"skipped":false,"auth_id":"card-1","granted":true},)"
            R"("doc_context":{"path":"/w/a.md","name":"a.md"},"pptx_template":{"source":"official","theme_id":"t1"}})",
            true, "assistant '' [call-1 bash 3/3 '" + prompt::BashAuthUserSkippedResp() + "']", false},
       }) {
    SCOPED_TRACE(c.name);
    compileFixture f;
    f.deps.Input = inputOf(c.input);
    HistoryIR ir =
        DecodeHistoryIR(base::Context::Background(), pendingCall("bash", R"({"command":"ls","brief":"b"})"));
    NormalizeControlItems(ir);
    HistoryState st = NewHistoryState(f.state.get(), nullptr);
    CurrentInput got = PrepareCurrentInput(base::Context::Background(), ir, &st, f.deps);
    EXPECT_EQ(got.Intent.has_value(), c.intent);
    EXPECT_TRUE(got.Injections.empty());
    EXPECT_EQ(Describe(ir).back(), c.last);
    if (got.Intent) {
      EXPECT_EQ(got.Intent->ToolName, "bash");
      EXPECT_EQ(got.Intent->ToolCallID, "call-1");
      EXPECT_EQ(got.Intent->Approval.AuthID, "card-1");
      EXPECT_EQ(got.Intent->Arguments, R"({"command":"ls","brief":"b"})");
    }
  }
  // A repeated grant says so; with scope "turn" it grants the rest of the turn.
  for (std::string scope : {"turn", "once"}) {
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"","bash_approval":{"skipped":false,"granted":true,"scope":")" + scope + "\"}}");
    HistoryIR ir;
    HistoryState st = NewHistoryState(f.state.get(), nullptr);
    (void)PrepareCurrentInput(base::Context::Background(), ir, &st, f.deps);
    EXPECT_EQ(Describe(ir), (Strings{"user3 " + prompt::BashAuthUserRepeatResp(true)}));
    EXPECT_EQ(st.TurnGrant.has_value(), scope == "turn") << scope;
  }
  // A compaction run changes nothing.
  compileFixture f;
  f.deps.Input = inputOf(R"({"text":"","compact":true})");
  HistoryIR ir;
  HistoryState st;
  EXPECT_FALSE(PrepareCurrentInput(base::Context::Background(), ir, &st, f.deps).Intent);
  EXPECT_TRUE(ir.Items.empty());
}

TEST(HistoryCompilerTest, AnAnswerWithoutCardNamesACallOnlyWhenOneWaits) {
  compileFixture f;
  f.deps.Input = inputOf(R"({"text":"","bash_approval":{"skipped":false,"granted":true}})");
  ec::EventList events = pendingCall("bash", R"({"command":"ls"})");
  for (const auto& e : ec::EventList{Call("c2", "call-2", "bash", R"({"command":"pwd"})"), AuthCard("card-2"),
                                     Result("c2", kMarker)})
    events.push_back(e);
  HistoryIR ir = DecodeHistoryIR(base::Context::Background(), events);
  NormalizeControlItems(ir);
  HistoryState st = NewHistoryState(f.state.get(), nullptr);
  CurrentInput got = PrepareCurrentInput(base::Context::Background(), ir, &st, f.deps);
  EXPECT_FALSE(got.Intent) << "two cards wait: the answer cannot tell which one the user saw";
  EXPECT_EQ(Describe(ir).back(), "user3 " + prompt::ExecAuthMismatchResp());
  for (const auto& l : LocateExchanges(ir)) EXPECT_EQ(l.Exchange->Approval, ApprovalPending);
}

TEST(HistoryCompilerTest, StoredTurnsNameTheirCloudDocumentsLookedUpOnce) {
  compileFixture f;
  f.deps.Cred = rer_over::qvoclients::credentials::NewCredential(nullptr, "zh");
  std::vector<std::vector<std::string>> asked;
  f.deps.ResolveCloudDocs = [&](const base::Context&, const auto&, const std::vector<std::string>& ids) {
    asked.push_back(ids);
    std::vector<ec::CloudDocMeta> out;
    for (const auto& id : ids) out.push_back({.FileID = id, .Name = "报告-" + id});
    return out;
  };
  f.deps.Input = inputOf(R"({"text":"again","file_ids":["f1"]})");
  auto ms = f.compile({Input(R"({"text":"read it","file_ids":["f1"]})"), Said("t", "ok"),
                       Input(R"({"text":"and this","file_ids":["f2","f1"]})")},
                      nullptr);
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"f1", "f2"}}));
  auto lines = Lines(ms);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("报告-f1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("报告-f2"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("报告-f1"), std::string::npos) << "the current turn too";
}

TEST(HistoryCompilerTest, AGroupChatTurnReadsAsItsChatTask) {
  compileFixture f;
  f.deps.GroupChat = true;
  f.deps.Input = inputOf(R"({"text":"","channel_messages":[{"sender_id":"u1","name":"Ann","content":"早",)"
                         R"("time":"t1"},{"sender_id":"u2","name":"Bo","content":"<b>帮我看看</b>","time":"t2"}]})");
  auto ms = f.compile({Text("earlier plain turn")}, nullptr);
  auto lines = Lines(ms);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("<inherited_messages>"), std::string::npos) << lines[0];
  const std::string& task = lines[1];
  EXPECT_TRUE(task.starts_with("user: <chat_task>")) << task;
  EXPECT_NE(task.find("<catch_up_messages>"), std::string::npos) << task;
  EXPECT_NE(task.find("&lt;b&gt;帮我看看&lt;/b&gt;"), std::string::npos) << "the channel's text is escaped";
  ASSERT_NE(task.find("<trigger_message>"), std::string::npos) << task;
  EXPECT_LT(task.find("早"), task.find("<trigger_message>"));
}

TEST(HistoryCompilerTest, AnApprovalEffectOnAClosedCallIsDropped) {
  compileFixture f;
  HistoryIR ir = DecodeHistoryIR(base::Context::Background(), pendingCall("bash", R"({"command":"ls"})"));
  ir.Items.back().AsAssistant()->Tools[0].Approval = ApprovalClosed;
  ApprovalEffectIntent intent{.ConnectorWrite = std::nullopt, .ToolCallID = "call-1", .ToolName = "bash",
                              .Arguments = "{}", .Approval = {}};
  std::pair<PreparedHistory, PreparedEffects> got;
  const std::string log = testsupport::CaptureLog(
      [&] { got = PrepareRenderableHistory(base::Context::Background(), ir, intent, {}, f.deps); });
  EXPECT_FALSE(got.first.ApprovalSlot);
  EXPECT_FALSE(got.second.ApprovalEffect);
  EXPECT_NE(log.find(R"([history_compiler] drop approval effect: history IR approval target \"call-1\" is not granted)"),
            std::string::npos)
      << log;

  // Plan reviews: build in agent mode runs the todos, in plan mode it does not.
  for (auto [json, want] : std::vector<std::pair<std::string, bool>>{
           {R"({"text":"","plan_review":{"action":"build"}})", true},
           {R"({"text":"","plan_review":{"action":"build"},"current_mode":"agent"})", true},
           {R"({"text":"","plan_review":{"action":"build"},"current_mode":"plan"})", false},
           {R"({"text":"","plan_review":{"action":"modify"}})", false}}) {
    f.deps.Input = inputOf(json);
    EXPECT_EQ(PrepareRenderableHistory(base::Context::Background(), ir, std::nullopt, {}, f.deps).second.RunPlanReviewTodos,
              want)
        << json;
  }
}

// The compile hands its IR over as the rendering copy: it renders as a copy does, and an item the IR
// shares with anything else is copied before the copy's exchanges change (a dropped approval
// effect closes the granted call there).
TEST(HistoryCompilerTest, AnIRHandedOverRendersAsItsCopyAndLeavesSharedItemsAlone) {
  compileFixture f;
  const base::Context ctx = base::Context::Background();
  const ec::EventList events = pendingCall("bash", R"({"command":"ls"})");
  auto granted = [&] {
    HistoryIR ir = DecodeHistoryIR(ctx, events);
    ir.Items.back().AsAssistant()->Tools[0].Approval = ApprovalGranted;
    return ir;
  };
  // A tool the effects cannot carry out: the effect is dropped and the granted call closed.
  const ApprovalEffectIntent intent{.ConnectorWrite = std::nullopt, .ToolCallID = "call-1", .ToolName = "lookup",
                                    .Arguments = "{}", .Approval = {}};
  const HistoryIR original = granted();
  std::vector<std::string> want;
  (void)testsupport::CaptureLog([&] {
    want = Lines(RenderHistoryIR(PrepareRenderableHistory(ctx, original, intent, {}, f.deps).first.bind(std::nullopt)));
  });
  for (bool shared : {false, true}) {
    HistoryIR ir = granted();
    HistoryItem outside;
    if (shared) outside = ir.Items.back();
    std::vector<std::string> got;
    (void)testsupport::CaptureLog([&] {
      got = Lines(RenderHistoryIR(
          PrepareRenderableHistory(ctx, std::move(ir), intent, {}, f.deps).first.bind(std::nullopt)));
    });
    EXPECT_EQ(got, want) << "shared " << shared;
    if (shared) {
      EXPECT_EQ(outside.AsAssistant()->Tools[0].Approval, ApprovalGranted) << "the shared step is unchanged";
      EXPECT_EQ(outside.AsAssistant()->Tools[0].Outcome.State,
                original.Items.back().AsAssistant()->Tools[0].Outcome.State);
    }
  }
  EXPECT_EQ(original.Items.back().AsAssistant()->Tools[0].Approval, ApprovalGranted) << "a copy leaves the IR alone";
}

TEST(HistoryCompilerTest, RenderingAnswersEveryCall) {
  compileFixture f;
  auto ms = f.compile(
      {Text("q"), Said("t", "two calls"), Call("c1", "a", "lookup", "{\"x\":1}", 3), Call("c2", "b", "view_image"),
       End("c_tool_call", "c2", Raw(R"([{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"u"}}])")),
       Result("c1", "one"), Call("c3", "c", "lookup"),
       End("c_compact", "k", Raw(R"({"err":"failed"})"))},
      nullptr);
  EXPECT_EQ(Lines(ms), (Strings{"user: q", "assistant: two calls call(a,lookup,3) call(b,view_image,1)", "tool a lookup: one",
                                "tool b view_image: [see|" + std::string(ClearedNotice) + "]",
                                "assistant:  call(c,lookup,0)", "tool c lookup: " + std::string(MissingOutcomeText)}));
  ASSERT_GE(ms.size(), 2u);
  EXPECT_EQ(ms[1].ToolCalls[0].Function.Arguments, "{\"x\":1}");

  f.deps.SupportMultimodal = true;
  auto images = f.compile({Call("c2", "b", "view_image"),
                           End("c_tool_call", "c2", Raw(R"([{"type":"text","text":"see"},{"type":"image","text":"u"}])"))},
                          nullptr);
  EXPECT_EQ(Lines(images)[1], "tool b view_image: [see|img:u]");

  // A summary that already opens as one is not wrapped again.
  const std::string summary = prompt::SummaryUserMessage("S");
  auto compacted = f.compile({End("c_compact", "k", Raw(R"({"summary":)" + base::json::Quote(summary) + "}"))}, nullptr);
  EXPECT_EQ(Lines(compacted), (Strings{"user: " + summary}));
}

TEST(HistoryCompilerTest, DiagnosticsAreLoggedOnceInOrder) {
  compileFixture f;
  const std::string log = testsupport::CaptureLog([&] {
    (void)f.compile({Call("c1", "a", "lookup"), Result("c1", "x"), Call("c2", "a", "lookup"), Result("nobody", "y"),
                     End("c_compact", "k", Raw(R"({"summary":""})"))},
                    nullptr);
  });
  std::vector<std::string> lines;
  for (size_t at = 0; (at = log.find("[history_compiler] ", at)) != std::string::npos; ++at)
    lines.push_back(log.substr(at, log.find('"', at) - at));
  EXPECT_EQ(lines, (Strings{"[history_compiler] tool call end has no matching start",
                            "[history_compiler] ignored compact checkpoint with empty summary",
                            "[history_compiler] ignored duplicate tool call exchange with ID \\"}));
  EXPECT_NE(log.find(R"("diagnostic_code":"unmatched_tool_call_end")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("suffix_event_index":4)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("component_type":"c_compact")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("diagnostic_severity":1)"), std::string::npos) << log;
}

TEST(HistoryCompilerTest, EmptyDependenciesRunEveryStageWithoutEffects) {
  HistoryCompileReducer r({Text("q"), Call("c1", "a", "bash"), AuthCard("card-1"), Result("c1", kMarker),
                           Call("c2", "b", "view_image"), End("c_tool_call", "c2", Raw(R"([{"type":"image","text":"u"}])"))},
                          {});
  EXPECT_EQ(Lines(r.ReduceWith(base::Context::Background(), {}, nullptr)),
            (Strings{"user: q", "assistant:  call(a,bash,0)", "tool a bash: " + prompt::BashAuthUserSkippedResp(),
                     "assistant:  call(b,view_image,0)", "tool b view_image: " + std::string(ClearedNotice)}));
}

TEST(HistoryCompilerTest, SnipOfAnIdleSessionIsRecordedOnce) {
  base::FakeClock clock(base::FromUnixMilli(1'000'000'000'000));
  const int64_t now = 1'000'000'000;
  compileFixture f;
  f.deps.Now = &clock;
  f.deps.CacheExpire = CacheExpireSnip{.LastUpdateUnix = now - 31 * 60, .GapMinutes = 30, .KeepRecent = 2};
  ec::EventList events{Text("q")};
  for (int i = 0; i < 5; ++i) {
    events.push_back(Call("c" + std::to_string(i), "call-" + std::to_string(i), "lookup"));
    events.push_back(Result("c" + std::to_string(i), "out " + std::to_string(i)));
  }
  EventChannel ch;
  std::vector<llm::Message> ms;
  const std::string log = testsupport::CaptureLog([&] { ms = f.compile(events, &ch); });
  Strings tools;
  for (const auto& l : Lines(ms))
    if (l.starts_with("tool ")) tools.push_back(l);
  EXPECT_EQ(tools, (Strings{"tool call-0 lookup: success", "tool call-1 lookup: success", "tool call-2 lookup: success",
                            "tool call-3 lookup: out 3", "tool call-4 lookup: out 4"}));
  EXPECT_EQ(ch.Lines(), (Strings{"start c_context_snip id-1 turn-1", "end c_context_snip id-1"}));
  EXPECT_EQ(RawOf(v3::As<v3::ComponentEnd>(ch.Events()[1].get())->FullContent),
            base::Sprintf(R"({"gap_minutes":30,"last_update_unix":%d,"gap_seconds":0,"keep_recent":2})", now - 31 * 60));
  EXPECT_NE(log.find("[history_compiler] snipped 3/5 tool outcomes"), std::string::npos) << log;

  // Exactly at the gap nothing is cut and nothing recorded.
  compileFixture g;
  g.deps.Now = &clock;
  g.deps.CacheExpire = CacheExpireSnip{.LastUpdateUnix = now - 30 * 60, .GapMinutes = 30, .KeepRecent = 2};
  EventChannel quiet;
  (void)g.compile(events, &quiet);
  EXPECT_TRUE(quiet.Events().empty());
}

// ---- what a compile keeps of the records it read

// A session's later compile reads the records an earlier one read (the store hands out the same
// shared record for an unchanged item) plus what changed since, and goes on from where the
// earlier decode of those records ended. Each case compiles a history once so that its records
// are known, changes it as a later turn finds it, and compiles the result both over those records
// and over new records of the same events: the messages as sent, what they were rendered from,
// the state written back and the effects sent must be the same.
TEST(HistoryCompilerTest, KnownRecordsCompileAsNewOnes) {
  base::FakeClock clock(base::FromUnixMilli(1'000'000'000'000));
  const int64_t now = 1'000'000'000;
  using Events = std::function<ec::EventList()>;
  using Change = std::function<void(ec::EventList&)>;
  auto turn = [](int i) {
    const std::string n = std::to_string(i);
    return ec::EventList{Text("q" + n), RunStart(), Call("c" + n, "call-" + n, "lookup", R"({"k":)" + n + "}"),
                         Result("c" + n, "out " + n), Said("t" + n, "answer " + n),
                         Inject("e" + n, "envContext", "<environment_context>turn " + n + "</environment_context>")};
  };
  auto turns = [turn](int from, int to) {
    ec::EventList out;
    for (int i = from; i < to; ++i)
      for (auto& e : turn(i)) out.push_back(std::move(e));
    return out;
  };
  auto append = [](Events more) -> Change {
    return [more](ec::EventList& events) {
      for (auto& e : more()) events.push_back(std::move(e));
    };
  };
  struct tc {
    std::string name;
    Events before;
    Change change;
    std::string input = R"({"text":"next"})";
    std::optional<CacheExpireSnip> snip;
    std::optional<std::optional<CacheExpireSnip>> firstSnip;  // the first compile's setting, when another
    int64_t minutesLater = 0;  // the clock moves on between the first compile and the next
    std::string firstInput;    // the first compile's turn, when another
    bool multimodal = false;   // the model takes images
    std::optional<bool> firstMultimodal;  // the first compile's model, when another
  };
  // cardThenTurns: a call that waited on card "card-1", then turns that closed it.
  auto cardThenTurns = [=] {
    ec::EventList out = pendingCall("bash", R"({"command":"ls","brief":"b"})");
    for (auto& e : turns(5, 8)) out.push_back(std::move(e));
    return out;
  };
  auto imageTurn = [] {
    return ec::EventList{Text("look"), Call("c1", "call-1", "view"),
                         End("c_tool_call", "c1", Raw(R"([{"type":"image_url","text":"https://i.test/a.png"}])")),
                         Said("t1", "a cat")};
  };
  const std::vector<tc> cases{
      {.name = "turns appended", .before = [=] { return turns(0, 3); }, .change = append([=] { return turns(3, 5); })},
      {.name = "nothing changed", .before = [=] { return turns(0, 3); }, .change = [](ec::EventList&) {}},
      {.name = "a compaction appended",
       .before = [=] { return turns(0, 3); },
       .change = append([=] {
         ec::EventList out{End("c_compact", "k", Raw(R"({"summary":"S"})"))};
         for (auto& e : turns(3, 4)) out.push_back(std::move(e));
         return out;
       })},
      {.name = "a group edited in place",
       .before = [=] { return turns(0, 3); },
       .change = [](ec::EventList& events) { events[4] = Said("t0", "edited answer"); }},
      {.name = "a group tombstoned",
       .before = [=] { return turns(0, 3); },
       .change = [](ec::EventList& events) { events.erase(events.begin() + 6, events.begin() + 12); }},
      {.name = "a call settled by a later result",
       .before = [] { return ec::EventList{Text("q"), Call("c1", "call-1", "lookup")}; },
       .change = append([] { return ec::EventList{Result("c1", "late"), Said("t1", "done")}; })},
      {.name = "a duplicate call id appended",
       .before = [] { return ec::EventList{Text("q"), Call("c1", "call-1", "lookup")}; },
       .change = append([] { return ec::EventList{Call("c2", "call-1", "lookup"), Result("c2", "second")}; })},
      {.name = "idle past the cache expiry",
       .before = [=] { return turns(0, 4); },
       .change = append([=] { return turns(4, 5); }),
       .snip = CacheExpireSnip{.LastUpdateUnix = now - 20 * 60, .GapMinutes = 30, .KeepRecent = 2},
       .minutesLater = 11},
      {.name = "a snip marker appended",
       .before = [=] { return turns(0, 4); },
       .change = append([=] {
         ec::EventList out{End("c_context_snip", "s1")};
         for (auto& e : turns(4, 5)) out.push_back(std::move(e));
         return out;
       }),
       .snip = CacheExpireSnip{.LastUpdateUnix = now, .GapMinutes = 30, .KeepRecent = 1}},
      {.name = "a pending approval granted now",
       .before = [] { return pendingCall("bash", R"({"command":"ls","brief":"b"})"); },
       .change = [](ec::EventList&) {},
       .input = grant()},
      {.name = "a pending approval closed by a new turn",
       .before = [] { return pendingCall("bash", R"({"command":"ls","brief":"b"})"); },
       .change = append([] { return ec::EventList{Text("never mind")}; })},
      {.name = "a stored answer to the card appended",
       .before = [] { return pendingCall("bash", R"({"command":"ls","brief":"b"})"); },
       .change = append([] { return ec::EventList{Approval(false, "card-1")}; })},
      {.name = "the stored answer granting the card, then its result",
       .before = [] { return pendingCall("bash", R"({"command":"ls","brief":"b"})"); },
       .change = append([] {
         return ec::EventList{Approval(true, "card-1"), End("c_bash", "b1", Raw(R"({"tool_response":"a b"})")),
                              Said("t2", "listed")};
       })},
      {.name = "a card opened after the last records, bound by a result after them",
       .before = [] { return ec::EventList{Text("do it"), Call("c1", "call-1", "bash", R"({"command":"ls"})")}; },
       .change = append([] { return ec::EventList{AuthCard("card-1"), Result("c1", kMarker)}; }),
       .input = grant()},
      {.name = "a later card of the same id unbinds the earlier",
       .before = [] { return pendingCall("bash", R"({"command":"ls","brief":"b"})"); },
       .change = append([] {
         return ec::EventList{Text("again"), Call("c2", "call-2", "bash", R"({"command":"pwd"})"), AuthCard("card-1"),
                              Result("c2", kMarker)};
       }),
       .input = grant()},
      {.name = "a call open at the end, a parallel call and both results after",
       .before = [] { return ec::EventList{Text("q"), Thought("r1", "hm"), Call("c1", "call-1", "lookup")}; },
       .change = append([] {
         return ec::EventList{Call("c2", "call-2", "lookup"), Result("c2", "two"), Result("c1", "one"), Said("t1", "ok")};
       })},
      {.name = "a text waiting at the end for the call that follows",
       .before = [] { return ec::EventList{Text("q"), Thought("r1", "hm"), Said("t1", "let me look")}; },
       .change = append([] { return ec::EventList{Call("c1", "call-1", "lookup"), Result("c1", "found")}; })},
      {.name = "a hidden write call open at the end",
       .before = [] { return ec::EventList{Text("q"), Call("w1", "call-w", "write_file", R"({"path":"/w/a"})")}; },
       .change = append([] { return ec::EventList{Result("w1", "written"), Said("t1", "done")}; })},
      {.name = "a turn open at the end",
       .before = [] { return ec::EventList{Text("q"), TurnStart(), Said("t1", "inside")}; },
       .change = append([] { return ec::EventList{Said("t2", "still inside"), TurnEnd(), Said("t3", "after")}; })},
      {.name = "the turn being sent stored after the last records",
       .before = [=] { return turns(0, 2); },
       .change = append([] { return ec::EventList{Text("next")}; })},
      {.name = "the last group tombstoned",
       .before = [=] { return turns(0, 3); },
       .change = [](ec::EventList& events) { events.resize(events.size() - 6); }},
      {.name = "every record read anew, of other events",
       .before = [=] { return turns(0, 3); },
       .change = [=](ec::EventList& events) { events = turns(3, 6); }},
      {.name = "a model that takes images now",
       .before = imageTurn,
       .change = append([] { return ec::EventList{Text("and now?"), Said("t2", "still a cat")}; }),
       .multimodal = true,
       .firstMultimodal = false},
      {.name = "a model that takes no images now",
       .before = imageTurn,
       .change = append([] { return ec::EventList{Text("and now?"), Said("t2", "still a cat")}; }),
       .firstMultimodal = true},
      {.name = "a recall after the last records",
       .before = [=] { return turns(0, 2); },
       .change = append([] {
         return ec::EventList{Text("q"), Said("t9", "withdrawn"), End("c_recall", "r1", Raw(R"({"notice":"gone"})")),
                              Said("t10", "after")};
       })},
      {.name = "an approval answered by the first compile's turn, a new turn by the next",
       .before = [] { return pendingCall("bash", R"({"command":"ls","brief":"b"})"); },
       .change = append([] { return ec::EventList{Said("t2", "waiting")}; }),
       .firstInput = grant()},
      // The turns before the last stored one are settled by the first compile: what names them
      // again starts the next compile over.
      {.name = "a stored answer to a card of a settled turn",
       .before = [=] { return cardThenTurns(); },
       .change = append([] { return ec::EventList{Approval(true, "card-1"), Said("t8", "too late")}; })},
      {.name = "the turn being sent answers a card of a settled turn",
       .before = [=] { return cardThenTurns(); },
       .change = [](ec::EventList&) {},
       .input = grant()},
      {.name = "a card of a settled turn's id opened again",
       .before = [=] { return cardThenTurns(); },
       .change = append([] {
         return ec::EventList{Text("again"), Call("c9", "call-9", "bash", R"({"command":"pwd"})"), AuthCard("card-1"),
                              Result("c9", kMarker)};
       }),
       .input = grant()},
      {.name = "a call id of a settled turn called again",
       .before = [=] { return turns(0, 4); },
       .change = append([] {
         return ec::EventList{Text("again"), Call("cx", "call-0", "lookup"), Result("cx", "once more")};
       })},
      {.name = "the plan and todos of a settled turn",
       .before = [=] {
         ec::EventList out{Text("plan it"),
                           Start("c_plan_review", "p1", Raw(R"({"name":"n","overview":"o","plan_path":"/w/p.md"})")),
                           Start("c_todo", "d1", Raw(R"({"todos":[{"id":"1","content":"a","status":"pending"}]})")),
                           End("c_todo", "d1")};
         for (auto& e : turns(1, 4)) out.push_back(std::move(e));
         return out;
       },
       .change = append([=] { return turns(4, 5); })},
      {.name = "a snip setting after a settled part",
       .before = [=] { return turns(0, 4); },
       .change = append([=] { return turns(4, 5); }),
       .snip = CacheExpireSnip{.LastUpdateUnix = now - 40 * 60, .GapMinutes = 30, .KeepRecent = 1},
       .firstSnip = std::optional<CacheExpireSnip>()},
      {.name = "a cloud document in a turn that would settle",
       .before = [=] {
         ec::EventList out{Input(R"({"text":"see the doc","refs_file_id":["f1"]})"), Said("t0", "seen")};
         for (auto& e : turns(1, 3)) out.push_back(std::move(e));
         return out;
       },
       .change = append([=] { return turns(3, 4); })},
  };
  struct compiled {
    std::string messages;  // as sent
    Strings lines;
    Strings rendered;
    Strings effects;
    Strings ops;
    std::string environment;
    std::string plan;
    std::string mode;
    size_t todos = 0;
    bool turnGrant = false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Set(base::FromUnixMilli(1'000'000'000'000));
    auto compileOnce = [&](const ec::EventList& events, const std::string& input, bool multimodal,
                           std::optional<CacheExpireSnip> snip) {
      compileFixture f;
      f.deps.Now = &clock;
      f.deps.CacheExpire = snip;
      f.deps.SupportMultimodal = multimodal;
      f.deps.Input = inputOf(input);
      EventChannel ch;
      Compiled got = compileHistory(base::Context::Background(), events, &ch, f.deps);
      got.State.Commit(f.state.get());
      compiled out;
      out.messages = llm::MarshalMessages(got.Messages);
      out.lines = Lines(got.Messages);
      out.rendered = Describe(got.Rendered);
      out.effects = ch.Lines();
      out.ops = f.host->Ops();
      out.environment = f.state->EnvironmentContext;
      out.plan = got.State.ActivePlanPath;
      out.mode = got.State.PreviousMode;
      out.todos = got.State.ActiveTodos.Items.size();
      out.turnGrant = f.state->TurnGrant.Load().has_value();
      return out;
    };
    ec::EventList known = c.before();
    (void)compileOnce(known, c.firstInput.empty() ? c.input : c.firstInput, c.firstMultimodal.value_or(c.multimodal),
                      c.firstSnip.value_or(c.snip));
    clock.Advance(std::chrono::minutes(c.minutesLater));
    c.change(known);
    ec::EventList fresh = c.before();
    c.change(fresh);
    const compiled got = compileOnce(known, c.input, c.multimodal, c.snip);
    const compiled want = compileOnce(fresh, c.input, c.multimodal, c.snip);
    EXPECT_EQ(got.messages, want.messages);
    EXPECT_EQ(got.lines, want.lines);
    EXPECT_EQ(got.rendered, want.rendered);
    EXPECT_EQ(got.effects, want.effects);
    EXPECT_EQ(got.ops, want.ops);
    EXPECT_EQ(got.environment, want.environment);
    EXPECT_EQ(got.plan, want.plan);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.todos, want.todos);
    EXPECT_EQ(got.turnGrant, want.turnGrant);
    // And a third compile over the same records still gives it.
    EXPECT_EQ(compileOnce(known, c.input, c.multimodal, c.snip).messages, want.messages);
  }
}

// A history warmed before the run's compile (the turn being sent not yet stored) compiles, with
// that turn stored after it, as a history never seen.
TEST(HistoryCompilerTest, AWarmedHistoryCompilesAsANewOne) {
  const auto before = [] {
    return ec::EventList{Text("q"), Call("c1", "call-1", "lookup"), Result("c1", "one"), Said("t1", "a"),
                         Call("c2", "call-2", "bash", R"({"command":"ls"})")};
  };
  ec::EventList known = before();
  WarmHistory(base::Context::Background(), known);
  ec::EventList fresh = before();
  for (auto* l : {&known, &fresh}) l->push_back(Text("next"));
  auto compileOnce = [](const ec::EventList& events) {
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"now"})");
    EventChannel ch;
    Compiled c = compileHistory(base::Context::Background(), events, &ch, f.deps);
    return std::make_pair(llm::MarshalMessages(c.Messages), ch.Lines());
  };
  EXPECT_EQ(compileOnce(known), compileOnce(fresh));
}

// A session compiled turn after turn over the records it stored (each turn's compile goes on from
// the part of the history the last one settled) gives, at every turn, what a compile of new
// records gives; a settled part handed out earlier and still held is not changed by the next.
TEST(HistoryCompilerTest, ASessionCompiledTurnByTurnCompilesAsNewAtEveryTurn) {
  // Turns of several kinds, each as stored after its run.
  auto turnOf = [](int i) -> ec::EventList {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        return {Text("q" + n), Said("t" + n, "answer " + n)};
      case 1:
        return {Text("q" + n), Thought("r" + n, "thinking " + n), Call("c" + n, "call-" + n, "lookup"),
                Result("c" + n, "out " + n), Said("t" + n, "found " + n)};
      case 2:
        return {Text("q" + n), Call("c" + n, "call-" + n, "bash", R"({"command":"ls"})"), AuthCard("card-" + n),
                Result("c" + n, kMarker)};
      case 3:
        return {Approval(true, "card-" + std::to_string(i - 1)), End("c_bash", "b" + n, Raw(R"({"tool_response":"a b"})")),
                Said("t" + n, "listed " + n)};
      default:
        return {Text("q" + n), TurnStart(), Said("t" + n, "inside " + n), TurnEnd(),
                Inject("e" + n, "envContext", "<environment_context>turn " + n + "</environment_context>")};
    }
  };
  auto history = [&](int turns) {
    ec::EventList out;
    for (int i = 0; i < turns; ++i)
      for (auto& e : turnOf(i)) out.push_back(std::move(e));
    return out;
  };
  auto compileOnce = [](const ec::EventList& events, int turn) {
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"next )" + std::to_string(turn) + R"("})");
    EventChannel ch;
    Compiled c = compileHistory(base::Context::Background(), events, &ch, f.deps);
    return std::make_tuple(llm::MarshalMessages(c.Messages), Describe(c.Rendered), ch.Lines());
  };
  ec::EventList known;
  std::optional<CompiledParts> held;  // a run's settled part, held while the next turn compiles
  std::string heldMessages;
  for (int turn = 0; turn < 16; ++turn) {
    SCOPED_TRACE(turn);
    for (auto& e : turnOf(turn)) known.push_back(std::move(e));
    if (turn % 4 == 0) {
      compileFixture f;
      f.deps.Input = inputOf(R"({"text":"held"})");
      held = CompileHistoryParts(base::Context::Background(), known, nullptr, f.deps);
      heldMessages = held->Settled ? llm::MarshalMessages(held->Settled->Messages.List()) : "";
    }
    EXPECT_EQ(compileOnce(known, turn), compileOnce(history(turn + 1), turn));
    if (held && held->Settled) {
      EXPECT_EQ(llm::MarshalMessages(held->Settled->Messages.List()), heldMessages);
    }
  }
  ASSERT_TRUE(held && held->Settled) << "a long session settles the turns before its last";
  EXPECT_FALSE(held->Settled->Messages.empty());
}

// A run hands the reduced list itself to its first model call and has the reducer make it again
// when it needs it afterwards: what the reducer makes is the list it returned, settled part and
// all, after the first compile and after a later segment's.
TEST(HistoryCompilerTest, TheReducerMakesItsLastListAgain) {
  llm::Message sys;
  sys.Role = llm::Role::System;
  sys.Content = llm::MakeContent<llm::TextContent>("sys");
  ec::EventList known;
  for (int turn = 0; turn < 4; ++turn) {
    SCOPED_TRACE(turn);
    const std::string n = std::to_string(turn);
    for (auto& e : ec::EventList{Text("q" + n), Said("t" + n, "answer " + n)}) known.push_back(std::move(e));
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"next"})");
    HistoryCompileReducer r(known, f.deps);
    const auto first = r.ReduceWith(base::Context::Background(), {sys, llm::UserMessage("after")}, nullptr);
    ASSERT_NE(r.Keeper(), nullptr);
    EXPECT_EQ(llm::MarshalMessages(r.Keeper()->LastReduced()), llm::MarshalMessages(first));
    const auto later = r.ReduceWith(base::Context::Background(), {sys}, nullptr);
    EXPECT_EQ(llm::MarshalMessages(r.Keeper()->LastReduced()), llm::MarshalMessages(later));
    EXPECT_EQ(Lines(later).front(), "system: sys");
  }
}

// everything is a list as a model call sends it and the members it does not send.
std::string everything(const std::vector<llm::Message>& list) {
  std::string out = llm::MarshalMessages(list);
  for (const auto& m : list) {
    out += "\n" + std::string(m.CacheControl ? "cache " : "") + m.Type + "|" + m.FinishReasonText() + "|" +
           m.PreviousResponseID + "|" + m.EncryptedContent + "|" + m.Usage->TaskID + "|" +
           std::to_string(m.Usage->TotalTokens) + "|" + std::to_string(m.Usage->PromptTokens) +
           (m.Usage->CacheTokens ? "|cached" : "");
  }
  return out;
}

// aSwitch is a cache instruction a run may set on a message.
struct aSwitch : llm::CacheControl {
  nlohmann::ordered_json AttachedValue() const override { return true; }
  llm::CacheControlKind Kind() const override { return 1; }
};

// A session's records as kept by its store, and how to make each anew (as a fresh read would).
struct sessionRecords {
  std::vector<std::function<EventPtr()>> makers;
  ec::EventList known;  // made once each: the records a session's runs read again
  void Add(std::function<EventPtr()> make) {
    known.push_back(make());
    makers.push_back(std::move(make));
  }
  void AddTurn(int i) {
    const std::string n = std::to_string(i);
    Add([n] { return Text("q" + n); });
    Add([] { return TurnStart(); });
    if (i % 3 == 1) {
      Add([n] { return Call("c" + n, "call-" + n, "lookup"); });
      Add([n] { return Result("c" + n, "out " + n); });
    }
    Add([n] { return Said("t" + n, "answer " + n); });
    Add([] { return TurnEnd(); });
  }
  ec::EventList Fresh() const {
    ec::EventList out;
    for (const auto& make : makers) out.push_back(make());
    return out;
  }
};

// reduced is the list a run's reducer makes of events, after the system message.
std::vector<llm::Message> reduced(HistoryCompileReducer& r) {
  llm::Message sys;
  sys.Role = llm::Role::System;
  sys.Content = llm::MakeContent<llm::TextContent>("sys");
  return r.ReduceWith(base::Context::Background(), {sys}, nullptr);
}

// What a run or a reducer may do to its list before the run hands it back.
const std::vector<std::pair<std::string, std::function<void(std::vector<llm::Message>&)>>>& listChanges() {
  static const auto* changes = new std::vector<std::pair<std::string, std::function<void(std::vector<llm::Message>&)>>>{
      {"answered",
       [](auto& l) {
         llm::Message a;
         a.Role = llm::Role::Assistant;
         a.Content = llm::MakeContent<llm::TextContent>("the run's answer");
         a.Usage.Mut().TotalTokens = 9;
         l.push_back(std::move(a));
       }},
      {"content replaced", [](auto& l) { l[1].Content = llm::MakeContent<llm::TextContent>("replaced"); }},
      {"cache control set", [](auto& l) { l[l.size() / 2].CacheControl = std::make_shared<aSwitch>(); }},
      {"a member set", [](auto& l) { l[2].Name = "someone"; }},
      {"usage set", [](auto& l) { l[1].Usage.Mut().TaskID = "task"; }},
      {"tool calls dropped",
       [](auto& l) {
         for (auto& m : l) m.ToolCalls.clear();
       }},
      {"a message removed", [](auto& l) { l.erase(l.begin() + 2); }},
      {"a message inserted", [](auto& l) { l.insert(l.begin() + 2, llm::UserMessage("inserted")); }},
      {"shorter", [](auto& l) { l.resize(l.size() / 2); }},
      {"emptied", [](auto& l) { l.clear(); }},
      {"the system message gone", [](auto& l) { l.erase(l.begin()); }},
  };
  return *changes;
}

// A run's list shares its settled messages with what the session keeps: whatever that run or its
// reducer did to it (a content replaced, a cache control or another member set, a message removed or
// inserted, the list cut short), the next list is exactly a fresh compile's, and so it is after the
// session's compiles start over (an earlier record edited, a record removed).
TEST(HistoryCompilerTest, WhateverARunDoesToItsListTheNextRunsListIsAFreshCompiles) {
  sessionRecords session;
  const auto& changes = listChanges();
  for (int turn = 0; turn < 3 * int(changes.size()); ++turn) {
    const auto& [name, change] = changes[size_t(turn) % changes.size()];
    SCOPED_TRACE(std::to_string(turn) + ", the last run's list " + changes[size_t(turn + changes.size() - 1) % changes.size()].first);
    session.AddTurn(turn);
    if (turn == 13) {  // an earlier question edited
      session.makers[2] = [] { return Text("q1, edited"); };
      session.known[2] = session.makers[2]();
    }
    if (turn == 25) {  // an earlier answer removed
      session.makers.erase(session.makers.begin() + 1);
      session.known.erase(session.known.begin() + 1);
    }
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"next"})");
    HistoryCompileReducer r(session.known, f.deps);
    std::vector<llm::Message> list = reduced(r);
    compileFixture fresh;
    fresh.deps.Input = inputOf(R"({"text":"next"})");
    HistoryCompileReducer anew(session.Fresh(), fresh.deps);
    ASSERT_EQ(everything(list), everything(reduced(anew)));
    if (list.size() >= 4) change(list);  // the first turns' lists are too short for some
    r.Keeper()->KeepFinal(std::move(list));
  }
}

// Runs of one session that reduce at once each get a list of their own, each exactly a fresh
// compile's, whatever each does to its list.
TEST(HistoryCompilerTest, RunsOfOneSessionReducingAtOnceEachGetTheirOwnList) {
  sessionRecords session;
  const auto& changes = listChanges();
  for (int turn = 0; turn < 24; ++turn) {
    SCOPED_TRACE(turn);
    session.AddTurn(turn);
    compileFixture fresh;
    fresh.deps.Input = inputOf(R"({"text":"next"})");
    HistoryCompileReducer anew(session.Fresh(), fresh.deps);
    const std::string want = everything(reduced(anew));
    constexpr int runs = 3;
    std::vector<std::string> got(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
      threads.emplace_back([&, i] {
        compileFixture f;
        f.deps.Input = inputOf(R"({"text":"next"})");
        HistoryCompileReducer r(session.known, f.deps);
        std::vector<llm::Message> list = reduced(r);
        got[size_t(i)] = everything(list);
        if (list.size() >= 4) changes[size_t(turn * runs + i) % changes.size()].second(list);
        r.Keeper()->KeepFinal(std::move(list));
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < runs; ++i) EXPECT_EQ(got[size_t(i)], want) << i;
  }
}

// The list a run ended with goes with the run: what the session keeps for its next run is the
// settled part the list was made of, not the list.
TEST(HistoryCompilerTest, TheListARunEndedWithIsNotKeptPastTheRun) {
  sessionRecords session;
  for (int turn = 0; turn < 6; ++turn) session.AddTurn(turn);
  std::weak_ptr<const llm::MessageContent> answer, settled;
  {
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"next"})");
    HistoryCompileReducer r(session.known, f.deps);
    std::vector<llm::Message> list = reduced(r);
    ASSERT_GT(list.size(), 2u);
    settled = list[1].Content;
    llm::Message a;
    a.Role = llm::Role::Assistant;
    a.Content = llm::MakeContent<llm::TextContent>("the run's answer");
    answer = a.Content;
    list.push_back(std::move(a));
    r.Keeper()->KeepFinal(std::move(list));
  }
  EXPECT_TRUE(answer.expired());
  EXPECT_FALSE(settled.expired()) << "the settled part is kept for the session's next run";
}

// What decoding keeps of each record is let go once a compile has settled the record: a long
// session keeps the facts of its last turns, not of its whole history, and its later compiles,
// which read the settled records no more, still give what a compile of new records gives.
TEST(HistoryCompilerTest, ASessionKeepsTheFactsOfItsUnsettledRecordsOnly) {
  auto turnOf = [](int i) -> ec::EventList {
    const std::string n = std::to_string(i);
    return {Text("q" + n), TurnStart(), Call("c" + n, "call-" + n, "lookup"), Result("c" + n, "out " + n),
            Said("t" + n, "a" + n), TurnEnd()};
  };
  ec::EventList known;
  for (int turn = 0; turn < 60; ++turn) {
    for (auto& e : turnOf(turn)) known.push_back(std::move(e));
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"next"})");
    EventChannel ch;
    (void)compileHistory(base::Context::Background(), known, &ch, f.deps);
    EXPECT_LE(KeptRecordFacts(known), 2 * turnOf(0).size()) << turn;
  }
  {
    // The settled turns are kept as their messages alone, the questions among them in order; the
    // items they were rendered from are not kept.
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"next"})");
    EventChannel ch;
    CompiledParts parts = CompileHistoryParts(base::Context::Background(), known, &ch, f.deps);
    ASSERT_TRUE(parts.Settled);
    std::vector<std::string> texts;
    for (const llm::Message& m : parts.Settled->Messages.List())
      if (m.Role == llm::Role::User) texts.push_back(m.Text());
    ASSERT_GE(texts.size(), 50u);
    for (size_t i = 0; i < texts.size(); ++i)
      EXPECT_NE(texts[i].find("q" + std::to_string(i)), std::string::npos) << texts[i];
    EXPECT_LT(parts.Rendered.Items.size(), 2 * turnOf(0).size()) << "the items of the last turns only";
  }

  ec::EventList fresh;
  for (int turn = 0; turn < 60; ++turn)
    for (auto& e : turnOf(turn)) fresh.push_back(std::move(e));
  auto compileOnce = [](const ec::EventList& events) {
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"last"})");
    EventChannel ch;
    Compiled c = compileHistory(base::Context::Background(), events, &ch, f.deps);
    return std::make_pair(llm::MarshalMessages(c.Messages), ch.Lines());
  };
  EXPECT_EQ(compileOnce(known), compileOnce(fresh));
}

// A session's compiles of the lists it hands out, each the last one and a turn more, give what a
// compile of new records gives, and what is kept between them is the list handed in itself: the
// one before it is let go, not kept beside it, and no copy of its events is made.
TEST(HistoryCompilerTest, CompilesOfSharedListsKeepTheListItselfAndCompileAsNewRecords) {
  auto turnOf = [](int i) -> ec::EventList {
    const std::string n = std::to_string(i);
    return {Text("q" + n),
            TurnStart(),
            Call("c" + n, "call-" + n, "lookup"),
            Result("c" + n, "out " + n),
            Said("t" + n, "a" + n),
            TurnEnd()};
  };
  auto messagesOf = [](const CompiledParts& parts) {
    std::vector<llm::Message> all;
    if (parts.Settled) parts.Settled->Messages.AppendTo(all);
    llm::AppendCopies(all, parts.Messages);
    return llm::MarshalMessages(all);
  };
  auto compileFresh = [](int turns, auto turnOf) {
    ec::EventList fresh;
    for (int turn = 0; turn < turns; ++turn)
      for (auto& e : turnOf(turn)) fresh.push_back(std::move(e));
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"next"})");
    return llm::MarshalMessages(compileHistory(base::Context::Background(), fresh, nullptr, f.deps).Messages);
  };
  std::shared_ptr<const ec::EventList> handed = std::make_shared<const ec::EventList>();
  std::weak_ptr<const ec::EventList> before;
  for (int turn = 0; turn < 8; ++turn) {
    SCOPED_TRACE(turn);
    ec::EventList next = *handed;
    for (auto& e : turnOf(turn)) next.push_back(std::move(e));
    before = handed;
    handed = std::make_shared<const ec::EventList>(std::move(next));
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"next"})");
    CompiledParts parts = CompileHistoryParts(base::Context::Background(), handed, nullptr, f.deps);
    EXPECT_TRUE(before.expired()) << "the list of the turn before is no longer kept";
    EXPECT_GT(handed.use_count(), 1) << "the list is kept for the next compile";
    EXPECT_EQ(messagesOf(parts), compileFresh(turn + 1, turnOf));
  }
}

// Compiles of one session's records on several threads at once (a run's compile beside another
// made ahead of it) each give what a compile over new records gives.
TEST(HistoryCompilerTest, KnownRecordsCompileAsNewOnesFromSeveralThreads) {
  auto turns = [](int from, int to) {
    ec::EventList out;
    for (int i = from; i < to; ++i) {
      const std::string n = std::to_string(i);
      for (auto& e : ec::EventList{Text("q" + n), Call("c" + n, "call-" + n, "lookup"), Result("c" + n, "out " + n),
                                   Said("t" + n, "answer " + n)})
        out.push_back(std::move(e));
    }
    return out;
  };
  auto compileOnce = [](const ec::EventList& events) {
    compileFixture f;
    f.deps.Input = inputOf(R"({"text":"next"})");
    return llm::MarshalMessages(compileHistory(base::Context::Background(), events, nullptr, f.deps).Messages);
  };
  const ec::EventList known = turns(0, 20);
  (void)compileOnce(known);
  std::vector<ec::EventList> longer;
  std::vector<std::string> want;
  for (int k = 0; k < 6; ++k) {
    ec::EventList l = known;
    for (auto& e : turns(20, 20 + k)) l.push_back(std::move(e));
    longer.push_back(std::move(l));
    want.push_back(compileOnce(turns(0, 20 + k)));
  }
  std::vector<std::string> got(longer.size() * 4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = compileOnce(longer[t % longer.size()]); });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], want[t % longer.size()]) << t;
}

// ---- deferred effects

TEST(DeferredEffectsTest, AGrantedCommandPassesTheCurrentPolicyFirst) {
  const std::string denied = "rm -rf /";
  const std::string unparsable = "echo \"x";
  struct tc {
    std::string name;
    std::string command;
    bool sandboxChain;
    std::string wantText;  // the model's tool answer
    bool ran;
  };
  auto deniedText = [&] {
    auto check = bashpkg::New(bashpkg::checker::NewDefaultChain(true))->Check(base::Context::Background(), denied, {});
    return prompt::BashPermissionDeniedResp(check->Denied);
  }();
  for (const auto& c : std::vector<tc>{
           {"denied now", denied, true, deniedText, false},
           {"no longer parses", unparsable, true,
            prompt::BashParseFailedDeniedResp(unparsable, "1:6: reached EOF without closing quote \""), false},
           {"only asked about: runs", "unlink /etc/x", false, "", true},
       }) {
    SCOPED_TRACE(c.name);
    compileFixture f;
    f.deps.BashChecker = bashpkg::New(bashpkg::checker::NewDefaultChain(c.sandboxChain), f.state.get());
    f.deps.Input = inputOf(grant("turn"));
    EventChannel ch;
    bool emptyWhileRunning = false;
    f.host->OnBash = [&](const ec::BashExecParams& p) -> base::Result<ec::SandboxBashResult> {
      emptyWhileRunning = ch.Events().empty();
      return ec::SandboxBashResult{.Err = {}, .ExitCode = 0, .Output = "ran " + p.Command};
    };
    auto ms = f.compile(pendingCall("bash", R"({"command":)" + base::json::Quote(c.command) + R"(,"brief":"b"})"), &ch);
    const std::string answer = Lines(ms).at(2);
    EXPECT_EQ(ch.Lines(), (Strings{"start c_bash id-1 turn-1", "end c_bash id-1"}));
    const auto* end = v3::As<v3::ComponentEnd>(ch.Events().at(1).get());
    auto payload = base::record::Decode<bashpkg::BashExecEndPayload>(RawOf(end->FullContent));
    ASSERT_TRUE(payload);
    if (c.ran) {
      EXPECT_EQ(f.host->Ops(), (Strings{"bash unlink /etc/x"}));
      EXPECT_TRUE(emptyWhileRunning) << "nothing reaches the client before the messages are rendered";
      EXPECT_NE(answer.find("ran unlink /etc/x"), std::string::npos) << answer;
      EXPECT_EQ("tool call-1 bash: " + payload->ToolResponse, answer);
      ASSERT_TRUE(f.state->TurnGrant.Load());
      EXPECT_TRUE(f.state->TurnGrant.Load()->Granted) << "scope turn, after a success";
    } else {
      EXPECT_TRUE(f.host->Ops().empty()) << "not run";
      EXPECT_EQ(answer, "tool call-1 bash: " + c.wantText);
      EXPECT_EQ(payload->ToolResponse, c.wantText);
      EXPECT_FALSE(f.state->TurnGrant.Load()) << "a refusal grants nothing";
    }
  }
}

TEST(DeferredEffectsTest, GrantedCallsThatCannotRunAreInterrupted) {
  {
    compileFixture f;
    f.deps.Input = inputOf(grant());
    auto ms = f.compile(pendingCall("bash", R"({"command":"ls"})"), nullptr);
    EXPECT_EQ(Lines(ms).at(2), "tool call-1 bash: " + std::string(MissingOutcomeText)) << "no channel";
    EXPECT_TRUE(f.host->Ops().empty());
  }
  {
    compileFixture f;
    f.deps.Input = inputOf(grant());
    EventChannel ch;
    std::vector<llm::Message> ms;
    const std::string log =
        testsupport::CaptureLog([&] { ms = f.compile(pendingCall("file", R"({"action":"read","path":"/w/a"})"), &ch); });
    EXPECT_EQ(Lines(ms).at(2), "tool call-1 file: " + std::string(MissingOutcomeText));
    EXPECT_TRUE(f.host->Ops().empty()) << "a granted read is not run";
    EXPECT_NE(log.find(R"([history_compiler] approved file arguments invalid: {\"action\":\"read\")"), std::string::npos)
        << log;
  }
  {
    compileFixture f;
    f.deps.Input = inputOf(grant());
    EventChannel ch;
    auto ms = f.compile(pendingCall("file", R"({"action":"write","path":"/w/a.txt","content":"hi","brief":"b"})"), &ch);
    EXPECT_EQ(f.host->Ops(), (Strings{"write /w/a.txt write"}));
    EXPECT_NE(Lines(ms).at(2).find("tool call-1 file: "), std::string::npos);
    EXPECT_NE(Lines(ms).at(2), "tool call-1 file: " + std::string(MissingOutcomeText));
  }
}

class recordingConnector final : public ConnectorExecResumer {
 public:
  rer_over::ollmagent::agents::ToolOutput ResumeAfterAuthorization(
      rer_over::ollmagent::agents::Channel&, const std::string& id, const ConnectorExecArguments& args,
      const adk::runtime::desktop::ConnectorWriteRequest&) override {
    calls.push_back(id + " " + args.Tool + " " + args.Arguments.value_or(""));
    return {.Content = llm::MakeContent<llm::TextContent>("sent"), .Err = {}};
  }
  std::vector<std::string> calls;
};

TEST(DeferredEffectsTest, AConnectorWriteRunsOnlyAsApproved) {
  const std::string args = R"({"action":"call","id":"m","tool":"send","arguments":{"to":"a"}})";
  for (auto [approvedArgs, ran] : std::vector<std::pair<std::string, bool>>{{R"({"to":"a"})", true}, {R"({"to":"b"})", false}}) {
    auto req = adk::runtime::desktop::NewConnectorWriteRequest("m", "Mail", "send", base::json::Parse(approvedArgs).value());
    ASSERT_TRUE(req);
    const std::string card = R"({"type":"write","connector_write":{"id":"m","name":"Mail","tool":"send","arguments_hash":")" +
                             req->ArgumentsHash + R"("}})";
    compileFixture f;
    auto connector = std::make_shared<recordingConnector>();
    f.deps.ConnectorExec = [connector](auto, auto) { return connector; };
    f.deps.Input = inputOf(grant("turn"));
    EventChannel ch;
    auto ms = f.compile(pendingCall("connector_exec", args, card), &ch);
    EXPECT_EQ(connector->calls.size(), ran ? 1u : 0u) << approvedArgs;
    EXPECT_EQ(Lines(ms).at(2), "tool call-1 connector_exec: " + (ran ? std::string("sent") : std::string(MissingOutcomeText)));
    EXPECT_EQ(f.state->TurnGrant.Load().has_value(), ran);
  }
}

TEST(DeferredEffectsTest, EffectsReachTheChannelAfterRenderingInOrder) {
  base::FakeClock clock(base::FromUnixMilli(1'000'000'000'000));
  compileFixture f;
  f.deps.Now = &clock;
  f.deps.CacheExpire = CacheExpireSnip{.LastUpdateUnix = 1, .GapMinutes = 30, .KeepRecent = 0};
  f.deps.PlanFileReader = PlanReaderFor(f.host);
  f.host->Files["/w/.quillo/plans/p.md"] = "---\nname: P\noverview: O\ntodos:\n  - id: \"1\"\n    content: step one\n---\n\nbody\n";
  f.deps.PptxTemplateFiles = ec::FamilyOf<ec::FileExecutor>(f.host);
  f.deps.PptxTemplatePython = ec::FamilyOf<ec::PythonCodeExecutor>(f.host);
  f.deps.Input = inputOf(R"({"text":"","bash_approval":{"skipped":false,"auth_id":"card-1","granted":true},)"
                         R"("plan_review":{"action":"build","plan_path":"/w/.quillo/plans/p.md"}})");
  const ec::EventList events = pendingCall("bash", R"({"command":"ls"})");

  // The pipeline's own order, with the turn's bundle added where the effects put it.
  Baseline b = EstablishBaseline(events, f.deps);
  HistoryIR ir = DecodeHistoryIR(base::Context::Background(), b.Window);
  NormalizeControlItems(ir);
  auto snip = ApplyCacheExpireSnip(ir, f.deps.CacheExpire, clock.Now(), CompactToolOutcome);
  ASSERT_TRUE(snip && snip->Persist);
  CurrentInput current = PrepareCurrentInput(base::Context::Background(), ir, &b.State, f.deps);
  ASSERT_TRUE(current.Intent);
  PrepareRenderableUsers(base::Context::Background(), ir, f.deps);
  auto [prepared, effects] = PrepareRenderableHistory(base::Context::Background(), ir, current.Intent,
                                                      {{"envContext", kEnv, {}}}, f.deps);
  // The template the turn picked is prepared with the approved call's effects.
  f.deps.Input.PptxTemplate = ec::PptxTemplate{.Source = "official", .ThemeID = "t1", .ThemeName = "T", .ThumbURL = {}};
  effects.RunPptxTemplate = true;
  EventChannel ch;
  f.host->OnBash = [&](const ec::BashExecParams&) -> base::Result<ec::SandboxBashResult> {
    EXPECT_TRUE(ch.Events().empty());
    return ec::SandboxBashResult{};
  };
  auto ms = Execute(base::Context::Background(), &ch, &b.State, snip, f.deps, prepared, effects);
  std::vector<std::string> types;
  for (const auto& l : ch.Lines())
    if (l.starts_with("start ")) types.push_back(l.substr(6, l.find(' ', 6) - 6));
  EXPECT_EQ(types, (Strings{"c_context_snip", "c_bash", "c_custom", "c_todo", "c_pptx_template"}));
  auto todos = f.state->SessionTodos.Load();
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].Content, "step one");
  EXPECT_FALSE(ms.empty());

  // A truncated plan read shows no todo card.
  f.host->TruncateReads = true;
  EventChannel again;
  (void)Execute(base::Context::Background(), &again, &b.State, std::nullopt, f.deps,
                PreparedHistory{.History = {}, .ApprovalSlot = std::nullopt},
                PreparedEffects{.ApprovalEffect = std::nullopt, .TurnInjections = {}, .RunPlanReviewTodos = true,
                                .RunPptxTemplate = false});
  EXPECT_TRUE(again.Events().empty());
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
