#include "adk/quillo-harness/agents/quilloperch/callback/default_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/payloads/preview_payloads.h"
#include "adk/extagent/common/shared_state.h"
#include "base/json_record.h"
#include "base/overloaded.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch::callback {
namespace {

namespace ag = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace xc = extagent::common;
using Lines = std::vector<std::string>;
using llm::testing::Fragment;

// recordingIDs hands out "id-1", "id-2", ... and keeps what it handed out.
class recordingIDs final : public xc::ContextManager {
 public:
  std::string ID() override {
    std::lock_guard l(mu_);
    issued_.push_back("id-" + std::to_string(issued_.size() + 1));
    return issued_.back();
  }
  void Reset() {
    std::lock_guard l(mu_);
    issued_.clear();
  }
  std::vector<std::string> Issued() const {
    std::lock_guard l(mu_);
    return issued_;
  }
  std::string ClientType() override { return ""; }
  void Close() override {}
  std::string GetObjectKey(const std::string&) override { return ""; }
  std::string Language() override { return ""; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return ""; }
  std::string SourceType() override { return ""; }
  xc::URLContents URLFetch(const base::Context&, const std::vector<std::string>&) override { return {}; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> issued_;
};

std::string valueText(const v3::Value& v) {
  return std::visit(
      base::Overloaded{[](std::monostate) { return std::string("-"); },
                       [](const std::string& s) { return "\"" + s + "\""; },
                       [](const v3::ReasoningEndPayload& p) { return base::record::Marshal(p).value(); },
                       [](const v3::RawJSON& r) { return r.Bytes; }},
      v);
}

// eventLine writes a component event compactly: "S|C|E type id parent value".
std::string eventLine(const ag::UIEvent& ev) {
  if (auto s = v3::As<v3::ComponentStart>(ev.get())) {
    return "S " + s->Type + " " + s->ID + " " + s->ParentID + " " + valueText(s->Payload);
  }
  if (auto c = v3::As<v3::ComponentContent>(ev.get())) {
    return "C " + c->Type + " " + c->ID + " " + c->ParentID + " " + valueText(c->Delta);
  }
  if (auto e = v3::As<v3::ComponentEnd>(ev.get())) {
    return "E " + e->Type + " " + e->ID + " " + e->ParentID + " " + valueText(e->FullContent);
  }
  return "? " + ev->EventType();
}

// recordingChannel keeps the events sent to it, from any task.
class recordingChannel final : public ag::Channel {
 public:
  base::Context Context() const override { return base::Context::Background(); }
  void Send(ag::Message msg) override {
    std::lock_guard l(mu_);
    msgs_.push_back(std::move(msg));
  }
  Lines Take() {
    std::lock_guard l(mu_);
    Lines out;
    for (const auto& m : msgs_) {
      if (auto ev = std::get_if<ag::UIEvent>(&m)) {
        out.push_back(eventLine(*ev));
      } else {
        out.push_back("error " + std::get<base::Error>(m).Text());
      }
    }
    msgs_.clear();
    return out;
  }
  std::vector<ag::UIEvent> Events() const {
    std::lock_guard l(mu_);
    std::vector<ag::UIEvent> out;
    for (const auto& m : msgs_) {
      if (auto ev = std::get_if<ag::UIEvent>(&m)) out.push_back(*ev);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ag::Message> msgs_;
};

ag::ToolResult resultOf(llm::ToolCall call, std::string status, std::string text = "") {
  ag::ToolResult r;
  r.Call = std::move(call);
  r.Status = std::move(status);
  if (!text.empty()) r.Content = llm::MakeContent<llm::TextContent>(std::move(text));
  return r;
}

class DefaultCallbackTest : public ::testing::Test {
 protected:
  DefaultCallbackTest() { state.CurrentParentID = "turn-1"; }

  void stream(const std::vector<llm::ToolCall>& fragments) {
    for (const auto& f : fragments) cb.OnToolCallDelta(ch, f);
  }

  recordingIDs ids;
  xc::SharedState state;
  recordingChannel ch;
  DefaultCallback cb{Options{.ContextManage = &ids, .State = &state, .PlanWorkDir = "/w"}};
};

TEST_F(DefaultCallbackTest, ReasoningAndAnswerAreOneComponentEachPerTurn) {
  cb.OnReasoningStart(ch);
  cb.OnReasoningProgress(ch, "想");
  cb.OnReasoningProgress(ch, "一想");
  cb.OnReasoningComplete(ch, "想一想", "sealed");
  state.CurrentParentID = "turn-2";  // the parent is read when a component opens
  cb.OnContentStart(ch);
  cb.OnContentProgress(ch, "你好");
  cb.OnContentProgress(ch, "！");
  cb.OnContentComplete(ch, "你好！");
  EXPECT_EQ(ch.Events().size(), 8u);
  auto events = ch.Events();
  EXPECT_EQ(events[4]->MarshalJSON().value(),
            R"({"type":"c_text","id":"id-2","parent_id":"turn-2","group_id":""})");
  EXPECT_EQ(events[5]->MarshalJSON().value(),
            R"({"type":"c_text","id":"id-2","parent_id":"turn-2","group_id":"","delta":"你好"})");
  EXPECT_EQ(events[7]->MarshalJSON().value(),
            R"({"type":"c_text","id":"id-2","parent_id":"turn-2","group_id":"","full_content":"你好！"})");
  EXPECT_EQ(ch.Take(), (Lines{
                           "S c_reasoning id-1 turn-1 -",
                           "C c_reasoning id-1 turn-1 \"想\"",
                           "C c_reasoning id-1 turn-1 \"一想\"",
                           R"(E c_reasoning id-1 turn-1 {"content":"想一想","encrypted_content":"sealed"})",
                           "S c_text id-2 turn-2 -",
                           "C c_text id-2 turn-2 \"你好\"",
                           "C c_text id-2 turn-2 \"！\"",
                           "E c_text id-2 turn-2 \"你好！\"",
                       }));
}

TEST_F(DefaultCallbackTest, StreamCallsWithoutAnOpenComponentSendNothing) {
  std::string log = testsupport::CaptureLog([&] {
    cb.OnReasoningProgress(ch, "x");
    cb.OnReasoningComplete(ch, "x", "");
    cb.OnContentProgress(ch, "y");
    cb.OnContentComplete(ch, "y");
    cb.OnToolCallEnd(ch, resultOf(Fragment(0, "nobody", "bash", "{}"), "succeeded", "out"));
  });
  EXPECT_EQ(ch.Take(), Lines{});
  EXPECT_NE(log.find("OnReasoningProgress: reasonComponent is nil, skipping"), std::string::npos) << log;
  EXPECT_NE(log.find("OnReasoningComplete: reasonComponent is nil, skipping"), std::string::npos) << log;
  EXPECT_NE(log.find("OnToolCallEnd: toolComponent is nil, skipping"), std::string::npos) << log;
  EXPECT_EQ(ids.Issued(), Lines{});
}

TEST_F(DefaultCallbackTest, BatchOpensEveryCallOnceAndEachEndClosesItsOwn) {
  const auto a = Fragment(0, "call-a", "bash", R"({"command":"ls"})");
  const auto b = Fragment(3, "", "file", R"({"action":"read"})");  // no id: keyed by index
  cb.OnToolCallsGenerated(ch, {a, b, a});                          // a repeated key opens once
  cb.OnToolCallStart(ch, b);
  cb.OnToolCallStart(ch, a);
  cb.OnToolCallEnd(ch, resultOf(b, "succeeded", "read it"));
  cb.OnToolCallEnd(ch, resultOf(a, "succeeded", "a.txt"));
  cb.OnToolCallEnd(ch, resultOf(a, "succeeded", "again"));  // already closed: only logged
  EXPECT_EQ(
      ch.Take(),
      (Lines{
          R"(S c_tool_call id-1 turn-1 {"type":"","id":"call-a","index":0,"function":{"name":"bash","arguments":"{\"command\":\"ls\"}"}})",
          R"(S c_tool_call id-2 turn-1 {"type":"","id":"","index":3,"function":{"name":"file","arguments":"{\"action\":\"read\"}"}})",
          R"(E c_tool_call id-2 turn-1 "read it")",
          R"(E c_tool_call id-1 turn-1 "a.txt")",
      }));
}

TEST_F(DefaultCallbackTest, StartOpensACallTheBatchDidNotAndEndsWithoutContentSayWhy) {
  const struct {
    std::string status, want;
  } cases[] = {
      {"failed", R"("This tool call failed before it produced a result.")"},
      {"aborted",
       R"("This tool call is interrupted before it's finished. Only the current generation turn was stopped; background processes started by earlier tool calls keep running until explicitly terminated (await_process with terminate=true, or bash kill <pid>).")"},
      {"succeeded", R"("")"},
      {"skipped", R"("")"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto call = Fragment(index++, "", "bash", "{}");
    cb.OnToolCallStart(ch, call);
    cb.OnToolCallStart(ch, call);
    cb.OnToolCallEnd(ch, resultOf(call, c.status));
    const auto lines = ch.Take();
    ASSERT_EQ(lines.size(), 2u) << c.status;
    EXPECT_TRUE(lines[0].starts_with("S c_tool_call")) << lines[0];
    EXPECT_EQ(lines[1].substr(lines[1].find(" turn-1 ") + 8), c.want) << c.status;
  }
}

struct previewCase {
  std::string name;
  std::string mode, os;
  std::vector<llm::ToolCall> fragments;
  Lines want;
};

TEST_F(DefaultCallbackTest, ArgumentStreamsOpenLivePreviews) {
  const previewCase cases[] = {
      {"python name in pieces, brief first",
       "agent",
       "darwin/arm64",
       {Fragment(0, "c1", "python_", ""), Fragment(0, "", "cell_exec", R"({"brief":"求和",)"),
        Fragment(0, "", "", R"~("code":"print(1)~"), Fragment(0, "", "", R"(+1)\n"})")},
       {R"(S c_execute_code id-1 turn-1 {"brief":"求和"})", R"(C c_execute_code id-1 turn-1 "print(1")",
        "C c_execute_code id-1 turn-1 \"+1)\n\""}},
      {"python code before brief is held back",
       "agent",
       "",
       {Fragment(0, "c1", "python_cell_exec", R"({"code":"a=1","brief":"B"})")},
       {R"(S c_execute_code id-1 turn-1 {"brief":"B"})", R"(C c_execute_code id-1 turn-1 "a=1")"}},
      {"arguments streamed before the name completes are not fed",
       "agent",
       "",
       {Fragment(0, "c1", "python_", R"({"brief":"X","code":"lost")"),
        Fragment(0, "", "cell_exec", R"(,"more":"y"})")},
       {}},
      {"file write on Windows shows the drive path",
       "agent",
       "windows/amd64",
       {Fragment(0, "f1", "file", R"({"action":"write","path":"/c/proj/a.txt","brief":"存","content":"hel)"),
        Fragment(0, "", "", R"(lo"})")},
       {R"(S c_write_file id-1 turn-1 {"path":"C:\\proj\\a.txt","mode":"write","brief":"存"})",
        R"(C c_write_file id-1 turn-1 "hel")", R"(C c_write_file id-1 turn-1 "lo")"}},
      {"file append elsewhere keeps the path",
       "agent",
       "linux/amd64",
       {Fragment(0, "f1", "file", R"({"path":"/c/proj/a.txt","content":"x","action":"append"})")},
       {R"(S c_write_file id-1 turn-1 {"path":"/c/proj/a.txt"})", R"(C c_write_file id-1 turn-1 "x")"}},
      {"file read has no preview",
       "agent",
       "",
       {Fragment(0, "f1", "file", R"({"action":"read","path":"/a","content":"no"})")},
       {}},
      {"memory add",
       "agent",
       "",
       {Fragment(0, "m1", "memory", R"({"action":"add","path":"p.md","brief":"记","new_content":"# T)"),
        Fragment(0, "", "", R"(itle"})")},
       {R"(S c_wiki_memory id-1 turn-1 {"action":"add","brief":"记","path":"p.md"})",
        R"(C c_wiki_memory id-1 turn-1 "# T")", R"(C c_wiki_memory id-1 turn-1 "itle")"}},
      {"memory delete and read have no preview",
       "agent",
       "",
       {Fragment(0, "m1", "memory", R"({"action":"delete","path":"p.md","brief":"b","new_content":"x"})"),
        Fragment(1, "m2", "memory", R"({"action":"read","path":"p.md","brief":"b"})")},
       {}},
      {"plan in plan mode",
       "plan",
       "",
       {Fragment(0, "p1", "create_plan", R"({"action":"submit","name":"My Plan","plan":"step)"),
        Fragment(0, "", "", R"( 1"})")},
       {R"(S c_create_plan id-1 turn-1 {"action":"submit","plan_path":"/w/.quillo/plans/my-plan.md"})",
        R"(C c_create_plan id-1 turn-1 "step")", R"(C c_create_plan id-1 turn-1 " 1")"}},
      {"plan in agent mode has no preview",
       "agent",
       "",
       {Fragment(0, "p1", "create_plan", R"({"action":"submit","name":"My Plan","plan":"step"})")},
       {}},
      {"widget",
       "agent",
       "",
       {Fragment(0, "w1", "render_widget", R"({"name":"w","code":"<div>)"),
        Fragment(0, "", "", R"(</div>"})")},
       {R"(S c_widget id-1 turn-1 -)", R"(C c_widget id-1 turn-1 "<div>")",
        R"(C c_widget id-1 turn-1 "</div>")"}},
      {"second call of the turn gets its own parser and component",
       "agent",
       "",
       {Fragment(0, "f1", "file", R"({"action":"write","path":"a","content":"A)"),
        Fragment(1, "f2", "file", R"({"action":"write","path":"b","content":"B)"), Fragment(1, "", "", "B")},
       {R"(S c_write_file id-1 turn-1 {"path":"a","mode":"write"})", R"(C c_write_file id-1 turn-1 "A")",
        R"(S c_write_file id-2 turn-1 {"path":"b","mode":"write"})", R"(C c_write_file id-2 turn-1 "B")",
        R"(C c_write_file id-2 turn-1 "B")"}},
  };
  for (const auto& c : cases) {
    recordingIDs freshIDs;
    xc::SharedState s;
    s.CurrentParentID = "turn-1";
    s.CurrentMode = c.mode;
    s.OsType = c.os;
    DefaultCallback fresh{Options{.ContextManage = &freshIDs, .State = &s, .PlanWorkDir = "/w"}};
    for (const auto& f : c.fragments) fresh.OnToolCallDelta(ch, f);
    EXPECT_EQ(ch.Take(), c.want) << c.name;
    size_t queued = 0;
    for (auto* q : {&s.ExecuteCodeComps, &s.WriteFileComps, &s.WikiMemoryComps, &s.CreatePlanComps,
                    &s.RenderWidgetComps}) {
      q->Range([&](const auto&) { ++queued; });
    }
    size_t starts = 0;
    for (const auto& l : c.want) starts += l.starts_with("S ");
    EXPECT_EQ(queued, starts) << c.name;
  }
}

// A streamed write has two components: the preview the file tool closes, and the call's own.
TEST_F(DefaultCallbackTest, StreamedWriteHasAPreviewAndACallComponent) {
  const auto call = Fragment(0, "f1", "file", R"({"action":"write","path":"a","content":"hi"})");
  stream({call});
  cb.OnToolCallsGenerated(ch, {call});
  cb.OnToolCallStart(ch, call);
  auto preview = state.WriteFileComps.PopHead();  // what the file tool does
  ASSERT_NE(preview, nullptr);
  ch.Send(preview->End(std::string("written")));
  cb.OnToolCallEnd(ch, resultOf(call, "succeeded", "ok"));
  EXPECT_EQ(
      ch.Take(),
      (Lines{
          R"(S c_write_file id-1 turn-1 {"path":"a","mode":"write"})",
          R"(C c_write_file id-1 turn-1 "hi")",
          R"(S c_tool_call id-2 turn-1 {"type":"","id":"f1","index":0,"function":{"name":"file","arguments":"{\"action\":\"write\",\"path\":\"a\",\"content\":\"hi\"}"}})",
          R"(E c_write_file id-1 turn-1 "written")",
          R"(E c_tool_call id-2 turn-1 "ok")",
      }));
}

TEST_F(DefaultCallbackTest, RetryClosesOpenTextAndEveryPreviewButNotToolCalls) {
  const struct {
    base::Error err;
    std::string text;
  } cases[] = {
      {base::New("upstream 502"), "retry: upstream 502"},
      {base::New(" \n\t"), "retry: model stream interrupted"},
      {base::Error(), "retry: model stream interrupted"},
  };
  for (const auto& c : cases) {
    state.CurrentMode = "plan";
    const auto open = Fragment(9, "t9", "bash", "{}");
    cb.OnToolCallStart(ch, open);
    cb.OnReasoningStart(ch);
    cb.OnReasoningProgress(ch, "hm");
    cb.OnContentStart(ch);
    cb.OnContentProgress(ch, "par");
    stream({Fragment(0, "", "python_cell_exec", R"({"brief":"b","code":"x)"),
            Fragment(1, "", "file", R"({"action":"write","path":"a","content":"y)"),
            Fragment(2, "", "memory", R"({"action":"patch","path":"p","brief":"b","new_content":"z)"),
            Fragment(3, "", "create_plan", R"({"action":"edit","name":"n","plan":"w)"),
            Fragment(4, "", "render_widget", R"({"code":"v)")});
    (void)ch.Take();
    cb.OnContentComplete(ch, "[a](/w/a.txt)");  // an answer of the failed attempt is never presented
    (void)ch.Take();
    cb.OnRetry(ch, c.err);
    auto lines = ch.Take();
    for (auto& l : lines) l = l.substr(0, 2) + l.substr(l.find(' ', 2) + 1);  // drop the type
    const std::string e = "\"err\":\"" + c.text + "\"";
    EXPECT_EQ(lines.size(), 6u) << c.text;
    lines.resize(6);
    // The text component was closed by its completion above; the reasoning one by the retry, as
    // interrupted: without a full content.
    EXPECT_EQ(lines[0], "E id-2 turn-1 -") << c.text;
    EXPECT_EQ(lines[1], "E id-5 turn-1 {" + e + ",\"path\":\"\",\"total_chars\":0}");
    EXPECT_EQ(lines[2],
              "E id-4 turn-1 {\"arguments\":{\"code\":\"\",\"brief\":\"\"}," + e + ",\"output\":\"\"}");
    EXPECT_EQ(lines[3], "E id-6 turn-1 {" + e + ",\"hits\":null}");
    EXPECT_EQ(lines[4], "E id-7 turn-1 {" + e + ",\"total_chars\":0}");
    EXPECT_EQ(lines[5], "E id-8 turn-1 {" + e + "}");
    EXPECT_EQ(state.WriteFileComps.Last(), nullptr);
    EXPECT_EQ(state.RenderWidgetComps.Last(), nullptr);

    cb.OnFinish(ch);  // the answer was cleared by the retry
    cb.OnToolCallEnd(ch, resultOf(open, "succeeded", "still open"));
    EXPECT_EQ(ch.Take(), Lines{"E c_tool_call id-1 turn-1 \"still open\""});

    // The generation state starts over: a new stream at index 0 gets a fresh parser.
    stream({Fragment(0, "", "render_widget", R"({"code":"q)")});
    EXPECT_EQ(ch.Take(), (Lines{"S c_widget id-9 turn-1 -", "C c_widget id-9 turn-1 \"q\""}));
    state.RenderWidgetComps.Clear();
    ids.Reset();
  }
}

// The attempt that is retried answered nothing: its partial text ends as interrupted, without a
// full content, so that no reader takes it for an answer.
TEST_F(DefaultCallbackTest, RetryEndsAnOpenAnswerAsInterrupted) {
  cb.OnContentStart(ch);
  cb.OnContentProgress(ch, "半");
  cb.OnRetry(ch, base::New("x"));
  cb.OnContentProgress(ch, "dropped");
  EXPECT_EQ(ch.Take(),
            (Lines{"S c_text id-1 turn-1 -", "C c_text id-1 turn-1 \"半\"", "E c_text id-1 turn-1 -"}));
}

TEST_F(DefaultCallbackTest, FinishPresentsTheFilesOfAFinalAnswerOnly) {
  const struct {
    std::string name;
    std::function<void()> turn;
    Lines want;
  } cases[] = {
      {"final answer with links",
       [&] {
         cb.OnContentStart(ch);
         cb.OnContentComplete(ch, "见 [报告](/home/me/report.docx) 与 [表](/home/me/t.csv)");
       },
       {R"(S c_present_files id-1 turn-1 {"items":[{"name":"report.docx","ref":"/home/me/report.docx"},{"name":"t.csv","ref":"/home/me/t.csv"}]})",
        R"(E c_present_files id-1 turn-1 {"items":[{"name":"report.docx","ref":"/home/me/report.docx"},{"name":"t.csv","ref":"/home/me/t.csv"}]})"}},
      {"answer completed without an open component",
       [&] { cb.OnContentComplete(ch, "[r](/r.pdf)"); },
       {R"(S c_present_files id-1 turn-1 {"items":[{"name":"r.pdf","ref":"/r.pdf"}]})",
        R"(E c_present_files id-1 turn-1 {"items":[{"name":"r.pdf","ref":"/r.pdf"}]})"}},
      {"no links", [&] { cb.OnContentComplete(ch, "完成了。"); }, {}},
      {"the turn called tools",
       [&] {
         cb.OnContentComplete(ch, "[r](/r.pdf)");
         cb.OnToolCallsGenerated(ch, {Fragment(0, "x", "bash", "{}")});
         cb.OnToolCallStart(ch, Fragment(0, "x", "bash", "{}"));
         cb.OnToolCallEnd(ch, resultOf(Fragment(0, "x", "bash", "{}"), "succeeded", "ok"));
       },
       {}},
  };
  for (const auto& c : cases) {
    ids.Reset();
    c.turn();
    (void)ch.Take();
    ids.Reset();
    cb.OnFinish(ch);
    EXPECT_EQ(ch.Take(), c.want) << c.name;
    cb.OnFinish(ch);  // consumed: a second finish presents nothing
    EXPECT_EQ(ch.Take(), Lines{}) << c.name;
  }
}

TEST_F(DefaultCallbackTest, OutputLimitMarksTheFileWriteThatWasStreaming) {
  struct start {
    llm::ToolCall call;
    bool incomplete;
  };
  const struct {
    std::string name;
    bool lengthStop;
    std::vector<llm::ToolCall> streamed;
    std::vector<start> starts;
  } cases[] = {
      {"streaming write by id, then another tool",
       true,
       {Fragment(0, "f1", "file", R"({"action":"write","content":"abc)")},
       {{Fragment(0, "f1", "file", "{}"), true}, {Fragment(1, "b1", "bash", "{}"), false}}},
      {"snapshot is kept across starts",
       true,
       {Fragment(0, "f1", "file", "{")},
       {{Fragment(1, "b1", "bash", "{}"), false}, {Fragment(0, "f1", "file", "{}"), true}}},
      {"streaming write without id matches by index",
       true,
       {Fragment(2, "", "file", "{")},
       {{Fragment(2, "", "file", "{}"), true}, {Fragment(1, "", "file", "{}"), false}}},
      {"the streaming call is no file write",
       true,
       {Fragment(0, "b1", "bash", "{")},
       {{Fragment(0, "b1", "bash", "{}"), false}}},
      {"nothing streamed", true, {}, {{Fragment(0, "", "file", "{}"), false}}},
      {"no length stop", false, {Fragment(0, "f1", "file", "{")}, {{Fragment(0, "f1", "file", "{}"), false}}},
  };
  for (const auto& c : cases) {
    xc::SharedState s;
    DefaultCallback fresh{Options{.ContextManage = &ids, .State = &s}};
    s.ModelOutputLengthReached = c.lengthStop;
    s.IncompleteFileWrite = true;  // a stale mark from an earlier call
    for (const auto& f : c.streamed) fresh.OnToolCallDelta(ch, f);
    for (const auto& st : c.starts) {
      fresh.OnToolCallStart(ch, st.call);
      EXPECT_EQ(s.IncompleteFileWrite, st.incomplete) << c.name << " at " << st.call.ID << st.call.Index;
    }
    EXPECT_EQ(s.LengthTruncatedToolReady, c.lengthStop) << c.name;
  }
  (void)ch.Take();
}

TEST_F(DefaultCallbackTest, OutputLimitSnapshotRecordsTheStreamingCall) {
  state.ModelOutputLengthReached = true;
  stream({Fragment(4, "", "fi", ""), Fragment(4, "w4", "le", "{")});
  cb.OnToolCallStart(ch, Fragment(4, "w4", "file", "{}"));
  EXPECT_TRUE(state.LengthTruncatedToolSeen);
  EXPECT_EQ(state.LengthTruncatedToolIndex, 4);
  EXPECT_EQ(state.LengthTruncatedToolID, "w4");
  EXPECT_TRUE(state.IncompleteFileWrite);
}

TEST_F(DefaultCallbackTest, ParallelStartsAndEndsEachCloseTheirOwnComponent) {
  constexpr int kCalls = 16;
  std::vector<llm::ToolCall> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(Fragment(i, i % 2 ? "c" + std::to_string(i) : "", "bash", "{}"));
  cb.OnToolCallsGenerated(ch, std::vector<llm::ToolCall>(calls.begin(), calls.begin() + kCalls / 2));
  std::vector<std::jthread> tasks;
  for (int i = 0; i < kCalls; ++i) {
    tasks.emplace_back([&, i] {
      cb.OnToolCallStart(ch, calls[i]);
      cb.OnToolCallEnd(ch, resultOf(calls[i], "succeeded", "r" + std::to_string(i)));
    });
  }
  tasks.clear();
  std::map<std::string, std::string> startOf, endOf;  // component id -> payload / full content
  for (const auto& l : ch.Take()) {
    const auto id = l.substr(14, l.find(' ', 14) - 14);
    auto& slot = l[0] == 'S' ? startOf[id] : endOf[id];
    EXPECT_TRUE(slot.empty()) << "twice: " << l;
    slot = l;
  }
  EXPECT_EQ(startOf.size(), size_t(kCalls));
  EXPECT_EQ(endOf.size(), size_t(kCalls));
  for (const auto& [id, s] : startOf) {
    ASSERT_TRUE(endOf.contains(id)) << s;
    const auto index = s.substr(s.find("\"index\":") + 8, s.find(",\"function\"") - s.find("\"index\":") - 8);
    EXPECT_TRUE(endOf[id].ends_with(" \"r" + index + "\"")) << s << " / " << endOf[id];
  }
  EXPECT_EQ(ids.Issued().size(), size_t(kCalls));
}

// The whole loop: a Python call streams its arguments, four parallel-safe calls run at once,
// then a final answer links a file.
TEST(DefaultCallbackAgentTest, TheAgentLoopDrivesEveryComponent) {
  using ag::testing::ErrPiece;
  using ag::testing::FuncTool;
  using ag::testing::ToolPiece;
  recordingIDs ids;
  xc::SharedState state;
  state.CurrentParentID = "turn-1";
  auto cb =
      std::make_shared<DefaultCallback>(Options{.ContextManage = &ids, .State = &state, .PlanWorkDir = "/w"});

  auto model = std::make_shared<ag::testing::ScriptedModel>();
  model->Push({ToolPiece({Fragment(0, "py", "python_cell_exec", R"({"brief":"算一下",)")}),
               ToolPiece({Fragment(0, "", "", R"("code":"1+)")}), ToolPiece({Fragment(0, "", "", R"(1"})")}),
               ToolPiece({Fragment(1, "p1", "probe", "{}"), Fragment(2, "p2", "probe", "{}"),
                          Fragment(3, "p3", "probe", "{}"), Fragment(4, "p4", "probe", "{}")}),
               ErrPiece(llm::testing::Finish("tool_calls"))});
  model->Push(ag::testing::Answer("结果在 [这里](/w/out.txt)"));

  std::atomic<int> inside{0};
  testsupport::Gate allInside;
  auto probe = std::make_shared<FuncTool>(
      "probe",
      [&](ag::Channel&, const ag::ToolArguments&) {
        if (++inside == 4) allInside.Open();
        EXPECT_TRUE(allInside.Wait()) << "the probes never ran together";
        return ag::ToolOutput{llm::MakeContent<llm::TextContent>("probed"), {}};
      },
      true);
  auto python =
      std::make_shared<FuncTool>("python_cell_exec", [&](ag::Channel& ch, const ag::ToolArguments&) {
        auto comp = state.ExecuteCodeComps.PopHead();
        EXPECT_NE(comp, nullptr);
        if (comp) {
          xc::ExecuteCodeEndPayload end{.Arguments = {.Code = "1+1", .Brief = "算一下"}, .Output = "2"};
          ch.Send(comp->End(v3::RawJSON{base::record::Marshal(end).value()}));
        }
        return ag::ToolOutput{llm::MakeContent<llm::TextContent>("2"), {}};
      });
  auto agent = ag::NewFunctionCallAgent();
  agent->WithModel(model)
      .WithCallback(cb)
      .WithTools({python, probe})
      .WithParallelToolCalls({{"probe", true}});
  agent->WithUserMessage("算");
  recordingChannel ch;
  EXPECT_OK(agent->Run(ch));

  Lines lines = ch.Take();
  Lines previewAndText, toolCalls;
  for (const auto& l : lines) {
    (l.find("c_tool_call") != std::string::npos ? toolCalls : previewAndText).push_back(l);
  }
  EXPECT_EQ(previewAndText,
            (Lines{
                R"(S c_execute_code id-1 turn-1 {"brief":"算一下"})",
                R"(C c_execute_code id-1 turn-1 "1+")",
                R"(C c_execute_code id-1 turn-1 "1")",
                R"(E c_execute_code id-1 turn-1 {"arguments":{"code":"1+1","brief":"算一下"},"output":"2"})",
                "S c_text id-7 turn-1 -",
                "C c_text id-7 turn-1 \"结果在 [这里](/w/out.txt)\"",
                "E c_text id-7 turn-1 \"结果在 [这里](/w/out.txt)\"",
                R"(S c_present_files id-8 turn-1 {"items":[{"name":"out.txt","ref":"/w/out.txt"}]})",
                R"(E c_present_files id-8 turn-1 {"items":[{"name":"out.txt","ref":"/w/out.txt"}]})",
            }));
  // The five calls open in the batch, in order, before any runs; each closes once with its result.
  ASSERT_EQ(toolCalls.size(), 10u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(toolCalls[i].starts_with("S c_tool_call id-" + std::to_string(i + 2) + " ")) << toolCalls[i];
  }
  std::set<std::string> ended;
  for (int i = 5; i < 10; ++i) {
    EXPECT_TRUE(toolCalls[i].starts_with("E c_tool_call ")) << toolCalls[i];
    ended.insert(toolCalls[i].substr(0, toolCalls[i].find(" turn-1")));
    const bool python = toolCalls[i].starts_with("E c_tool_call id-2 ");
    EXPECT_TRUE(toolCalls[i].ends_with(python ? R"("2")" : R"("probed")")) << toolCalls[i];
  }
  EXPECT_EQ(ended.size(), 5u);
  EXPECT_EQ(ids.Issued().size(), 8u);
}

// What the client is told of how an answer ended: the "c_text" end of a cut or filtered answer
// carries the reason beside the text kept; a whole answer's end is written as it always was.
TEST(DefaultCallbackAgentTest, TheTextOfACutAnswerSaysWhyItWasCut) {
  using ag::testing::ErrPiece;
  using ag::testing::TextPiece;
  struct Case {
    const char* name;
    std::vector<llm::Piece> script;
    Lines ends;  // the JSON of every component end sent
  };
  const Case cases[] = {
      {"cut at the output limit",
       {TextPiece("cut "), TextPiece("short"), ErrPiece(llm::testing::Finish("length"))},
       {R"({"type":"c_text","id":"id-1","parent_id":"turn-1","group_id":"","full_content":"cut short","finish_reason":"length"})"}},
      {"stopped by the content filter",
       {TextPiece("filtered"), ErrPiece(llm::testing::Finish("content_filter"))},
       {R"({"type":"c_text","id":"id-1","parent_id":"turn-1","group_id":"","full_content":"filtered","finish_reason":"content_filter"})"}},
      {"filtered before it said anything",
       {ErrPiece(llm::testing::Finish("sensitive"))},
       {R"({"type":"c_text","id":"id-1","parent_id":"turn-1","group_id":"","full_content":"","finish_reason":"sensitive"})"}},
      {"a whole answer",
       ag::testing::Answer("whole"),
       {R"({"type":"c_text","id":"id-1","parent_id":"turn-1","group_id":"","full_content":"whole"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recordingIDs ids;
    xc::SharedState state;
    state.CurrentParentID = "turn-1";
    auto cb = std::make_shared<DefaultCallback>(Options{.ContextManage = &ids, .State = &state});
    auto model = std::make_shared<ag::testing::ScriptedModel>();
    model->Push(c.script);
    auto agent = ag::NewFunctionCallAgent();
    agent->WithModel(model).WithCallback(cb);
    agent->WithUserMessage("hi");
    recordingChannel ch;
    EXPECT_OK(agent->Run(ch));
    Lines ends;
    for (const auto& ev : ch.Events()) {
      if (v3::As<v3::ComponentEnd>(ev.get())) ends.push_back(ev->MarshalJSON().value());
    }
    EXPECT_EQ(ends, c.ends);
  }
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::callback
