#include "adk/internal/messagehistory/desktop/compactor.h"

#include <gtest/gtest.h>

#include <mutex>

#include "adk/extagent/prompt/compact_texts.h"
#include "adk/extagent/prompt/mode_texts.h"
#include "adk/internal/messagehistory/messagehistory.h"
#include "adk/sandbox/errs/errs.h"
#include "testsupport/log_capture.h"

namespace adk::internal::messagehistory::desktop {
namespace {

namespace ec = adk::extagent::common;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace prompt = adk::extagent::prompt;
namespace tu = adk::sandbox::tokenusage;
using compactor_llm::Message;

// letterTokenizer counts one token a byte, so that test texts say their own size.
class letterTokenizer final : public compactor_llm::Tokenizer {
 public:
  int64_t ImageTokenLength(std::string_view) const override { return 0; }
  int64_t StringTokenLength(std::string_view text) const override { return static_cast<int64_t>(text.size()); }
};

class seqIDs final : public adk::extagent::extensionmanager::Identifier {
 public:
  std::string ID() override { return "cmp-" + std::to_string(++n_); }

 private:
  int n_ = 0;
};

class compactChannel final : public compactor_agents::Channel {
 public:
  base::Context Context() const override { return base::Context::Background(); }
  void Send(compactor_agents::Message msg) override {
    std::lock_guard l(mu_);
    if (auto* ev = std::get_if<compactor_agents::UIEvent>(&msg)) events_.push_back(*ev);
  }
  std::vector<compactor_agents::UIEvent> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  const v3::ComponentStart* Start(size_t i) const { return v3::As<v3::ComponentStart>(Events().at(i).get()); }
  const v3::ComponentEnd* End(size_t i) const { return v3::As<v3::ComponentEnd>(Events().at(i).get()); }
  CompressingStartPayload StartPayload(size_t i) const {
    return base::record::Decode<CompressingStartPayload>(std::get<v3::RawJSON>(Start(i)->Payload).Bytes).value();
  }
  CompressingEndPayload EndPayload(size_t i) const {
    return base::record::Decode<CompressingEndPayload>(std::get<v3::RawJSON>(End(i)->FullContent).Bytes).value();
  }
  std::string EndJSON(size_t i) const { return std::get<v3::RawJSON>(End(i)->FullContent).Bytes; }

 private:
  mutable std::mutex mu_;
  std::vector<compactor_agents::UIEvent> events_;
};

Message text(compactor_llm::Role r, std::string t) {
  Message m;
  m.Role = r;
  m.Content = compactor_llm::MakeContent<compactor_llm::TextContent>(std::move(t));
  return m;
}

// scripted gives the summaries in order and counts its calls.
struct scripted {
  std::vector<base::Result<std::string>> Answers;
  std::vector<std::vector<Message>> Seen;
  Compactor Func() {
    return [this](const base::Context&, const std::vector<Message>& ms) -> base::Result<std::string> {
      Seen.push_back(ms);
      auto a = Answers.at(Seen.size() - 1);
      return a;
    };
  }
};

std::shared_ptr<ec::SharedState> stateWithContext() {
  auto s = std::make_shared<ec::SharedState>();
  s->CurrentParentID = "parent-1";
  s->CurrentMode = "agent";
  return s;
}

TEST(ContextCompactorTest, ManualCompactionBelowFortyPercentReportsAndSkips) {
  EXPECT_EQ(ManualCompactThreshold(1000), 400);
  EXPECT_EQ(ManualCompactThreshold(1001), 401);
  EXPECT_EQ(ManualCompactThreshold(5), 2);
  scripted s{.Answers = {std::string("S")}};
  auto tok = std::make_shared<letterTokenizer>();
  ContextCompactor c(std::make_shared<seqIDs>(), stateWithContext(), 1000, tok, s.Func());
  c.WithManualCompact(true);
  compactChannel ch;
  const std::vector<Message> below = {compactor_llm::UserMessage(std::string(399, 'x'))};
  auto out = c.Reduce(base::Context::Background(), below, &ch);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Text(), below[0].Text());
  EXPECT_TRUE(s.Seen.empty());
  ASSERT_EQ(ch.Events().size(), 2u);
  EXPECT_EQ(ch.Start(0)->Type, "c_compact");
  EXPECT_EQ(ch.Start(0)->ParentID, "parent-1");
  EXPECT_EQ(ch.End(1)->ID, ch.Start(0)->ID);
  auto start = ch.StartPayload(0);
  EXPECT_EQ(start.Source, "manual");
  EXPECT_EQ(start.Brief, "用户手动压缩上下文");
  EXPECT_EQ(start.TokenCount, 399);
  EXPECT_EQ(ch.EndJSON(1),
            R"({"executed":false,"reason":"below_threshold","original_tokens":399,"compacted_tokens":399,"source":"manual"})");

  const std::vector<Message> at = {compactor_llm::UserMessage(std::string(400, 'x'))};
  out = c.Reduce(base::Context::Background(), at, &ch);
  EXPECT_EQ(s.Seen.size(), 1u);
  EXPECT_EQ(ch.EndPayload(3).Reason, "compacted");
  EXPECT_EQ(ch.StartPayload(2).Source, "manual");

  ContextCompactor none(std::make_shared<seqIDs>(), nullptr, 0, tok, s.Func());
  none.WithManualCompact(true);
  EXPECT_EQ(none.Reduce(base::Context::Background(), at, nullptr).size(), 1u) << "a budget of 0 is always skipped";
  EXPECT_EQ(s.Seen.size(), 1u);
}

TEST(ContextCompactorTest, OverTheBudgetTheHistoryBecomesSummaryAndHiddenContexts) {
  scripted s{.Answers = {std::string("S")}};
  auto tok = std::make_shared<letterTokenizer>();
  auto state = stateWithContext();
  const std::string canvas = "<system_reminder>\ncanvas edited\n</system_reminder>";
  state->SystemInjectMessages = {{.Type = "editedCanvas", .Context = canvas},
                                 {.Type = "bogus", .Context = "dropped"}};
  ContextCompactor c(std::make_shared<seqIDs>(), state, 100, tok, s.Func());
  compactChannel ch;
  const std::vector<Message> exact = {text(compactor_llm::Role::System, std::string(50, 's')),
                                      compactor_llm::UserMessage(std::string(50, 'u'))};
  EXPECT_EQ(c.Reduce(base::Context::Background(), exact, &ch).size(), 2u);
  EXPECT_TRUE(ch.Events().empty()) << "exactly the budget is left alone";

  std::vector<Message> over = exact;
  over.push_back(text(compactor_llm::Role::Assistant, "a"));
  std::string log = testsupport::CaptureLog([&] {
    auto out = c.Reduce(base::Context::Background(), over, &ch);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].Text(), over[0].Text());
    EXPECT_EQ(out[1].Text(), compact::RenderSummaryUserMessage("S"));
    EXPECT_EQ(out[2].Text(), canvas);
  });
  EXPECT_EQ(s.Seen.at(0).size(), 3u) << "the whole list is summarised";
  ASSERT_EQ(ch.Events().size(), 2u);
  auto start = ch.StartPayload(0);
  EXPECT_EQ(start.Source, "");
  EXPECT_EQ(start.Brief, prompt::CompactBrief());
  EXPECT_EQ(start.TokenCount, 101);
  EXPECT_EQ(start.TokenBudget, 100);
  auto end = ch.EndPayload(1);
  EXPECT_TRUE(end.Executed);
  EXPECT_EQ(end.Reason, "compacted");
  EXPECT_EQ(end.Summary, "S");
  EXPECT_EQ(end.OriginalTokens, 101);
  ASSERT_EQ(end.SystemInjectMessages.size(), 1u);
  EXPECT_EQ(end.SystemInjectMessages[0].Type, "editedCanvas");
  EXPECT_NE(log.find("compact success: c_compact, msgs=3-"), std::string::npos) << log;
  EXPECT_NE(log.find("3, original_tokens=101, compacted_tokens="), std::string::npos) << log;
  EXPECT_FALSE(state->CompactErr);
}

TEST(ContextCompactorTest, FailuresKeepTheHistoryAndJoinIntoCompactErr) {
  scripted s{.Answers = {std::string(""), base::Result<std::string>(std::unexpected(base::New("model down")))}};
  auto tok = std::make_shared<letterTokenizer>();
  auto state = stateWithContext();
  ContextCompactor c(std::make_shared<seqIDs>(), state, 10, tok, s.Func());
  compactChannel ch;
  const std::vector<Message> in = {compactor_llm::UserMessage(std::string(20, 'u'))};
  EXPECT_EQ(c.Reduce(base::Context::Background(), in, &ch)[0].Text(), in[0].Text());
  EXPECT_EQ(c.Reduce(base::Context::Background(), in, &ch)[0].Text(), in[0].Text());
  auto end = ch.EndPayload(1);
  EXPECT_FALSE(end.Executed);
  EXPECT_EQ(end.Reason, "failed");
  EXPECT_EQ(end.Err, prompt::CompactError());
  EXPECT_EQ(end.CompactedTokens, 20);
  EXPECT_EQ(state->CompactErr.Text(), "[19] compact failed: [19] compact failed\n[19] compact failed: model down");
  EXPECT_TRUE(base::Is(state->CompactErr, compact::ErrCompactFailed));
  EXPECT_TRUE(adk::sandbox::errs::Is(state->CompactErr, adk::sandbox::errs::Code::CompactFailed));
}

TEST(ContextCompactorTest, WithoutIdentifierItCompactsSilently) {
  scripted s{.Answers = {std::string("S")}};
  ContextCompactor c(nullptr, stateWithContext(), 1, std::make_shared<letterTokenizer>(), s.Func());
  compactChannel ch;
  auto out = c.Reduce(base::Context::Background(), {compactor_llm::UserMessage("long enough")}, &ch);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(compact::IsSummaryMessage(out[0]));
  EXPECT_TRUE(ch.Events().empty());
}

TEST(ContextCompactorTest, TheUsageBaselineDecidesAndTheCompactionIsSettled) {
  std::vector<tu::UsageEvent> events;
  tu::Config cfg{.InitialContext = tu::ContextSnapshot{.Tokens = 5000, .Limit = 8000, .CompactionLimit = 1000},
                 .Accept = [&](const tu::UsageEvent& ev) {
                   events.push_back(ev);
                   return base::Error();
                 }};
  auto usage = tokenusage::NewCollector(cfg);
  scripted s{.Answers = {std::string("S")}};
  ContextCompactor c(std::make_shared<seqIDs>(), stateWithContext(), 1000, std::make_shared<letterTokenizer>(), s.Func());
  c.WithTokenUsage(usage).WithContextLimit(8000);
  compactChannel ch;
  usage->Finish("compact", base::ErrEOF, 8000);  // a compaction request the summariser made
  auto out = c.Reduce(base::Context::Background(), {compactor_llm::UserMessage("tiny")}, &ch);
  EXPECT_EQ(s.Seen.size(), 1u) << "the baseline of 5000 is over the budget";
  EXPECT_EQ(ch.StartPayload(0).TokenCount, 4) << "payload counts come from the tokenizer";
  const int64_t after = ch.EndPayload(1).CompactedTokens;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].RequestKind, "compact");
  EXPECT_EQ(events[0].Context.Tokens, after);
  EXPECT_EQ(usage->ContextTokens(), after);
}

TEST(ContextCompactorTest, TheWorkflowReminderGoesOnTheSummary) {
  scripted s{.Answers = {std::string("S")}};
  auto state = stateWithContext();
  state->CurrentMode = "plan";
  ContextCompactor c(nullptr, state, 1, std::make_shared<letterTokenizer>(), s.Func());
  c.WithCompactWorkflow("/ws", [](const base::Context&) { return std::string("/ws/.quillo/plans/p.md"); }, nullptr);
  auto out = c.Reduce(base::Context::Background(), {compactor_llm::UserMessage("long enough")}, nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].Text().starts_with(
      SystemReminderBlock(prompt::CompactWorkflowReminder("plan", "/ws/.quillo/plans/p.md", false))));
}

// ---- group chat

ec::GroupChatMessage chatMessage(std::string sender, std::string content) {
  return ec::GroupChatMessage{.SenderID = std::move(sender), .Name = "N", .Content = std::move(content), .Time = "t"};
}

TEST(GroupChatTest, TheChatTaskDocument) {
  auto one = BuildGroupChatMessages(base::Context::Background(), nullptr, {chatMessage("u1", "a<b & c\nd")}, true);
  ASSERT_EQ(one.size(), 1u);
  const std::string t = one[0].Text();
  EXPECT_TRUE(t.starts_with("<chat_task>\n<instructions>\n- ")) << t;
  EXPECT_TRUE(t.ends_with("</trigger_message>\n</chat_task>")) << t;
  EXPECT_EQ(t.find("<catch_up_messages>"), std::string::npos);
  EXPECT_NE(t.find("<trigger_message>\n<message>\n<sender>\n<id>u1</id>\n<name>N</name>\n</sender>\n<time>t</time>\n"
                   "<content>a&lt;b &amp; c&#xA;d</content>\n</message>\n</trigger_message>"),
            std::string::npos)
      << t;

  ec::GroupChatMessage quoted = chatMessage("u3", "third");
  auto inner = std::make_shared<ec::GroupChatMessage>(chatMessage("q2", "deeper"));
  auto quote = std::make_shared<ec::GroupChatMessage>(chatMessage("q1", "quoted"));
  quote->Quote = inner;
  quoted.Quote = quote;
  auto three =
      BuildGroupChatMessages(base::Context::Background(), nullptr, {chatMessage("u1", "first"), chatMessage("u2", "second"), quoted}, false);
  const std::string t3 = three.at(0).Text();
  const size_t catchUp = t3.find("<catch_up_messages>");
  const size_t first = t3.find("first");
  const size_t second = t3.find("second");
  const size_t trigger = t3.find("<trigger_message>");
  EXPECT_TRUE(catchUp < first && first < second && second < trigger && trigger < t3.find("third")) << t3;
  EXPECT_NE(t3.find("<quote>\n<sender>\n<id>q1</id>"), std::string::npos) << t3;
  EXPECT_EQ(t3.find("deeper"), std::string::npos) << "a quote's quote is not written";

  EXPECT_TRUE(BuildGroupChatMessages(base::Context::Background(), nullptr, {}, true).empty());
  ec::UserInput blank;
  blank.Text = "  ";
  EXPECT_TRUE(BuildGroupChatUserInputMessages(base::Context::Background(), nullptr, true, true, blank).empty());
  ec::UserInput plain;
  plain.Text = "hi <there>";
  EXPECT_TRUE(BuildGroupChatUserInputMessages(base::Context::Background(), nullptr, false, true, plain).empty());
  EXPECT_EQ(BuildGroupChatUserInputMessages(base::Context::Background(), nullptr, true, true, plain).at(0).Text(),
            "<inherited_messages>\n<message>\n<content>hi &lt;there&gt;</content>\n</message>\n</inherited_messages>");
}

TEST(GroupChatTest, CompactionWritesTheHistoryAndKeepsTheLatestChatTask) {
  base::FakeClock clock;
  std::vector<ec::WriteFileParams> writes;
  HistoryWriter writer = [&](const base::Context&, const ec::WriteFileParams& p) -> base::Result<ec::WriteFileResult> {
    writes.push_back(p);
    ec::WriteFileResult r;
    r.Path = "/ws/" + p.Path;
    return r;
  };
  scripted s{.Answers = {std::string("S"), std::string("")}};
  auto state = stateWithContext();
  ContextCompactor c(std::make_shared<seqIDs>(), state, 1, std::make_shared<letterTokenizer>(), s.Func());
  c.WithGroupChat(writer).WithClock(clock);
  Message call = text(compactor_llm::Role::Assistant, "calling");
  call.ToolCalls.push_back({.ID = "c1", .Function = {.Name = "bash", .Arguments = "{}"}});
  Message result = text(compactor_llm::Role::Tool, "listing");
  result.ToolCallID = "c1";
  const std::string task = "<chat_task>\nnow\n</chat_task>";
  const std::vector<Message> in = {text(compactor_llm::Role::System, "sys"), compactor_llm::UserMessage("old q"), call,
                                   result, text(compactor_llm::Role::Assistant, "old a"),
                                   compactor_llm::UserMessage(task)};
  compactChannel ch;
  auto out = c.Reduce(base::Context::Background(), in, &ch);
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  const std::string path = ".chat_history/compressed_" + std::to_string(ns) + ".txt";
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Path, path);
  EXPECT_EQ(writes[0].Mode, "write");
  EXPECT_EQ(writes[0].Content, "[user] old q\n[assistant] old a\n");
  ASSERT_EQ(s.Seen.at(0).size(), 5u) << "everything before the chat task is summarised";
  const std::string summary = "S\n\n[群聊历史文本记录: /ws/" + path + "]";
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Text(), compact::ComposeGroupChatSummaryUserMessageWithRenderer(summary, task,
                                                                                   compact::RenderSummaryUserMessage));
  auto end = ch.EndPayload(1);
  EXPECT_EQ(end.Summary, summary);
  EXPECT_TRUE(end.Executed);
  EXPECT_EQ(end.Source, "");

  // A failure keeps the history and reports no compacted tokens.
  out = c.Reduce(base::Context::Background(), in, &ch);
  EXPECT_EQ(out.size(), in.size());
  auto failed = ch.EndPayload(3);
  EXPECT_EQ(failed.Reason, "failed");
  EXPECT_EQ(failed.CompactedTokens, 0);
  EXPECT_TRUE(base::Is(state->CompactErr, compact::ErrCompactFailed));
}

TEST(GroupChatTest, OnlySystemMessagesBeforeTheTaskCompactTheWholeList) {
  scripted s{.Answers = {std::string("S")}};
  ContextCompactor c(nullptr, nullptr, 1, std::make_shared<letterTokenizer>(), s.Func());
  c.WithGroupChat(nullptr);
  const std::string task = "<chat_task>\nnow\n</chat_task>";
  auto out = c.Reduce(base::Context::Background(), {text(compactor_llm::Role::System, "sys"), compactor_llm::UserMessage(task)}, nullptr);
  EXPECT_EQ(s.Seen.at(0).size(), 2u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].Text().ends_with("以下是当前群聊任务:\n\n" + task)) << out[1].Text();
  EXPECT_EQ(out[1].Text().find("群聊历史文本记录"), std::string::npos) << "no writer, no file reference";
}

}  // namespace
}  // namespace adk::internal::messagehistory::desktop
