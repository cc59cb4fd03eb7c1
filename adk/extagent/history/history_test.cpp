#include "adk/extagent/history/history.h"

#include <gtest/gtest.h>

#include "adk/extagent/compaction/compaction.h"
#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/extagent/promptguard/promptguard.h"
#include "adk/extagent/systeminject/events_testing.h"
#include "base/fmt.h"
#include "testsupport/log_capture.h"

namespace adk::extagent::history {
namespace {

namespace sit = systeminject::testing;
using sit::End;
using sit::Hidden;
using sit::Input;
using sit::Start;

const std::string kEnv = "<environment_context><cwd>/w</cwd></environment_context>";

// describe writes a message as one line: role, text, reasoning and calls; a tool result names its
// call.
std::string describe(const llm::Message& m) {
  if (m.Role == llm::Role::Tool) return "tool " + m.ToolCallID + " " + m.Name + ": " + m.Text();
  std::string s = std::string(llm::String(m.Role)) + ": " + m.Text();
  if (!m.ReasoningContent.empty()) s += " [r " + m.ReasoningContent + "]";
  for (const auto& c : m.ToolCalls) s += " [call " + c.ID + " " + c.Function.Name + "]";
  return s;
}

std::vector<std::string> build(const std::vector<sit::StoredEvent>& lines, const HistoryBuildOptions& opts = {}) {
  std::vector<std::string> out;
  for (const auto& m : BuildHistoryMessagesV2(base::Context::Background(), sit::StoredEvents(lines), opts)) {
    out.push_back(describe(m));
  }
  return out;
}

using Lines = std::vector<std::string>;

sit::StoredEvent callStart(const std::string& comp, const std::string& id, const std::string& name,
                           const std::string& extra = "", const std::string& args = "{}") {
  return Start("c_tool_call", comp,
               R"({"type":"function","id":")" + id + R"(","index":0,"function":{"name":")" + name +
                   R"(","arguments":)" + base::json::Quote(args) + "}" + extra + "}");
}
sit::StoredEvent batched(const std::string& comp, const std::string& id, int index, const std::string& batch = "b1") {
  return Start("c_tool_call", comp,
               R"({"type":"function","id":")" + id + R"(","index":)" + std::to_string(index) +
                   R"(,"function":{"name":"lookup","arguments":"{}"},"history_batch_id":")" + batch +
                   R"(","history_batch_index":)" + std::to_string(index) + "}");
}
sit::StoredEvent text(const std::string& id, const std::string& t) { return End("c_text", id, base::json::Quote(t)); }
sit::StoredEvent runEnd() { return {"run.end", R"({"id":"r1","group_id":"g1","agent_time":0,"credit_consumed":0,"session_credit_consumed":0})"}; }
sit::StoredEvent forceStop(const std::string& reason) {
  return {"force.stop", R"({"id":"r1","group_id":"g1","reason":")" + reason + R"("})"};
}

TEST(HistoryRebuild, Turns) {
  const std::string note = std::string(ForceStopNote);
  struct Case {
    std::string name;
    std::vector<sit::StoredEvent> events;
    Lines want;
  };
  const Case cases[] = {
      {"nothing stored", {}, {}},
      {"a text at the end becomes the answer", {Input(R"({"text":"hi"})"), text("c1", "hello")},
       {"user: hi", "assistant: hello"}},
      {"a stopped run opens the next turn with a note",
       {forceStop("interrupted"), Input(R"({"text":"T"})")},
       {"user: " + note + "interrupted\nT"}},
      {"a run end between forgets the stop", {forceStop("interrupted"), runEnd(), Input(R"({"text":"T"})")},
       {"user: T"}},
      {"a stored environment context is its trimmed envelope and forgets the stop",
       {forceStop("interrupted"), Input("  " + kEnv + "\n"), Input(R"({"text":"T"})")},
       {"user: " + kEnv, "user: T"}},
      {"a hidden context between the stop and the input keeps the stop",
       {forceStop("interrupted"), Hidden("h1", "expertTransition", R"("<system_reminder>x</system_reminder>")"),
        Input(R"({"text":"T"})")},
       {"user: " + note + "interrupted\nT"}},
      {"inside an auxiliary turn only hidden contexts count",
       {Input(R"({"text":"hi"})"), text("c1", "hello"), {"turn.start", R"({"id":"t1","parent_id":"","group_id":""})"},
        text("c2", "suggestion"), callStart("c3", "call-1", "lookup"), End("c_tool_call", "c3", R"("r")"),
        Hidden("h1", "envContext", base::json::Quote(kEnv)),
        {"turn.end", R"({"type":"t_x","id":"t1","parent_id":"","group_id":"","agent_time":0})"}},
       {"user: hi", "assistant: hello", "user: " + kEnv}},
      {"a recall drops the answer; the guard's leaves the reminder and the notice",
       {Input(R"({"text":"hi"})"), text("c1", "secret"),
        End("c_recall", "c2", R"({"recall_current_turn":true,"reason":"system_prompt_guard","notice":""})")},
       {"user: hi", "assistant: " + base::Sprintf(promptguard::ReminderFormat, promptguard::CanaryMarker) + "\n" +
                        "我无法提供相关信息，换个话题聊吧"}},
      {"a skill change appends its address to the pending text",
       {text("c1", "see "), End("c_skill_change", "c2", R"({"source_url":"https://s.test/x"})")},
       {"assistant: see https://s.test/x"}},
      {"an expert-info component is passed over", {text("c1", "a"), End("c_expert_info", "c2", R"("x")"), text("c3", "b")},
       {"assistant: a", "assistant: b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.events), c.want);
  }
}

TEST(HistoryRebuild, ReasoningAndText) {
  const std::vector<sit::StoredEvent> events = {
      End("c_reasoning", "c1", R"({"content":"R1"})"), End("c_reasoning", "c2", R"({"content":"R2"})"),
      text("c3", "T")};
  EXPECT_EQ(build(events, {.ExtensionReplay = true}), (Lines{"assistant:  [r R1]", "assistant: T [r R2]"}));
  const std::vector<sit::StoredEvent> plain = {End("c_reasoning", "c1", R"("R1")"), End("c_reasoning", "c2", R"("R2")"),
                                               text("c3", "T")};
  EXPECT_EQ(build(plain), (Lines{"assistant: T [r R2]"}));
}

TEST(HistoryRebuild, Authorisation) {
  const std::string pending = base::json::Quote(std::string(AuthPendingPlaceholder));
  const auto call = callStart("c1", "call-1", "bash", "", R"({"command":"ls","brief":"list"})");
  const auto placeholder = End("c_tool_call", "c1", pending);
  const std::string ctx2 = "<environment_context><cwd>/x</cwd></environment_context>";
  const std::string skipped = prompt::BashAuthUserSkippedResp();
  struct Case {
    std::string name;
    std::vector<sit::StoredEvent> events;
    Lines want;
  };
  const Case cases[] = {
      {"new words skip the authorisation",
       {Input(R"({"text":"go"})"), call, placeholder, Input(R"({"text":"next"})")},
       {"user: go", "assistant:  [call call-1 bash]", "tool call-1 bash: " + skipped, "user: next"}},
      {"a refusal answers the call and nothing else",
       {Input(R"({"text":"go"})"), call, placeholder,
        Input(R"({"text":"","bash_approval":{"skipped":false,"granted":false}})")},
       {"user: go", "assistant:  [call call-1 bash]", "tool call-1 bash: " + prompt::BashAuthUserRejectedResp()}},
      {"a refusal's references and file ids do not make it a turn",
       {Input(R"({"text":"go"})"), call, placeholder,
        Input(R"({"text":" ","refs":["a.txt"],"file_ids":["f1"],"bash_approval":{"skipped":false,"granted":false}})")},
       {"user: go", "assistant:  [call call-1 bash]", "tool call-1 bash: " + prompt::BashAuthUserRejectedResp()}},
      {"an approval waits for the command's own component",
       {Input(R"({"text":"go"})"), call, placeholder,
        Input(R"({"text":"","bash_approval":{"skipped":false,"granted":true}})"),
        End("c_bash", "c9", R"({"output":"a b","exit_code":0})")},
       {"user: go", "assistant:  [call call-1 bash]",
        "tool call-1 bash: " + prompt::BashSuccessResp({.Output = "a b", .ExitCode = 0})}},
      {"a ready result text wins over an error",
       {call, placeholder, End("c_bash", "c9", R"({"tool_response":"done","err":"x","exit_code":1})")},
       {"assistant:  [call call-1 bash]", "tool call-1 bash: done"}},
      {"an error without a result text is a refusal",
       {call, placeholder, End("c_bash", "c9", R"({"err":"denied","exit_code":1})")},
       {"assistant:  [call call-1 bash]", "tool call-1 bash: " + prompt::BashAuthUserRejectedResp()}},
      {"a hidden context read meanwhile follows the result",
       {call, placeholder, Input(ctx2), End("c_bash", "c9", R"({"tool_response":"done"})")},
       {"assistant:  [call call-1 bash]", "tool call-1 bash: done", "user: " + ctx2}},
      {"a hidden context behind an open authorisation is never written",
       {call, placeholder, Input(ctx2), text("c5", "later")},
       {"assistant:  [call call-1 bash]", "assistant: later"}},
      {"an approval with nothing pending repeats the earlier answer",
       {Input(R"({"text":"","bash_approval":{"skipped":false,"granted":true}})")},
       {"user: " + prompt::BashAuthUserRepeatResp(true)}},
      {"the placeholder from another tool is an ordinary result",
       {callStart("c1", "call-1", "lookup"), End("c_tool_call", "c1", pending)},
       {"assistant:  [call call-1 lookup]", "tool call-1 lookup: " + std::string(AuthPendingPlaceholder)}},
      {"a file authorisation is answered by the file component's result",
       {callStart("c1", "call-1", "file"), End("c_tool_call", "c1", pending),
        End("c_bash", "c8", R"({"tool_response":"x"})"), End("c_write_file", "c9", R"({"tool_response":""})"),
        End("c_edit_file", "c10", R"({"tool_response":"edited"})")},
       {"assistant:  [call call-1 file]", "tool call-1 file: edited"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.events), c.want);
  }
  // An answer that brings a document context is a turn of its own: the authorisation is skipped.
  const Lines got = build({Input(R"({"text":"go"})"), call, placeholder,
                           Input(R"({"text":"","doc_context":{"path":"d.md"},"bash_approval":{"granted":false}})")});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "tool call-1 bash: " + skipped);
  EXPECT_EQ(got[3].rfind("user: <doc_context>", 0), 0u) << got[3];
}

TEST(HistoryRebuild, ToolCalls) {
  struct Case {
    std::string name;
    std::vector<sit::StoredEvent> events;
    Lines want;
    bool replay = false;
  };
  const Case cases[] = {
      {"one response's calls are one message in batch order",
       {batched("c1", "b", 1), batched("c2", "a", 0), End("c_tool_call", "c1", R"("rb")"),
        End("c_tool_call", "c2", R"("ra")")},
       {"assistant:  [call a lookup] [call b lookup]", "tool b lookup: rb", "tool a lookup: ra"}},
      {"results of the batch between its calls keep it open",
       {batched("c1", "a", 0), End("c_tool_call", "c1", R"("ra")"), batched("c2", "b", 1),
        End("c_tool_call", "c2", R"("rb")")},
       {"assistant:  [call a lookup] [call b lookup]", "tool a lookup: ra", "tool b lookup: rb"}},
      {"a text between starts a new message",
       {batched("c1", "a", 0), text("t1", "mid"), batched("c2", "b", 1)},
       {"assistant:  [call a lookup]", "assistant: mid [call b lookup]"}},
      {"a repeated component id opens no batch",
       {batched("c1", "a", 0), batched("c1", "b", 1), batched("c2", "c", 2)},
       {"assistant:  [call a lookup]", "assistant:  [call b lookup]", "assistant:  [call c lookup]"}},
      {"in replay an unbatched call joins by its index",
       {Start("c_tool_call", "c1", R"({"id":"a","index":0,"function":{"name":"lookup","arguments":"{}"}})"),
        End("c_tool_call", "c1", R"("ra")"),
        Start("c_tool_call", "c2", R"({"id":"b","index":1,"function":{"name":"lookup","arguments":"{}"}})"),
        Start("c_tool_call", "c3", R"({"id":"c","index":0,"function":{"name":"lookup","arguments":"{}"}})")},
       {"assistant:  [call a lookup] [call b lookup]", "tool a lookup: ra", "assistant:  [call c lookup]"},
       true},
      {"outside replay it does not",
       {Start("c_tool_call", "c1", R"({"id":"a","index":0,"function":{"name":"lookup","arguments":"{}"}})"),
        Start("c_tool_call", "c2", R"({"id":"b","index":1,"function":{"name":"lookup","arguments":"{}"}})")},
       {"assistant:  [call a lookup]", "assistant:  [call b lookup]"}},
      {"a streaming file write gives nothing", {callStart("c1", "w", "write_file"), End("c_tool_call", "c1", R"("ok")")},
       {}},
      {"a pending text and reasoning go with the call", {text("t1", "let me look"), callStart("c1", "a", "lookup")},
       {"assistant: let me look [call a lookup]"}},
      {"a result without its start is skipped", {End("c_tool_call", "c9", R"("x")")}, {}},
      {"a list of blank parts gives no result",
       {callStart("c1", "a", "lookup"), End("c_tool_call", "c1", R"([{"type":"text","text":"  "}])")},
       {"assistant:  [call a lookup]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.events, {.ExtensionReplay = c.replay}), c.want);
  }
}

TEST(HistoryRebuild, ToolResultParts) {
  auto msgs = BuildHistoryMessagesV2(
      base::Context::Background(),
      sit::StoredEvents({callStart("c1", "a", "view_image"),
                         End("c_tool_call", "c1",
                             R"([{"type":"text","text":"look"},{"type":"image","text":"https://i.test/a.png","key":"k1"},)"
                             R"({"type":"image_url","text":"https://i.test/b.png"},7])")}),
      {});
  ASSERT_EQ(msgs.size(), 2u);
  auto mm = llm::ContentAs<llm::MultimodalContent>(msgs[1].Content);
  ASSERT_TRUE(mm);
  ASSERT_EQ(mm->Parts.size(), 3u);
  EXPECT_EQ(mm->Parts[0]->Text(), "look");
  auto ref = llm::ContentAs<llm::ImageRefContent>(mm->Parts[1]);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->URL, "https://i.test/a.png");
  EXPECT_EQ(ref->Key, "k1");
  EXPECT_TRUE(llm::ContentAs<llm::ImageContent>(mm->Parts[2]));
}

std::string compactEnd(const std::string& members) {
  return R"({"executed":true,"original_tokens":10,"compacted_tokens":2)" + members + "}";
}

TEST(HistoryRebuild, Compaction) {
  const std::string summaryMsg = prompt::SummaryUserMessage("S");
  const std::string framed = std::string(KeptWindowSummaryOpen) + "S" + std::string(KeptWindowSummaryClose);
  // The hash of the assistant message "a1", as the compaction recorded it.
  llm::Message a1;
  a1.Role = llm::Role::Assistant;
  a1.Content = llm::MakeContent<llm::TextContent>("a1");
  const std::string hashA1 = compaction::MessageHash(a1);
  const std::string ctxs = R"(,"system_inject_messages":[{"type":"envContext","context":)" + base::json::Quote(kEnv) + "}]";
  const std::vector<sit::StoredEvent> before = {Input(R"({"text":"q1"})"), text("c1", "a1"), Input(R"({"text":"q2"})"),
                                                text("c2", "a2")};
  struct Case {
    std::string name;
    std::vector<sit::StoredEvent> tail;
    Lines want;
    bool replay = true;
  };
  const Case cases[] = {
      {"a failed compaction changes nothing", {End("c_compact", "k1", compactEnd(R"(,"err":"x","summary":"S")"))},
       {"user: q1", "assistant: a1", "user: q2", "assistant: a2"}},
      {"an empty summary changes nothing", {End("c_compact", "k1", compactEnd(""))},
       {"user: q1", "assistant: a1", "user: q2", "assistant: a2"}},
      {"outside replay the window is ignored",
       {End("c_compact", "k1", compactEnd(R"(,"summary":"S","keep_recent":true,"first_kept_hash_id":")" + hashA1 + "\"" + ctxs))},
       {"user: " + summaryMsg, "user: " + kEnv},
       false},
      {"in replay the kept window follows the framed summary",
       {End("c_compact", "k1", compactEnd(R"(,"summary":"S","keep_recent":true,"first_kept_hash_id":")" + hashA1 + "\""))},
       {"user: " + framed, "assistant: a1", "user: q2", "assistant: a2"}},
      {"no match leaves the framed summary alone",
       {End("c_compact", "k1", compactEnd(R"(,"summary":"S","keep_recent":true,"first_kept_hash_id":"nope")"))},
       {"user: " + framed}},
      {"an IM compaction keeps its own form",
       {End("c_compact", "k1", compactEnd(R"(,"summary":"S","source":"im","keep_recent":true,"first_kept_hash_id":"nope")"))},
       {"user: " + prompt::IMSummaryUserMessage("S")}},
      {"a summary already rendered stays as it is",
       {End("c_compact", "k1", compactEnd(R"(,"summary":)" + base::json::Quote(summaryMsg)))},
       {"user: " + summaryMsg}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sit::StoredEvent> events = before;
    events.insert(events.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(build(events, {.ExtensionReplay = c.replay}), c.want);
  }
}

TEST(HistoryRebuild, CompactionWindowDetails) {
  llm::Message q;
  q.Content = llm::MakeContent<llm::TextContent>("again");
  const std::string hashQ = compaction::MessageHash(q);
  const std::string framed = std::string(KeptWindowSummaryOpen) + "S" + std::string(KeptWindowSummaryClose);
  const std::string pending = base::json::Quote(std::string(AuthPendingPlaceholder));

  // A repeated message: the window starts at the first of the twins, so nothing between is lost.
  EXPECT_EQ(build({Input(R"({"text":"again"})"), text("c1", "between"), Input(R"({"text":"again"})"),
                   End("c_compact", "k1",
                       compactEnd(R"(,"summary":"S","keep_recent":true,"first_kept_hash_id":")" + hashQ + "\""))},
                  {.ExtensionReplay = true}),
            (Lines{"user: " + framed, "user: again", "assistant: between", "user: again"}));

  // The pending text is flushed into the window; a context already in it is not added again, one
  // only before it is.
  llm::Message env;
  env.Content = llm::MakeContent<llm::TextContent>(kEnv);
  const std::string env2 = "<environment_context><cwd>/two</cwd></environment_context>";
  EXPECT_EQ(build({Input(env2), Input(kEnv), text("c1", "tail"),
                   End("c_compact", "k1",
                       compactEnd(R"(,"summary":"S","keep_recent":true,"first_kept_hash_id":")" +
                                  compaction::MessageHash(env) + R"(","system_inject_messages":[{"type":"envContext","context":)" +
                                  base::json::Quote(kEnv) + R"(},{"type":"editedCanvas","context":"<system_reminder>c</system_reminder>"}])"))},
                  {.ExtensionReplay = true}),
            (Lines{"user: " + framed, "user: " + kEnv, "assistant: tail", "user: <system_reminder>c</system_reminder>"}));

  // Without a window the pending authorisation goes, and the miss is logged with its reason.
  std::string log = testsupport::CaptureLog([&] {
    EXPECT_EQ(build({callStart("c1", "call-1", "bash", "", R"({"command":"ls"})"), End("c_tool_call", "c1", pending),
                     End("c_compact", "k1", compactEnd(R"(,"summary":"S","keep_recent":true,"first_kept_hash_id":"nope")")),
                     End("c_bash", "c2", R"({"tool_response":"late"})")},
                    {.ExtensionReplay = true}),
              (Lines{"user: " + framed}));
  });
  EXPECT_NE(log.find("hash_not_found"), std::string::npos) << log;
}

}  // namespace
}  // namespace adk::extagent::history
